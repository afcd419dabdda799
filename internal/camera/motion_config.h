// A camera's motion-detection settings (table camera_motion_config) as the
// store reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lw::camera {

// The stored settings. A camera without a row reads as disabled, source
// "ffmpeg", no threshold, no cooldown and Configured false. An absent
// threshold or cooldown means the motion manager's configured default.
struct MotionTuning {
  bool Enabled = false;
  std::string Source = "ffmpeg";  // "ffmpeg" (scene score) or "onvif" (device events)
  std::optional<double> Threshold;
  std::optional<int64_t> CooldownSeconds;
  bool Configured = false;
};

// A whole replacement of the settings: an absent threshold or cooldown is
// stored as NULL.
struct MotionTuningInput {
  bool Enabled = false;
  std::string Source;
  std::optional<double> Threshold;
  std::optional<int64_t> CooldownSeconds;
};

}  // namespace lw::camera
