// Motion-detection settings of a camera:
//
//   GET /cameras/{id}/motion/config  motionConfigGet  200 motion settings
//   PUT /cameras/{id}/motion/config  motionConfigPut  200 motion settings
//
// A PUT replaces the whole settings (a threshold or cooldown left out or
// null is stored as null) and answers what was stored. The store checks the
// body before it looks for the camera, audits the change as "motion.config"
// and has the camera's detector restarted at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/decode.h"
#include "internal/api/server.h"
#include "internal/camera/motion_config.h"

namespace lw::camera {
class Store;
}

namespace lw::api {

// Body of the PUT; unknown keys are refused.
struct motionConfigPutRequest {
  bool enabled = false;
  std::string source;
  std::optional<double> threshold;
  std::optional<int64_t> cooldown_seconds;
  static const FieldTable<motionConfigPutRequest>& jsonFields();
};

// The settings, keys in the order enabled, source, threshold,
// cooldown_seconds, configured; an absent threshold or cooldown is null.
Json motionCfgJSON(const camera::MotionTuning& t);

// Adds the two handlers to `h` under the names the route table uses.
void addMotionHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
