// Analyzer throughput against the bare inference engine.
//
// For scales 320 and 640, on the RTSP test camera's /h264 path (640x360 at
// 25 fps, on 127.0.0.1), with the test detector that
// cmd/lumenward-analyzer/testdata/make_detector.py writes (identity layers
// added so that one inference takes longer than the camera's 40 ms between
// frames: the engine, not the camera, sets the pace):
//   - ours: the lumenward-analyzer program with its OpenCV engine module,
//     sampling 25 fps; frames inferred per second from its periodic status
//     lines over SECONDS (the first interval, the warm-up, left out);
//   - baseline: the same module's Infer called in a loop, in this process,
//     on 50 frames decoded beforehand from the same camera with the
//     analyzer's own ffmpeg command line.
// The ratio shows what decoding, the frame hand-off and the output lines
// cost the analyzer on top of inference. The two alternate, ROUNDS times
// each, and the medians are compared, so that a change in the machine's load
// weighs on both alike.
//
//   analyzer_bench [SECONDS=8] [ROUNDS=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace {

using namespace std::chrono_literals;
using lw::platform::Context;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "analyzer_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string MakeDetector(const lw::testing::TempDir& dir, int scale, int work) {
  auto out = (dir / ("det-" + std::to_string(scale) + ".onnx")).string();
  lw::platform::Command cmd{.program = "/usr/bin/python3",
                            .args = {std::string(LW_SOURCE_DIR) + "/cmd/lumenward-analyzer/testdata/make_detector.py",
                                     out, std::to_string(scale), std::to_string(work)}};
  auto r = lw::platform::RunCapture(Context::Background(), std::move(cmd));
  if (r.error) Die("make_detector.py: " + r.error.message() + " " + r.errors);
  return out;
}

// n frames decoded from the camera with the analyzer's ffmpeg command line.
std::vector<std::vector<uint8_t>> DecodeFrames(const lw::analyzer::Config& cfg, int n) {
  lw::platform::Command cmd{.program = "ffmpeg", .args = lw::analyzer::buildFFmpegArgs(cfg)};
  cmd.std_out = lw::platform::Stdio::Pipe();
  cmd.std_err = lw::platform::Stdio::Inherit();
  auto p = lw::platform::Process::Start(Context::Background(), std::move(cmd));
  if (!p) Die("ffmpeg: " + p.error().message());
  auto pipe = p->Stdout();
  const size_t size = static_cast<size_t>(cfg.Scale) * cfg.Scale * 3;
  std::vector<std::vector<uint8_t>> frames;
  while (static_cast<int>(frames.size()) < n) {
    std::vector<uint8_t> f(size);
    size_t got = 0;
    while (got < size) {
      auto r = pipe->Read({reinterpret_cast<char*>(f.data()) + got, size - got});
      if (!r || *r == 0) Die("ffmpeg ended early");
      got += *r;
    }
    frames.push_back(std::move(f));
  }
  p->Kill();
  (void)p->Wait();
  return frames;
}

double BareRate(const lw::analyzer::Config& cfg, const std::vector<std::vector<uint8_t>>& frames, int seconds) {
  auto built = lw::analyzer::moduleBuilder(LW_ANALYZER_ENGINE_MODULE)(cfg, cfg.Model, "cpu", cfg.Scale);
  if (!built) Die(built.error().message());
  auto& inf = *built->inf;
  lw::analyzer::Frame f{cfg.Scale, cfg.Scale, frames[0], lw::platform::Now()};
  (void)inf.Infer(f, cfg.MinConfidence);  // warm-up
  const auto start = Clock::now();
  long n = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    f.Pixels = frames[static_cast<size_t>(n) % frames.size()];
    f.TS = lw::platform::Now();
    auto d = inf.Infer(f, cfg.MinConfidence);
    if (!d) Die("infer: " + d.error().message());
    ++n;
  }
  const double t = std::chrono::duration<double>(Clock::now() - start).count();
  inf.Release();
  return n / t;
}

struct Ours {
  double fps = 0;
  long decoded = 0, dropped = 0, inferred = 0;
};

Ours AnalyzerRate(const lw::analyzer::Config& cfg, int seconds) {
  lw::platform::Command cmd{.program = LW_ANALYZER_BIN,
                            .args = {"-url", cfg.URL, "-scale", std::to_string(cfg.Scale), "-model", cfg.Model,
                                     "-labels", "red,green,blue", "-sample-fps", "25", "-metrics-interval", "2"}};
  cmd.std_in = lw::platform::Stdio::Pipe();
  cmd.std_out = lw::platform::Stdio::Pipe();
  cmd.std_err = lw::platform::Stdio::Inherit();
  auto p = lw::platform::Process::Start(Context::Background(), std::move(cmd));
  if (!p) Die("analyzer: " + p.error().message());
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), std::chrono::seconds(seconds + 30));
  lw::platform::LineReader lines(p->Stdout(), ctx, 1 << 20);
  Ours o;
  int periodic = 0;
  double sum = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds) && lines.Next()) {
    auto j = lw::platform::ParseJson(lines.Line());
    if (!j || !j->contains("frames_inferred")) continue;
    if (periodic++ == 0) continue;  // warm-up
    sum += (*j)["effective_fps"].get<double>();
    o.decoded = (*j)["frames_decoded"];
    o.inferred = (*j)["frames_inferred"];
    o.dropped = j->value("frames_dropped", 0L);
  }
  cancel();
  p->Kill();
  (void)p->Wait();
  if (periodic < 2) Die("the analyzer wrote no periodic status lines");
  o.fps = sum / (periodic - 1);
  return o;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto cam = lw::testing::RTSPCamera::Start();
  if (!cam) Die(cam.error().message());
  lw::testing::TempDir dir;
  std::printf("analyzer frames/s on the test camera (/h264, 25 fps) vs the bare engine's Infer; %d s runs, median of %d\n",
              seconds, rounds);
  std::printf("%-6s %-12s %14s %14s %7s %18s\n", "scale", "work layers", "analyzer f/s", "bare Infer/s", "ratio",
              "decoded/dropped");
  struct Run {
    int scale, work;
  };
  for (Run r : {Run{320, 8}, Run{640, 1}}) {
    lw::analyzer::Config cfg;
    cfg.URL = (*cam)->URL("/h264");
    cfg.Scale = r.scale;
    cfg.SampleFPS = 25;
    cfg.Labels = {"red", "green", "blue"};
    cfg.Model = MakeDetector(dir, r.scale, r.work);
    auto frames = DecodeFrames(cfg, 50);
    std::vector<double> bare, ours;
    Ours last;
    for (int i = 0; i < rounds; ++i) {
      bare.push_back(BareRate(cfg, frames, seconds));
      last = AnalyzerRate(cfg, seconds);
      ours.push_back(last.fps);
    }
    const double b = Median(bare), o = Median(ours);
    std::printf("%-6d %-12d %14.2f %14.2f %7.3f %11ld/%ld\n", r.scale, r.work, o, b, o / b, last.decoded,
                last.dropped);
  }
  return 0;
}
