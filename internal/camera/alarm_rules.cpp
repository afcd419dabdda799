// Alarm rules: which events raise alarms, with what priority, cooldown and
// automatic escalation.
#include <algorithm>
#include <limits>

#include "internal/alarm/alarm.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/uuid.h"

namespace lw::camera {

namespace {

// scanRule reads these eight columns by position, so a column added or moved here has to change
// there in the same order. The casts deliver id and conditions as text for the string fields. The
// text stops inside the WHERE clause with $1 as the tenant, so a caller can append an ORDER BY or
// a further AND that starts at $2.
constexpr std::string_view kRuleColumns =
    "SELECT id::text, name, enabled, conditions::text, priority, cooldown_sec, escalate_after_seconds, created_at "
    "FROM alarm_rules WHERE tenant_id = $1";

Error scanRule(const db::Row& row, AlarmRule& r) {
  return row.Scan(r.ID, r.Name, r.Enabled, r.Conditions, r.Priority, r.CooldownSec, r.EscalateAfterSeconds,
                  r.CreatedAt);
}

// Kept as int64_t so that the 64-bit inputs are compared before they are narrowed. The two
// messages in validateAlarmRule spell the number out and have to change with it.
constexpr int64_t kMaxStoredSeconds = std::numeric_limits<int32_t>::max();

}  // namespace

// Checks the input alone, without the database, and stops at the first failure. Whether the
// cameras exist is left to alarmRuleCamerasInTenant, which relies on this having passed. Errors
// built with invalidField still match ErrInvalidAlarmRule and add a text for the caller.
Error validateAlarmRule(const AlarmRuleInput& in) {
  if (in.Name.empty()) return ErrInvalidAlarmRule;
  // Both ends are allowed: 0 and 100 pass, -1 and 101 fail.
  if (in.Priority < 0 || in.Priority > 100) return ErrInvalidAlarmRule;
  if (in.CooldownSec < 0) return ErrInvalidAlarmRule;
  // An unset value skips the check, and 0 is accepted.
  if (in.EscalateAfterSeconds && *in.EscalateAfterSeconds < 0) return ErrInvalidAlarmRule;
  // Both are stored as 32-bit seconds.
  if (in.CooldownSec > kMaxStoredSeconds) return invalidField(ErrInvalidAlarmRule, "cooldown_sec must be at most 2147483647");
  if (in.EscalateAfterSeconds && *in.EscalateAfterSeconds > kMaxStoredSeconds)
    return invalidField(ErrInvalidAlarmRule, "escalate_after_seconds must be at most 2147483647");
  auto c = alarm::decodeConditions(in.Conditions);
  if (!c) return ErrInvalidAlarmRule;
  // Looks at the raw text, not at the decoded conditions. A rule with "camera_id" in place of
  // "camera_ids" is refused here and not stored without its camera limit.
  if (auto key = alarm::unknownConditionMember(in.Conditions))
    return invalidField(ErrInvalidAlarmRule, platform::Sprintf("conditions: unknown key %q", *key));
  if (c->EventTypes.empty()) return ErrInvalidAlarmRule;
  for (const std::string& t : c->EventTypes)
    if (t.empty()) return ErrInvalidAlarmRule;
  // An absent or empty severity is accepted. The comparison is case-sensitive, so "Warning" is
  // refused.
  if (!c->MinSeverity.empty() && c->MinSeverity != "info" && c->MinSeverity != "warning" &&
      c->MinSeverity != "critical")
    return ErrInvalidAlarmRule;
  // Other spellings of a UUID pass too, such as upper case in braces. An empty list passes and
  // names no camera.
  for (const std::string& id : c->CameraIDs)
    if (!platform::ParseUUIDAnyForm(id)) return ErrInvalidAlarmRule;
  return {};
}

Result<std::vector<AlarmRule>> Store::ListAlarmRules(const Context& ctx, std::string_view tenantID, const Actor&) {
  // The id breaks ties between rules created at the same moment, which keeps the order stable from
  // call to call.
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, std::string(kRuleColumns) + " ORDER BY created_at, id", tenantID));
  std::vector<AlarmRule> out(rows.size());
  // Rows are scanned straight into the presized vector; one failed scan gives up the whole list.
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanRule(rows[i], out[i]));
  return out;
}

Result<AlarmRule> Store::GetAlarmRule(const Context& ctx, std::string_view tenantID, std::string_view ruleID,
                                      const Actor&) {
  LW_TRY(auto row, opt_.pool->QueryRow(ctx, std::string(kRuleColumns) + " AND id = $2", tenantID, ruleID));
  // A rule of another tenant ends here as well, because the query is bound to tenantID, so the
  // caller can't tell it from a missing one.
  if (!row) return Fail(ErrAlarmRuleNotFound);
  AlarmRule r;
  LW_CHECK(scanRule(*row, r));
  return r;
}

Error Store::alarmRuleCamerasInTenant(const Context& ctx, std::string_view tenantID, const AlarmRuleInput& in) {
  auto c = alarm::decodeConditions(in.Conditions);
  // Conditions that don't decode count as nothing to check, so validateAlarmRule has to run first.
  if (!c || c->CameraIDs.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(c->CameraIDs.size());
  for (const std::string& id : c->CameraIDs) {
    auto u = platform::ParseUUIDAnyForm(id);
    if (!u) return ErrInvalidAlarmRule;
    ids.push_back(u->String());
  }
  // The count below sees each camera once, so the list must hold it once too. The same camera
  // given in braces and again in plain lower case becomes one id; left as two, it would be
  // compared with a count of 1 and refused.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  LW_TRY(db::Row row, opt_.pool->QueryOne(ctx,
                                          "SELECT count(*) FROM cameras WHERE tenant_id = $1 AND deleted_at IS NULL "
                                          "AND id = ANY($2::text[]::uuid[])",
                                          tenantID, ids));
  LW_TRY(int64_t found, row.Get<int64_t>(0));
  // A camera that is missing, deleted or in another tenant lowers the count in the same way, and
  // the message doesn't say which id it was.
  if (found != static_cast<int64_t>(ids.size())) return invalidField(ErrInvalidAlarmRule, "camera not found");
  return {};
}

Result<AlarmRule> Store::CreateAlarmRule(const Context& ctx, std::string_view tenantID, const AlarmRuleInput& in,
                                         const Actor& actor) {
  LW_CHECK(validateAlarmRule(in));
  LW_CHECK(alarmRuleCamerasInTenant(ctx, tenantID, in));
  // The audit target starts out empty because the database assigns the id; the callback fills it
  // in from RETURNING.
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor, {"alarm_rule.create", "alarm_rule", ""},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               auto row = tx.QueryOne(ctx,
                                      "INSERT INTO alarm_rules (tenant_id, name, enabled, conditions, priority, "
                                      "cooldown_sec, escalate_after_seconds) VALUES ($1, $2, $3, $4::jsonb, $5, $6, "
                                      "$7) RETURNING id::text",
                                      tenantID, in.Name, in.Enabled, in.Conditions, in.Priority, in.CooldownSec,
                                      in.EscalateAfterSeconds);
               if (!row) return Fail(isUniqueViolation(row.error()) ? ErrDuplicateRuleName : row.error());
               LW_TRY(rec.target_id, row->Get<std::string>(0));
               return rec.target_id;
             }));
  // Reads the rule back so that the result has the stored form of the conditions and the
  // created_at set by the database.
  return GetAlarmRule(ctx, tenantID, id, actor);
}

// Replaces all six editable fields. A caller has to send the full rule: an unset
// EscalateAfterSeconds overwrites the stored value, it doesn't keep it.
Result<AlarmRule> Store::UpdateAlarmRule(const Context& ctx, std::string_view tenantID, std::string_view ruleID,
                                         const AlarmRuleInput& in, const Actor& actor) {
  LW_CHECK(validateAlarmRule(in));
  LW_CHECK(alarmRuleCamerasInTenant(ctx, tenantID, in));
  LW_CHECK(runAudited(ctx, tenantID, actor, {"alarm_rule.update", "alarm_rule", std::string(ruleID)},
                      std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                        auto n = tx.Exec(ctx,
                                         "UPDATE alarm_rules SET name = $3, enabled = $4, conditions = $5::jsonb, "
                                         "priority = $6, cooldown_sec = $7, escalate_after_seconds = $8 "
                                         "WHERE id = $1 AND tenant_id = $2",
                                         ruleID, tenantID, in.Name, in.Enabled, in.Conditions, in.Priority,
                                         in.CooldownSec, in.EscalateAfterSeconds);
                        if (!n) return isUniqueViolation(n.error()) ? ErrDuplicateRuleName : n.error();
                        // No matching row is turned into an error, so an unknown id or another
                        // tenant's rule isn't reported as updated.
                        return *n == 0 ? ErrAlarmRuleNotFound : Error();
                      })));
  return GetAlarmRule(ctx, tenantID, ruleID, actor);
}

Error Store::DeleteAlarmRule(const Context& ctx, std::string_view tenantID, std::string_view ruleID,
                             const Actor& actor) {
  return runAudited(ctx, tenantID, actor, {"alarm_rule.delete", "alarm_rule", std::string(ruleID)},
                    std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                      // The row count is the sole existence check, so deleting the same rule twice
                      // gives ErrAlarmRuleNotFound the second time.
                      LW_TRY(int64_t n,
                             tx.Exec(ctx, "DELETE FROM alarm_rules WHERE id = $1 AND tenant_id = $2", ruleID, tenantID));
                      return n == 0 ? ErrAlarmRuleNotFound : Error();
                    }));
}

}  // namespace lw::camera
