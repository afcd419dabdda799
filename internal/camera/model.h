// The records the store exchanges with the HTTP API and the other
// components: cameras and their logins, stream profiles, sites, tags,
// camera groups and the health view of a camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace lw::camera {

// One camera of a tenant. Optional texts that are not set read as empty
// text. `status` is "unconfigured" (a new camera), "online", "offline",
// "error" or "disabled"; `driver` is empty until a capability refresh has
// chosen one.
struct Camera {
  std::string id;
  std::string tenant_id;
  std::string site_id;
  std::string name;  // unique within tenant and site, deleted cameras included
  std::string manufacturer;
  std::string model;
  std::string ip_address;  // the host address, without a prefix length
  std::string rtsp_url;    // never carries a login
  std::string onvif_url;
  bool ptz_capable = false;
  std::string status;
  bool enabled = true;
  bool recording_enabled = false;
  std::string driver;
  platform::Time created_at{};
  platform::Time updated_at{};
};

struct CreateCameraInput {
  std::string site_id;
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string ip_address;
  std::string rtsp_url;
  std::string onvif_url;
  bool ptz_capable = false;
};

// A partial camera update: an absent field leaves the camera's value
// unchanged; a present empty text clears an optional field.
struct UpdateCameraInput {
  std::optional<std::string> name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> ip_address;
  std::optional<std::string> rtsp_url;
  std::optional<std::string> onvif_url;
  std::optional<bool> ptz_capable;
  std::optional<bool> enabled;

  // A copy of c with every present field put in place of c's value.
  Camera ApplyTo(Camera c) const;
};

// What ListCameras narrows by; an empty field narrows nothing.
struct ListFilter {
  std::string site_id;
  std::string status;  // exact text
  std::string tag;     // a tag name of the tenant
  std::vector<std::string> restrict_cameras;  // the caller's camera scope; empty: every camera
};

// A camera's device and stream login. Stored sealed, as the JSON object
// {"u": username, "p": password}; never returned by the API.
struct Credentials {
  std::string username;
  std::string password;
};

// One stream profile of a camera; `kind` is "main", "sub" or "tertiary".
struct Profile {
  std::string id;
  std::string camera_id;
  std::string kind;
  std::string codec;
  std::string resolution;
  int32_t fps = 0;
  int32_t bitrate_kbps = 0;  // 0 when unknown
  std::string rtsp_path;
};

struct Site {
  std::string id;
  std::string name;
};

struct Tag {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string color;  // "" when none
};

struct Group {
  std::string id;
  std::string tenant_id;
  std::string name;
  std::string description;  // "" when none
  platform::Time created_at{};
};

// One stored health sample of a camera.
struct HealthSample {
  std::string metric;
  double value = 0;
  platform::Time ts{};
};

// The health of one camera as the API shows it: the stored status and
// last-seen time, the watchdog's in-memory view, and the newest samples.
struct CameraHealth {
  std::string camera_id;
  std::string status;
  std::string substate;  // "unknown" while the watchdog holds no state
  std::optional<platform::Time> last_seen_at;
  int consecutive_fails = 0;
  std::optional<int64_t> last_rtt_ms;
  std::optional<std::string> last_error;
  std::optional<platform::Time> next_probe_at;
  std::vector<HealthSample> samples;  // newest first, at most 50
};

// A storage pool with its capacity, as the storage service reports it.
struct StoragePool {
  std::string id;
  std::string name;
  std::string base_path;
  std::string policy;
  int64_t quota_bytes = 0;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  std::string status;  // "healthy", "degraded", "full" or "offline"
};

// The settings of one pool as written or read.
struct StoragePoolSpec {
  std::string name;
  std::string kind;       // "local", "smb", "nfs", "iscsi"
  std::string base_path;  // for a network pool, its mount point
  std::string policy;     // "fill" when empty
  int64_t quota_bytes = 0;  // 0: no quota
  platform::Json conn = platform::Json::object();  // display data, never a secret
};

// The stored metadata of one pool.
struct PoolMeta {
  std::string name;
  std::string kind;
  std::string origin;  // "config" or "api"
  platform::Json conn = platform::Json::object();
};

// One request to add or test a network pool.
struct NetworkPoolInput {
  std::string name;
  std::string kind;  // "smb", "nfs", "iscsi"
  std::string policy;
  int64_t quota_bytes = 0;
  std::optional<mounthelper::SMBSpec> smb;
  std::optional<mounthelper::NFSSpec> nfs;
  std::optional<mounthelper::ISCSISpec> iscsi;
  std::string confirm_format;  // "FORMAT" formats an iSCSI LUN without a file system
};

// A refusal of the storage helper, carried by the error that reports it
// (found with platform::As<MountError>): "mount helper: <code>: <msg>".
struct MountError {
  std::string code;  // "bad_request", "needs_format", "mount_failed"
  std::string msg;
};

// ---- Roles and users -------------------------------------------------------------------

// A role a tenant can grant: one of the three system roles (no tenant) or a
// custom role of the tenant. Both lists are sorted and never absent.
struct Role {
  std::string id;
  std::string name;
  std::string description;  // "" when none
  bool is_system = false;
  std::vector<std::string> permissions;  // permission codes
  std::vector<std::string> cameras;      // camera ids; empty: not limited to cameras
};

// What role create and update take; an update replaces the whole role.
struct RoleInput {
  std::string name;
  std::string description;
  std::vector<std::string> permissions;
  std::vector<std::string> cameras;
};

// A user of a tenant with the names of the roles granted (sorted, one per
// grant).
struct User {
  std::string id;
  std::string email;
  std::string display_name;
  std::string status;  // "active", "disabled" or "locked"
  std::vector<std::string> roles;
  std::optional<platform::Time> last_login_at;
};

// What user create and update take. On update an empty text leaves the
// field unchanged, the password is not used, and absent role ids keep the
// grants (an empty list removes them all).
struct UserInput {
  std::string email;
  std::string display_name;
  std::string password;
  std::string status;
  std::optional<std::vector<std::string>> role_ids;
};

// ---- Audit records -----------------------------------------------------------------------

// What an audit listing keeps to; empty texts and zero times set no
// condition. target_id and actor_user_id are UUID texts when given.
struct AuditFilter {
  std::string action;
  std::string target_type;
  std::string target_id;
  std::string actor_user_id;
  std::string actor_type;
  platform::Time from{};  // at or after
  platform::Time to{};    // before
  int64_t limit = 0;      // 1 to 200, else 50
  std::string cursor;     // empty for the first page
};

// One listed audit record. Hashes are lower-case hexadecimal; the address
// is the database's text of it with its prefix length.
struct AuditEntry {
  std::string id;
  int64_t seq = 0;
  platform::Time occurred_at{};
  std::string actor_type;
  std::optional<std::string> actor_user_id;
  std::optional<std::string> actor_email;
  std::string action;
  std::optional<std::string> target_type;
  std::optional<std::string> target_id;
  std::optional<std::string> ip;
  std::string metadata;  // the stored JSON document
  std::optional<std::string> prev_hash;
  std::string record_hash;
};

// A page of audit records, newest first, and the cursor of the next page
// (empty when no further records follow).
struct AuditPage {
  std::vector<AuditEntry> entries;
  std::string next_cursor;
};

// The outcome of recomputing a tenant's hash chain.
struct AuditChainReport {
  bool intact = true;
  int64_t count = 0;
  std::optional<int64_t> first_broken_seq;
};

}  // namespace lw::camera
