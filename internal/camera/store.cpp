/*
 * Builds the store with its limits filled in and holds the pieces its operations share: the
 * audited transaction, the authorization hook, the camera list versions, paging cursors and small
 * argument converters. A change goes through runAudited, which begins a transaction, runs the
 * caller's body, appends the audit record and commits, so a change and its record stand or fall
 * together. The hook and the versions are process-wide state outside the Store, each behind its
 * own mutex. Both are meant to be bumped after the transaction has ended, since runAudited itself
 * calls neither.
 */
#include "internal/camera/store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/platform/encoding.h"

namespace lw::camera {

namespace {

// Zero and negative values both count as unset, because only a value strictly above T{} is kept: a
// row cap of -1 or 0 becomes 10000, while 1 stays 1.
template <class T>
T orDefault(T v, T def) {
  return v > T{} ? v : def;
}

std::mutex hookMu;
// Guarded by hookMu. It starts as a function that does nothing, so bumpAuthzHook can call it
// before one is installed.
std::function<void()> authzHook = [] {};

// Only the policy with every field zero is replaced; one with any field set
// is the caller's choice, zero time-outs included.
egress::Policy scanPolicyOrDefault(const egress::Policy& p) {
  if (p.AllowLoopback || p.DialTimeout.count() != 0 || p.RequestTimeout.count() != 0 || p.MaxBodyBytes != 0)
    return p;
  return egress::Policy{.AllowLoopback = false,
                        .DialTimeout = egress::DefaultDialTimeout,
                        .RequestTimeout = egress::DefaultRequestTimeout,
                        .MaxBodyBytes = egress::DefaultMaxBodyBytes};
}

}  // namespace

Store::Store(Options opt) : opt_(std::move(opt)) {
  if (!opt_.health) opt_.health = NewHealthRegistry();
  opt_.scan_policy = scanPolicyOrDefault(opt_.scan_policy);
  if (opt_.maps_asset_dir.empty()) opt_.maps_asset_dir = kDefaultMapsAssetDir;
  opt_.csv_export_max_rows = orDefault(opt_.csv_export_max_rows, kDefaultCSVExportMaxRows);
  opt_.csv_exports_per_user = orDefault(opt_.csv_exports_per_user, kDefaultCSVExportsPerUser);
  opt_.bundle_max_items = orDefault(opt_.bundle_max_items, kDefaultBundleMaxItems);
  opt_.export_queue_per_user = orDefault(opt_.export_queue_per_user, kDefaultExportQueuePerUser);
  opt_.export_queue_per_tenant = orDefault(opt_.export_queue_per_tenant, kDefaultExportQueuePerTenant);
  // T is named explicitly because the field is in nanoseconds and the default in seconds, so
  // deduction would find two different types.
  opt_.bundle_default_pre = orDefault<std::chrono::nanoseconds>(opt_.bundle_default_pre, kDefaultBundlePre);
  opt_.bundle_default_post = orDefault<std::chrono::nanoseconds>(opt_.bundle_default_post, kDefaultBundlePost);
  opt_.bundle_max_pre = orDefault<std::chrono::nanoseconds>(opt_.bundle_max_pre, kDefaultBundleMaxPre);
  opt_.bundle_max_post = orDefault<std::chrono::nanoseconds>(opt_.bundle_max_post, kDefaultBundleMaxPost);
}

// The constructor is private and only this friend may call it, which std::make_shared could not.
std::shared_ptr<Store> NewStore(Options opt) { return std::shared_ptr<Store>(new Store(std::move(opt))); }

Error Store::appendAuditTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, const Actor& actor,
                           const auditRecord& rec) const {
  // A missing writer is an error, so runAudited rolls the change back rather than commit it
  // unrecorded.
  if (!opt_.audit) return Error::New("camera: no audit writer configured");
  return opt_.audit->AppendTx(ctx, tx, userAuditEntry(tenantID, actor, rec));
}

Error Store::runAudited(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                        const std::function<Error(db::Tx&, auditRecord&)>& body) {
  LW_TRY(db::Tx tx, opt_.pool->Begin(ctx));  // rolled back on every way out until committed
  LW_CHECK(body(tx, rec));
  // Must follow the body: a create fills rec.target_id there, and rec is this call's own copy.
  LW_CHECK(appendAuditTx(ctx, tx, tenantID, actor, rec));
  return tx.Commit(ctx);
}

Result<bool> Store::cameraExists(const Context& ctx, db::Querier& q, std::string_view tenantID,
                                 std::string_view id) {
  LW_TRY(db::Row row, q.QueryOne(ctx,
                                 "SELECT EXISTS(SELECT 1 FROM cameras WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL)",
                                 id, tenantID));
  return row.Get<bool>(0);
}

// ---- Fixed vocabularies --------------------------------------------------------------

const nameSet reservedRoleNames{"admin", "operator", "viewer"};
const nameSet retentionModes{"continuous", "motion", "event", "manual"};
const nameSet retentionScopes{"tenant", "site", "camera", "group"};
const nameSet networkPoolKinds{"smb", "nfs", "iscsi"};
const nameSet lumenWardClasses{"person", "vehicle", "animal", "bicycle", "motorcycle", "package"};
const nameSet weekdayKeys{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// Each set leaves out the state its transition leads to, so an alarm already acknowledged does not
// qualify for acknowledging again.
const nameSet alarmAcknowledgeFrom{"active", "escalated"};
const nameSet alarmEscalateFrom{"active", "acknowledged"};
const nameSet alarmClearFrom{"active", "acknowledged", "escalated"};

// ---- Authorization invalidation ----------------------------------------------

void SetAuthzInvalidator(std::function<void()> f) {
  std::lock_guard lock(hookMu);
  // Calling an empty std::function throws, so null is replaced here and the caller needs no test.
  authzHook = f ? std::move(f) : [] {};
}

void bumpAuthzHook() {
  // The hook is copied under the lock and run after its release, so it may take its time or
  // install another hook without deadlock. A hook replaced in between can still run once more.
  std::function<void()> f;
  {
    std::lock_guard lock(hookMu);
    f = authzHook;
  }
  f();
}

// ---- Camera list versions ----------------------------------------------------

namespace {

std::shared_mutex listVersionMu;
uint64_t listVersionLast = 0;  // the last version given to any tenant
// std::less<> lets a string_view be looked up without building a string.
std::map<std::string, uint64_t, std::less<>> listVersions;

}  // namespace

uint64_t CameraListVersion(std::string_view tenantID) {
  std::shared_lock lock(listVersionMu);
  auto it = listVersions.find(tenantID);
  return it == listVersions.end() ? 0 : it->second;
}

void bumpCameraListVersion(std::string_view tenantID) {
  std::lock_guard lock(listVersionMu);
  // One counter serves all tenants: bumps for A, B, then A give 1, 2 and 3, leaving A at 3 and B
  // at 2. The first is 1, so 0 keeps meaning never written.
  const uint64_t next = ++listVersionLast;
  if (auto it = listVersions.find(tenantID); it != listVersions.end())
    it->second = next;
  else
    listVersions.emplace(std::string(tenantID), next);
}

// ---- Keyset paging -------------------------------------------------------------

std::string encodeCursor(platform::Time ts, std::string_view id) {
  std::string text = platform::FormatRFC3339Nano(ts);
  text += ',';
  text += id;
  return platform::Base64RawURLEncode(text);
}

std::optional<std::pair<platform::Time, std::string>> decodeCursor(std::string_view cursor) {
  auto raw = platform::Base64RawURLDecode(cursor);
  if (!raw) return std::nullopt;
  std::string_view text = *raw;
  // The first comma is the separator, as an RFC 3339 time written by encodeCursor contains none.
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view ts_text = text.substr(0, comma);
  std::string_view id = text.substr(comma + 1);
  auto ts = platform::ParseRFC3339(ts_text);
  if (!ts) return std::nullopt;
  // The id must be a UUID in its hyphenated form: any other text would reach
  // the database as a malformed uuid.
  if (!platform::IsUUID(id)) return std::nullopt;
  return std::make_pair(*ts, std::string(id));
}

// ---- Shared statement helpers ------------------------------------------------------

std::optional<std::vector<std::string>> restrictArg(const std::vector<std::string>& cameraIDs) {
  if (cameraIDs.empty()) return std::nullopt;
  return cameraIDs;
}

std::optional<platform::Time> nullableTime(platform::Time t) {
  if (t == platform::Time{}) return std::nullopt;
  return t;
}

std::string outcomeMetadata(std::string_view outcome, std::string_view reason) {
  platform::Json j = platform::Json::object();
  j["outcome"] = outcome;
  if (!reason.empty()) j["reason"] = reason;
  return platform::DumpJson(j);
}

audit::Entry userAuditEntry(std::string_view tenantID, const Actor& actor, const auditRecord& rec) {
  audit::Entry e;
  e.tenant_id = std::string(tenantID);
  e.actor_id = actor.user_id;
  e.actor_type = "user";
  e.action = rec.action;
  e.target_type = rec.target_type;
  e.target_id = rec.target_id;
  e.ip = actor.ip;
  e.metadata = rec.metadata;
  return e;
}

bool isUniqueViolation(const Error& err) { return db::IsUniqueViolation(err); }

std::optional<std::string> nullableText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace lw::camera
