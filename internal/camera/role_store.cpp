// Roles: the three system roles every tenant sees, and each tenant's own
// roles with their permission codes and camera scope.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

namespace {

// A role with its codes and cameras, both sorted, in one statement.
constexpr std::string_view kRoleSelect =
    "SELECT r.id::text, r.name, COALESCE(r.description, ''), r.is_system, "
    "ARRAY(SELECT p.code FROM role_permissions rp JOIN permissions p ON p.id=rp.permission_id "
    "WHERE rp.role_id=r.id ORDER BY p.code), "
    "ARRAY(SELECT rc.camera_id::text FROM role_cameras rc WHERE rc.role_id=r.id ORDER BY rc.camera_id) "
    "FROM roles r WHERE (r.tenant_id IS NULL OR r.tenant_id=$1)";

// Columns are read by position, so the order here must match the select list of kRoleSelect;
// change the two together.
Error scanRole(const db::Row& row, Role& r) {
  return row.Scan(r.id, r.name, r.description, r.is_system, r.permissions, r.cameras);
}

// Replaces the role's codes and cameras inside tx. A code without a
// catalogue row grants nothing; a camera that is no live camera of the
// tenant is ErrUnknownCamera; an entry listed twice breaks the table's key.
Error replaceRoleEdgesTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view roleID,
                         const std::vector<std::string>& perms, const std::vector<std::string>& cameras) {
  // The lists replace what was there instead of being merged with it, so an empty list leaves the
  // role with no codes.
  LW_CHECK(tx.Exec(ctx, "DELETE FROM role_permissions WHERE role_id=$1", roleID));
  // The inner join is what drops codes that have no catalogue row. The ordinality keeps the rows
  // in the order of the caller's list.
  LW_CHECK(tx.Exec(ctx,
                   "INSERT INTO role_permissions (role_id, permission_id) "
                   "SELECT $1, p.id FROM unnest($2::text[]) WITH ORDINALITY AS x(code, ord) "
                   "JOIN permissions p ON p.code=x.code ORDER BY x.ord",
                   roleID, perms));
  LW_CHECK(tx.Exec(ctx, "DELETE FROM role_cameras WHERE role_id=$1", roleID));
  // The left join keeps each listed camera, and those without a live match come back with a null
  // c.id. For [A, B, C] with B deleted, the row for position 2 is returned. An empty list yields
  // no row and passes.
  LW_TRY(std::optional<db::Row> missing,
         tx.QueryRow(ctx,
                     "SELECT x.ord FROM unnest($1::uuid[]) WITH ORDINALITY AS x(id, ord) "
                     "LEFT JOIN cameras c ON c.id=x.id AND c.tenant_id=$2 AND c.deleted_at IS NULL "
                     "WHERE c.id IS NULL ORDER BY x.ord LIMIT 1",
                     cameras, tenantID));
  // Has to come before the insert, which takes the ids as given and looks at neither tenant nor
  // deletion. The old edges are already deleted by now, so the caller must pass this error on and
  // not let tx commit.
  if (missing) return ErrUnknownCamera;
  LW_CHECK(tx.Exec(ctx,
                   "INSERT INTO role_cameras (role_id, camera_id) "
                   "SELECT $1, x.id FROM unnest($2::uuid[]) WITH ORDINALITY AS x(id, ord) ORDER BY x.ord",
                   roleID, cameras));
  return {};
}

}  // namespace

// Refuses the whole list at the first unknown code; an empty list passes. This check is what makes
// an unknown code visible to the caller, since the insert in replaceRoleEdgesTx would silently
// skip it.
Error checkPerms(const std::vector<std::string>& codes, const nameSet& valid) {
  for (const auto& c : codes)
    if (!valid.contains(c)) return ErrUnknownPermission;
  return {};
}

Result<std::vector<Role>> Store::ListRoles(const Context& ctx, std::string_view tenantID) {
  // kRoleSelect ends inside its WHERE clause, so callers append to it. Descending order on a
  // boolean puts true first, hence system roles come before the tenant's own.
  static const std::string sql = std::string(kRoleSelect) + " ORDER BY r.is_system DESC, r.name";
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, sql, tenantID));
  std::vector<Role> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanRole(rows[i], out[i]));
  return out;
}

// Another tenant's role gives ErrRoleNotFound, just like an id that doesn't exist. System roles
// are found for every tenant, so callers that write must check is_system themselves.
Result<Role> Store::GetRole(const Context& ctx, std::string_view tenantID, std::string_view id) {
  // The appended AND applies to both system and tenant rows only because the OR in kRoleSelect is
  // in parentheses.
  static const std::string sql = std::string(kRoleSelect) + " AND r.id=$2";
  LW_TRY(std::optional<db::Row> row, opt_.pool->QueryRow(ctx, sql, tenantID, id));
  if (!row) return Fail(ErrRoleNotFound);
  Role r;
  LW_CHECK(scanRole(*row, r));
  return r;
}

Result<Role> Store::CreateRole(const Context& ctx, std::string_view tenantID, const RoleInput& in,
                               const nameSet& validPerms, const Actor& actor) {
  // Names and codes are checked before a transaction is opened; cameras are checked inside it, by
  // replaceRoleEdgesTx.
  if (reservedRoleNames.contains(in.name)) return Fail(ErrRoleReservedName);
  LW_CHECK(checkPerms(in.permissions, validPerms));
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor, auditRecord{.action = "role.create", .target_type = "role"},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               auto row = tx.QueryOne(ctx,
                                      "INSERT INTO roles (tenant_id, name, description, is_system) "
                                      "VALUES ($1, $2, $3, false) RETURNING id::text",
                                      tenantID, in.name, in.description);
               // A taken name is detected from the failed insert and not by a lookup beforehand,
               // so two creates racing for one name can't both pass a check.
               if (!row) return Fail(isUniqueViolation(row.error()) ? ErrRoleNameTaken : row.error());
               // The id exists only once the row is inserted, so the audit record gets its target
               // here.
               LW_TRY(rec.target_id, row->Get<std::string>(0));
               LW_CHECK(replaceRoleEdgesTx(ctx, tx, tenantID, rec.target_id, in.permissions, in.cameras));
               return rec.target_id;
             }));
  // Reached only after runAudited has succeeded, since LW_TRY returns on an error.
  bumpAuthzHook();
  // Read back instead of built from the input, so the answer has the stored form: codes and
  // cameras sorted, codes without a catalogue row absent.
  return GetRole(ctx, tenantID, id);
}

Result<Role> Store::UpdateRole(const Context& ctx, std::string_view tenantID, std::string_view id,
                               const RoleInput& in, const nameSet& validPerms, const Actor& actor) {
  // The read tells a system role from a missing one. The UPDATE below would match no row in either
  // case and could only answer ErrRoleNotFound.
  LW_TRY(Role current, GetRole(ctx, tenantID, id));
  if (current.is_system) return Fail(ErrRoleSystemReadOnly);
  if (reservedRoleNames.contains(in.name)) return Fail(ErrRoleReservedName);
  LW_CHECK(checkPerms(in.permissions, validPerms));
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "role.update", .target_type = "role", .target_id = std::string(id)},
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        auto n = tx.Exec(ctx,
                                         "UPDATE roles SET name=$3, description=$4 "
                                         "WHERE id=$1 AND tenant_id=$2 AND is_system=false",
                                         id, tenantID, in.name, in.description);
                        if (!n) return isUniqueViolation(n.error()) ? ErrRoleNameTaken : n.error();
                        // The role can vanish between the read above and this statement. Stopping
                        // here keeps edges from being written for a role that is gone.
                        if (*n == 0) return ErrRoleNotFound;
                        // Both lists are replaced in full, so a caller who only wants a new name
                        // must still send the current codes and cameras.
                        return replaceRoleEdgesTx(ctx, tx, tenantID, id, in.permissions, in.cameras);
                      }));
  bumpAuthzHook();
  return GetRole(ctx, tenantID, id);
}

Error Store::DeleteRole(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor) {
  LW_TRY(Role current, GetRole(ctx, tenantID, id));
  if (current.is_system) return ErrRoleSystemReadOnly;
  // Looks up by role id alone; GetRole has already settled that the role is visible to this
  // tenant.
  LW_TRY(db::Row held, opt_.pool->QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM user_roles WHERE role_id=$1)", id));
  LW_TRY(bool in_use, held.Get<bool>(0));
  if (in_use) return ErrRoleInUse;
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "role.delete", .target_type = "role", .target_id = std::string(id)},
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        // A role gone since it was read still ends in success.
                        LW_CHECK(tx.Exec(ctx, "DELETE FROM roles WHERE id=$1 AND tenant_id=$2 AND is_system=false",
                                         id, tenantID));
                        return {};
                      }));
  // Runs even when the DELETE matched no row, because that case counts as success too.
  bumpAuthzHook();
  return {};
}

}  // namespace lw::camera
