// The daemon's side of the analyzer protocol: one lumenward-analyzer child
// process per camera pipeline, its command line, the swap line written to
// its standard input and the status and detection lines read from its
// standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace lw::platform {
class PipeWriter;
}

namespace lw::analytics {

using platform::Context;
using platform::Error;
using platform::Result;

// "analytics worker unavailable": every failure to start an analyzer or to
// write a swap line wraps it.
extern const Error ErrWorkerUnavailable;

// Box in frame fractions: X, Y the top-left corner, W, H the size.
struct BBox {
  double X = 0, Y = 0, W = 0, H = 0;
};

// One detection as read from the analyzer.
struct Det {
  platform::Time TS{};  // the analyzer frame's time
  std::string Label;
  double Confidence = 0;
  BBox Box;
  platform::Json Attributes = platform::Json::object();  // second-stage results
};

// One status report; an absent key reads as zero.
struct WorkerStatus {
  std::string EP;
  std::string Model;
  bool Degraded = false;
  int64_t FramesDecoded = 0;
  int64_t FramesDropped = 0;
  int64_t FramesInferred = 0;
  double EffectiveFPS = 0;
};

struct WorkerArgs {
  std::string PinnedURL;  // carries the camera's stream login
  double SampleFPS = 0;
  int Scale = 0;
  std::string ModelPath;
  std::string EP;
  double MinConfidence = 0;
  std::vector<std::string> Labels;
  std::string OCRModel;
  double OCRMinConf = 0;
  std::string EmbedModel;
  std::string GenderModel;
  double GenderMinConf = 0;
  std::string LandmarkModel;
  int MetricsInterval = 0;
};

// One parsed output line: a status when is_status, else a detection.
struct WorkerLine {
  bool is_status = false;
  Det det;
  WorkerStatus status;
};
// Sorts one analyzer output line; an error means the line is skipped.
Result<WorkerLine> ParseWorkerLine(std::string_view line);

// The square side of a model's input_shape document ([N,C,S,S] or
// {"shape":[N,C,S,S]}), or nothing.
std::optional<int> scaleFromInputShape(std::string_view doc);

// Decimal text of a float with the fewest digits that read back exactly,
// never in exponent form (2, 0.5, 0.35).
std::string plainFloat(double v);

using DetFn = std::function<void(const Det&)>;
using StatusFn = std::function<void(const WorkerStatus&)>;

// The longest output line accepted, its line end included.
inline constexpr size_t kMaxWorkerLine = 1 << 20;

class Worker {
 public:
  using RunFn = std::function<Error(const Context&, const DetFn&, const StatusFn&)>;
  Worker(std::string bin, WorkerArgs args) : bin_(std::move(bin)), args_(std::move(args)) {}

  // The analyzer's arguments, without the program name. The URL is given
  // as "-": run writes it as the first line of the analyzer's standard
  // input.
  std::vector<std::string> flags() const;

  // Runs the analyzer until it ends (or ctx ends, which kills it). The
  // callbacks are called on this thread, one line at a time. An analyzer
  // whose output can no longer be read (a line over kMaxWorkerLine, a read
  // error) is killed at once and gives "analytics worker: scanner: ...".
  Error run(const Context& ctx, const DetFn& onDet, const StatusFn& onStatus);

  // Writes one swap line to the running analyzer.
  Error Swap(std::string_view model, std::string_view ep, int scale);

  // Replaces the process with a function (tests).
  void setRunFn(RunFn fn) { runFn_ = std::move(fn); }

 private:
  void setStdin(std::shared_ptr<platform::PipeWriter> w);

  std::string bin_;
  WorkerArgs args_;
  std::mutex stdinMu_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  RunFn runFn_;
};

}  // namespace lw::analytics
