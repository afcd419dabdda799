// lumenward-analyzer: the analytics worker. The daemon starts one per camera
// analytics pipeline; it decodes the camera's frames with ffmpeg, runs the
// object-detection engine on the newest frame and reports what it sees.
//
// Channels:
//   - the command line configures one pipeline (parseFlags);
//   - standard input carries control lines, one JSON object per line; the
//     only command is {"cmd":"swap","model":...,"ep":...,"scale":...};
//   - standard output carries JSON lines: status lines ({"type":"status",...})
//     and detection lines ({"ts":...,"label":...,...});
//   - standard error is for people only.
// Exit status: 0 when the stream ended or a swap asked for another scale, 1
// when the run failed, 2 on an option error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/channel.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace lw::analyzer {

using platform::Error;
using platform::Result;

// The parsed command line.
struct Config {
  std::string URL;
  double SampleFPS = 2;
  int Scale = 640;
  std::string Model;
  std::string EP = "cpu";
  double MinConfidence = 0.5;
  std::vector<std::string> Labels;
  std::string OCRModel;
  double OCRMinConf = 0.5;
  std::string EmbedModel;
  std::string GenderModel;
  double GenderMinConf = 0.5;
  std::string LandmarkModel;
  int MetricsInterval = 10;
};

// ---- options (options.cpp, ep.cpp) ------------------------------------------

// Parses the arguments after the program name. Warnings (an unknown execution
// provider) go to `warn`.
Result<Config> parseFlags(const std::vector<std::string>& args, std::ostream& warn);
std::string canonicalEP(std::string_view name);
bool isKnownEP(std::string_view canonical);
std::vector<std::string> parseLabelsCSV(std::string_view text);

// The -url value that stands for the first line of standard input: the
// stream login then never shows in the process list.
inline constexpr std::string_view kURLFromStdin = "-";
inline constexpr size_t kMaxURLLine = 64 * 1024;
// The first line of fd (without its "\n", a "\r" before it dropped), read
// one byte at a time so that nothing after it is taken from the control
// lines that follow. Fails at the end of input before a line end, on a read
// error, for an empty line and for one longer than kMaxURLLine.
Result<std::string> readURLLine(int fd);

// ---- control lines (control.cpp) --------------------------------------------

inline constexpr size_t kControlChanSize = 4;
inline constexpr size_t kMaxControlLine = 256 * 1024;

struct SwapCmd {
  std::string Model;
  std::string EP;
  int64_t Scale = 0;
};
using SwapQueue = platform::Channel<SwapCmd>;

// The swap command of one control line; false for anything else.
bool parseControl(std::string_view line, SwapCmd& out);
// Reads control lines from fd until its end, a read error or an overlong
// line, offering swaps to q without waiting (a full queue drops them).
void readControl(int fd, SwapQueue& q);

// ---- output lines (wire.cpp) -------------------------------------------------

struct BBox {
  double X = 0, Y = 0, W = 0, H = 0;
};

struct Detection {
  platform::Time TS{};
  std::string Label;
  double Confidence = 0;
  BBox Box;
  // Second-stage results; keys are written in ascending byte order.
  std::map<std::string, platform::Json> Attributes;
};

struct StatusMetrics {
  int64_t FramesDecoded = 0;
  int64_t FramesDropped = 0;
  int64_t FramesInferred = 0;
  double EffectiveFPS = 0;
};

struct StatusLine {
  std::string EP;
  std::string Model;
  bool Degraded = false;
  StatusMetrics M;
};

// The line texts, "\n" included. encodeDetectionLine fails for a value that
// JSON cannot carry (a float that is not finite, a year outside 0..9999).
std::string encodeStatusLine(const StatusLine& s);
Result<std::string> encodeDetectionLine(const Detection& d);
// Go's JSON number text: shortest round-trip digits, exponent form only
// below 1e-6 or from 1e21 up, exponent without leading zeros.
std::string jsonFloat(double v);
// printf's %g with the fewest digits that read back exactly.
std::string shortestG(double v);

// ---- the inference engine (engine.cpp) --------------------------------------

struct Frame {
  int W = 0, H = 0;
  std::span<const uint8_t> Pixels;  // W*H*3 bytes of RGB, rows top to bottom
  platform::Time TS{};
};

class Inferencer {
 public:
  virtual ~Inferencer() = default;
  virtual void Release() = 0;
  virtual Result<std::vector<Detection>> Infer(const Frame& f, double min_confidence) = 0;
};

struct Built {
  std::unique_ptr<Inferencer> inf;
  std::string ep;  // the provider the engine actually runs on
};
// Builds an engine for a model path, provider and scale; the whole
// configuration is at hand for the labels and the second-stage models.
using BuildFn =
    std::function<Result<Built>(const Config& cfg, const std::string& model, const std::string& ep, int scale)>;

// The builder of this program: the engine module when one is installed,
// else a builder that fails with "inference unavailable".
BuildFn defaultBuilder();
// The builder of the engine module at path: one that fails with "inference
// unavailable" when there is no file at path or it cannot be loaded.
BuildFn moduleBuilder(const std::string& path);
// Where the engine module is looked for: the environment variable
// LUMENWARD_ANALYZER_ENGINE when set and not empty, else
// lumenward-analyzer-engine.so next to the running program.
std::string engineModulePath();

// ---- the frame hand-off (latest_frame.cpp) ----------------------------------

struct FrameBuf {
  std::vector<uint8_t> pix;
};

// A single slot between the decoder and the loop: a newer frame replaces one
// the loop has not taken yet.
class LatestFrame {
 public:
  // Leaves buf in the slot; returns the buffer it displaced (or null), or buf
  // itself when the slot is closed.
  FrameBuf* Put(FrameBuf* buf);
  // Waits for a buffer; null once closed and empty.
  FrameBuf* Get();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  FrameBuf* buf_ = nullptr;
  bool closed_ = false;
};

// ---- the main loop (run.cpp) ------------------------------------------------

struct RunOptions {
  BuildFn build;
  std::string ffmpeg = "ffmpeg";  // the program, looked up on PATH
  int control_fd = 0;             // where control lines come from
  // Called by the decoder after each whole frame with the count so far
  // (tests use it to know how far decoding got).
  std::function<void(int64_t)> on_decoded;
};

std::vector<std::string> buildFFmpegArgs(const Config& cfg);
// Runs one pipeline, writing lines to out (a file descriptor). A normal end
// is nil.
Error run(int out_fd, const Config& cfg, const RunOptions& opts);

}  // namespace lw::analyzer
