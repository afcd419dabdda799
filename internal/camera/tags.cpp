// Tags: named labels with an optional colour; a camera carries any set of
// its tenant's tags, always replaced whole.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

// Creates and lists a tenant's tags and reads or replaces the set a camera carries. Writes run
// inside runAudited together with their audit record, while reads go straight to the pool. A
// colour stored as NULL comes back as an empty string. Replacing a set keeps a fixed order: lock
// the camera, check the ids, delete the old links, insert the new ones. The last two statements
// don't filter on the tenant, so they rely on the checks before them.
Result<Tag> Store::CreateTag(const Context& ctx, std::string_view tenantID, const Actor& actor,
                             std::string_view name, std::string_view color) {
  return runAudited<Tag>(ctx, tenantID, actor, auditRecord{.action = "tag.create", .target_type = "tag"},
                         [&](db::Tx& tx, auditRecord& rec) -> Result<Tag> {
                           auto row = tx.QueryOne(ctx,
                                                  "INSERT INTO tags (tenant_id, name, color) "
                                                  "VALUES ($1, $2, $3) RETURNING id::text, "
                                                  "tenant_id::text, name, COALESCE(color, '')",
                                                  tenantID, name, nullableText(color));
                           // The INSERT itself detects a taken name, so two concurrent creates
                           // can't both pass an earlier lookup. Other database errors go through
                           // unchanged.
                           if (!row) return Fail(isUniqueViolation(row.error()) ? ErrTagNameTaken : row.error());
                           Tag t;
                           LW_CHECK(row->Scan(t.id, t.tenant_id, t.name, t.color));
                           // The database generates the id, so the audit record can name its
                           // target only after the INSERT.
                           rec.target_id = t.id;
                           return t;
                         });
}

Result<std::vector<Tag>> Store::ListTags(const Context& ctx, std::string_view tenantID) {
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         "SELECT id::text, tenant_id::text, name, COALESCE(color, '') FROM tags "
                                         "WHERE tenant_id=$1 ORDER BY name",
                                         tenantID));
  std::vector<Tag> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(rows[i].Scan(out[i].id, out[i].tenant_id, out[i].name, out[i].color));
  return out;
}

Result<std::vector<std::string>> Store::ListCameraTagIDs(const Context& ctx, std::string_view tenantID,
                                                         std::string_view cameraID) {
  // Without this check an unknown camera would look like one without tags, since the query below
  // gives no rows for either.
  LW_TRY(bool found, cameraExists(ctx, *opt_.pool, tenantID, cameraID));
  if (!found) return Fail(ErrCameraNotFound);
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         "SELECT t.id::text FROM camera_tags ct JOIN tags t ON t.id=ct.tag_id "
                                         "WHERE ct.camera_id=$1 AND t.tenant_id=$2 ORDER BY t.name",
                                         cameraID, tenantID));
  std::vector<std::string> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(rows[i].Scan(out[i]));
  return out;
}

Error Store::SetCameraTags(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                           const Actor& actor, const std::vector<std::string>& tagIDs) {
  // A list narrowed by a tag name shows the camera or not.
  cameraListChange listChanged(tenantID);
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "camera.tags.set", .target_type = "camera", .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        // Locking the camera row serialises replacements of the same tag
        // set: a second one waits here until the first has committed and
        // then replaces its result, so the two lists never mix.
        LW_TRY(std::optional<db::Row> cam,
               tx.QueryRow(ctx, "SELECT 1 FROM cameras WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL FOR UPDATE",
                           cameraID, tenantID));
        if (!cam) return ErrCameraNotFound;
        // Every id must be a tag of the tenant before anything is written.
        LW_TRY(std::optional<db::Row> missing,
               tx.QueryRow(ctx,
                           "SELECT x.ord FROM unnest($1::uuid[]) WITH ORDINALITY AS x(id, ord) "
                           "LEFT JOIN tags t ON t.id=x.id AND t.tenant_id=$2 WHERE t.id IS NULL ORDER BY x.ord LIMIT 1",
                           tagIDs, tenantID));
        // For ids A, X, B where X is not the tenant's, the join leaves only ord 2 unmatched, so
        // the whole request fails and the old set stays. An empty list has nothing to miss and
        // passes.
        if (missing) return ErrTagNotFound;
        // With an empty tagIDs this clears the set and the INSERT below adds nothing, which is how
        // a camera loses all its tags.
        LW_CHECK(tx.Exec(ctx, "DELETE FROM camera_tags WHERE camera_id=$1", cameraID));
        LW_CHECK(tx.Exec(ctx,
                         "INSERT INTO camera_tags (camera_id, tag_id) "
                         "SELECT $1, x.id FROM unnest($2::uuid[]) WITH ORDINALITY AS x(id, ord) ORDER BY x.ord",
                         cameraID, tagIDs));
        return {};
      });
}

}  // namespace lw::camera
