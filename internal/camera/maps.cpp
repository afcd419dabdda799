// Floor maps and their camera pins. The image of a map is one file in the
// maps asset directory, named by the map id and the type's extension; it is
// written inside the transaction that creates the map and removed again when
// a later step of that transaction fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/camera/errors.h"
#include "internal/camera/maps.h"
#include "internal/camera/store.h"

namespace lw::camera {

namespace {

// Stores floor maps and camera pins in the maps and map_objects tables, and each map's image as a
// file on disk. Reads go straight to the pool; writes run in a callback that runAudited hands a
// transaction and an audit record. Creating and updating end by reading the row back through the
// matching getter, so callers see what the database holds. The file system takes no part in the
// transaction, so CreateMap and DeleteMap place their file steps around it by hand.
constexpr std::string_view mapColumns =
    "id::text, name, COALESCE(image_path, ''), COALESCE(image_mime, ''), COALESCE(width_px, 0)::bigint, "
    "COALESCE(height_px, 0)::bigint, created_at, updated_at";

constexpr std::string_view mapObjectColumns =
    "id::text, map_id::text, camera_id::text, x::float8, y::float8, COALESCE(label, '')";

// Fields are filled by position, so their order must stay that of mapColumns. The COALESCE calls
// there matter because these fields cannot hold NULL: a map without an image reads as empty texts
// and zeros.
Error scanMap(const db::Row& row, Map& m) {
  return row.Scan(m.id, m.name, m.image_path, m.image_mime, m.width_px, m.height_px, m.created_at, m.updated_at);
}

// Positional as well, matching mapObjectColumns. A missing label reads as empty text.
Error scanMapObject(const db::Row& row, MapObject& o) {
  return row.Scan(o.id, o.map_id, o.camera_id, o.x, o.y, o.label);
}

// The file extension of an accepted image type; empty for any other type.
std::string_view mapImageExtension(std::string_view mime) {
  // The comparison is exact, so "image/png; charset=x" yields no extension and CreateMap refuses
  // it.
  if (mime == "image/png") return "png";
  if (mime == "image/svg+xml") return "svg";
  return {};
}

// Creates the directory (mode 0750) when it is missing.
Error ensureDir(const std::string& dir) {
  // mkdir makes only the last path component; the parent must already exist.
  if (::mkdir(dir.c_str(), 0750) == 0) {
    // The umask cuts the mode given to mkdir, for example 0750 to 0700 under umask 077, so the
    // mode is set again explicitly.
    if (::chmod(dir.c_str(), 0750) != 0) return platform::Errorf("maps: chmod %s: %s", dir, std::strerror(errno));
    return {};
  }
  // A path that already exists is accepted as it stands, and its mode is not changed.
  if (errno == EEXIST) return {};
  return platform::Errorf("maps: create directory %s: %s", dir, std::strerror(errno));
}

// Writes the whole file with mode 0640, replacing an earlier one.
Error writeImageFile(const std::string& path, std::string_view data) {
  // O_TRUNC drops old content, so a shorter image leaves no tail of a longer one. O_NOFOLLOW makes
  // the open fail when the final name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return platform::Errorf("maps: create %s: %s", path, std::strerror(errno));
  Error err;
  // The mode given to open is subject to the umask and has no effect on a file that already
  // exists; this sets it in both cases.
  if (::fchmod(fd, 0640) != 0) err = platform::Errorf("maps: chmod %s: %s", path, std::strerror(errno));
  size_t done = 0;
  // write may take only part of the data, so the loop continues from the count done so far. It is
  // skipped when the chmod failed, and empty data leaves an empty file.
  while (!err && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Interrupted before anything was written: done is unchanged and the same range is tried
      // again.
      if (errno == EINTR) continue;
      err = platform::Errorf("maps: write %s: %s", path, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so it counts as a failure, but an earlier error
  // is kept in preference.
  if (::close(fd) != 0 && !err) err = platform::Errorf("maps: close %s: %s", path, std::strerror(errno));
  // A failed call removes its own partial file, so the caller has to clean up only after a
  // success.
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace

Result<std::vector<Map>> Store::ListMaps(const Context& ctx, std::string_view tenantID) {
  // The id in the ordering settles ties between equal creation times and keeps the order stable.
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         std::string("SELECT ").append(mapColumns).append(
                                             " FROM maps WHERE tenant_id=$1 ORDER BY created_at DESC, id"),
                                         tenantID));
  std::vector<Map> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanMap(rows[i], out[i]));
  return out;
}

// A map of another tenant gives the same ErrMapNotFound as an unknown id. Other methods call this
// purely as that check.
Result<Map> Store::GetMap(const Context& ctx, std::string_view tenantID, std::string_view id) {
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(
             ctx, std::string("SELECT ").append(mapColumns).append(" FROM maps WHERE id=$1 AND tenant_id=$2"), id,
             tenantID));
  if (!row) return Fail(ErrMapNotFound);
  Map m;
  LW_CHECK(scanMap(*row, m));
  return m;
}

Result<std::pair<std::string, std::string>> Store::GetMapImage(const Context& ctx, std::string_view tenantID,
                                                               std::string_view id) {
  LW_TRY(Map m, GetMap(ctx, tenantID, id));
  // A map row without an image is reported like a missing map.
  if (m.image_path.empty()) return Fail(ErrMapNotFound);
  return std::make_pair(m.image_path, m.image_mime);
}

// Type, size and PNG header are checked before the transaction starts. Inside it the row comes
// first, because the file name needs the generated id; then the file is written and the row
// updated with its path.
Result<Map> Store::CreateMap(const Context& ctx, std::string_view tenantID, const Actor& actor,
                             std::string_view name, std::string_view image, std::string_view mime) {
  std::string_view ext = mapImageExtension(mime);
  if (ext.empty()) return Fail(ErrMapUnsupportedImage);
  // The limit itself is allowed: 10485760 bytes pass, 10485761 do not.
  if (image.size() > mapImageMaxBytes) return Fail(ErrMapImageTooLarge);
  uint32_t width = 0, height = 0;
  // Only PNG content is inspected. An SVG keeps 0 by 0, which the update below stores as NULL and
  // scanMap reads back as 0.
  if (mime == "image/png") {
    auto size = pngSize(image);
    if (!size) return Fail(ErrMapUnsupportedImage);
    std::tie(width, height) = *size;
    if (width > mapImageMaxSide || height > mapImageMaxSide) return Fail(ErrMapImageDimensions);
  }

  // The file written, removed again when the transaction does not commit.
  std::string written;
  auto id = runAudited<std::string>(
      ctx, tenantID, actor, auditRecord{.action = "map.create", .target_type = "map"},
      [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
        auto row = tx.QueryOne(ctx, "INSERT INTO maps (tenant_id, name) VALUES ($1, $2) RETURNING id::text",
                               tenantID, name);
        // Handled without LW_TRY so that a unique violation can become ErrMapNameTaken; other
        // errors pass through unchanged.
        if (!row) {
          if (isUniqueViolation(row.error())) return Fail(ErrMapNameTaken);
          return Fail(row.error());
        }
        LW_TRY(std::string mapID, row->Get<std::string>(0));
        // The audit record started without a target, since the id exists only after the insert.
        rec.target_id = mapID;
        const std::string& dir = opt_.maps_asset_dir;
        LW_CHECK(ensureDir(dir));
        std::string path = dir;
        if (!path.ends_with('/')) path += '/';
        // The name is built from the generated id and a fixed extension, never from the caller's
        // map name.
        path.append(mapID).append(".").append(ext);
        LW_CHECK(writeImageFile(path, image));
        // Set only after a complete write. From here on a failure, be it of the update or of the
        // commit, must remove the file.
        written = path;
        LW_CHECK(tx.Exec(ctx,
                         "UPDATE maps SET image_path=$2, image_mime=$3, width_px=$4, height_px=$5, updated_at=now() "
                         "WHERE id=$1",
                         mapID, path, mime, width ? std::optional<int64_t>(width) : std::nullopt,
                         height ? std::optional<int64_t>(height) : std::nullopt));
        return mapID;
      });
  if (!id) {
    if (!written.empty()) ::unlink(written.c_str());
    return Fail(id.error());
  }
  return GetMap(ctx, tenantID, *id);
}

Error Store::DeleteMap(const Context& ctx, std::string_view tenantID, const Actor& actor, std::string_view id) {
  // Read first because the image path is needed after the row has been deleted.
  LW_TRY(Map m, GetMap(ctx, tenantID, id));
  LW_CHECK(runAudited(ctx, tenantID, actor,
                      auditRecord{.action = "map.delete", .target_type = "map", .target_id = m.id},
                      [&](db::Tx& tx, auditRecord&) -> Error {
                        LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM maps WHERE id=$1 AND tenant_id=$2", id, tenantID));
                        // The map vanished between the read above and this statement. The error
                        // makes LW_CHECK return before the file is unlinked.
                        if (n == 0) return ErrMapNotFound;
                        return {};
                      }));
  // The row is gone; a file that cannot be removed is only left behind.
  if (!m.image_path.empty()) ::unlink(m.image_path.c_str());
  return {};
}

Result<MapObject> Store::GetMapObject(const Context& ctx, std::string_view tenantID, std::string_view mapID,
                                      std::string_view objectID) {
  // All three ids must match, so a pin requested through the wrong map is not found.
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx,
                             std::string("SELECT ").append(mapObjectColumns).append(
                                 " FROM map_objects WHERE id=$1 AND map_id=$2 AND tenant_id=$3"),
                             objectID, mapID, tenantID));
  if (!row) return Fail(ErrMapObjectNotFound);
  MapObject o;
  LW_CHECK(scanMapObject(*row, o));
  return o;
}

Result<std::vector<MapObject>> Store::ListMapObjects(const Context& ctx, std::string_view tenantID,
                                                     std::string_view mapID,
                                                     const std::optional<std::vector<std::string>>& cameraIDs) {
  // Tells an unknown map, which is an error, from a map without pins, which gives an empty list.
  LW_TRY(Map m, GetMap(ctx, tenantID, mapID));
  (void)m;
  // No list becomes a NULL parameter, which switches the camera condition off in the query. A list
  // keeps only pins of the cameras it names.
  const db::Param restriction = cameraIDs ? db::ToParam(*cameraIDs) : db::Param();
  LW_TRY(db::Rows rows,
         opt_.pool->Query(ctx,
                          std::string("SELECT ").append(mapObjectColumns).append(
                              " FROM map_objects WHERE map_id=$1 AND tenant_id=$2 "
                              "AND ($3::uuid[] IS NULL OR camera_id = ANY($3::uuid[])) ORDER BY created_at, id"),
                          mapID, tenantID, restriction));
  std::vector<MapObject> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanMapObject(rows[i], out[i]));
  return out;
}

Result<bool> Store::cameraInTenant(const Context& ctx, std::string_view tenantID, std::string_view cameraID) {
  return cameraExists(ctx, *opt_.pool, tenantID, cameraID);
}

Result<MapObject> Store::CreateMapObject(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                         std::string_view mapID, const MapObjectInput& in) {
  // The map is checked before the camera, so when both belong to another tenant the answer is
  // ErrMapNotFound. Either refusal comes before a transaction is opened.
  LW_TRY(Map m, GetMap(ctx, tenantID, mapID));
  (void)m;
  LW_TRY(bool known, cameraInTenant(ctx, tenantID, in.camera_id));
  if (!known) return Fail(ErrUnknownCamera);
  LW_TRY(std::string id,
         runAudited<std::string>(
             ctx, tenantID, actor, auditRecord{.action = "map.object.create", .target_type = "map_object"},
             [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
               LW_TRY(db::Row row, tx.QueryOne(ctx,
                                               "INSERT INTO map_objects (map_id, tenant_id, camera_id, x, y, label) "
                                               "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id::text",
                                               mapID, tenantID, in.camera_id, in.x, in.y, nullableText(in.label)));
               // Assigns straight into the audit record, which then names the new pin.
               LW_TRY(rec.target_id, row.Get<std::string>(0));
               return rec.target_id;
             }));
  return GetMapObject(ctx, tenantID, mapID, id);
}

Result<MapObject> Store::UpdateMapObject(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                         std::string_view mapID, std::string_view objectID,
                                         const MapObjectInput& in) {
  // Reports a missing pin before the camera is looked at and supplies the id for the audit record.
  LW_TRY(MapObject cur, GetMapObject(ctx, tenantID, mapID, objectID));
  LW_TRY(bool known, cameraInTenant(ctx, tenantID, in.camera_id));
  if (!known) return Fail(ErrUnknownCamera);
  LW_CHECK(runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "map.object.update", .target_type = "map_object", .target_id = cur.id},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_TRY(int64_t n, tx.Exec(ctx,
                                  "UPDATE map_objects SET camera_id=$4, x=$5, y=$6, label=$7 "
                                  "WHERE id=$1 AND map_id=$2 AND tenant_id=$3",
                                  objectID, mapID, tenantID, in.camera_id, in.x, in.y, nullableText(in.label)));
        // The pin was removed after the check above.
        if (n == 0) return ErrMapObjectNotFound;
        return {};
      }));
  return GetMapObject(ctx, tenantID, mapID, objectID);
}

Error Store::DeleteMapObject(const Context& ctx, std::string_view tenantID, const Actor& actor,
                             std::string_view mapID, std::string_view objectID) {
  // There is no read beforehand: the number of deleted rows decides whether the pin existed under
  // this map and tenant.
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "map.object.delete", .target_type = "map_object", .target_id = std::string(objectID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_TRY(int64_t n, tx.Exec(ctx, "DELETE FROM map_objects WHERE id=$1 AND map_id=$2 AND tenant_id=$3",
                                  objectID, mapID, tenantID));
        if (n == 0) return ErrMapObjectNotFound;
        return {};
      });
}

}  // namespace lw::camera
