// The analyzer's inference-engine module over OpenCV's DNN module: a
// YOLO-family ONNX object detector run on the CPU. Loaded by the analyzer at
// run time (see engine_module.h); OpenCV stays inside this shared object.
//
// The detector's output is read as one row per candidate box: centre x,
// centre y, width and height in input pixels, then one score per class
// (YOLOv8 and later) or an objectness score followed by one score per class
// (YOLOv5). Either orientation is accepted: [1, values, boxes] as YOLOv8
// exports it, or [1, boxes, values]. Candidates below the minimum confidence
// are dropped, overlapping boxes of one class are suppressed, and the rest
// are reported best first with their boxes normalised to the frame.
//
// Second-stage models (plate OCR, face embedding, gender, face landmarks)
// are not run by this engine: asking for one fails the build.

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string_view>

#include "cmd/lumenward-analyzer/engine_module.h"

namespace {

using lw::analyzer::enginemod::Box;
using lw::analyzer::enginemod::Detector;
using lw::analyzer::enginemod::Opened;
using lw::analyzer::enginemod::Request;

constexpr int kBoxCoords = 4;
// Overlap (intersection over union) above which the weaker of two boxes of
// one class is dropped.
constexpr float kNMSOverlap = 0.45f;

constexpr std::array<const char*, 80> kCOCO = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush"};

// A path in double quotes, with quotes and backslashes escaped.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// OpenCV's messages span lines; error texts are one line.
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string What(const std::exception& e) {
  if (const auto* cv = dynamic_cast<const cv::Exception*>(&e)) return OneLine(cv->err.empty() ? cv->what() : cv->err);
  return OneLine(e.what());
}

// How the detector's output is laid out.
struct Layout {
  int boxes = 0;               // candidates per frame
  int values = 0;              // values per candidate
  bool valuesFirst = false;    // [values, boxes] rather than [boxes, values]
  bool objectness = false;     // a score in front of the class scores
};

// The layout of an output for the given number of classes, or an error.
bool LayoutOf(const cv::Mat& out, int classes, Layout& l, std::string& err) {
  int a = 0, b = 0;
  if (out.dims == 3 && out.size[0] == 1) {
    a = out.size[1];
    b = out.size[2];
  } else if (out.dims == 2) {
    a = out.size[0];
    b = out.size[1];
  } else {
    err = "its output has " + std::to_string(out.dims) + " dimensions; a YOLO detector gives [1, values, boxes]";
    return false;
  }
  const int plain = kBoxCoords + classes, withObj = plain + 1;
  if (a == plain) l = {b, a, true, false};
  else if (b == plain) l = {a, b, false, false};
  else if (b == withObj) l = {a, b, false, true};
  else if (a == withObj) l = {b, a, true, true};
  else {
    err = "its output of " + std::to_string(a) + "x" + std::to_string(b) + " values does not fit " +
          std::to_string(classes) + " classes (4 box values and one score per class)";
    return false;
  }
  return true;
}

class OpenCVDetector final : public Detector {
 public:
  OpenCVDetector(cv::dnn::Net net, std::vector<std::string> labels)
      : net_(std::move(net)), labels_(std::move(labels)) {}

  bool Infer(const uint8_t* rgb, int width, int height, double min_confidence, std::vector<Box>& out,
             std::string& err) override {
    out.clear();
    try {
      Forward(rgb, width, height);
      Layout l;
      if (!LayoutOf(out_, static_cast<int>(labels_.size()), l, err)) return false;
      Candidates(l, min_confidence);
      keep_.clear();
      // The candidates are already at or above the minimum confidence; the
      // suppression's own threshold (kept above 0) only drops scores of 0
      // or less, which are no detections whatever the minimum.
      if (!boxes_.empty()) cv::dnn::NMSBoxes(shifted_, scores_, 0.0f, kNMSOverlap, keep_);
      out.reserve(keep_.size());
      for (int i : keep_) out.push_back(Normalised(i, width, height));
      return true;
    } catch (const std::exception& e) {
      err = What(e);
      return false;
    }
  }

  // A trial pass over a black frame of the given scale: the model must take
  // such frames and its output must fit the labels.
  bool Trial(int scale, std::string& err) {
    std::vector<uint8_t> black(static_cast<size_t>(scale) * static_cast<size_t>(scale) * 3, 0);
    try {
      Forward(black.data(), scale, scale);
    } catch (const std::exception& e) {
      err = "on a " + std::to_string(scale) + "x" + std::to_string(scale) + " frame: " + What(e);
      return false;
    }
    Layout l;
    return LayoutOf(out_, static_cast<int>(labels_.size()), l, err);
  }

 private:
  // One pass over a frame; the output lands in out_.
  void Forward(const uint8_t* rgb, int width, int height) {
    // The frame is already RGB at the model's resolution: only the scaling
    // to 0..1 and the planar layout remain. The Mat wraps the caller's
    // pixels without copying.
    const cv::Mat img(height, width, CV_8UC3, const_cast<uint8_t*>(rgb));
    cv::dnn::blobFromImage(img, blob_, 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
    net_.setInput(blob_);
    out_ = net_.forward();
  }

  // Collects the candidates at or above the minimum confidence. Boxes of
  // different classes are moved apart for the suppression, so that only
  // boxes of one class suppress each other.
  void Candidates(const Layout& l, double min_confidence) {
    boxes_.clear();
    shifted_.clear();
    scores_.clear();
    classes_.clear();
    const float* data = out_.ptr<float>();
    const int classes = static_cast<int>(labels_.size());
    const int first = kBoxCoords + (l.objectness ? 1 : 0);
    auto at = [&](int box, int v) {
      return l.valuesFirst ? data[static_cast<size_t>(v) * l.boxes + box] : data[static_cast<size_t>(box) * l.values + v];
    };
    double apart = 1;
    for (int j = 0; j < l.boxes; ++j) {
      int best = 0;
      float score = at(j, first);
      for (int c = 1; c < classes; ++c) {
        float s = at(j, first + c);
        if (s > score) {
          score = s;
          best = c;
        }
      }
      if (l.objectness) score *= at(j, kBoxCoords);
      if (!(score >= min_confidence)) continue;
      const double cx = at(j, 0), cy = at(j, 1), w = at(j, 2), h = at(j, 3);
      if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h)) continue;
      boxes_.emplace_back(cx - w / 2, cy - h / 2, w, h);
      scores_.push_back(score);
      classes_.push_back(best);
      apart = std::max({apart, std::abs(cx) + w, std::abs(cy) + h});
    }
    apart *= 2;
    for (size_t i = 0; i < boxes_.size(); ++i) {
      cv::Rect2d r = boxes_[i];
      r.x += apart * classes_[i];
      r.y += apart * classes_[i];
      shifted_.push_back(r);
    }
  }

  Box Normalised(int i, int width, int height) const {
    const cv::Rect2d& r = boxes_[static_cast<size_t>(i)];
    auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
    const double x0 = clamp(r.x / width), y0 = clamp(r.y / height);
    const double x1 = clamp((r.x + r.width) / width), y1 = clamp((r.y + r.height) / height);
    return Box{labels_[static_cast<size_t>(classes_[static_cast<size_t>(i)])], scores_[static_cast<size_t>(i)], x0, y0,
               x1 - x0, y1 - y0};
  }

  cv::dnn::Net net_;
  std::vector<std::string> labels_;
  // Per-frame work space, kept to avoid reallocating.
  cv::Mat blob_, out_;
  std::vector<cv::Rect2d> boxes_, shifted_;
  std::vector<float> scores_;
  std::vector<int> classes_, keep_;
};

// The first second-stage model asked for, by its description; none when no
// second stage is wanted.
std::pair<std::string, std::string> SecondStage(const Request& r) {
  if (!r.ocr_model.empty()) return {"plate OCR model", r.ocr_model};
  if (!r.embed_model.empty()) return {"face-embedding model", r.embed_model};
  if (!r.gender_model.empty()) return {"gender model", r.gender_model};
  if (!r.landmark_model.empty()) return {"face-landmark model", r.landmark_model};
  return {};
}

void Open(const Request& r, Opened& o) {
  if (auto [what, path] = SecondStage(r); !path.empty()) {
    o.error = "inference unavailable: the OpenCV engine cannot run the " + what + " " + Quote(path);
    return;
  }
  if (r.model.empty()) {
    o.error = "inference unavailable: no detection model given";
    return;
  }
  const std::string prefix = "inference unavailable: detection model " + Quote(r.model) + ": ";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(r.model, ec)) {
    o.error = prefix + "not a readable file";
    return;
  }
  if (r.scale < 1) {
    o.error = prefix + "scale " + std::to_string(r.scale) + " is below 1";
    return;
  }
  std::vector<std::string> labels = r.labels;
  if (labels.empty()) labels.assign(kCOCO.begin(), kCOCO.end());
  try {
    // OpenCV logs its own copy of every error it throws; the analyzer
    // reports the thrown one.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(r.model);
    // Only OpenCV's own CPU back end is used, whatever provider was asked
    // for: other providers fall back to the CPU.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    auto det = std::make_unique<OpenCVDetector>(std::move(net), labels);
    // A model that does not fit fails here (and a swap to it is refused)
    // rather than on the first frame.
    std::string err;
    if (!det->Trial(r.scale, err)) {
      o.error = prefix + err;
      return;
    }
    o.detector = std::move(det);
    o.ep = "cpu";
  } catch (const std::exception& e) {
    o.error = prefix + What(e);
  }
}

}  // namespace

static_assert(std::string_view(lw::analyzer::enginemod::kOpenSymbol) == "lw_analyzer_engine_open_v1");

extern "C" __attribute__((visibility("default"))) void lw_analyzer_engine_open_v1(const Request& r, Opened& o) {
  try {
    Open(r, o);
  } catch (const std::exception& e) {
    o.detector.reset();
    o.error = "inference unavailable: " + What(e);
  } catch (...) {
    o.detector.reset();
    o.error = "inference unavailable: the engine failed";
  }
}
