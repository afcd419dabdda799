// Access controllers and rules. The secrets of an "http" controller are
// sealed with the secret box before they reach the database; an update that
// sends the redacted answer back keeps them.
#include "internal/access/access.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/strings.h"

namespace lw::camera {

namespace {

// The order has to match the Scan call in scanAccessController, which reads by position. Ids and
// the JSON configuration are cast to text because they are read into strings.
constexpr std::string_view controllerColumns =
    "id::text, camera_id::text, name, kind, config::text, default_decision, enabled, created_at";
// Read by position in scanAccessRule; a column added here needs its field there, at the same
// place.
constexpr std::string_view ruleColumns =
    "id::text, controller_id::text, subject_type, subject_value, effect, enabled, created_at";

// Both reads of controllers go through here, so the stored configuration stays in a local and only
// its redacted form reaches the AccessController.
Error scanAccessController(const db::Row& row, AccessController& c) {
  std::string stored;
  LW_CHECK(row.Scan(c.ID, c.CameraID, c.Name, c.Kind, stored, c.DefaultDecision, c.Enabled, c.CreatedAt));
  c.Config = access::RedactedConfig(stored).dump();
  return {};
}

Error scanAccessRule(const db::Row& row, AccessRule& r) {
  return row.Scan(r.ID, r.ControllerID, r.SubjectType, r.SubjectValue, r.Effect, r.Enabled, r.CreatedAt);
}

// True for an empty string and for one holding nothing but white space.
bool blank(std::string_view s) { return platform::TrimSpace(s).empty(); }

// Checks the input alone, without the database. For "http" it runs twice: on the input as sent,
// and in storedAccessConfig on the configuration after merging.
Error validateAccessController(const AccessControllerInput& in) {
  if (blank(in.Name) || blank(in.CameraID)) return ErrInvalidAccessController;
  if (in.Kind != "http" && in.Kind != "mock") return ErrInvalidAccessController;
  // Only an "http" configuration is parsed. One of a "mock" controller passes here whatever it
  // holds, and the ::jsonb cast in the statements is what refuses malformed JSON.
  if (in.Kind == "http" && !access::ParseHTTPConfig(in.Config)) return ErrInvalidAccessController;
  if (in.DefaultDecision != "deny" && in.DefaultDecision != "allow") return ErrInvalidAccessController;
  return {};
}

// Covers what can be judged without a query; whether the controller belongs to the tenant is asked
// separately through controllerInTenant.
Error validateAccessRuleShape(const AccessRuleInput& in) {
  if (in.SubjectType != "identity" && in.SubjectType != "plate") return ErrInvalidAccessRule;
  if (blank(in.SubjectValue)) return ErrInvalidAccessRule;
  return {};
}

}  // namespace

// Tells whether the controller exists within this tenant. One of another tenant gives the same
// false as one that does not exist, so callers cannot reveal the difference.
Result<bool> Store::controllerInTenant(const Context& ctx, std::string_view tenantID, std::string_view controllerID) {
  // A blank id is answered without a query, so it counts as "not found" and not as a database
  // error.
  if (blank(controllerID)) return false;
  // SELECT EXISTS gives exactly one row in either case, which is what QueryOne needs.
  LW_TRY(db::Row row, opt_.pool->QueryOne(
                          ctx, "SELECT EXISTS(SELECT 1 FROM access_controllers WHERE id=$1 AND tenant_id=$2)",
                          controllerID, tenantID));
  return row.Get<bool>(0);
}

// Produces the text for the config column and may rewrite in.Config on the way. The order matters:
// defaults, merging with the stored secrets, checking the merged result, checking its address, and
// sealing last. id is empty on creation, when there is nothing to merge with.
Result<std::string> Store::storedAccessConfig(const Context& ctx, std::string_view tenantID,
                                              std::optional<std::string_view> id, AccessControllerInput& in) {
  // An empty string is not valid JSON and would fail the ::jsonb cast, so it becomes an empty
  // object first.
  if (in.Config.empty()) in.Config = "{}";
  // Other kinds are stored as sent, without sealing and without needing a secret box.
  if (in.Kind != "http") return in.Config;
  // Without a box the request fails, so that an "http" configuration is never written unsealed.
  if (!opt_.box) return Fail(platform::Errorf("access: no secret box to seal the controller's secrets"));
  if (id) {
    // An answer sent back unchanged carries "[redacted]" and the URL
    // without its user information: those take the stored secrets.
    LW_TRY(std::optional<db::Row> row,
           opt_.pool->QueryRow(ctx, "SELECT config::text FROM access_controllers WHERE id=$1 AND tenant_id=$2 AND kind='http'",
                               *id, tenantID));
    // No row means an unknown id, another tenant's controller, or one that was not "http" until
    // now. None of these has secrets to take over, and an unknown id is reported later, when the
    // UPDATE changes no row.
    if (row) {
      LW_TRY(std::string stored, row->Get<std::string>(0));
      LW_TRY(std::string original, access::OpenConfig(opt_.box.get(), stored));
      // The stored text is opened first because merging needs both sides in plain form. The result
      // replaces in.Config, so all the checks below see what will really be stored.
      LW_TRY(in.Config, access::MergeRedacted(in.Config, original));
    }
  }
  // The first check may have passed on placeholders; this one judges the values that took their
  // place.
  LW_CHECK(validateAccessController(in));
  // The door is dialled with the daemon's outbound policy; an address it
  // refuses is refused here already.
  LW_TRY(access::HTTPConfig cfg, access::ParseHTTPConfig(in.Config));
  // Uses the URL from the merged configuration, so an address kept from the stored one is tested
  // against the current policy too.
  LW_CHECK(access::CheckURLAddress(opt_.scan_policy, cfg.URL));
  // Sealing comes last, since merging, parsing and the address check all need the plain text.
  return access::SealHTTPConfig(*opt_.box, in.Config);
}

// Sorted by creation time, with the id settling ties so that the order is stable. A tenant without
// controllers gets an empty list, and one row that cannot be read fails the whole call.
Result<std::vector<AccessController>> Store::ListAccessControllers(const Context& ctx, std::string_view tenantID,
                                                                   const Actor&) {
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         std::string("SELECT ").append(controllerColumns).append(
                                             " FROM access_controllers WHERE tenant_id=$1 ORDER BY created_at, id"),
                                         tenantID));
  std::vector<AccessController> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanAccessController(rows[i], out[i]));
  return out;
}

Result<AccessController> Store::GetAccessController(const Context& ctx, std::string_view tenantID,
                                                    std::string_view id, const Actor&) {
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx,
                             std::string("SELECT ").append(controllerColumns).append(
                                 " FROM access_controllers WHERE id=$1 AND tenant_id=$2"),
                             id, tenantID));
  // The tenant is part of the WHERE clause, so another tenant's id ends here as well.
  if (!row) return Fail(ErrAccessControllerNotFound);
  AccessController c;
  LW_CHECK(scanAccessController(*row, c));
  return c;
}

// Checks the input, the camera and the configuration before the insert, then reads the new row
// back. in is taken by value because storedAccessConfig may rewrite it.
Result<AccessController> Store::CreateAccessController(const Context& ctx, std::string_view tenantID,
                                                       AccessControllerInput in, const Actor& actor) {
  LW_CHECK(validateAccessController(in));
  // Only the success of this call matters: it proves that the camera can be found in this tenant
  // before a controller refers to it.
  LW_TRY(Camera cam, GetCamera(ctx, tenantID, in.CameraID));
  (void)cam;
  LW_TRY(std::string config, storedAccessConfig(ctx, tenantID, std::nullopt, in));
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor,
             auditRecord{.action = "access.controller.create", .target_type = "access_controller"},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               auto row = tx.QueryOne(ctx,
                                      "INSERT INTO access_controllers (tenant_id, camera_id, name, kind, config, "
                                      "default_decision, enabled) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7) "
                                      "RETURNING id::text",
                                      tenantID, in.CameraID, in.Name, in.Kind, config, in.DefaultDecision, in.Enabled);
               if (!row) {
                 // A clash of unique keys becomes an error that callers can tell apart; other
                 // database errors pass through unchanged.
                 if (isUniqueViolation(row.error())) return Fail(ErrDuplicateAccessControllerName);
                 return Fail(row.error());
               }
               // The id exists only after the insert, so the audit record, passed by reference,
               // gets its target here.
               LW_TRY(rec.target_id, row->Get<std::string>(0));
               return rec.target_id;
             }));
  // Reading back gives the caller the creation time set by the database and the redacted
  // configuration, not the text just stored.
  return GetAccessController(ctx, tenantID, id, actor);
}

Result<AccessController> Store::UpdateAccessController(const Context& ctx, std::string_view tenantID,
                                                       std::string_view id, AccessControllerInput in,
                                                       const Actor& actor) {
  // The shape is checked before anything is read; a configuration holding
  // "[redacted]" passes it, and is checked again once merged.
  LW_CHECK(validateAccessController(in));
  LW_TRY(Camera cam, GetCamera(ctx, tenantID, in.CameraID));
  (void)cam;
  // Passing the id is what lets placeholders in the input be filled from the stored secrets.
  LW_TRY(std::string config, storedAccessConfig(ctx, tenantID, id, in));
  LW_CHECK(runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "access.controller.update", .target_type = "access_controller", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        auto n = tx.Exec(ctx,
                         "UPDATE access_controllers SET camera_id=$3, name=$4, kind=$5, config=$6::jsonb, "
                         "default_decision=$7, enabled=$8 WHERE id=$1 AND tenant_id=$2",
                         id, tenantID, in.CameraID, in.Name, in.Kind, config, in.DefaultDecision, in.Enabled);
        if (!n) return isUniqueViolation(n.error()) ? ErrDuplicateAccessControllerName : n.error();
        // An UPDATE that matches nothing is no database error, so the count has to be turned into
        // one here, inside the callback, before runAudited can take it for a success.
        if (*n == 0) return ErrAccessControllerNotFound;
        return {};
      }));
  return GetAccessController(ctx, tenantID, id, actor);
}

// Deleting twice is not silent: the second call matches no row and answers that the controller was
// not found.
Error Store::DeleteAccessController(const Context& ctx, std::string_view tenantID, std::string_view id,
                                    const Actor& actor) {
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "access.controller.delete", .target_type = "access_controller", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM access_controllers WHERE id=$1 AND tenant_id=$2", id, tenantID));
        if (n == 0) return ErrAccessControllerNotFound;
        return {};
      });
}

Result<std::vector<AccessRule>> Store::ListAccessRules(const Context& ctx, std::string_view tenantID,
                                                       std::string_view controllerID, const Actor&) {
  // Asked first so that an unknown controller gives an error, while a known one without rules
  // gives an empty list.
  LW_TRY(bool found, controllerInTenant(ctx, tenantID, controllerID));
  if (!found) return Fail(ErrAccessControllerNotFound);
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx,
                          std::string("SELECT ").append(ruleColumns).append(
                              " FROM access_rules WHERE controller_id=$1 AND tenant_id=$2 ORDER BY created_at, id"),
                          controllerID, tenantID));
  std::vector<AccessRule> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanAccessRule(rows[i], out[i]));
  return out;
}

Result<AccessRule> Store::GetAccessRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                        const Actor&) {
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(
             ctx, std::string("SELECT ").append(ruleColumns).append(" FROM access_rules WHERE id=$1 AND tenant_id=$2"),
             id, tenantID));
  if (!row) return Fail(ErrAccessRuleNotFound);
  AccessRule r;
  LW_CHECK(scanAccessRule(*row, r));
  return r;
}

Result<AccessRule> Store::CreateAccessRule(const Context& ctx, std::string_view tenantID, const AccessRuleInput& in,
                                           const Actor& actor) {
  LW_CHECK(validateAccessRuleShape(in));
  LW_TRY(bool found, controllerInTenant(ctx, tenantID, in.ControllerID));
  // Here the controller id is part of the input, so an unknown one makes the rule invalid;
  // ListAccessRules answers "not found" for the same case.
  if (!found) return Fail(ErrInvalidAccessRule);
  // Blanks at the ends are dropped before storing, so " AB 12 " becomes "AB 12" and clashes with
  // an existing "AB 12". Inner blanks and case stay as given.
  const std::string value(platform::TrimSpace(in.SubjectValue));
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor, auditRecord{.action = "access.rule.create", .target_type = "access_rule"},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               // The effect is fixed to 'allow' in the statement, and AccessRuleInput has no field
               // for it.
               auto row = tx.QueryOne(ctx,
                                      "INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value, "
                                      "effect, enabled) VALUES ($1, $2, $3, $4, 'allow', $5) RETURNING id::text",
                                      tenantID, in.ControllerID, in.SubjectType, value, in.Enabled);
               if (!row) {
                 if (isUniqueViolation(row.error())) return Fail(ErrDuplicateAccessRule);
                 return Fail(row.error());
               }
               LW_TRY(rec.target_id, row->Get<std::string>(0));
               return rec.target_id;
             }));
  return GetAccessRule(ctx, tenantID, id, actor);
}

// May move a rule to another controller, as long as that one is in the same tenant. The effect is
// not among the columns written and keeps its value.
Result<AccessRule> Store::UpdateAccessRule(const Context& ctx, std::string_view tenantID, std::string_view id,
                                           const AccessRuleInput& in, const Actor& actor) {
  LW_CHECK(validateAccessRuleShape(in));
  LW_TRY(bool found, controllerInTenant(ctx, tenantID, in.ControllerID));
  if (!found) return Fail(ErrInvalidAccessRule);
  const std::string value(platform::TrimSpace(in.SubjectValue));
  LW_CHECK(runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "access.rule.update", .target_type = "access_rule", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        auto n = tx.Exec(ctx,
                         "UPDATE access_rules SET controller_id=$3, subject_type=$4, subject_value=$5, enabled=$6 "
                         "WHERE id=$1 AND tenant_id=$2",
                         id, tenantID, in.ControllerID, in.SubjectType, value, in.Enabled);
        // Changing the subject or the controller can make this rule equal to another one, hence
        // the duplicate error on an update too.
        if (!n) return isUniqueViolation(n.error()) ? ErrDuplicateAccessRule : n.error();
        if (*n == 0) return ErrAccessRuleNotFound;
        return {};
      }));
  return GetAccessRule(ctx, tenantID, id, actor);
}

Error Store::DeleteAccessRule(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor) {
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "access.rule.delete", .target_type = "access_rule", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        // The tenant in the condition keeps a rule of another tenant out of reach, even when its
        // id is known.
        LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM access_rules WHERE id=$1 AND tenant_id=$2", id, tenantID));
        if (n == 0) return ErrAccessRuleNotFound;
        return {};
      });
}

}  // namespace lw::camera
