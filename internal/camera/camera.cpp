// The camera inventory: create, read, list, update and soft-delete.
#include <string>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/live/live.h"
#include "internal/recording/recording.h"

namespace lw::camera {

// The columns of every camera read, in the order scanCamera reads them.
// Optional texts come back as empty text; the address as its host text.
// Ids are read in their own type: its text is the same, and the server
// writes it without first making a text value of it.
#define LW_CAMERA_COLUMNS(p)                                                                                    \
  p "id, " p "tenant_id, " p "site_id, " p "name, COALESCE(" p "manufacturer, ''), COALESCE(" p "model, ''), "     \
    "COALESCE(host(" p "ip_address), ''), COALESCE(" p "rtsp_url, ''), COALESCE(" p "onvif_url, ''), " p           \
    "ptz_capable, " p "status, " p "enabled, " p "recording_enabled, " p "created_at, " p "updated_at, COALESCE(" p \
    "driver, '')"

namespace {

constexpr std::string_view kCameraColumns = LW_CAMERA_COLUMNS("");
constexpr std::string_view kSelectCamera =
    "SELECT " LW_CAMERA_COLUMNS("") " FROM cameras WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL";
constexpr std::string_view kListCameras =
    "SELECT " LW_CAMERA_COLUMNS("c.") " FROM cameras c WHERE c.tenant_id=$1 AND c.deleted_at IS NULL";

}  // namespace

Error scanCamera(const db::Row& row, Camera& c) {
  return row.Scan(c.id, c.tenant_id, c.site_id, c.name, c.manufacturer, c.model, c.ip_address, c.rtsp_url,
                  c.onvif_url, c.ptz_capable, c.status, c.enabled, c.recording_enabled, c.created_at, c.updated_at,
                  c.driver);
}

Camera UpdateCameraInput::ApplyTo(Camera c) const {
  if (name) c.name = *name;
  if (manufacturer) c.manufacturer = *manufacturer;
  if (model) c.model = *model;
  if (ip_address) c.ip_address = *ip_address;
  if (rtsp_url) c.rtsp_url = *rtsp_url;
  if (onvif_url) c.onvif_url = *onvif_url;
  if (ptz_capable) c.ptz_capable = *ptz_capable;
  if (enabled) c.enabled = *enabled;
  return c;
}

namespace {

// A camera row that could not be written for what the client gave: a name
// already used in the site (deleted cameras included) or an address that is
// not an IP address. Anything else is passed on.
Error cameraWriteError(Error err) {
  if (db::IsUniqueViolation(err)) return ErrCameraNameTaken;
  if (db::SQLState(err) == "22P02") return ErrInvalidIPAddress;  // the only text read as another type
  return err;
}

}  // namespace

Result<Camera> Store::CreateCamera(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                   const CreateCameraInput& in) {
  cameraListChange listChanged(tenantID);
  return runAudited<Camera>(
      ctx, tenantID, actor, auditRecord{.action = "camera.create", .target_type = "camera"},
      [&](db::Tx& tx, auditRecord& rec) -> Result<Camera> {
        LW_TRY(db::Row site, tx.QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM sites WHERE id=$1 AND tenant_id=$2)",
                                         in.site_id, tenantID));
        LW_TRY(bool site_found, site.Get<bool>(0));
        if (!site_found) return Fail(ErrSiteNotFound);
        static const std::string insert =
            "INSERT INTO cameras (tenant_id, site_id, name, manufacturer, model, ip_address, rtsp_url, onvif_url, "
            "ptz_capable) VALUES ($1, $2, $3, $4, $5, $6::inet, $7, $8, $9) RETURNING " +
            std::string(kCameraColumns);
        auto row = tx.QueryOne(ctx, insert, tenantID, in.site_id, in.name, nullableText(in.manufacturer),
                               nullableText(in.model), nullableText(in.ip_address), nullableText(in.rtsp_url),
                               nullableText(in.onvif_url), in.ptz_capable);
        if (!row) return Fail(cameraWriteError(std::move(row).error()));
        Camera c;
        LW_CHECK(scanCamera(*row, c));
        rec.target_id = c.id;
        return c;
      });
}

Result<Camera> Store::GetCamera(const Context& ctx, std::string_view tenantID, std::string_view id) {
  LW_TRY(std::optional<db::Row> row, opt_.pool->QueryRow(ctx, kSelectCamera, id, tenantID));
  if (!row) return Fail(ErrCameraNotFound);
  Camera c;
  LW_CHECK(scanCamera(*row, c));
  return c;
}

Result<std::vector<Camera>> Store::ListCameras(const Context& ctx, std::string_view tenantID,
                                               const ListFilter& f) {
  // Conditions are added in a fixed order, each with the next parameter
  // number; the parameters follow in the same order.
  std::string sql(kListCameras);
  std::vector<db::Param> args;
  args.reserve(5);
  args.push_back(db::ToParam(tenantID));
  auto next = [&] { return "$" + std::to_string(args.size() + 1); };
  if (!f.site_id.empty()) {
    sql += " AND c.site_id=" + next();
    args.push_back(db::ToParam(f.site_id));
  }
  if (!f.status.empty()) {
    sql += " AND c.status=" + next();
    args.push_back(db::ToParam(f.status));
  }
  if (!f.tag.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM camera_tags ct JOIN tags t ON t.id=ct.tag_id "
           "WHERE ct.camera_id=c.id AND t.tenant_id=c.tenant_id AND t.name=" +
           next() + ")";
    args.push_back(db::ToParam(f.tag));
  }
  if (!f.restrict_cameras.empty()) {
    sql += " AND c.id = ANY(" + next() + "::uuid[])";
    args.push_back(db::ToParam(f.restrict_cameras));
  }
  sql += " ORDER BY c.created_at DESC";
  LW_TRY(db::Rows rows, opt_.pool->Run(ctx, sql, args));
  std::vector<Camera> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) LW_CHECK(scanCamera(rows[i], out[i]));
  return out;
}

Result<Camera> Store::UpdateCamera(const Context& ctx, std::string_view tenantID, std::string_view id,
                                   const Actor& actor, const Camera& c) {
  cameraListChange listChanged(tenantID);
  bool viewingEnds = false;
  Result<Camera> updated = runAudited<Camera>(
      ctx, tenantID, actor, auditRecord{.action = "camera.update", .target_type = "camera", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Result<Camera> {
        // The stream and state before the change, held until the commit.
        LW_TRY(std::optional<db::Row> before,
               tx.QueryRow(ctx,
                           "SELECT COALESCE(rtsp_url, ''), enabled FROM cameras "
                           "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL FOR UPDATE",
                           id, tenantID));
        if (!before) return Fail(ErrCameraNotFound);
        LW_TRY(std::string oldURL, before->Get<std::string>(0));
        LW_TRY(bool wasEnabled, before->Get<bool>(1));
        static const std::string update =
            "UPDATE cameras SET name=$3, manufacturer=$4, model=$5, ip_address=$6::inet, rtsp_url=$7, "
            "onvif_url=$8, ptz_capable=$9, enabled=$10, updated_at=now() "
            "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL RETURNING " +
            std::string(kCameraColumns);
        auto found = tx.QueryRow(ctx, update, id, tenantID, c.name, nullableText(c.manufacturer),
                                 nullableText(c.model), nullableText(c.ip_address), nullableText(c.rtsp_url),
                                 nullableText(c.onvif_url), c.ptz_capable, c.enabled);
        if (!found) return Fail(cameraWriteError(std::move(found).error()));
        const std::optional<db::Row>& row = *found;
        if (!row) return Fail(ErrCameraNotFound);
        Camera out;
        LW_CHECK(scanCamera(*row, out));
        viewingEnds = (wasEnabled && !out.enabled) || oldURL != out.rtsp_url;
        return out;
      });
  // After the commit: viewers of a camera that was switched off, or whose
  // stream moved, would go on watching the old stream.
  if (updated && viewingEnds) endViewing(tenantID, id);
  return updated;
}

Error Store::SoftDeleteCamera(const Context& ctx, std::string_view tenantID, std::string_view id,
                              const Actor& actor) {
  cameraListChange listChanged(tenantID);
  Error err = runAudited(ctx, tenantID, actor,
                    auditRecord{.action = "camera.delete", .target_type = "camera", .target_id = std::string(id)},
                    [&](db::Tx& tx, auditRecord&) -> Error {
                      LW_TRY(int64_t n, tx.Exec(ctx,
                                                "UPDATE cameras SET deleted_at=now() "
                                                "WHERE id=$1 AND tenant_id=$2 AND deleted_at IS NULL",
                                                id, tenantID));
                      return n == 0 ? ErrCameraNotFound : Error();
                    });
  if (err) return err;
  // After the commit: the footage and the live view of a deleted camera can
  // no longer be reached through the API, so none of it keeps running.
  if (opt_.recording) opt_.recording->StopRecording(ctx, id);
  endViewing(tenantID, id);
  return {};
}

void Store::endViewing(std::string_view tenantID, std::string_view cameraID) {
  if (opt_.live) opt_.live->StopCamera(tenantID, cameraID);
  if (opt_.webrtc) opt_.webrtc->CloseCamera(tenantID, cameraID);
}

}  // namespace lw::camera
