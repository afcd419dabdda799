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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/audit/writer.h"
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
}  // namespace lw::onvif
namespace lw::media {
class Snapshotter;
}
namespace lw::live {
class Manager;
}
namespace lw::webrtc {
class Manager;
}
namespace lw::recording {
class Manager;
}
namespace lw::playback {
class Service;
}
namespace lw::exporting {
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
namespace lw::driver {
class Registry;
class AggregateDiscoverer;
}  // namespace lw::driver

namespace lw::camera {

using platform::Context;
using platform::Error;
using platform::Result;
namespace db = platform::db;

// Collaborator contracts of this package, defined with the operations that
// use them.
class StorageReader;
class StorageAdmin;
class MountHelper;
class healthRegistry;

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
  std::shared_ptr<webrtc::Manager> webrtc;
  std::shared_ptr<recording::Manager> recording;
  std::shared_ptr<playback::Service> playback;
  std::shared_ptr<exporting::Manager> exporter;
  std::shared_ptr<StorageReader> storage;
  std::shared_ptr<MountHelper> mount_helper;
  std::shared_ptr<StorageAdmin> storage_admin;
  std::shared_ptr<motion::Manager> motion;
  std::shared_ptr<analytics::Manager> analytics;
  std::shared_ptr<update::Manager> update;
  std::shared_ptr<driver::Registry> drivers;
  std::shared_ptr<driver::AggregateDiscoverer> discovery;
  // The guard of subnet scans; the all-zero policy becomes loopback not
  // allowed, 5 s dial and request time-outs and a 1 MiB body limit.
  egress::Policy scan_policy;
  std::string maps_asset_dir;
  // The guard of notification test sends, used as given.
  egress::Policy notify_policy;
  PushConfig push;
  int csv_export_max_rows = 0;
  int bundle_max_items = 0;
  std::chrono::nanoseconds bundle_default_pre{0};
  std::chrono::nanoseconds bundle_default_post{0};
  std::chrono::nanoseconds bundle_max_pre{0};
  std::chrono::nanoseconds bundle_max_post{0};
};

inline constexpr std::string_view kDefaultMapsAssetDir = "/var/lib/vms/state/maps";
inline constexpr int kDefaultCSVExportMaxRows = 10000;
inline constexpr int kDefaultBundleMaxItems = 100;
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
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connection pool; the API builds its authorization resolver on it.
  const std::shared_ptr<db::Pool>& Pool() const { return pool_; }
  // The update manager; null when updates are disabled.
  const std::shared_ptr<update::Manager>& UpdateManager() const { return update_; }

  // The VAPID public key when push is enabled, else empty text.
  std::string PushPublicKey() const;
  // Stores a browser subscription; an endpoint already stored (in any
  // tenant) is taken over by this tenant and user with the new keys.
  Error SubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                      const PushSubscriptionInput& in);
  // Forgets the caller's subscription of that endpoint; none is no error.
  Error UnsubscribePush(const Context& ctx, std::string_view tenantID, std::string_view userID,
                        std::string_view endpoint);

  // The settings as NewStore resolved them.
  const egress::Policy& scanPolicy() const { return scan_policy_; }
  const egress::Policy& notifyPolicy() const { return notify_policy_; }
  const std::string& mapsAssetDir() const { return maps_asset_dir_; }
  int csvExportMaxRows() const { return csv_export_max_rows_; }
  int bundleMaxItems() const { return bundle_max_items_; }
  std::chrono::nanoseconds bundleDefaultPre() const { return bundle_default_pre_; }
  std::chrono::nanoseconds bundleDefaultPost() const { return bundle_default_post_; }
  std::chrono::nanoseconds bundleMaxPre() const { return bundle_max_pre_; }
  std::chrono::nanoseconds bundleMaxPost() const { return bundle_max_post_; }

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

 private:
  friend std::shared_ptr<Store> NewStore(Options opt);
  explicit Store(Options opt);

  Error appendAuditTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, const Actor& actor,
                      const auditRecord& rec) const;

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const secret::Box> box_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<onvif::Client> onvif_;
  std::shared_ptr<onvif::Discoverer> discoverer_;
  std::shared_ptr<media::Snapshotter> snapshot_;
  std::shared_ptr<onvif::PTZClient> ptz_;
  std::chrono::nanoseconds snap_ttl_ = defaultSnapshotTTL;
  std::shared_ptr<healthRegistry> health_;
  std::shared_ptr<live::Manager> live_;
  std::shared_ptr<webrtc::Manager> webrtc_;
  std::shared_ptr<recording::Manager> recording_;
  std::shared_ptr<playback::Service> playback_;
  std::shared_ptr<exporting::Manager> export_;
  std::shared_ptr<StorageReader> storage_;
  std::shared_ptr<MountHelper> mount_helper_;
  std::shared_ptr<StorageAdmin> storage_admin_;
  std::mutex net_pool_mu_;
  std::shared_ptr<motion::Manager> motion_;
  std::shared_ptr<analytics::Manager> analytics_;
  std::shared_ptr<update::Manager> update_;
  std::shared_ptr<driver::Registry> drivers_;
  std::shared_ptr<driver::AggregateDiscoverer> discovery_;
  egress::Policy scan_policy_;
  std::string maps_asset_dir_;
  egress::Policy notify_policy_;
  PushConfig push_;
  int csv_export_max_rows_;
  int bundle_max_items_;
  std::chrono::nanoseconds bundle_default_pre_;
  std::chrono::nanoseconds bundle_default_post_;
  std::chrono::nanoseconds bundle_max_pre_;
  std::chrono::nanoseconds bundle_max_post_;
};

// Builds the store: copies the collaborators and replaces each limit that
// is zero or less, and an empty maps directory, with its default. Does no
// input or output and cannot fail.
std::shared_ptr<Store> NewStore(Options opt);

// ---- Authorization invalidation ----------------------------------------------

// Installs the function that role and user changes call after their commit
// (the API installs its authorization-version bump). A null function
// installs one that does nothing.
void SetAuthzInvalidator(std::function<void()> f);
// Calls the installed function.
void bumpAuthzHook();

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

// ---- Template definitions ------------------------------------------------------------

template <class T>
Result<T> Store::runAudited(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                            const std::function<Result<T>(db::Tx&, auditRecord&)>& body) {
  LW_TRY(db::Tx tx, pool_->Begin(ctx));  // rolled back on every way out until committed
  LW_TRY(T result, body(tx, rec));
  LW_CHECK(appendAuditTx(ctx, tx, tenantID, actor, rec));
  LW_CHECK(tx.Commit(ctx));
  return result;
}

}  // namespace lw::camera
