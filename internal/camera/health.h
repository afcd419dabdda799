// The in-memory health registry: the camera health watchdog's per-camera
// state, which the store reads for the health view of a camera. It lives in
// memory only and starts empty with every start of the daemon.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time.h"

namespace lw::camera {

// The watchdog's finer state of a camera: "ok", "unauthorized", "offline"
// or "degraded"; empty until a probe sets one.
using Substate = std::string;
inline constexpr std::string_view substateUnknown = "unknown";

// The in-memory health of one camera.
struct liveState {
  Substate substate;
  int consecutive_fails = 0;                // failed probes since the last answer
  std::vector<platform::Time> transitions;  // recent online/offline flips
  std::chrono::nanoseconds last_rtt{0};     // 0 when the last probe got no answer
  std::string last_class;                   // "ok", "unauthorized", "timeout", "blocked", "dns", "refused"
  platform::Time next_probe_at{};           // zero when none is set
};

// Camera id to liveState, under a reader-writer lock; safe for concurrent
// use by request tasks and the watchdog.
class healthRegistry {
 public:
  // A copy of the camera's state, or nullopt when it has none.
  std::optional<liveState> get(std::string_view cameraID) const;
  // Replaces the camera's state.
  void set(std::string cameraID, liveState state);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, liveState, std::less<>> states_;
};

// A new empty registry.
std::shared_ptr<healthRegistry> NewHealthRegistry();

}  // namespace lw::camera
