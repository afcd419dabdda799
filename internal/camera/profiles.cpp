// A camera's stream profiles (written by capability refresh; read here).
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

// Fetches one camera's stream profiles for a tenant in two steps. The camera is looked up first,
// so that an unknown one fails with ErrCameraNotFound while a known one without profiles gives an
// empty list. The query then joins cameras, which keeps the rows to the tenant.
Result<std::vector<Profile>> Store::ListProfiles(const Context& ctx, std::string_view tenantID,
                                                 std::string_view cameraID) {
  LW_TRY(bool found, cameraExists(ctx, *opt_.pool, tenantID, cameraID));
  if (!found) return Fail(ErrCameraNotFound);
  // "main" < "sub" < "tertiary" as text, which is the profiles' rank order.
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         "SELECT p.id::text, p.camera_id::text, p.kind, p.codec, p.resolution, p.fps, "
                                         "COALESCE(p.bitrate_kbps, 0), p.rtsp_path FROM camera_profiles p "
                                         "JOIN cameras c ON c.id=p.camera_id AND c.tenant_id=p.tenant_id "
                                         "WHERE p.camera_id=$1 AND c.tenant_id=$2 ORDER BY p.kind",
                                         cameraID, tenantID));
  std::vector<Profile> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Profile& p = out[i];
    // Scan fills its targets by position, so they must keep the order of the SELECT list above.
    LW_CHECK(rows[i].Scan(p.id, p.camera_id, p.kind, p.codec, p.resolution, p.fps, p.bitrate_kbps, p.rtsp_path));
  }
  return out;
}

}  // namespace lw::camera
