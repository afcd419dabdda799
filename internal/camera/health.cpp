// The health registry and the health view of one camera.
#include "internal/camera/health.h"

#include <mutex>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

// Keeps the latest in-memory state per camera and merges it with stored data into one health view.
// Readers share the lock and receive a copy, so they can use it after the lock is released while a
// writer replaces the entry. GetHealth starts from the camera row, adds the last-seen time,
// overlays the registry state if there is one, and ends with recent metric samples.
std::optional<liveState> healthRegistry::get(std::string_view cameraID) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(cameraID);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

// The whole state is overwritten, so a caller changing one field must pass the others too. The
// lock covers this call alone, not an earlier get.
void healthRegistry::set(std::string cameraID, liveState state) {
  std::unique_lock lock(mu_);
  states_.insert_or_assign(std::move(cameraID), std::move(state));
}

std::shared_ptr<healthRegistry> NewHealthRegistry() { return std::make_shared<healthRegistry>(); }

namespace {
// The limit counts rows across all metrics together, not per metric.
constexpr int kHealthSamples = 50;
}

Result<CameraHealth> Store::GetHealth(const Context& ctx, std::string_view tenantID, std::string_view cameraID) {
  LW_TRY(Camera cam, GetCamera(ctx, tenantID, cameraID));
  CameraHealth h;
  h.camera_id = std::string(cameraID);
  h.status = cam.status;
  // Stays in place when the registry has no entry for the camera, or has one with an empty
  // substate.
  h.substate = std::string(substateUnknown);

  auto seen =
      opt_.pool->QueryRow(ctx, "SELECT last_seen_at FROM cameras WHERE id=$1 AND tenant_id=$2", cameraID, tenantID);
  if (!seen) return Fail(platform::Errorf("camera.GetHealth last_seen: %w", seen.error()));
  // No row and a NULL column both leave the camera without a last-seen time; neither is an error.
  if (*seen) {
    auto t = (*seen)->Get<std::optional<platform::Time>>(0);
    if (!t) return Fail(platform::Errorf("camera.GetHealth last_seen: %w", t.error()));
    h.last_seen_at = *t;
  }

  if (auto st = opt_.health->get(cameraID)) {
    if (!st->substate.empty()) h.substate = st->substate;
    h.consecutive_fails = st->consecutive_fails;
    // Zero means no answer, so the field is left alone. The cast drops fractions: 1.9 ms becomes
    // 1, and 400 µs becomes 0.
    if (st->last_rtt.count() > 0)
      h.last_rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(st->last_rtt).count();
    if (!st->last_class.empty() && st->last_class != "ok") h.last_error = st->last_class;
    if (st->next_probe_at != platform::Time{}) h.next_probe_at = st->next_probe_at;
  }

  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         "SELECT metric, value, ts FROM health_metrics "
                                         "WHERE subject_type='camera' AND subject_id=$1 AND tenant_id=$2 "
                                         "ORDER BY ts DESC LIMIT $3",
                                         cameraID, tenantID, kHealthSamples));
  h.samples.reserve(rows.size());
  for (const db::Row& row : rows) {
    HealthSample s;
    LW_CHECK(row.Scan(s.metric, s.value, s.ts));
    h.samples.push_back(std::move(s));
  }
  return h;
}

}  // namespace lw::camera
