// Retention administration: the tenant's policies and the legal hold on
// recordings. The sweeper reads both; nothing here deletes recordings.
#include <limits>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"
#include "internal/playback/index.h"

namespace lw::camera {

namespace {

constexpr std::string_view kPolicyColumns =
    "id::text, tenant_id::text, name, scope, scope_id::text, max_age_days::int8, max_bytes, mode_filter, created_at";

Result<RetentionPolicy> scanRetentionPolicy(const db::Row& row) {
  RetentionPolicy p;
  std::optional<std::vector<std::string>> modes;
  LW_CHECK(row.Scan(p.id, p.tenant_id, p.name, p.scope, p.scope_id, p.max_age_days, p.max_bytes, modes,
                    p.created_at));
  p.mode_filter = modes.value_or(std::vector<std::string>{});
  return p;
}

// A name taken in the tenant is a refused policy, not a conflict.
Error mapPolicyWriteError(const Error& err) { return db::IsUniqueViolation(err) ? ErrRetentionInvalid : err; }

}  // namespace

Result<std::optional<std::string>> RetentionPolicyInput::validate() const {
  if (name.empty() || !retentionScopes.contains(scope)) return platform::Fail(ErrRetentionInvalid);
  std::optional<std::string> stored;
  if (scope != "tenant") {
    if (!scope_id || scope_id->empty()) return platform::Fail(ErrRetentionInvalid);
    stored = scope_id;
  }
  if ((max_age_days && *max_age_days < 0) || (max_bytes && *max_bytes < 0)) return platform::Fail(ErrRetentionInvalid);
  // Days are stored in 32 bits.
  if (max_age_days && *max_age_days > std::numeric_limits<int32_t>::max())
    return platform::Fail(invalidField(ErrRetentionInvalid, "max_age_days must be at most 2147483647"));
  if (mode_filter)
    for (const std::string& m : *mode_filter)
      if (!retentionModes.contains(m)) return platform::Fail(ErrRetentionInvalid);
  return stored;
}

Result<std::vector<RetentionPolicy>> Store::ListRetentionPolicies(const Context& ctx, std::string_view tenantID) {
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx,
                          "SELECT " + std::string(kPolicyColumns) +
                              " FROM retention_policies WHERE tenant_id = $1 ORDER BY name",
                          tenantID));
  std::vector<RetentionPolicy> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    LW_TRY(RetentionPolicy p, scanRetentionPolicy(r));
    out.push_back(std::move(p));
  }
  return out;
}

Result<RetentionPolicy> Store::GetRetentionPolicy(const Context& ctx, std::string_view tenantID,
                                                  std::string_view id) {
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx,
                             "SELECT " + std::string(kPolicyColumns) +
                                 " FROM retention_policies WHERE id = $1 AND tenant_id = $2",
                             id, tenantID));
  if (!row) return Fail(ErrRetentionPolicyNotFound);
  return scanRetentionPolicy(*row);
}

Error Store::retentionScopeInTenant(const Context& ctx, std::string_view tenantID, const RetentionPolicyInput& in) {
  if (in.scope != "camera" || !in.scope_id) return {};
  LW_TRY(bool held, cameraInTenant(ctx, tenantID, *in.scope_id));
  return held ? Error() : invalidField(ErrRetentionInvalid, "camera not found");
}

Result<RetentionPolicy> Store::CreateRetentionPolicy(const Context& ctx, std::string_view tenantID,
                                                     const Actor& actor, const RetentionPolicyInput& in) {
  LW_TRY(std::optional<std::string> scopeID, in.validate());
  LW_CHECK(retentionScopeInTenant(ctx, tenantID, in));
  return runAudited<RetentionPolicy>(
      ctx, tenantID, actor,
      auditRecord{.action = "retention.policy.create", .target_type = "retention_policy", .target_id = {}},
      [&](db::Tx& tx, auditRecord& rec) -> Result<RetentionPolicy> {
        auto row = tx.QueryOne(ctx,
                               "INSERT INTO retention_policies (tenant_id, name, scope, scope_id, max_age_days,"
                               " max_bytes, mode_filter) VALUES ($1, $2, $3, $4::uuid, $5, $6,"
                               " CASE WHEN $8 THEN NULL ELSE $7::text[] END) RETURNING " +
                                   std::string(kPolicyColumns),
                               tenantID, in.name, in.scope, scopeID, in.max_age_days, in.max_bytes,
                               in.mode_filter.value_or(std::vector<std::string>{}), !in.mode_filter.has_value());
        if (!row) return Fail(mapPolicyWriteError(row.error()));
        LW_TRY(RetentionPolicy p, scanRetentionPolicy(*row));
        rec.target_id = p.id;
        return p;
      });
}

Result<RetentionPolicy> Store::UpdateRetentionPolicy(const Context& ctx, std::string_view tenantID,
                                                     std::string_view id, const Actor& actor,
                                                     const RetentionPolicyInput& in) {
  LW_TRY(std::optional<std::string> scopeID, in.validate());
  LW_CHECK(retentionScopeInTenant(ctx, tenantID, in));
  return runAudited<RetentionPolicy>(
      ctx, tenantID, actor,
      auditRecord{.action = "retention.policy.update", .target_type = "retention_policy", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Result<RetentionPolicy> {
        auto row = tx.QueryRow(ctx,
                               "UPDATE retention_policies SET name = $3, scope = $4, scope_id = $5::uuid,"
                               " max_age_days = $6, max_bytes = $7, mode_filter = CASE WHEN $9 THEN NULL ELSE"
                               " $8::text[] END WHERE id = $1 AND tenant_id = $2 RETURNING " +
                                   std::string(kPolicyColumns),
                               id, tenantID, in.name, in.scope, scopeID, in.max_age_days, in.max_bytes,
                               in.mode_filter.value_or(std::vector<std::string>{}), !in.mode_filter.has_value());
        if (!row) return Fail(mapPolicyWriteError(row.error()));
        if (!*row) return Fail(ErrRetentionPolicyNotFound);
        return scanRetentionPolicy(**row);
      });
}

Error Store::DeleteRetentionPolicy(const Context& ctx, std::string_view tenantID, std::string_view id,
                                   const Actor& actor) {
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "retention.policy.delete", .target_type = "retention_policy", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM retention_policies WHERE id = $1 AND tenant_id = $2", id, tenantID));
        if (n == 0) return ErrRetentionPolicyNotFound;
        return {};
      });
}

Result<int64_t> Store::SetLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                    platform::Time from, platform::Time to, const Actor& actor) {
  return changeLegalHold(ctx, tenantID, cameraID, from, to, true, actor);
}

Result<int64_t> Store::ClearLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                      platform::Time from, platform::Time to, const Actor& actor) {
  return changeLegalHold(ctx, tenantID, cameraID, from, to, false, actor);
}

namespace {

// A copy's span as the holds see it: a copy of no duration still occupies
// its start instant. The same test is in the trigger that locks copies
// indexed inside a held window.
#define LW_COPY_OVERLAPS(from, to) \
  " r.start_ts < " to " AND GREATEST(r.end_ts, r.start_ts + interval '1 microsecond') > " from

// The copies of the camera overlapping [$4, $5); the lower bound on start_ts
// only keeps the statement on the (camera_id, start_ts) index: no segment
// is longer than the look-back ($5).
constexpr std::string_view kWindowCopies =
    " r.camera_id = $1 AND r.tenant_id = $2 AND r.start_ts >= $5 AND" LW_COPY_OVERLAPS("$3", "$4");

}  // namespace

// The holds are the truth and `locked` is derived from them, so that
// clearing one of two overlapping holds keeps what the other covers: a clear
// lifts the holds inside its window and leaves every other hold whole; only
// a clear that contains no hold cuts its window out of the holds around it.
// The changes of one camera are serialised by a transaction-scoped lock, so
// a set and a clear running at once leave the holds and the flags as one
// after the other would; the audit record is written in the same
// transaction.
Result<int64_t> Store::changeLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                       platform::Time from, platform::Time to, bool set, const Actor& actor) {
  if (!(from < to)) return Fail(ErrRetentionInvalid);
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  const platform::Time lookback = from - playback::SegmentLookback;
  return runAudited<int64_t>(
      ctx, tenantID, actor,
      auditRecord{.action = set ? "recording.legal_hold.set" : "recording.legal_hold.clear",
                  .target_type = "camera",
                  .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord& rec) -> Result<int64_t> {
        // The camera's hold lock, which the recording index's insert
        // trigger takes shared: a copy indexed meanwhile waits for this
        // commit and is then locked by the trigger, and one indexed before
        // is seen by the statements below.
        LW_CHECK(tx.Exec(ctx,
                         "SELECT pg_advisory_xact_lock(hashtextextended('lumenward.legal_hold.' || $1::uuid::text, 0))",
                         cameraID));
        int64_t changed = 0;
        if (set) {
          LW_CHECK(tx.Exec(ctx,
                           "INSERT INTO legal_holds (tenant_id, camera_id, from_ts, to_ts, created_by)"
                           " VALUES ($1, $2, $3, $4, $5::uuid)",
                           tenantID, cameraID, from, to,
                           actor.user_id.empty() ? std::nullopt : std::optional<std::string>(actor.user_id)));
          LW_TRY(changed, tx.Exec(ctx,
                                  "UPDATE recordings r SET locked = true WHERE NOT r.locked AND" +
                                      std::string(kWindowCopies),
                                  cameraID, tenantID, from, to, lookback));
        } else {
          // The holds the window wholly contains are lifted, and every
          // other hold stays whole: clearing one case's hold never cuts
          // another's. Only a window that contains no hold cuts itself out
          // of the holds around it (shortening or splitting a hold): the
          // part before keeps the hold's row, the part after becomes a new
          // row with the same author and time. A hold that only overlaps an
          // edge of the window stays as it is.
          LW_TRY(int64_t lifted, tx.Exec(ctx,
                                         "DELETE FROM legal_holds WHERE camera_id = $1 AND tenant_id = $2"
                                         " AND from_ts >= $3 AND to_ts <= $4",
                                         cameraID, tenantID, from, to));
          if (lifted == 0) {
            LW_CHECK(tx.Exec(ctx,
                             "INSERT INTO legal_holds (tenant_id, camera_id, from_ts, to_ts, created_by, created_at)"
                             " SELECT tenant_id, camera_id, $4, to_ts, created_by, created_at FROM legal_holds"
                             " WHERE camera_id = $1 AND tenant_id = $2 AND from_ts < $3 AND to_ts > $4",
                             cameraID, tenantID, from, to));
            LW_CHECK(tx.Exec(ctx,
                             "UPDATE legal_holds SET to_ts = CASE WHEN from_ts < $3 THEN $3 ELSE to_ts END,"
                             " from_ts = CASE WHEN from_ts < $3 THEN from_ts ELSE $4 END"
                             " WHERE camera_id = $1 AND tenant_id = $2 AND from_ts <= $3 AND to_ts >= $4"
                             " AND (from_ts < $3 OR to_ts > $4)",
                             cameraID, tenantID, from, to));
          }
          LW_TRY(changed, tx.Exec(ctx,
                                  "UPDATE recordings r SET locked = false WHERE r.locked AND" +
                                      std::string(kWindowCopies) +
                                      " AND NOT EXISTS (SELECT 1 FROM legal_holds h WHERE h.camera_id = r.camera_id"
                                      " AND" LW_COPY_OVERLAPS("h.from_ts", "h.to_ts") ")",
                                  cameraID, tenantID, from, to, lookback));
        }
        LW_TRY(db::Row n, tx.QueryOne(ctx, "SELECT count(*)::int8 FROM recordings r WHERE" + std::string(kWindowCopies),
                                      cameraID, tenantID, from, to, lookback));
        LW_TRY(int64_t copies, n.Get<int64_t>(0));
        platform::Json meta;
        meta["from"] = platform::FormatRFC3339Nano(from);
        meta["to"] = platform::FormatRFC3339Nano(to);
        meta["copies"] = copies;
        meta[set ? "locked" : "unlocked"] = changed;
        rec.metadata = platform::DumpJson(meta);
        // A set answers every copy the hold covers; a clear the copies it
        // unlocked, which other holds may leave fewer than the window holds.
        return set ? copies : changed;
      });
}

#undef LW_COPY_OVERLAPS

}  // namespace lw::camera
