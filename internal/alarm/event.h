// The stored event that event writers (motion detection, analytics, access
// decisions) hand to the alarm generator once its row is written.
#pragma once

#include <string>

#include "internal/platform/time.h"

namespace lw::alarm {

struct EventInfo {
  std::string TenantID;
  std::string CameraID;
  std::string EventID;
  std::string EventType;
  std::string Severity;
  platform::Time At{};
};

}  // namespace lw::alarm
