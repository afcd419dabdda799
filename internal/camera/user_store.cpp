// Users of a tenant with their role grants, and the guards that keep a
// tenant administrable: nobody deletes their own account, and no change
// leaves a tenant that had an active administrator without one.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

namespace {

// A user with the names of its roles (one per grant, sorted), in one
// statement.
constexpr std::string_view kUserSelect =
    "SELECT u.id::text, u.email::text, u.display_name, u.status, u.last_login_at, "
    "ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id=ur.role_id WHERE ur.user_id=u.id "
    "ORDER BY r.name) "
    "FROM users u WHERE u.tenant_id=$1 AND u.deleted_at IS NULL";

// Reads by position: the order here must match the six columns of kUserSelect, so a column added
// there needs its field added here at the same place.
Error scanUser(const db::Row& row, User& u) {
  return row.Scan(u.id, u.email, u.display_name, u.status, u.last_login_at, u.roles);
}

// Locks the rows of the tenant's active administrators, in id order, until
// tx ends. A change that may remove an administrator takes these locks
// before it counts them: a concurrent change of the same kind waits here
// until this one has committed, and then counts what it left, so that two
// changes can never each remove a different one of the last two.
Error lockActiveAdminsTx(const Context& ctx, db::Tx& tx, std::string_view tenantID) {
  // The fixed id order lets two transactions take the same locks without deadlocking. EXISTS
  // yields each user once, and OF u names the user rows alone for locking. PostgreSQL refuses FOR
  // UPDATE together with an aggregate, which is why counting is a separate statement. A tenant
  // without an active administrator locks nothing, and that is not an error.
  LW_CHECK(tx.Exec(ctx,
                   "SELECT u.id FROM users u WHERE u.tenant_id=$1 AND u.deleted_at IS NULL AND u.status='active' "
                   "AND EXISTS (SELECT 1 FROM user_roles ur JOIN roles r ON r.id=ur.role_id "
                   "WHERE ur.user_id=u.id AND r.tenant_id IS NULL AND r.name='admin') "
                   "ORDER BY u.id FOR UPDATE OF u",
                   tenantID));
  return {};
}

}  // namespace

// Counts users, not grants: DISTINCT keeps a user from counting twice if the join gives two rows.
// Only the role named admin with no tenant_id counts, so a tenant's own role of that name doesn't.
// The conditions must stay the same as in lockActiveAdminsTx, or the count would cover rows that
// were not locked. It takes no lock itself.
Result<int64_t> activeAdminCountTx(const Context& ctx, db::Tx& tx, std::string_view tenantID) {
  LW_TRY(db::Row row, tx.QueryOne(ctx,
                                  "SELECT count(DISTINCT u.id) FROM users u "
                                  "JOIN user_roles ur ON ur.user_id=u.id "
                                  "JOIN roles r ON r.id=ur.role_id AND r.tenant_id IS NULL AND r.name='admin' "
                                  "WHERE u.tenant_id=$1 AND u.deleted_at IS NULL AND u.status='active'",
                                  tenantID));
  return row.Get<int64_t>(0);
}

// Replaces all grants of the user, and an empty roleIDs leaves the user with none. The DELETE runs
// before the ids are checked, so after an error the caller must let the transaction fail rather
// than commit. tenantID limits the roles, not the user: callers must first establish, in the same
// transaction, that userID belongs to the tenant.
Error replaceUserRolesTx(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view userID,
                         const std::vector<std::string>& roleIDs) {
  LW_CHECK(tx.Exec(ctx, "DELETE FROM user_roles WHERE user_id=$1", userID));
  // A role is acceptable when it is shared (no tenant_id) or the tenant's own. The LEFT JOIN keeps
  // ids without such a role, so another tenant's role is reported just like one that doesn't
  // exist.
  LW_TRY(std::optional<db::Row> missing,
         tx.QueryRow(ctx,
                     "SELECT x.ord FROM unnest($1::uuid[]) WITH ORDINALITY AS x(id, ord) "
                     "LEFT JOIN roles r ON r.id=x.id AND (r.tenant_id IS NULL OR r.tenant_id=$2) "
                     "WHERE r.id IS NULL ORDER BY x.ord LIMIT 1",
                     roleIDs, tenantID));
  if (missing) return ErrUnknownRole;
  LW_CHECK(tx.Exec(ctx,
                   "INSERT INTO user_roles (user_id, role_id) "
                   "SELECT $1, x.id FROM unnest($2::uuid[]) WITH ORDINALITY AS x(id, ord) ORDER BY x.ord",
                   userID, roleIDs));
  return {};
}

Result<std::vector<User>> Store::ListUsers(const Context& ctx, std::string_view tenantID) {
  // kUserSelect ends inside its WHERE clause, so a suffix can add an ordering here or a further
  // condition in GetUser. The string is built once, on the first call.
  static const std::string sql = std::string(kUserSelect) + " ORDER BY u.email";
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, sql, tenantID));
  std::vector<User> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanUser(rows[i], out[i]));
  return out;
}

Result<User> Store::GetUser(const Context& ctx, std::string_view tenantID, std::string_view id) {
  static const std::string sql = std::string(kUserSelect) + " AND u.id=$2";
  LW_TRY(std::optional<db::Row> row, opt_.pool->QueryRow(ctx, sql, tenantID, id));
  // A deleted user or one of another tenant ends here too, because kUserSelect filters both out.
  if (!row) return Fail(ErrUserNotFound);
  User u;
  LW_CHECK(scanUser(*row, u));
  return u;
}

Result<User> Store::CreateUser(const Context& ctx, std::string_view tenantID, const UserInput& in,
                               const HashFunc& hashFn, const Actor& actor) {
  if (in.email.empty()) return Fail(ErrEmailRequired);
  if (in.password.empty()) return Fail(ErrPasswordRequired);
  // The hash (a costly derivation) is made before a connection is held.
  LW_TRY(std::string hash, hashFn(in.password));
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor, auditRecord{.action = "user.create", .target_type = "user"},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               auto row = tx.QueryOne(ctx,
                                      "INSERT INTO users (tenant_id, email, display_name, password_hash, status, "
                                      "auth_source) VALUES ($1, $2, $3, $4, $5, 'local') RETURNING id::text",
                                      tenantID, in.email, in.display_name, hash,
                                      in.status.empty() ? std::string_view("active") : std::string_view(in.status));
               // A taken email shows up as a unique violation of the INSERT, so no lookup is
               // needed beforehand.
               if (!row) return Fail(isUniqueViolation(row.error()) ? ErrUserEmailTaken : row.error());
               // The new id goes into the audit record and also serves the role grants below,
               // which need the user row to exist.
               LW_TRY(rec.target_id, row->Get<std::string>(0));
               // An unknown role fails the whole creation, so no user is left behind without the
               // requested roles.
               if (in.role_ids) LW_CHECK(replaceUserRolesTx(ctx, tx, tenantID, rec.target_id, *in.role_ids));
               return rec.target_id;
             }));
  bumpAuthzHook();
  return GetUser(ctx, tenantID, id);
}

// Changes only what the input carries: COALESCE keeps a column whose parameter is NULL, and absent
// role_ids leave the grants alone, while a present but empty list removes them all. in.password is
// not read here; ResetPassword handles passwords.
Result<User> Store::UpdateUser(const Context& ctx, std::string_view tenantID, std::string_view id,
                               const UserInput& in, const Actor& actor) {
  // Answers ErrUserNotFound before any administrator row is locked. The user can still be deleted
  // between this read and the UPDATE, hence the second check on the row count.
  LW_TRY(User current, GetUser(ctx, tenantID, id));
  (void)current;
  LW_CHECK(runAudited(
      ctx, tenantID, actor, auditRecord{.action = "user.update", .target_type = "user", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_CHECK(lockActiveAdminsTx(ctx, tx, tenantID));
        // Must follow the lock and precede the UPDATE, so that it shows the state this change
        // starts from.
        LW_TRY(int64_t before, activeAdminCountTx(ctx, tx, tenantID));
        auto n = tx.Exec(ctx,
                         "UPDATE users SET email=COALESCE($3, email), display_name=COALESCE($4, display_name), "
                         "status=COALESCE($5, status), updated_at=now() "
                         "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                         id, tenantID, nullableText(in.email), nullableText(in.display_name), nullableText(in.status));
        if (!n) return isUniqueViolation(n.error()) ? ErrUserEmailTaken : n.error();
        if (*n == 0) return ErrUserNotFound;
        if (in.role_ids) LW_CHECK(replaceUserRolesTx(ctx, tx, tenantID, id, *in.role_ids));
        // A user who is no longer active receives no more pushes.
        if (!in.status.empty() && in.status != "active") LW_CHECK(deletePushSubscriptionsTx(ctx, tx, tenantID, id));
        // Counted after both the status and the grants have changed, since either can take away an
        // administrator.
        LW_TRY(int64_t after, activeAdminCountTx(ctx, tx, tenantID));
        // Going from 1 to 0 fails and undoes the update, while 2 to 1 passes. A tenant that starts
        // at 0 also passes, so its users can still be edited.
        if (before > 0 && after == 0) return ErrLastAdmin;
        return {};
      }));
  bumpAuthzHook();
  return GetUser(ctx, tenantID, id);
}

// Stores the new hash and revokes the user's open sessions in one transaction, so neither happens
// without the other. Sessions of the family keepFamilyID stay open. When it is empty, NULLIF turns
// it into NULL, which differs from any family id, so no family is spared.
Error Store::ResetPassword(const Context& ctx, std::string_view tenantID, std::string_view id,
                           std::string_view newPassword, const HashFunc& hashFn, const Actor& actor,
                           std::string_view keepFamilyID) {
  if (newPassword.empty()) return ErrPasswordRequired;
  LW_TRY(std::string hash, hashFn(newPassword));
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "user.reset_password", .target_type = "user", .target_id = std::string(id)},
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        LW_TRY(int64_t n, tx.Exec(ctx,
                                                  "UPDATE users SET password_hash=$3, updated_at=now() "
                                                  "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                                  id, tenantID, hash));
                        // Returning here keeps the session update from running for a user that
                        // doesn't exist in this tenant.
                        if (n == 0) return ErrUserNotFound;
                        // A new password ends the user's sessions: whoever
                        // held them must sign in anew. The session that set
                        // it goes on.
                        LW_CHECK(tx.Exec(ctx,
                                         "UPDATE sessions SET revoked_at=now() "
                                         "WHERE user_id=$1 AND tenant_id=$2 AND revoked_at IS NULL "
                                         "AND family_id IS DISTINCT FROM NULLIF($3, '')::uuid",
                                         id, tenantID, keepFamilyID));
                        return Error();
                      }));
  bumpAuthzHook();
  return {};
}

Error Store::ResetMFA(const Context& ctx, std::string_view tenantID, std::string_view id, const Actor& actor) {
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "user.reset_mfa", .target_type = "user", .target_id = std::string(id)},
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        LW_TRY(int64_t n, tx.Exec(ctx,
                                                  "UPDATE users SET mfa_enabled=false, mfa_secret_enc=NULL, "
                                                  "updated_at=now() WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                                  id, tenantID));
                        // The UPDATE doesn't look at the previous state, so resetting a user
                        // without MFA succeeds as well; zero rows can only mean there is no such
                        // user.
                        return n == 0 ? ErrUserNotFound : Error();
                      }));
  bumpAuthzHook();
  return {};
}

// Marks the row as deleted instead of removing it; the deleted_at filters then hide it from reads
// and from the administrator count. The order of lock, count, change and second count is that of
// UpdateUser.
Error Store::DeleteUser(const Context& ctx, std::string_view tenantID, std::string_view id,
                        std::string_view actorUserID, const Actor& actor) {
  // Refused before any database access, however many administrators the tenant has.
  if (id == actorUserID) return ErrUserSelf;
  LW_TRY(User current, GetUser(ctx, tenantID, id));
  (void)current;
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "user.delete", .target_type = "user", .target_id = std::string(id)},
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        LW_CHECK(lockActiveAdminsTx(ctx, tx, tenantID));
                        LW_TRY(int64_t before, activeAdminCountTx(ctx, tx, tenantID));
                        LW_TRY(int64_t n, tx.Exec(ctx,
                                                  "UPDATE users SET deleted_at=now(), updated_at=now() "
                                                  "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                                  id, tenantID));
                        if (n == 0) return ErrUserNotFound;
                        LW_CHECK(deletePushSubscriptionsTx(ctx, tx, tenantID, id));
                        LW_TRY(int64_t after, activeAdminCountTx(ctx, tx, tenantID));
                        if (before > 0 && after == 0) return ErrLastAdmin;
                        return {};
                      }));
  // Reached only after the transaction succeeded; a refused deletion returns earlier and doesn't
  // call the hook.
  bumpAuthzHook();
  return {};
}

}  // namespace lw::camera
