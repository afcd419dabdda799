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
  return setLocked(ctx, tenantID, cameraID, from, to, true, "recording.legal_hold.set", actor);
}

Result<int64_t> Store::ClearLegalHold(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                      platform::Time from, platform::Time to, const Actor& actor) {
  return setLocked(ctx, tenantID, cameraID, from, to, false, "recording.legal_hold.clear", actor);
}

// Every copy whose span overlaps the window is (un)locked, also a segment
// that starts before `from` and runs into it: a hold must keep all the
// footage it covers. The lower bound on start_ts only keeps the statement
// on the (camera_id, start_ts) index; no segment is longer than the
// look-back.
Result<int64_t> Store::setLocked(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                 platform::Time from, platform::Time to, bool locked, std::string_view action,
                                 const Actor& actor) {
  if (!(from < to)) return Fail(ErrRetentionInvalid);
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  return runAudited<int64_t>(
      ctx, tenantID, actor,
      auditRecord{.action = std::string(action), .target_type = "camera", .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord&) -> Result<int64_t> {
        return tx.Exec(ctx,
                       "UPDATE recordings SET locked = $1 WHERE camera_id = $2 AND tenant_id = $3"
                       " AND start_ts < $5 AND end_ts > $4 AND start_ts >= $6",
                       locked, cameraID, tenantID, from, to, from - playback::SegmentLookback);
      });
}

}  // namespace lw::camera
