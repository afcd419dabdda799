// Camera groups: named, described, ordered lists of a tenant's cameras. A
// group keeps its members in the order last given.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

namespace {

// Stores camera groups and their member lists in SQL, with the tenant id as a filter on the group
// row. Changes run inside runAudited, which hands each callback a transaction and the audit record
// to complete; the two listings query the pool directly. Groups come back through one shared
// column list and one scan function, whether they were just written or merely read. Member order
// is kept as a position number, written when the list is replaced and sorted on when it is read.
constexpr std::string_view kGroupColumns = "id::text, tenant_id::text, name, COALESCE(description, ''), created_at";

// Scan fills its arguments by position, so their order must follow kGroupColumns; a column added
// there needs a target here at the same place. The COALESCE in that list makes a NULL description
// arrive as an empty string.
Error scanGroup(const db::Row& row, Group& g) {
  return row.Scan(g.id, g.tenant_id, g.name, g.description, g.created_at);
}

}  // namespace

Result<Group> Store::CreateGroup(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                 std::string_view name, std::string_view description) {
  return runAudited<Group>(
      ctx, tenantID, actor, auditRecord{.action = "camera_group.create", .target_type = "camera_group"},
      [&](db::Tx& tx, auditRecord& rec) -> Result<Group> {
        static const std::string insert =
            "INSERT INTO camera_groups (tenant_id, name, description) VALUES ($1, $2, $3) RETURNING " +
            std::string(kGroupColumns);
        auto row = tx.QueryOne(ctx, insert, tenantID, name, nullableText(description));
        // Any unique violation from this insert is reported as a taken name; other database errors
        // pass through unchanged.
        if (!row) return Fail(isUniqueViolation(row.error()) ? ErrGroupNameTaken : row.error());
        Group g;
        LW_CHECK(scanGroup(*row, g));
        // The database creates the id, so the audit record can't name its target until the row has
        // come back.
        rec.target_id = g.id;
        return g;
      });
}

Result<std::vector<Group>> Store::ListGroups(const Context& ctx, std::string_view tenantID) {
  static const std::string list =
      "SELECT " + std::string(kGroupColumns) + " FROM camera_groups WHERE tenant_id=$1 ORDER BY name";
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, list, tenantID));
  // Sized in advance so that each row is scanned straight into its own element; a tenant without
  // groups gets an empty vector, not an error.
  std::vector<Group> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanGroup(rows[i], out[i]));
  return out;
}

// Overwrites name and description together, so a caller changing one must pass the current value
// of the other.
Result<Group> Store::UpdateGroup(const Context& ctx, std::string_view tenantID, std::string_view id,
                                 const Actor& actor, std::string_view name, std::string_view description) {
  return runAudited<Group>(
      ctx, tenantID, actor,
      auditRecord{.action = "camera_group.update", .target_type = "camera_group", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Result<Group> {
        static const std::string update =
            "UPDATE camera_groups SET name=$3, description=$4 WHERE id=$1 AND tenant_id=$2 RETURNING " +
            std::string(kGroupColumns);
        auto found = tx.QueryRow(ctx, update, id, tenantID, name, nullableText(description));
        if (!found) return Fail(isUniqueViolation(found.error()) ? ErrGroupNameTaken : found.error());
        // Two layers: the result holds a query failure, the optional inside it says whether a row
        // matched. A group of another tenant matches nothing and so looks the same as a missing
        // one.
        const std::optional<db::Row>& row = *found;
        if (!row) return Fail(ErrGroupNotFound);
        Group g;
        LW_CHECK(scanGroup(*row, g));
        return g;
      });
}

Result<std::vector<std::string>> Store::ListMembers(const Context& ctx, std::string_view tenantID,
                                                    std::string_view groupID) {
  // Asked first because the member query returns no rows both for an unknown group and for an
  // empty one. It also ties the group to the tenant, which the member query does not do.
  LW_TRY(db::Row exists,
         opt_.pool->QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM camera_groups WHERE id=$1 AND tenant_id=$2)", groupID,
                             tenantID));
  LW_TRY(bool found, exists.Get<bool>(0));
  if (!found) return Fail(ErrGroupNotFound);
  // The join hides soft-deleted cameras without touching their member rows. With A, B, C stored at
  // 0, 1, 2 and B deleted, the result is A, C.
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx,
                          "SELECT m.camera_id::text FROM camera_group_members m "
                          "JOIN cameras c ON c.id=m.camera_id AND c.tenant_id=$2 AND c.deleted_at IS NULL "
                          "WHERE m.group_id=$1 ORDER BY m.position",
                          groupID, tenantID));
  std::vector<std::string> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(rows[i].Scan(out[i]));
  return out;
}

Error Store::SetMembers(const Context& ctx, std::string_view tenantID, std::string_view groupID, const Actor& actor,
                        const std::vector<std::string>& cameraIDs) {
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "camera_group.members.set", .target_type = "camera_group", .target_id = std::string(groupID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        // Locking the group row serialises replacements of the same member
        // list, so two of them never leave a mixture of both lists.
        LW_TRY(std::optional<db::Row> group,
               tx.QueryRow(ctx, "SELECT 1 FROM camera_groups WHERE id=$1 AND tenant_id=$2 FOR UPDATE", groupID,
                           tenantID));
        if (!group) return ErrGroupNotFound;
        // Looks for the first listed id with no live camera of this tenant: the LEFT JOIN leaves
        // c.id NULL for it. One hit is enough to refuse the whole list, before any old member is
        // removed.
        LW_TRY(std::optional<db::Row> missing,
               tx.QueryRow(ctx,
                           "SELECT x.ord FROM unnest($1::uuid[]) WITH ORDINALITY AS x(id, ord) "
                           "LEFT JOIN cameras c ON c.id=x.id AND c.tenant_id=$2 AND c.deleted_at IS NULL "
                           "WHERE c.id IS NULL ORDER BY x.ord LIMIT 1",
                           cameraIDs, tenantID));
        if (missing) return ErrCameraNotFound;
        LW_CHECK(tx.Exec(ctx, "DELETE FROM camera_group_members WHERE group_id=$1", groupID));
        // WITH ORDINALITY counts from 1, so the subtraction makes positions start at 0: a list of
        // X, Y is stored as X at 0 and Y at 1.
        LW_CHECK(tx.Exec(ctx,
                         "INSERT INTO camera_group_members (group_id, camera_id, position) "
                         "SELECT $1, x.id, x.ord - 1 FROM unnest($2::uuid[]) WITH ORDINALITY AS x(id, ord)",
                         groupID, cameraIDs));
        return {};
      });
}

}  // namespace lw::camera
