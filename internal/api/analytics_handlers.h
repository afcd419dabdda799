// Object-detection analytics through the API:
//
//   GET /detections                     listDetections      200 a page of detections
//   GET /ai/models                      listModels          200 the model catalogue
//   GET /cameras/{id}/analytics/config  analyticsConfigGet  200 pipeline settings and status
//   PUT /cameras/{id}/analytics/config  analyticsConfigPut  200 pipeline settings and status
//   GET /cameras/{id}/counts            cameraCounts        200 line and zone counts
//   GET /cameras/{id}/heatmap           cameraHeatmap       200 detection heat map
//
// A PUT replaces the camera's pipeline settings (values left out take their
// defaults, lines and zones left out are removed) and answers what was
// stored. The store checks the body before it looks for the camera, audits
// the change as "analytics.config" and restarts the camera's pipeline.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/decode.h"
#include "internal/api/server.h"
#include "internal/camera/analytics_model.h"

namespace lw::camera {
class Store;
}

namespace lw::api {

// A counting line of the PUT body; `a` and `b` are [x, y] pairs.
struct countLineRequest {
  std::string id, label;
  std::vector<double> a, b;
  std::vector<std::string> classes;
  static const FieldTable<countLineRequest>& jsonFields();
};

// A counting zone of the PUT body; `polygon` is a list of [x, y] pairs.
struct countZoneRequest {
  std::string id, label;
  std::vector<std::vector<double>> polygon;
  std::vector<std::string> classes;
  static const FieldTable<countZoneRequest>& jsonFields();
};

// Body of the PUT; unknown keys are refused.
struct pipelineConfigPutRequest {
  bool enabled = false;
  std::optional<std::string> model_id;
  std::optional<double> sample_fps;
  std::optional<double> min_confidence;
  std::optional<std::vector<countLineRequest>> count_lines;
  std::optional<std::vector<countZoneRequest>> count_zones;
  static const FieldTable<pipelineConfigPutRequest>& jsonFields();
};

// The settings with the live status, keys in the order enabled, model_id,
// sample_fps, min_confidence, count_lines, count_zones, configured, status.
Json pipelineCfgJSON(const camera::PipelineConfig& c);

// Adds the six handlers to `h` under the names the route table uses.
void addAnalyticsHandlers(handlerSet& h, std::shared_ptr<camera::Store> store);

}  // namespace lw::api
