// The camera's motion-detection settings. After a committed change the
// motion manager, when motion detection is on in the configuration, is asked
// to restart the camera's detector so that the change takes effect at once.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/motion/motion.h"
#include "internal/platform/clientdetails.h"
#include "internal/platform/log.h"

namespace lw::camera {

// Reads and replaces one camera's motion settings. Both methods ask GetCamera first, so a camera
// it refuses ends the call before the settings table is touched. A write checks the input, stores
// the whole row inside runAudited and, once that has returned without error, asks the optional
// motion manager for a restart. A failed restart is logged and does not fail the call, because the
// settings are already stored by then.
Result<MotionTuning> Store::MotionConfig(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                         const Actor&) {
  LW_CHECK(GetCamera(ctx, tenantID, cameraID));
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "SELECT enabled, source, threshold, cooldown_seconds FROM camera_motion_config "
                                       "WHERE camera_id=$1 AND tenant_id=$2",
                                       cameraID, tenantID));
  MotionTuning out;
  // No row is not an error: the caller gets the defaults with Configured still false.
  if (!row) return out;
  LW_CHECK(row->Scan(out.Enabled, out.Source, out.Threshold, out.CooldownSeconds));
  out.Configured = true;
  return out;
}

Error Store::SetMotionConfig(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                             const MotionTuningInput& in, const Actor& actor) {
  // Each refusal names the field and what it may hold.
  auto refuse = [](std::string_view field, std::string_view allowed) {
    return platform::WithClientDetails(ErrInvalidMotionConfig, platform::Json{{"field", field}, {"allowed", allowed}});
  };
  if (in.Source != "ffmpeg" && in.Source != "onvif") return refuse("source", "ffmpeg or onvif");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well; 0 is refused and 1 is accepted.
  if (in.Threshold && !(*in.Threshold > 0 && *in.Threshold <= 1))
    return refuse("threshold", "a number above 0 and at most 1, or null");
  if (in.CooldownSeconds && (*in.CooldownSeconds < 1 || *in.CooldownSeconds > 3600))
    return refuse("cooldown_seconds", "a whole number from 1 to 3600, or null");
  LW_CHECK(GetCamera(ctx, tenantID, cameraID));

  LW_CHECK(runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "motion.config", .target_type = "camera", .target_id = std::string(cameraID)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        // The conflict key is camera_id alone, so a camera has at most one row, and a second save
        // overwrites its settings instead of failing.
        LW_CHECK(tx.Exec(ctx,
                         "INSERT INTO camera_motion_config "
                         "(camera_id, tenant_id, enabled, source, threshold, cooldown_seconds, updated_at) "
                         "VALUES ($1, $2, $3, $4, $5, $6, now()) "
                         "ON CONFLICT (camera_id) DO UPDATE SET enabled=EXCLUDED.enabled, source=EXCLUDED.source, "
                         "threshold=EXCLUDED.threshold, cooldown_seconds=EXCLUDED.cooldown_seconds, updated_at=now()",
                         cameraID, tenantID, in.Enabled, in.Source, in.Threshold, in.CooldownSeconds));
        return {};
      }));

  if (opt_.motion) {
    // RestartDetection returns an error that tests true on failure, hence the warning branch.
    if (Error err = opt_.motion->RestartDetection(ctx, cameraID))
      platform::log::Warn("motion: detection bounce failed", "camera", cameraID, "err", err);
  }
  return {};
}

}  // namespace lw::camera
