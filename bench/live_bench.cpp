// Live HLS start-up latency against the RTSP test camera with the real
// ffmpeg, for two key-frame intervals of the camera (25 and 50 frames at
// 25 fps, that is 1 s and 2 s):
//   - cold: from the first playlist request of a stream (Acquire) until its
//     first listed segment can be read, with the initialisation segment;
//   - warm: a further viewer of a running stream: Acquire, the playlist and
//     the first listed segment.
// Each result carries the camera's key-frame interval in seconds
// (keyframe_interval_s) and, for cold starts, the segment length asked of
// ffmpeg (segment_s).
//   live_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <sstream>
#include <thread>

#include "internal/live/live.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace {

using lw::live::Clock;
using lw::platform::Context;
using namespace std::chrono_literals;

constexpr double kFPS = 25.0;

lw::live::Config BenchConfig(const lw::testing::TempDir& tmp) {
  lw::live::Config c;
  c.CacheDir = (tmp / "cache").string();
  return c;
}

lw::egress::Policy LoopbackPolicy() {
  lw::egress::Policy p;
  p.AllowLoopback = true;
  return p;
}

// The first segment the playlist lists, read with the initialisation
// segment; false when either is missing.
bool ReadFirstSegment(const lw::live::Session& s) {
  auto manifest = s.Manifest();
  if (!manifest.has_value()) return false;
  std::istringstream lines(*manifest);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto init = s.Segment("init.mp4");
    auto seg = s.Segment(line);
    return init.has_value() && seg.has_value() && !seg->data.empty();
  }
  return false;
}

std::unique_ptr<lw::testing::RTSPCamera> StartCamera(benchmark::State& state, int keyint) {
  auto cam = lw::testing::RTSPCamera::Start({.keyint = keyint});
  if (!cam.has_value()) {
    state.SkipWithError(cam.error().message().c_str());
    return nullptr;
  }
  return std::move(*cam);
}

void BM_LiveColdStart(benchmark::State& state) {
  const int keyint = static_cast<int>(state.range(0));
  auto cam = StartCamera(state, keyint);
  if (!cam) return;
  lw::testing::TempDir tmp;
  const auto cfg = BenchConfig(tmp);
  const double segment = std::chrono::duration<double>(lw::live::Manager(LoopbackPolicy(), cfg).config().SegmentDuration).count();
  int n = 0;
  for (auto _ : state) {
    // A manager per round: the stream is new every time.
    auto m = lw::live::NewManager(LoopbackPolicy(), cfg);
    const lw::live::Key key{"bench", "cam", "p" + std::to_string(n++)};
    const auto t0 = Clock::now();
    auto got = m->Acquire(Context::Background(), key, cam->URL("/h264"), nullptr, lw::media::PipelinePassthrough);
    if (!got.has_value()) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    while (!ReadFirstSegment(*got->session) && Clock::now() - t0 < 20s) std::this_thread::sleep_for(5ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["keyframe_interval_s"] = keyint / kFPS;
  state.counters["segment_s"] = segment;
}
BENCHMARK(BM_LiveColdStart)->Arg(25)->Arg(50)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LiveWarmViewer(benchmark::State& state) {
  const int keyint = static_cast<int>(state.range(0));
  auto cam = StartCamera(state, keyint);
  if (!cam) return;
  lw::testing::TempDir tmp;
  auto m = lw::live::NewManager(LoopbackPolicy(), BenchConfig(tmp));
  const lw::live::Key key{"bench", "cam", "main"};
  auto first = m->Acquire(Context::Background(), key, cam->URL("/h264"), nullptr, lw::media::PipelinePassthrough);
  if (!first.has_value()) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = m->Acquire(Context::Background(), key, cam->URL("/h264"), nullptr, lw::media::PipelinePassthrough);
    if (!got.has_value() || got->created || !ReadFirstSegment(*got->session)) {
      state.SkipWithError("the running session was not served");
      break;
    }
  }
  state.counters["keyframe_interval_s"] = keyint / kFPS;
}
BENCHMARK(BM_LiveWarmViewer)->Arg(25)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
