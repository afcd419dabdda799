// The interface between the analyzer and its optional inference-engine
// module, a shared object loaded at run time (engine.cpp). The module is
// built by the same compiler as the analyzer, so the interface uses plain
// standard-library types; it carries no engine library's headers, and no
// exception crosses it. The entry symbol's name carries the interface's
// version: a module built for another version is not found and counts as
// broken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lw::analyzer::enginemod {

// What the analyzer asks the module to build.
struct Request {
  std::string model;  // the detector's path
  std::string ep;     // the requested execution provider
  int scale = 0;      // frames are scale x scale
  std::vector<std::string> labels;  // the class names; empty: the 80 COCO classes
  // Second-stage models; empty when not wanted.
  std::string ocr_model;
  double ocr_min_conf = 0;
  std::string embed_model;
  std::string gender_model;
  double gender_min_conf = 0;
  std::string landmark_model;
};

// One detection, its box normalised to the frame (x, y top-left; 0..1).
struct Box {
  std::string label;
  double confidence = 0;
  double x = 0, y = 0, w = 0, h = 0;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // Detects in one frame of width x height RGB pixels (rows top to bottom,
  // no padding), read only during the call. Fills out in the order the
  // detections are to be reported; false with err set on failure.
  virtual bool Infer(const uint8_t* rgb, int width, int height, double min_confidence, std::vector<Box>& out,
                     std::string& err) = 0;
};

// The module's answer: a detector and the provider it runs on, or an error
// text (which begins "inference unavailable").
struct Opened {
  std::unique_ptr<Detector> detector;
  std::string ep;
  std::string error;
};

using OpenFn = void (*)(const Request& req, Opened& out);
inline constexpr const char* kOpenSymbol = "lw_analyzer_engine_open_v1";

// The module's file name; the analyzer looks for it next to its program.
inline constexpr const char* kModuleFile = "lumenward-analyzer-engine.so";
// An environment variable naming the module's path instead.
inline constexpr const char* kModuleEnv = "LUMENWARD_ANALYZER_ENGINE";

}  // namespace lw::analyzer::enginemod
