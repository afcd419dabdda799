// Option parsing for the analyzer's command line.

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "internal/platform/flags.h"
#include "internal/platform/strings.h"

namespace lw::analyzer {

// Turns the command line into a checked Config and reads the source URL from a descriptor when it
// is not given as a flag. Parsing fills the fields with defaults first, then refuses what the
// worker cannot run with and repairs what it can. Failures go back to the caller as errors; only
// an unknown provider is written to warn.
Result<Config> parseFlags(const std::vector<std::string>& args, std::ostream& warn) {
  Config c;
  std::string labels;
  platform::FlagSet fs("lumenward-analyzer");
  fs.SetOutput(nullptr);  // errors go to the caller; no usage is ever printed
  fs.String(&c.URL, "url", "", "pinned RTSP(S) source URL (required)");
  fs.Float(&c.SampleFPS, "sample-fps", 2, "frames per second to sample");
  fs.Int(&c.Scale, "scale", 640, "square inference resolution (px)");
  fs.String(&c.Model, "model", "", "path to the ONNX YOLO model");
  fs.String(&c.EP, "ep", "cpu", "execution provider (cpu|cuda|...)");
  fs.Float(&c.MinConfidence, "min-confidence", 0.5, "minimum detection confidence");
  fs.String(&labels, "labels", "", "comma-separated model output class names (empty => COCO default)");
  fs.String(&c.OCRModel, "ocr-model", "", "ALPR second-stage OCR model path (empty => no OCR)");
  fs.Float(&c.OCRMinConf, "ocr-min-confidence", 0.5, "minimum OCR confidence for a readable plate");
  fs.String(&c.EmbedModel, "embed-model", "", "face-embedding second-stage model path (empty => none)");
  fs.String(&c.GenderModel, "gender-model", "", "gender-classifier second-stage model path (empty => none)");
  fs.Float(&c.GenderMinConf, "gender-min-confidence", 0.5, "minimum gender confidence for a label");
  fs.String(&c.LandmarkModel, "landmark-model", "",
            "face-landmark (2d106det) second-stage model path for ArcFace alignment (empty => none)");
  fs.Int(&c.MetricsInterval, "metrics-interval", 10, "throughput-metrics emit cadence (seconds)");
  if (Error err = fs.Parse(args)) return platform::Fail(err);
  if (c.URL.empty()) return platform::Fail(Error::New("-url is required"));
  // Every frame is Scale x Scale x 3 bytes: a scale below 1 leaves nothing
  // to read, so it is refused here rather than spinning on empty frames.
  if (c.Scale < 1) return platform::Fail(platform::Errorf("invalid value %q for flag -scale: must be at least 1", std::to_string(c.Scale)));
  // With an interval of 0 the main loop would emit a status line after every inferred frame.
  if (c.MetricsInterval <= 0) c.MetricsInterval = 10;
  std::string ep = canonicalEP(c.EP);
  // An unknown provider is not an error: its normalised name stays in the Config and is what the
  // engine builder receives.
  if (!isKnownEP(ep)) warn << "lumenward-analyzer: unknown execution provider " << platform::Quote(ep) << "; will use CPU\n";
  c.EP = ep;
  c.Labels = parseLabelsCSV(labels);
  return c;
}

Result<std::string> readURLLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    // One byte per read, so that nothing beyond the newline is consumed and a later reader of the
    // same descriptor still gets it.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::Fail(platform::Errorf("-url from standard input: %s", platform::ErrnoDescription(errno)));
    if (n == 0) return platform::Fail(Error::New("-url from standard input: no line"));
    if (c == '\n') break;
    // Checked before the append, so a line of exactly kMaxURLLine bytes still passes; a trailing
    // carriage return counts towards it.
    if (line.size() >= kMaxURLLine) return platform::Fail(Error::New("-url from standard input: line too long"));
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return platform::Fail(Error::New("-url is required"));
  return line;
}

std::vector<std::string> parseLabelsCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "car, ,dog" (9 characters) start goes 0, 4, 6, 10 and the blank piece is skipped, giving
  // car and dog. Text without a usable name gives an empty list, which selects the default
  // classes.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = platform::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace lw::analyzer
