// The domain store: the one tenant-scoped layer between the HTTP API and the
// database and managers.
//
// Start-up builds exactly one Store with NewStore from an Options record and
// keeps it for the life of the process. Every operation takes the request's
// context first (cancelling it aborts the database work), then the caller's
// tenant id (taken from the authenticated Principal, never from request
// data), then the ids concerned, then the Actor when it writes an audit
// record, then its input; it gives its result or one error.
//
// Conventions shared by the operations:
//  - every statement on a tenant-owned table carries the tenant; a row of
//    another tenant is indistinguishable from a missing one;
//  - deleted cameras (deleted_at set) are invisible everywhere;
//  - optional text columns are written as NULL for empty text and read back
//    as empty text;
//  - each change runs in one transaction that also appends its audit record
//    before commit (runAudited); audited reads and device actions append
//    after the action with Writer::Append;
//  - fixed failures are the sentinel errors below, compared by identity
//    through any wrapping; database and component errors pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/audit/writer.h"
#include "internal/camera/exports_model.h"
#include "internal/camera/alarm_model.h"
#include "internal/camera/access_control.h"
#include "internal/camera/analytics_model.h"
#include "internal/camera/health.h"
#include "internal/camera/maps.h"
#include "internal/camera/model.h"
#include "internal/camera/motion_config.h"
#include "internal/camera/recording_config.h"
#include "internal/camera/video.h"
#include "internal/camera/webrtc_sessions.h"
#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

// Collaborators, declared here and defined by their own packages. The Store
// holds each through a pointer that is null when start-up did not build it.
namespace lw::secret {
class Box;
}
namespace lw::onvif {
class Client;
class Discoverer;
class PTZClient;
struct Credentials;
struct PTZVelocity;
struct Preset;
}  // namespace lw::onvif
namespace lw::media {
class Snapshotter;
}
namespace lw::live {
class Manager;
}
namespace lw::recording {
class Manager;
}
namespace lw::playback {
class Service;
}
namespace lw::exports {
class Manager;
}
namespace lw::motion {
class Manager;
}
namespace lw::analytics {
class Manager;
}
namespace lw::update {
class Manager;
}
namespace lw::notify {
struct Channel;
}
namespace lw::driver {
class Registry;
class AggregateDiscoverer;
struct Candidate;
struct DeviceSettings;
struct DeviceSettingsPatch;
}  // namespace lw::driver
namespace lw::mounthelper {
struct Request;
struct Response;
}  // namespace lw::mounthelper
namespace lw::media {
struct Credentials;
enum class Pipeline;
}  // namespace lw::media

namespace lw::camera {

struct CapabilityView;
struct ProbeTarget;

using platform::Context;
using platform::Error;
using platform::Result;
namespace db = platform::db;

// ---- Collaborator contracts ------------------------------------------------------
//
// Start-up implements these over the components it builds. A store without
// one answers the operations that need it with their unavailable error
// (ErrStorageUnavailable, ErrMountHelperUnavailable, ErrWebRTCUnavailable).

// The storage pools with their capacity and status, in placement order.
class StorageReader {
 public:
  virtual ~StorageReader() = default;
  virtual std::vector<StoragePool> StoragePools() = 0;
};

// Registers and unregisters network pools with the storage service.
class StorageAdmin {
 public:
  virtual ~StorageAdmin() = default;
  virtual void AddPool(const std::string& id, const std::string& name, const std::string& basePath,
                       const std::string& policy, int64_t quotaBytes) = 0;
  virtual void RemovePool(const std::string& id) = 0;
  // Takes a pool out of placement and waits until no recorder is still
  // moving a segment onto it (ctx's error when ctx ends first);
  // RestorePool puts it back when its removal is refused.
  virtual Error RetirePool(const Context&, const std::string&) { return {}; }
  virtual void RestorePool(const std::string&) {}
};

// One exchange with the storage helper daemon. A refusal by the helper is a
// response that is not ok, not an error.
class MountHelper {
 public:
  virtual ~MountHelper() = default;
  virtual Result<mounthelper::Response> Do(const Context& ctx, const mounthelper::Request& req) = 0;
};

// A set of names or codes, searchable with a string_view.
using nameSet = std::set<std::string, std::less<>>;

// Who performs a change: the caller's user id and the host part of its peer
// address (empty when the address cannot be split).
struct Actor {
  std::string user_id;
  std::string ip;
};

// The Web Push settings. `enabled` is true exactly when a VAPID private key
// was loaded at start-up.
struct PushConfig {
  bool enabled = false;
  std::string vapid_public_key;
  std::string vapid_private_key;
  std::string subject;
  int ttl_seconds = 0;
};

// One browser's push subscription, as the browser gives it.
struct PushSubscriptionInput {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::string user_agent;
};

// What start-up hands to NewStore, in this order. A null pointer is a
// collaborator that was not built (its section is disabled, or
// recording.root is not set); the operations that need it then fail with
// their unavailable error.
struct Options {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const secret::Box> box;
  std::shared_ptr<audit::Writer> audit;
  std::shared_ptr<onvif::Client> onvif;
  std::shared_ptr<onvif::Discoverer> discoverer;
  std::shared_ptr<media::Snapshotter> snapshot;
  std::shared_ptr<onvif::PTZClient> ptz;
  std::shared_ptr<healthRegistry> health;
  std::shared_ptr<live::Manager> live;
  // The WHEP sessions (the WebRTC manager behind its interface); absent when
  // WebRTC is disabled.
  std::shared_ptr<webrtcManager> webrtc;
  std::shared_ptr<recording::Manager> recording;
  std::shared_ptr<playback::Service> playback;
  std::shared_ptr<exports::Manager> exporter;
  std::shared_ptr<StorageReader> storage;
  std::shared_ptr<MountHelper> mount_helper;
  std::shared_ptr<StorageAdmin> storage_admin;
  std::shared_ptr<motion::Manager> motion;
  std::shared_ptr<analytics::Manager> analytics;
  std::shared_ptr<update::Manager> update;
  std::shared_ptr<driver::Registry> drivers;
  std::shared_ptr<driver::AggregateDiscoverer> discovery;
  // The guard of subnet scans and of the door addresses access controllers
  // are given; the all-zero policy becomes loopback not allowed, 5 s dial
  // and request time-outs and a 1 MiB body limit.
  egress::Policy scan_policy;
  std::string maps_asset_dir;
  // The guard of notification test sends, used as given.
  egress::Policy notify_policy;
  PushConfig push;
  int csv_export_max_rows = 0;
  // The most CSV exports one user runs at once.
  int csv_exports_per_user = 0;
  int bundle_max_items = 0;
  // The most exports (clips and bundles) queued or running at once for one
  // requester and for one tenant.
  int export_queue_per_user = 0;
  int export_queue_per_tenant = 0;
  std::chrono::nanoseconds bundle_default_pre{0};
  std::chrono::nanoseconds bundle_default_post{0};
  std::chrono::nanoseconds bundle_max_pre{0};
  std::chrono::nanoseconds bundle_max_post{0};
};

inline constexpr std::string_view kDefaultMapsAssetDir = "/var/lib/vms/state/maps";
inline constexpr int kDefaultCSVExportMaxRows = 10000;
inline constexpr int kDefaultCSVExportsPerUser = 3;
inline constexpr int kDefaultBundleMaxItems = 100;
inline constexpr int kDefaultExportQueuePerUser = 5;
inline constexpr int kDefaultExportQueuePerTenant = 20;
inline constexpr std::chrono::seconds kDefaultBundlePre{5};
inline constexpr std::chrono::seconds kDefaultBundlePost{10};
inline constexpr std::chrono::seconds kDefaultBundleMaxPre{300};
inline constexpr std::chrono::seconds kDefaultBundleMaxPost{300};
inline constexpr std::chrono::seconds defaultSnapshotTTL{2};

// The fixed part of an audit record written by a mutation: the action, the
// target type and the target id (for a create, set by the write).
struct auditRecord {
  std::string action;
  std::string target_type;
  std::string target_id;
  std::string metadata;  // a JSON object's text; empty for none
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connection pool; the API builds its authorization resolver on it.
  const std::shared_ptr<db::Pool>& Pool() const { return opt_.pool; }
  // The update manager; null when updates are disabled.
  const std::shared_ptr<update::Manager>& UpdateManager() const { return opt_.update; }

  // The VAPID public key when push is enabled, else empty text.
  std::string PushPublicKey() const;
  // Stores a browser subscription: ErrInvalidPushEndpoint unless the
  // endpoint is an absolute https URL whose host the notify egress policy
  // allows; the caller's own endpoint stored again takes the new keys; one
  // held by another user (of any tenant) gives ErrPushEndpointTaken.
  Error SubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                      const PushSubscriptionInput& in);
  // Forgets the caller's subscription of that endpoint; none is no error.
  Error UnsubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                        std::string_view endpoint);

  // ---- Cameras ----------------------------------------------------------------------
  //
  // A camera of another tenant, or one that is deleted, is not found
  // (ErrCameraNotFound). An id, site id or IP address the database cannot
  // convert fails with the database's error, as does a name already used
  // by another camera of the same site (deleted ones included).

  // Creates a camera in the tenant's site (ErrSiteNotFound otherwise):
  // status "unconfigured", enabled, not recording, no driver. Audit
  // "camera.create".
  Result<Camera> CreateCamera(const Context& ctx, std::string_view tenantID, const Actor& actor,
                              const CreateCameraInput& in);
  Result<Camera> GetCamera(const Context& ctx, std::string_view tenantID, std::string_view id);
  // The tenant's cameras, newest created first, narrowed by every non-empty
  // filter field. No paging.
  Result<std::vector<Camera>> ListCameras(const Context& ctx, std::string_view tenantID, const ListFilter& f);
  // Writes the merged record c over the stored camera: name, manufacturer,
  // model, IP address, RTSP and ONVIF URLs (empty texts as NULL), the PTZ
  // flag and enabled. Nothing else of c is written. When the update disables
  // the camera or changes its stream URL, its live HLS and WebRTC viewing
  // ends after the commit. Audit "camera.update".
  Result<Camera> UpdateCamera(const Context& ctx, std::string_view tenantID, std::string_view id,
                              const Actor& actor, const Camera& c);
  // Marks the camera deleted; it disappears from every operation. After the
  // commit its recorder is stopped and its live HLS and WebRTC viewing ends.
  // Audit "camera.delete".
  Error SoftDeleteCamera(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor);

  // Seals and stores the camera's login, replacing an earlier one. Audit
  // "camera.credentials.set".
  Error SetCredentials(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                       const Actor& actor, const Credentials& creds);
  // The opened login; ErrCredentialsNotFound when none was ever stored.
  Result<Credentials> GetCredentials(const Context& ctx, std::string_view tenantID, std::string_view cameraID);

  // The camera's stream profiles in the order main, sub, tertiary.
  Result<std::vector<Profile>> ListProfiles(const Context& ctx, std::string_view tenantID,
                                            std::string_view cameraID);
  // The tenant's sites ordered by name.
  Result<std::vector<Site>> ListSites(const Context& ctx, std::string_view tenantID);

  // The camera's health: stored status and last-seen time, the watchdog's
  // in-memory state, and its 50 newest health samples.
  Result<CameraHealth> GetHealth(const Context& ctx, std::string_view tenantID, std::string_view cameraID);

  // ---- Tags and camera groups --------------------------------------------------------
  //
  // A name already used in the tenant, and a list naming the same tag or
  // camera twice, fail with the database's error and change nothing.

  // Audit "tag.create".
  Result<Tag> CreateTag(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view name,
                        std::string_view color);
  // The tenant's tags ordered by name.
  Result<std::vector<Tag>> ListTags(const Context& ctx, std::string_view tenantID);
  // The ids of the camera's tags, ordered by tag name.
  Result<std::vector<std::string>> ListCameraTagIDs(const Context& ctx, std::string_view tenantID,
                                                    std::string_view cameraID);
  // Replaces the camera's whole tag set (ErrTagNotFound for an id that is
  // not a tag of the tenant, nothing changed). Audit "camera.tags.set".
  Error SetCameraTags(const Context& ctx, std::string_view tenantID, std::string_view cameraID, const Actor& actor,
                      const std::vector<std::string>& tagIDs);

  // Audit "camera_group.create".
  Result<Group> CreateGroup(const Context& ctx, std::string_view tenantID, const Actor& actor,
                            std::string_view name, std::string_view description);
  // The tenant's groups ordered by name.
  Result<std::vector<Group>> ListGroups(const Context& ctx, std::string_view tenantID);
  // Replaces name and description (empty clears it). Audit
  // "camera_group.update".
  Result<Group> UpdateGroup(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor,
                            std::string_view name, std::string_view description);
  // The ids of the group's cameras that are not deleted, in member order.
  Result<std::vector<std::string>> ListMembers(const Context& ctx, std::string_view tenantID,
                                               std::string_view groupID);
  // Replaces the whole member list; positions follow the list's order
  // (ErrCameraNotFound for an id that is no camera of the tenant, nothing
  // changed). Audit "camera_group.members.set".
  Error SetMembers(const Context& ctx, std::string_view tenantID, std::string_view groupID, const Actor& actor,
                   const std::vector<std::string>& cameraIDs);

  // ---- Roles ---------------------------------------------------------------------------
  //
  // Every successful change calls the authorization hook once, after its
  // commit, so that cached permission resolutions are not used again.

  // The system roles, then the tenant's roles, each by name.
  Result<std::vector<Role>> ListRoles(const Context& ctx, std::string_view tenantID);
  // A system role or a role of the tenant (ErrRoleNotFound otherwise).
  Result<Role> GetRole(const Context& ctx, std::string_view tenantID, std::string_view id);
  // Refuses a reserved name (ErrRoleReservedName), then a code outside
  // validPerms (ErrUnknownPermission); a taken name is ErrRoleNameTaken and
  // a camera that is no live camera of the tenant ErrUnknownCamera. Audit
  // "role.create".
  Result<Role> CreateRole(const Context& ctx, std::string_view tenantID, const RoleInput& in,
                          const nameSet& validPerms, const Actor& actor);
  // Replaces the whole custom role (ErrRoleSystemReadOnly for a system
  // role). Audit "role.update".
  Result<Role> UpdateRole(const Context& ctx, std::string_view tenantID, std::string_view id, const RoleInput& in,
                          const nameSet& validPerms, const Actor& actor);
  // Refuses a system role and a role any grant names, deleted users'
  // included (ErrRoleInUse). Audit "role.delete".
  Error DeleteRole(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor);

  // ---- Users ---------------------------------------------------------------------------
  //
  // Every successful change calls the authorization hook once, after its
  // commit. No change may leave a tenant that had an active administrator
  // (status "active", not deleted, holding the system role "admin") without
  // one (ErrLastAdmin); concurrent changes are serialised on the
  // administrators' rows, so two of them cannot each remove a different
  // last-but-one administrator.

  using HashFunc = std::function<Result<std::string>(std::string_view password)>;

  // The tenant's users that are not deleted, by e-mail.
  Result<std::vector<User>> ListUsers(const Context& ctx, std::string_view tenantID);
  Result<User> GetUser(const Context& ctx, std::string_view tenantID, std::string_view id);
  // A local user (status "active" when none is given) with the given
  // grants. ErrEmailRequired, ErrPasswordRequired, ErrUserEmailTaken (also
  // the address of a deleted user, in any letter case), ErrUnknownRole.
  // Audit "user.create".
  Result<User> CreateUser(const Context& ctx, std::string_view tenantID, const UserInput& in,
                          const HashFunc& hashFn, const Actor& actor);
  // Sets the non-empty texts and, when present, replaces the grants. Audit
  // "user.update".
  Result<User> UpdateUser(const Context& ctx, std::string_view tenantID, std::string_view id, const UserInput& in,
                          const Actor& actor);
  // Sets the password and ends every refresh session of the user except
  // the family `keepFamilyID` (the caller's own, when it resets its own
  // password). Audit "user.reset_password".
  Error ResetPassword(const Context& ctx, std::string_view tenantID, std::string_view id,
                      std::string_view newPassword, const HashFunc& hashFn, const Actor& actor,
                      std::string_view keepFamilyID = {});
  // Switches multi-factor authentication off. Audit "user.reset_mfa".
  Error ResetMFA(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor);
  // Soft-deletes the user; ErrUserSelf when it is the caller. Audit
  // "user.delete".
  Error DeleteUser(const Context& ctx, std::string_view tenantID, std::string_view id,
                   std::string_view actorUserID, const Actor& actor);

  // ---- Audit records ---------------------------------------------------------------------

  // A page of the tenant's audit records, newest first (ties by id), keyset
  // paged; ErrInvalidCursor for a cursor that does not decode. Writes no
  // audit record; the actor is not used.
  Result<AuditPage> ListAudit(const Context& ctx, std::string_view tenantID, const AuditFilter& f,
                              const Actor& actor);
  // Recomputes the tenant's whole hash chain from its first record. A
  // broken chain is a report, not an error. The actor is not used.
  Result<AuditChainReport> VerifyAuditChain(const Context& ctx, std::string_view tenantID, const Actor& actor);

  // ---- Events, alarms and notifications -----------------------------------------
  //
  // Lists page by key (time, id), newest first: a limit outside 1..200
  // means 50, and a cursor that does not decode is ErrInvalidCursor. Every
  // change runs in one transaction with its audit record.

  // The tenant's events matching the filter. Not audited.
  Result<std::pair<std::vector<Event>, std::string>> ListEvents(const Context& ctx, std::string_view tenantID,
                                                                const EventFilter& f, const Actor& actor);
  // The events or alarms of the filter (limit and cursor ignored), newest
  // first, at most the CSV row cap, handed over one by one as they are read
  // from the database a batch at a time: a slow reader of the answer holds
  // one batch, never the whole result, and no database connection between
  // batches. Audit "events.export" / "alarms.export" in its own transaction
  // before anything is handed over; then `begin` is called once with
  // whether the cap cuts the export short, then `row` for each row in
  // order. An error of either ends the export and is returned. One user
  // runs at most csv_exports_per_user of these at once; past it
  // ErrTooManyCSVExports, before anything is read.
  using CSVBegin = std::function<Error(bool truncated)>;
  Error StreamEventsCSV(const Context& ctx, std::string_view tenantID, const EventFilter& f, const Actor& actor,
                        const CSVBegin& begin, const std::function<Error(const Event&)>& row);
  Error StreamAlarmsCSV(const Context& ctx, std::string_view tenantID, const AlarmFilter& f, const Actor& actor,
                        const CSVBegin& begin, const std::function<Error(const Alarm&)>& row);

  Result<std::pair<std::vector<Alarm>, std::string>> ListAlarms(const Context& ctx, std::string_view tenantID,
                                                                const AlarmFilter& f, const Actor& actor);
  // The alarm and its history, oldest first (ErrAlarmNotFound).
  Result<std::pair<Alarm, std::vector<AlarmHistoryEntry>>> GetAlarm(const Context& ctx, std::string_view tenantID,
                                                                    std::string_view alarmID, const Actor& actor);
  Result<AlarmSummary> AlarmSummaryOf(const Context& ctx, std::string_view tenantID,
                                      const std::vector<std::string>& restrictCameras, const Actor& actor);
  // The manual transitions (ErrAlarmNotFound, ErrInvalidTransition); an
  // escalation queues its notifications in the same transaction. Audit
  // "alarm.acknowledge", "alarm.escalate", "alarm.clear", "alarm.assign".
  Result<Alarm> AcknowledgeAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                                 const Actor& actor, std::string_view note);
  Result<Alarm> EscalateAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                              const Actor& actor, std::string_view note);
  Result<Alarm> ClearAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                           const Actor& actor, std::string_view note);
  // ErrInvalidAssignee for an assignee that is no user of the tenant.
  Result<Alarm> AssignAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                            const Actor& actor, const std::optional<std::string>& assignee, std::string_view note);

  // Alarm rules (ErrInvalidAlarmRule, ErrDuplicateRuleName,
  // ErrAlarmRuleNotFound). Audit "alarm_rule.create|update|delete".
  Result<std::vector<AlarmRule>> ListAlarmRules(const Context& ctx, std::string_view tenantID, const Actor& actor);
  Result<AlarmRule> GetAlarmRule(const Context& ctx, std::string_view tenantID, std::string_view ruleID,
                                 const Actor& actor);
  Result<AlarmRule> CreateAlarmRule(const Context& ctx, std::string_view tenantID, const AlarmRuleInput& in,
                                    const Actor& actor);
  Result<AlarmRule> UpdateAlarmRule(const Context& ctx, std::string_view tenantID, std::string_view ruleID,
                                    const AlarmRuleInput& in, const Actor& actor);
  Error DeleteAlarmRule(const Context& ctx, std::string_view tenantID, std::string_view ruleID, const Actor& actor);

  // Analytics: the camera's pipeline configuration with its live status, the
  // detections, counts and heat map the pipelines produce, and the model
  // catalogue (ErrCameraNotFound, ErrInvalidPipelineConfig,
  // ErrDefaultModelMissing, ErrInvalidCursor). Audit "analytics.config".
  Result<PipelineConfig> GetPipeline(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                     const Actor& actor);
  Error SetPipeline(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                    const PipelineConfigInput& in, const Actor& actor);
  Result<std::pair<std::vector<Detection>, std::string>> ListDetections(const Context& ctx, std::string_view tenantID,
                                                                        const DetectionFilter& f, const Actor& actor);
  Result<CountSummary> CameraCounts(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                    platform::Time from, platform::Time to, const Actor& actor);
  Result<Heatmap> DetectionHeatmap(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                   platform::Time from, platform::Time to, std::string_view label, int gridW,
                                   int gridH);
  Result<std::vector<AIModel>> ListModels(const Context& ctx, std::string_view tenantID, const Actor& actor);
  PipelineStatus pipelineStatus(std::string_view cameraID) const;

  // Notification channels (ErrInvalidChannel, ErrDuplicateChannelName,
  // ErrChannelNotFound). The secret is sealed and never given back. Audit
  // "notification_channel.create|update|delete".
  Result<std::vector<NotificationChannel>> ListNotificationChannels(const Context& ctx, std::string_view tenantID,
                                                                    const Actor& actor);
  Result<NotificationChannel> GetNotificationChannel(const Context& ctx, std::string_view tenantID,
                                                     std::string_view id, const Actor& actor);
  Result<NotificationChannel> CreateNotificationChannel(const Context& ctx, std::string_view tenantID,
                                                        const NotificationChannelInput& in, const Actor& actor);
  Result<NotificationChannel> UpdateNotificationChannel(const Context& ctx, std::string_view tenantID,
                                                        std::string_view id, const NotificationChannelInput& in,
                                                        const Actor& actor);
  Error DeleteNotificationChannel(const Context& ctx, std::string_view tenantID, std::string_view id,
                                  const Actor& actor);

  // Notification rules (ErrInvalidNotificationRule,
  // ErrNotificationRuleNotFound). Audit "notification_rule.create|update|delete".
  Result<std::vector<NotificationRule>> ListNotificationRules(const Context& ctx, std::string_view tenantID,
                                                              const Actor& actor);
  Result<NotificationRule> GetNotificationRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                               const Actor& actor);
  Result<NotificationRule> CreateNotificationRule(const Context& ctx, std::string_view tenantID,
                                                  const NotificationRuleInput& in, const Actor& actor);
  Result<NotificationRule> UpdateNotificationRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                                  const NotificationRuleInput& in, const Actor& actor);
  Error DeleteNotificationRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                               const Actor& actor);
  // Sends one sample alarm through the channel now (audit
  // "notification.test"). A failed send is the error (wrapping
  // egress::ErrBlocked when the guard refused the target); push not
  // configured, or no subscription of the caller, is a result that is not ok.
  Result<TestResult> TestChannel(const Context& ctx, std::string_view tenantID, std::string_view channelID,
                                 const Actor& actor);
  // The tenant's deliveries, newest first.
  Result<std::pair<std::vector<NotificationDelivery>, std::string>> ListDeliveries(const Context& ctx,
                                                                                   std::string_view tenantID,
                                                                                   const DeliveryFilter& f,
                                                                                   const Actor& actor);

  // ---- Recording configuration ---------------------------------------------------
  //
  // Each change runs in one transaction with its audit record; the
  // recording manager, when there is one, is told after the commit, and a
  // failure there leaves the change committed.

  // The camera's recording mode read back from its rows, whether a
  // recorder runs, and its segment count and latest segment end.
  Result<RecordingConfigResult> RecordingConfig(const Context& ctx, std::string_view tenantID,
                                                std::string_view cameraID, const Actor& actor);
  // Sets the mode (and, for "scheduled", the windows and zone). Errors:
  // ErrInvalidSchedule (wrapped with the reason) before anything is read,
  // ErrCameraNotFound, ErrMotionDetectionRequired for "motion" without
  // enabled motion detection; then, after the commit, the recording
  // manager's StopRecording ("off") or RestartRecording error. Audit
  // "recording.config".
  Error SetRecordingConfig(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                           const Actor& actor, const RecordingConfigInput& in);
  // Arms or disarms the camera alone; schedules and tuning stay. After the
  // commit the recording manager's StartRecording or StopRecording error is
  // returned. Audit "recording.start" or "recording.stop".
  Error SetRecordingEnabled(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                            const Actor& actor, bool enabled);
  // The camera's tuning and mirror flag; unset values are absent.
  Result<::lw::camera::RecordingTuning> RecordingTuning(const Context& ctx, std::string_view tenantID,
                                                        std::string_view cameraID, const Actor& actor);
  // Replaces the whole tuning and the mirror flag (ErrInvalidRecordingConfig,
  // ErrCameraNotFound). A camera that is recording has its recorder
  // restarted after the commit; a failed restart is only logged. Audit
  // "recording.tuning".
  Error SetRecordingTuning(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                           const Actor& actor, const RecordingTuningInput& in);

  // ---- Motion detection settings ------------------------------------------------------
  //
  // The camera's motion settings (ErrCameraNotFound); not audited.
  Result<MotionTuning> MotionConfig(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                    const Actor& actor);
  // Replaces the whole settings. ErrInvalidMotionConfig (checked before the
  // camera is looked up), ErrCameraNotFound. Audit "motion.config". After
  // the commit the motion manager, when there is one, restarts the camera's
  // detector; its failure is only logged.
  Error SetMotionConfig(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                        const MotionTuningInput& in, const Actor& actor);

  // ---- Live view and snapshots -------------------------------------------------------
  //
  // The profile asked for is "main" or "sub" (empty means "main"; anything
  // else is ErrBadProfile). A camera that is not the tenant's, is deleted or
  // whose id is not a UUID is ErrCameraNotFound.

  // The current playlist of the camera's live HLS session for the profile,
  // starting the session when none runs (ErrLiveUnavailable without a live
  // manager; ErrNoStreamPath, ErrUnsupportedCodec; the live manager's and
  // stream URL errors unchanged). A started session is audited
  // ("live.session.start") once, by the call that started it.
  Result<std::string> LiveManifest(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                   std::string_view profile, const Actor& actor);
  // A file of the running session ("init.mp4" or "seg_<digits>.m4s"); never
  // starts one. ErrSegmentNotFound without a running session or for a name
  // the session does not serve. Not audited.
  Result<MediaFile> LiveSegment(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                std::string_view profile, std::string_view name);
  // WHEP sessions (ErrWebRTCUnavailable without a WebRTC manager). The offer
  // picks the profile's stream like LiveManifest, hands it to the manager
  // with the actor as the session's owner, and gives the answer SDP and the
  // session id; every opened session is audited ("webrtc.session.start").
  // The close ends a session opened for this tenant and camera by the actor,
  // or by anyone when anyOwner (a caller who manages the camera); any other
  // id is ErrSessionNotFound and that session keeps running. Not audited.
  Result<std::pair<std::string, std::string>> WebRTCOffer(const Context& ctx, std::string_view tenantID,
                                                          std::string_view cameraID, std::string_view profile,
                                                          std::string_view offerSDP, const Actor& actor);
  Error WebRTCClose(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                    std::string_view sessionID, const Actor& actor, bool anyOwner);
  // One JPEG still ("image/jpeg") of the camera's first usable stream,
  // captured once per camera at a time and served again for 2 s; every
  // picture handed out is audited ("camera.snapshot"). Without a
  // snapshotter: media::ErrSnapshotUnavailable.
  Result<MediaFile> Snapshot(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                             const Actor& actor);

  // ---- Playback ------------------------------------------------------------------------
  //
  // Windows are checked first: ErrPlaybackUnavailable without a playback
  // service, ErrWindowInvalid for a zero bound or a start not before the
  // end, ErrWindowTooLarge beyond the service's maximum. Nothing is audited.

  // The camera's recorded stretches and the gaps between them.
  Result<TimelineResult> Timeline(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                  platform::Time from, platform::Time to, const Actor& actor);
  // The timelines of up to MaxBatchTimelines cameras (more:
  // ErrTooManyCameras, wrapped), in the order of their first mention; a
  // camera that is not the tenant's is left out.
  Result<std::vector<TimelineResult>> TimelinesBatch(const Context& ctx, std::string_view tenantID,
                                                     const std::vector<std::string>& cameraIDs, platform::Time from,
                                                     platform::Time to, const Actor& actor);
  // A page of the camera's recordings, newest first, one per start time; an
  // empty page when the restriction does not hold the camera. A cursor
  // that does not decode is ErrWindowInvalid.
  Result<RecordingPage> ListRecordings(const Context& ctx, std::string_view tenantID, const RecordingFilter& f,
                                       const Actor& actor);
  // The HLS VOD playlist of the window, each entry at segmentURLBase + "/" +
  // the recording id.
  Result<std::string> PlaybackManifest(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                       platform::Time from, platform::Time to, std::string_view segmentURLBase,
                                       const Actor& actor);
  // The file to send for one recording of the camera (ErrRecordingNotFound,
  // and the playback service's ErrSegmentGone, ErrPathEscapesRoot,
  // ErrPlaybackUnsupportedCodec, ErrTranscodeBusy, ErrTranscodeFailed).
  Result<SegmentFileRef> PlaybackSegment(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                         std::string_view recordingID, const Actor& actor);

  // ---- Storage pools ------------------------------------------------------------------
  //
  // Pools are global: no tenant filter; the tenant only receives the audit
  // record of a change. Network pools (SMB, NFS, iSCSI) are mounted by the
  // storage helper; their passwords and CHAP secrets go to the helper only,
  // never to a row, an audit record or a log line.

  // Writes an API pool row and its disk row (ErrPoolNameTaken).
  Result<std::string> CreateStoragePool(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                        const StoragePoolSpec& spec);
  // Deletes an API pool without recordings (ErrPoolNotFound,
  // ErrPoolFromConfig, ErrPoolHasRecordings).
  Error DeleteStoragePool(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view id);
  // The stored settings and the origin of one pool (ErrPoolNotFound).
  Result<std::pair<StoragePoolSpec, std::string>> StoragePoolByID(const Context& ctx, std::string_view id);
  // Name, kind, origin and connection of every stored pool, by id.
  Result<std::map<std::string, PoolMeta>> ListStoragePoolMeta(const Context& ctx);
  // The storage service's pools with their figures (ErrStorageUnavailable).
  Result<std::vector<StoragePool>> StoragePools();
  // Mounts (or, for iSCSI with "FORMAT", formats and mounts) a network pool
  // through the helper, stores it and registers it with the storage
  // service: the new id and the mount point. A name a stored pool has is
  // refused before the helper is asked (ErrPoolNameTaken); a refusal of the
  // helper is a MountError.
  Result<std::pair<std::string, std::string>> AddNetworkPool(const Context& ctx, std::string_view tenantID,
                                                             const Actor& actor, const NetworkPoolInput& in);
  // Has the helper mount and take down the settings: its reply as it came.
  Result<mounthelper::Response> TestNetworkPool(const Context& ctx, const NetworkPoolInput& in);
  // Deletes an API pool, unregisters it and has the helper unmount it.
  Error RemoveNetworkPool(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view id);
  // Whether each pool the helper keeps is mounted now, by name; none when
  // the helper is missing or does not answer.
  std::optional<std::map<std::string, bool>> MountStatuses(const Context& ctx);
  // ---- Exports ---------------------------------------------------------------------------
  //
  // Jobs of the export manager; ErrExportUnavailable without one. Orders
  // write the queued row with its audit record in one transaction and wake
  // the manager after the commit.

  // A clip of one camera over [from, to): ErrWindowInvalid, ErrWindowTooLarge
  // (beyond the manager's MaxWindow), ErrCameraNotFound. Audit
  // "export.request".
  Result<std::string> RequestExport(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                    platform::Time from, platform::Time to, const Actor& actor);
  // Clips around moments: each item's window is [ts - pre, ts + post] (pre
  // and post of zero or less take the defaults). ErrInvalidBundleItem,
  // ErrTooManyBundleItems, ErrBundleWindowInvalid, ErrCameraNotFound. Audit
  // "export.bundle.request".
  Result<std::string> RequestBundle(const Context& ctx, std::string_view tenantID,
                                    const std::vector<BundleItemInput>& items, std::chrono::nanoseconds pre,
                                    std::chrono::nanoseconds post, const Actor& actor);
  // ErrExportNotFound for a job of another tenant or none.
  Result<ExportStatusRow> ExportStatus(const Context& ctx, std::string_view tenantID, std::string_view exportID,
                                       const Actor& actor);
  // The finished file's real path and the job's kind (ErrExportNotFound,
  // ErrExportNotReady, ErrExportFileGone, ErrExportPathEscapes). Audit
  // "export.download" before the path is handed out.
  Result<std::pair<std::string, std::string>> ExportArtifact(const Context& ctx, std::string_view tenantID,
                                                             std::string_view exportID, const Actor& actor);

  // ---- Retention policies and legal hold ---------------------------------------------------
  //
  // ErrRetentionInvalid for a refused input or a name taken in the tenant,
  // ErrRetentionPolicyNotFound for a policy of another tenant or none.

  // The tenant's policies by name.
  Result<std::vector<RetentionPolicy>> ListRetentionPolicies(const Context& ctx, std::string_view tenantID);
  Result<RetentionPolicy> GetRetentionPolicy(const Context& ctx, std::string_view tenantID, std::string_view id);
  // Audit "retention.policy.create".
  Result<RetentionPolicy> CreateRetentionPolicy(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                                const RetentionPolicyInput& in);
  // Replaces every field. Audit "retention.policy.update".
  Result<RetentionPolicy> UpdateRetentionPolicy(const Context& ctx, std::string_view tenantID, std::string_view id,
                                                const Actor& actor, const RetentionPolicyInput& in);
  // Audit "retention.policy.delete".
  Error DeleteRetentionPolicy(const Context& ctx, std::string_view tenantID, std::string_view id,
                              const Actor& actor);
  // The legal hold. Set stores a hold of the camera over [from, to) and
  // locks every copy whose span overlaps it, giving the number of copies
  // overlapping the window. Clear lifts the camera's holds that [from, to)
  // wholly contains and leaves every other hold whole; a window that
  // contains no hold is cut out of the holds around it instead (a hold may
  // be shortened or split in two). Holds that only reach into the window
  // stay whole. It unlocks the copies in the window that no remaining hold
  // overlaps and gives their number. ErrRetentionInvalid when from
  // is not before to, ErrCameraNotFound. Audit "recording.legal_hold.set" /
  // "recording.legal_hold.clear" with the window and the number of copies
  // whose lock changed.
  Result<int64_t> SetLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                               platform::Time from, platform::Time to, const Actor& actor);
  Result<int64_t> ClearLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                 platform::Time from, platform::Time to, const Actor& actor);

  // ---- Floor maps --------------------------------------------------------------------
  //
  // A map of another tenant is not found (ErrMapNotFound); a pin must be on
  // that map of the tenant (ErrMapObjectNotFound). A pin's camera must be a
  // camera of the tenant that is not deleted (ErrUnknownCamera). Positions
  // are not checked here: the table refuses x or y outside 0 to 1.

  // The tenant's maps, newest first.
  Result<std::vector<Map>> ListMaps(const Context& ctx, std::string_view tenantID);
  Result<Map> GetMap(const Context& ctx, std::string_view tenantID, std::string_view id);
  // The image file's path and MIME type; a map without one is not found.
  Result<std::pair<std::string, std::string>> GetMapImage(const Context& ctx, std::string_view tenantID,
                                                          std::string_view id);
  // Checks the image (ErrMapUnsupportedImage, ErrMapImageTooLarge; a PNG's
  // size from its header), inserts the map (ErrMapNameTaken), writes
  // "<id>.<ext>" into the maps directory and stores its path. A failure
  // after the write removes the file. Audit "map.create".
  Result<Map> CreateMap(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view name,
                        std::string_view image, std::string_view mime);
  // Deletes the map with its pins; after the commit its image file is
  // removed (a failure to remove is ignored). Audit "map.delete".
  Error DeleteMap(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view id);
  Result<MapObject> GetMapObject(const Context& ctx, std::string_view tenantID, std::string_view mapID,
                                 std::string_view objectID);
  // The map's pins, oldest first; with a restriction only the pins of its
  // cameras.
  Result<std::vector<MapObject>> ListMapObjects(const Context& ctx, std::string_view tenantID,
                                                std::string_view mapID,
                                                const std::optional<std::vector<std::string>>& cameraIDs);
  // Audit "map.object.create".
  Result<MapObject> CreateMapObject(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                    std::string_view mapID, const MapObjectInput& in);
  // Replaces camera, position and label. Audit "map.object.update".
  Result<MapObject> UpdateMapObject(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                    std::string_view mapID, std::string_view objectID, const MapObjectInput& in);
  // Audit "map.object.delete".
  Error DeleteMapObject(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view mapID,
                        std::string_view objectID);

  // ---- Access control ------------------------------------------------------------------
  //
  // Controllers (doors and gates) of the tenant and their allow-list rules.
  // A controller must name a camera of the tenant that is not deleted
  // (ErrCameraNotFound), a unique name, kind "http" or "mock" and default
  // "deny" or "allow" (ErrInvalidAccessController; an "http" configuration
  // must pass the access package's check). The secrets of an "http"
  // configuration are sealed with the secret box; what is read back shows
  // them redacted. Reads take the actor and write nothing.

  // Oldest first.
  Result<std::vector<AccessController>> ListAccessControllers(const Context& ctx, std::string_view tenantID,
                                                              const Actor& actor);
  Result<AccessController> GetAccessController(const Context& ctx, std::string_view tenantID, std::string_view id,
                                               const Actor& actor);
  // Audit "access.controller.create".
  Result<AccessController> CreateAccessController(const Context& ctx, std::string_view tenantID,
                                                  AccessControllerInput in, const Actor& actor);
  // Replaces every field; redacted secrets sent back are kept. Audit
  // "access.controller.update".
  Result<AccessController> UpdateAccessController(const Context& ctx, std::string_view tenantID, std::string_view id,
                                                  AccessControllerInput in, const Actor& actor);
  // Takes the rules with it. Audit "access.controller.delete".
  Error DeleteAccessController(const Context& ctx, std::string_view tenantID, std::string_view id,
                               const Actor& actor);
  // The controller's rules, oldest first (ErrAccessControllerNotFound).
  Result<std::vector<AccessRule>> ListAccessRules(const Context& ctx, std::string_view tenantID,
                                                  std::string_view controllerID, const Actor& actor);
  Result<AccessRule> GetAccessRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                   const Actor& actor);
  // The value is stored trimmed, the effect "allow" (ErrInvalidAccessRule,
  // also for a controller not in the tenant; ErrDuplicateAccessRule). Audit
  // "access.rule.create".
  Result<AccessRule> CreateAccessRule(const Context& ctx, std::string_view tenantID, const AccessRuleInput& in,
                                      const Actor& actor);
  // Audit "access.rule.update".
  Result<AccessRule> UpdateAccessRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                      const AccessRuleInput& in, const Actor& actor);
  // Audit "access.rule.delete".
  Error DeleteAccessRule(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor);
  // ---- The camera's device: capabilities, settings, PTZ ----------------------------
  //
  // Reached through the driver registry (the camera's stored driver, the
  // generic ONVIF driver when none) or, without a registry, over ONVIF.
  // Device failures keep the device integration's errors comparable.

  // What the last refresh stored; the device is not asked.
  Result<CapabilityView> GetCapabilities(const Context& ctx, std::string_view tenantID, std::string_view cameraID);
  // Detects the driver, reads the device and rewrites the stream profiles,
  // capabilities document, PTZ flag, driver and status "online" in one
  // transaction. Audit "camera.capabilities.refresh".
  Result<CapabilityView> RefreshCapabilities(const Context& ctx, std::string_view tenantID,
                                             std::string_view cameraID, const Actor& actor);
  // Looks for devices on the network through every discovery path and,
  // when cidr (trimmed) is not empty, a subnet scan of that IPv4 network
  // alone (ErrInvalidScanCIDR, before anything is sent, when it is not one
  // or is too large). One candidate per IP address. Audit "camera.discover",
  // also when nothing was found.
  Result<std::vector<driver::Candidate>> Discover(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                                  std::chrono::nanoseconds timeout, std::string_view cidr);
  // The settings of the device, with the bound driver's id.
  Result<driver::DeviceSettings> GetDeviceSettings(const Context& ctx, std::string_view tenantID,
                                                   std::string_view cameraID);
  // Applies the patch. A partial failure gives the settings read back
  // together with the SectionErrors; audit "camera.settings.update" for
  // every change that may have reached the device.
  std::pair<driver::DeviceSettings, Error> ApplyDeviceSettings(const Context& ctx, std::string_view tenantID,
                                                               std::string_view cameraID,
                                                               const driver::DeviceSettingsPatch& patch,
                                                               const Actor& actor);
  // Sets the device clock to the current UTC time. Audit
  // "camera.settings.time_sync".
  Result<driver::DeviceSettings> SyncDeviceTime(const Context& ctx, std::string_view tenantID,
                                                std::string_view cameraID, const Actor& actor);
  // PTZ through the vendor driver, else over ONVIF PTZ. Audit
  // "camera.ptz.move" and "camera.ptz.preset"; stops and preset lists are
  // not audited.
  Error PTZMove(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                const onvif::PTZVelocity& vel, const Actor& actor);
  Error PTZStop(const Context& ctx, std::string_view tenantID, std::string_view cameraID, const Actor& actor);
  Error PTZGotoPreset(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                      const std::string& presetToken, const Actor& actor);
  Result<std::vector<onvif::Preset>> PTZPresets(const Context& ctx, std::string_view tenantID,
                                                std::string_view cameraID, const Actor& actor);

  // ---- The health watchdog's side (all tenants) -------------------------------------

  // Every enabled, not deleted camera with a probeable stream URL (its
  // first profile's path, "sub" first, then "main", else its rtsp_url).
  Result<std::vector<ProbeTarget>> listProbeTargets(const Context& ctx);
  // "reachable" 1 and "probe_rtt_ms", or "reachable" 0, at the current time.
  Error recordHealthSample(const Context& ctx, std::string_view tenantID, std::string_view cameraID, bool reachable,
                           double rttMs);
  // Writes the status (and last_seen_at when given) with a system audit
  // record "camera.status.change" in one transaction.
  Error applyStatusChange(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                          std::string_view status, std::optional<platform::Time> lastSeen);
  Error touchLastSeen(const Context& ctx, std::string_view tenantID, std::string_view cameraID, platform::Time ts);

  // The health registry shared with the watchdog.
  const std::shared_ptr<healthRegistry>& healthStates() const { return opt_.health; }

  // The settings as NewStore resolved them.
  const egress::Policy& scanPolicy() const { return opt_.scan_policy; }
  const egress::Policy& notifyPolicy() const { return opt_.notify_policy; }
  const std::string& mapsAssetDir() const { return opt_.maps_asset_dir; }
  int csvExportMaxRows() const { return opt_.csv_export_max_rows; }
  int bundleMaxItems() const { return opt_.bundle_max_items; }
  std::chrono::nanoseconds bundleDefaultPre() const { return opt_.bundle_default_pre; }
  std::chrono::nanoseconds bundleDefaultPost() const { return opt_.bundle_default_post; }
  std::chrono::nanoseconds bundleMaxPre() const { return opt_.bundle_max_pre; }
  std::chrono::nanoseconds bundleMaxPost() const { return opt_.bundle_max_post; }

  // The transaction with audit that every mutation follows: begins a
  // transaction, runs `body(tx, rec)` (existence tests and writes; a create
  // puts the new id into rec.target_id), appends the audit record of the
  // tenant with actor type "user" and the actor's id and IP inside the same
  // transaction, and commits. Any failure rolls everything back and is
  // returned unchanged. Effects that must follow the change run after this
  // returns successfully.
  template <class T>
  Result<T> runAudited(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                       const std::function<Result<T>(db::Tx&, auditRecord&)>& body);
  // The same for a mutation without a result.
  Error runAudited(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                   const std::function<Error(db::Tx&, auditRecord&)>& body);

 private:
  friend std::shared_ptr<Store> NewStore(Options opt);
  explicit Store(Options opt);

  // The device addressing of the device operations (device.cpp).
  struct deviceTarget;
  struct ptzTarget;
  Result<deviceTarget> loadDeviceTarget(const Context& ctx, std::string_view tenantID, std::string_view cameraID);
  // Ends the camera's live HLS sessions and its WebRTC viewers and ingests.
  void endViewing(std::string_view tenantID, std::string_view cameraID);
  Result<deviceTarget> deviceSession(const Context& ctx, std::string_view tenantID, std::string_view cameraID);
  Result<std::optional<deviceTarget>> nativePTZ(const Context& ctx, std::string_view tenantID,
                                                std::string_view cameraID);
  Result<ptzTarget> ptzSession(const Context& ctx, std::string_view tenantID, std::string_view cameraID);
  Result<std::optional<onvif::Credentials>> openONVIFCreds(const Context& ctx, std::string_view tenantID,
                                                           std::string_view cameraID);
  Error auditPTZ(const Context& ctx, std::string_view tenantID, std::string_view cameraID, const Actor& actor,
                 std::string_view action);

  Error appendAuditTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, const Actor& actor,
                      const auditRecord& rec) const;
  // The same in a transaction of its own (audited reads and sends).
  Error appendAudit(const Context& ctx, std::string_view tenantID, const Actor& actor, const auditRecord& rec) const;
  // Appends rec in a transaction of its own with its metadata saying how the
  // action ended (outcomeMetadata): for an action refused before anything
  // changed, for the result of an attempt recorded beforehand, and for an
  // action whose recorded change was undone because what had to follow it
  // failed. The trail so never shows such an action as one that took place.
  // The send of a channel test (notifications.cpp).
  Result<TestResult> sendTest(const Context& ctx, std::string_view tenantID, const notify::Channel& ch,
                              const Actor& actor);
  Error appendOutcome(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                      std::string_view outcome, std::string_view reason = {}) const;
  // One statement: whether the tenant holds a camera of that id that is
  // not deleted.
  Result<bool> cameraExists(const Context& ctx, db::Querier& q, std::string_view tenantID, std::string_view id);
  // Whether the tenant holds a camera of that id that is not deleted.
  Result<bool> cameraInTenant(const Context& ctx, std::string_view tenantID, std::string_view cameraID);
  // Refuses a camera-scoped retention policy whose camera the tenant does
  // not hold: ErrRetentionInvalid naming "camera not found".
  Error retentionScopeInTenant(const Context& ctx, std::string_view tenantID, const RetentionPolicyInput& in);
  // Refuses an alarm rule whose conditions name a camera the tenant does not
  // hold (deleted ones included): ErrInvalidAlarmRule naming "camera not
  // found". Conditions that do not decode are left to validateAlarmRule.
  Error alarmRuleCamerasInTenant(const Context& ctx, std::string_view tenantID, const AlarmRuleInput& in);
  // Whether the tenant has a controller of that id (false for a blank id).
  Result<bool> controllerInTenant(const Context& ctx, std::string_view tenantID, std::string_view controllerID);
  // The configuration to store for the input (empty becomes {}): for
  // "http", merged with the stored secrets of controller `id` when it has
  // any, checked, and sealed.
  Result<std::string> storedAccessConfig(const Context& ctx, std::string_view tenantID,
                                         std::optional<std::string_view> id, AccessControllerInput& in);
  // The window check of the playback reads.
  Error validateWindow(platform::Time from, platform::Time to) const;
  // One exchange with the storage helper (ErrMountHelperUnavailable).
  Result<mounthelper::Response> helperDo(const Context& ctx, const mounthelper::Request& req);
  // The window check of clip exports.
  Error validateExportWindow(platform::Time from, platform::Time to) const;
  // ErrExportQueueFull when the requester or the tenant has no room left
  // for one more export; run in the transaction that queues it.
  Error admitExport(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view userID) const;
  Result<int64_t> changeLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                  platform::Time from, platform::Time to, bool set, const Actor& actor);
  // The manual alarm transitions: 0 acknowledge, 1 escalate, 2 clear.
  Result<Alarm> transition(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                           const Actor& actor, int which, std::string_view note);

  // The collaborators and settings with NewStore's defaults filled in.
  Options opt_;
  snapshotCache snap_cache_;
  std::chrono::nanoseconds snap_ttl_ = defaultSnapshotTTL;
  // Serialises adding and removing network pools, helper calls included.
  std::mutex net_pool_mu_;
  // CSV exports running now, by tenant and user.
  std::mutex csv_mu_;
  std::map<std::pair<std::string, std::string>, int> csv_running_;
  // A CSV export's place for its user, or ErrTooManyCSVExports; given back
  // when the returned guard goes.
  Result<std::shared_ptr<void>> takeCSVExport(std::string_view tenantID, std::string_view userID);
  // Streams the rows of a CSV export (alarms.cpp).
  template <class Row, class Filter>
  Error streamCSV(const Context& ctx, std::string_view tenantID, const Filter& f, const Actor& actor,
                  std::string_view action, const CSVBegin& begin, const std::function<Error(const Row&)>& row);
};

// Builds the store: copies the collaborators, builds an empty health
// registry when none is given, and replaces each limit that is zero or
// less, and an empty maps directory, with its default. Does no input or
// output and cannot fail.
std::shared_ptr<Store> NewStore(Options opt);

// ---- Fixed vocabularies --------------------------------------------------------------

// Role names a tenant role may not take: "admin", "operator", "viewer".
extern const nameSet reservedRoleNames;
// Recording modes a retention policy may filter on.
extern const nameSet retentionModes;
// What a retention policy applies to: "tenant", "site", "camera", "group".
extern const nameSet retentionScopes;
// Kinds of network storage pools: "smb", "nfs", "iscsi".
extern const nameSet networkPoolKinds;
// Object classes of line and zone counting.
extern const nameSet lumenWardClasses;
// The weekday keys of recording schedules, "mon" to "sun".
extern const nameSet weekdayKeys;
// The states each alarm transition may start from.
extern const nameSet alarmAcknowledgeFrom;  // "active", "escalated"
extern const nameSet alarmEscalateFrom;     // "active", "acknowledged"
extern const nameSet alarmClearFrom;        // "active", "acknowledged", "escalated"

// ---- Authorization invalidation ----------------------------------------------

// Installs the function that role and user changes call after their commit
// (the API installs its authorization-version bump). A null function
// installs one that does nothing.
void SetAuthzInvalidator(std::function<void()> f);
// Calls the installed function.
void bumpAuthzHook();

// ---- Camera list versions ----------------------------------------------------
//
// What a list of a tenant's cameras shows (each camera's columns, which
// cameras exist, which tags they carry) can only change through the writes
// of this Store. Each of them advances the tenant's version once it has
// committed, or failed (a failed commit may still have been applied), so an
// answer built from rows read after the version was read stays current for
// as long as the version is the same. Versions are process-wide, differ
// between tenants and never go back; a tenant never written has version 0.

uint64_t CameraListVersion(std::string_view tenantID);
void bumpCameraListVersion(std::string_view tenantID);

// Advances the tenant's version when it goes out of scope. A write declares
// one before it begins, so that every way out of it advances the version
// after the transaction has ended.
class cameraListChange {
 public:
  explicit cameraListChange(std::string_view tenantID) : tenant_(tenantID) {}
  ~cameraListChange() { bumpCameraListVersion(tenant_); }
  cameraListChange(const cameraListChange&) = delete;
  cameraListChange& operator=(const cameraListChange&) = delete;

 private:
  std::string tenant_;
};

// ---- Keyset paging -------------------------------------------------------------

// The paging cursor: unpadded URL-safe Base64 of the time (RFC 3339 with up
// to nine fractional digits), "," and the 36-character row id.
std::string encodeCursor(platform::Time ts, std::string_view id);
// Reads a cursor; nullopt when it does not decode.
std::optional<std::pair<platform::Time, std::string>> decodeCursor(std::string_view cursor);

// ---- Shared statement helpers ------------------------------------------------------

// A camera restriction as a statement argument: NULL for an empty list
// (no restriction), else the ids as a uuid[] literal.
std::optional<std::vector<std::string>> restrictArg(const std::vector<std::string>& cameraIDs);
// NULL for the zero time (no bound), else the time.
std::optional<platform::Time> nullableTime(platform::Time t);
// True when err is, or wraps, a unique-key violation (SQLSTATE 23505).
bool isUniqueViolation(const Error& err);
// NULL for empty text.
std::optional<std::string> nullableText(std::string_view s);
// Deletes every push subscription of the user (disabled or deleted users
// receive no pushes).
Error deletePushSubscriptionsTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view userID);
// ErrInvalidAlarmRule unless the rule input is valid.
Error validateAlarmRule(const AlarmRuleInput& in);
// ErrInvalidChannel unless the channel input is valid for its kind.
Error validateChannel(const NotificationChannelInput& in);
// The integer part of the number under "event_count" in an alarm's
// metadata; 0 when there is none.
int64_t EventCount(std::string_view metadata);
// Reads one row of the camera column list (sixteen values) into c.
Error scanCamera(const db::Row& row, Camera& c);

// The outcomes an audit record may carry in its metadata key "outcome"
// (records of changes made in one transaction carry none: they exist only
// when the change was committed).
inline constexpr std::string_view kOutcomeAttempted = "attempted";  // the result follows in a record of its own
inline constexpr std::string_view kOutcomeSucceeded = "succeeded";
inline constexpr std::string_view kOutcomeRefused = "refused";  // checked and refused before anything changed
inline constexpr std::string_view kOutcomeFailed = "failed";    // tried, and it did not work
inline constexpr std::string_view kOutcomePartial = "partial";  // some parts applied, the others failed

// The metadata text {"outcome": outcome, "reason": reason}, without
// "reason" when it is empty.
std::string outcomeMetadata(std::string_view outcome, std::string_view reason = {});

// The audit entry of a change by a user: actor type "user", the actor's id
// and IP, and the record's action and target.
audit::Entry userAuditEntry(std::string_view tenantID, const Actor& actor, const auditRecord& rec);

// ErrUnknownPermission for the first code, in list order, outside valid.
Error checkPerms(const std::vector<std::string>& codes, const nameSet& valid);
// The number of the tenant's active administrators, seen from inside tx.
Result<int64_t> activeAdminCountTx(const Context& ctx, db::Tx& tx, std::string_view tenantID);
// Replaces the user's grants with the roles of roleIDs (system roles or
// roles of the tenant; ErrUnknownRole otherwise), each without a site.
Error replaceUserRolesTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view userID,
                         const std::vector<std::string>& roleIDs);

// ---- Template definitions ------------------------------------------------------------

template <class T>
Result<T> Store::runAudited(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                            const std::function<Result<T>(db::Tx&, auditRecord&)>& body) {
  LW_TRY(db::Tx tx, opt_.pool->Begin(ctx));  // rolled back on every way out until committed
  LW_TRY(T result, body(tx, rec));
  LW_CHECK(appendAuditTx(ctx, tx, tenantID, actor, rec));
  LW_CHECK(tx.Commit(ctx));
  return result;
}

}  // namespace lw::camera
