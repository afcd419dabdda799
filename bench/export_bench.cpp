// Clip export throughput over a one-hour window of 5-second segments
// (720 fragmented-MP4 files, 320x240 at 25 fps, H.264, one key frame a
// second), in seconds of video per second of wall time:
//   - copied: the export's concat list and stream copy (makeClip), beside a
//     bare `ffmpeg -f concat -c copy` of the same files;
//   - transcoded: the export's encode (the path a window with H.265 takes;
//     one codec throughout, so one part) joined by stream copy, beside a
//     bare single `ffmpeg -f concat` encode of the same files with the same
//     encoder settings.
// The segments are made once under the directory given as the first
// argument (default: a temporary directory, removed at the end).
//   export_bench [dir]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/exports/exports.h"
#include "internal/platform/process.h"

namespace {

namespace fs = std::filesystem;
using lw::platform::Context;

constexpr int kSegments = 720;
constexpr double kVideoSeconds = kSegments * 5.0;

bool RunFFmpeg(std::vector<std::string> args) {
  lw::platform::Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = std::move(args);
  cmd.stderr_to_stdout = true;
  auto out = lw::platform::RunCapture(Context::Background(), std::move(cmd));
  if (out.error) std::fprintf(stderr, "ffmpeg: %s\n%s\n", out.error.message().c_str(), out.output.c_str());
  return !out.error;
}

template <class Fn>
double Seconds(Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Report(const char* what, double ours, double bare) {
  std::printf("%-11s ours %7.2f s (%7.1f s video/s)   bare ffmpeg %7.2f s (%7.1f s video/s)   ratio %.2f\n", what,
              ours, kVideoSeconds / ours, bare, kVideoSeconds / bare, ours / bare);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lw-export-bench";
  const bool own = argc <= 1;
  fs::create_directories(dir / "seg");
  std::vector<std::string> segs;
  for (int i = 0; i < kSegments; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seg-%04d.mp4", i);
    segs.push_back((dir / "seg" / name).string());
  }
  if (!fs::exists(segs.back())) {
    std::printf("making %d segments...\n", kSegments);
    if (!RunFFmpeg({"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t",
                    std::to_string(static_cast<int>(kVideoSeconds)), "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "25", "-pix_fmt", "yuv420p", "-f", "segment", "-segment_time", "5",
                    "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof",
                    "-reset_timestamps", "1", (dir / "seg" / "seg-%04d.mp4").string()}))
      return 1;
  }
  const lw::exports::encoder enc{"veryfast", "zerolatency", "baseline"};
  const std::vector<std::string> codecs(segs.size(), "h264");
  const std::string list = (dir / "clip.list").string();
  const std::string out = (dir / "clip.mp4").string();
  const auto timeout = std::chrono::hours(3);

  double oursCopy = Seconds([&] {
    return !lw::exports::writeConcatList(list, segs) &&
           !lw::exports::makeClip(Context::Background(), "ffmpeg", segs, codecs, list, out, false, enc, timeout);
  });
  double bareCopy = Seconds([&] {
    return RunFFmpeg({"-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy",
                      "-f", "mp4", "-y", out});
  });
  Report("copied", oursCopy, bareCopy);

  double oursTx = Seconds([&] {
    return !lw::exports::writeConcatList(list, segs) &&
           !lw::exports::makeClip(Context::Background(), "ffmpeg", segs, codecs, list, out, true, enc, timeout);
  });
  double bareTx = Seconds([&] {
    return !lw::exports::writeConcatList(list, segs) &&
           RunFFmpeg({"-nostdin", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list, "-an", "-c:v",
                      "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt",
                      "yuv420p", "-f", "mp4", "-y", out});
  });
  Report("transcoded", oursTx, bareTx);
  if (own) fs::remove_all(dir);
  return 0;
}
