// Access controllers (doors and gates) and their allow-list rules, as the
// domain store keeps them.
#pragma once

#include <string>

#include "internal/platform/time.h"

namespace lw::camera {

// A controller as answers show it: the configuration of an "http"
// controller without its secrets (header values and body "[redacted]", the
// URL without user information).
struct AccessController {
  std::string ID;
  std::string CameraID;
  std::string Name;
  std::string Kind;
  std::string Config;
  std::string DefaultDecision;
  bool Enabled = false;
  platform::Time CreatedAt{};
};

struct AccessControllerInput {
  std::string CameraID;
  std::string Name;
  std::string Kind;
  std::string Config;  // raw JSON; empty means {}
  std::string DefaultDecision;
  bool Enabled = false;
};

struct AccessRule {
  std::string ID;
  std::string ControllerID;
  std::string SubjectType;
  std::string SubjectValue;
  std::string Effect;
  bool Enabled = false;
  platform::Time CreatedAt{};
};

struct AccessRuleInput {
  std::string ControllerID;
  std::string SubjectType;
  std::string SubjectValue;
  bool Enabled = false;
};

}  // namespace lw::camera
