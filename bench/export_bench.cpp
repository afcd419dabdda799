// Clip export throughput over a one-hour window of 5-second segments
// (720 fragmented-MP4 files, 320x240 at 25 fps, H.264, one key frame a
// second), in seconds of video per second of wall time:
//   - copied: the export's concat list and stream copy (makeClip), beside a
//     bare `ffmpeg -f concat -c copy` of the same files;
//   - transcoded: the export's encode (the path a window with H.265 takes;
//     one codec throughout, so one part) joined by stream copy, beside a
//     bare single `ffmpeg -f concat` encode of the same files with the same
//     encoder settings.
// And an evidence bundle of 10 windows of one camera (4 segments each,
// every window its own clip, all copied), in wall seconds per bundle, with
// the manager's default budgets (one worker):
//   - bundle: the export manager claiming and processing the bundle job
//     (segment selection, the clips, the archive, the row), beside the same
//     10 `ffmpeg` commands that make its clips, run bare one after another;
//     several rounds, alternating which side goes first.
// The segments are made once under the directory given as the first
// argument (default: a temporary directory, removed at the end). The bundle
// needs a PostgreSQL server (LW_TEST_PG_URL; a fresh database is made and
// dropped); --bundle-only leaves out the hour-long clips, --rounds sets the
// bundle's rounds (5), and --keep-zip keeps a copy of the bundle's archive
// (the same every round, so builds can be compared byte for byte).
//   export_bench [--bundle-only] [--rounds N] [--keep-zip FILE] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchutil.h"
#include "internal/exports/exports.h"
#include "internal/platform/process.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"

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

constexpr int kWindows = 10;
constexpr int kSegmentsPerWindow = 4;

// The bundle: one camera, window k over segments 4k..4k+3 (indexed 60 s
// apart per window, so no two windows merge), each window from 2 s into its
// first segment to 2 s into its last.
void BenchBundle(const fs::path& dir, const std::vector<std::string>& segs, int rounds, const std::string& keepZip) {
  namespace db = lw::platform::db;
  using lw::bench::die;
  using lw::bench::scalar;
  std::unique_ptr<lw::testing::TestDatabase> tdb;
  try {
    tdb = lw::testing::NewMigratedDatabase();
  } catch (const std::exception& e) {
    die(std::string("database: ") + e.what());
  }
  db::Pool& pool = tdb->pool();
  const std::string tenant = scalar(pool, "INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
  const std::string cam = "cccccccc-0000-4000-8000-000000000000";
  const std::string poolID = lw::platform::NewUUIDString();
  const lw::platform::Time t0 = *lw::platform::ParseRFC3339("2026-06-01T10:00:00Z");
  auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  std::string items = "[";
  const fs::path work = dir / "bundle";
  fs::create_directories(work / "exports");
  std::vector<std::string> lists, outs;
  for (int k = 0; k < kWindows; ++k) {
    std::vector<std::string> paths;
    for (int j = 0; j < kSegmentsPerWindow; ++j) {
      const std::string& p = segs[static_cast<size_t>(k * kSegmentsPerWindow + j)];
      paths.push_back(p);
      auto r = pool.Exec(Context::Background(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, $3, $4, $5, $6, 5000, 1, 'h264', 'continuous')",
                         tenant, cam, poolID, p, at(k * 60 + j * 5), at(k * 60 + j * 5 + 5));
      if (!r) die("recordings: " + r.error().message());
    }
    const int from = k * 60 + 2, to = k * 60 + (kSegmentsPerWindow - 1) * 5 + 2;
    items += std::string(k ? "," : "") + "{\"camera_id\":\"" + cam + "\",\"ts\":\"" +
             lw::platform::FormatRFC3339(at(from + 5)) + "\",\"from\":\"" + lw::platform::FormatRFC3339(at(from)) +
             "\",\"to\":\"" + lw::platform::FormatRFC3339(at(to)) + "\"}";
    // The bare side's lists, written once: the same files in the same order.
    lists.push_back((work / ("bare-" + std::to_string(k) + ".list")).string());
    outs.push_back((work / ("bare-" + std::to_string(k) + ".mp4")).string());
    if (lw::platform::Error err = lw::exports::writeConcatList(lists.back(), paths)) die(err.message());
  }
  items += "]";

  lw::exports::Options o;
  o.pool = tdb->shared_pool();
  o.roots = {(dir / "seg").string()};
  o.export_dir = (work / "exports").string();
  o.ttl = std::chrono::hours(1);
  o.encoder_preset = "veryfast";
  o.encoder_tune = "zerolatency";
  o.encoder_profile = "baseline";
  auto m = lw::exports::NewManager(o);
  const lw::exports::encoder enc{o.encoder_preset, o.encoder_tune, o.encoder_profile};

  lw::exports::turns order;
  auto ours = [&] {
    const std::string id = scalar(pool, "INSERT INTO exports (tenant_id, requested_by, from_ts, to_ts, kind, items)"
                                        " VALUES ('" + tenant + "', gen_random_uuid(), now(), now(), 'bundle', '" +
                                            items + "') RETURNING id::text");
    const double s = Seconds([&] {
      auto job = lw::exports::claimNext(Context::Background(), pool, order);
      if (!job || !*job) return false;
      m->process(**job);
      return true;
    });
    const std::string state = scalar(pool, "SELECT state || ' ' || COALESCE(error, '') FROM exports WHERE id = '" + id + "'");
    if (state != "completed ") die("bundle " + id + ": " + state);
    const std::string artifact = scalar(pool, "SELECT path FROM exports WHERE id = '" + id + "'");
    if (!keepZip.empty()) fs::copy_file(artifact, keepZip, fs::copy_options::overwrite_existing);
    fs::remove(artifact);
    return s;
  };
  auto bare = [&] {
    return Seconds([&] {
      for (int k = 0; k < kWindows; ++k)
        if (!RunFFmpeg(lw::exports::clipArgs(lists[static_cast<size_t>(k)], outs[static_cast<size_t>(k)], false, enc)))
          return false;
      return true;
    });
  };
  (void)ours();  // warms the page cache and the database's plans
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double o1 = 0, b1 = 0;
    if (r % 2 == 0) {
      o1 = ours();
      b1 = bare();
    } else {
      b1 = bare();
      o1 = ours();
    }
    if (b1 < 0) die("bare ffmpeg failed");
    ratios.push_back(o1 / b1);
    std::printf("bundle %2d  ours %6.2f s   bare %d ffmpeg in sequence %6.2f s   ratio %.2f (%.2fx faster)\n", r + 1,
                o1, kWindows, b1, o1 / b1, b1 / o1);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("bundle     median ratio %.2f (%.2fx faster) over %d rounds\n", median, 1 / median, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  bool bundleOnly = false;
  int rounds = 5;
  std::string dirArg, keepZip;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bundle-only") bundleOnly = true;
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep-zip" && i + 1 < argc) keepZip = argv[++i];
    else dirArg = a;
  }
  fs::path dir = !dirArg.empty() ? fs::path(dirArg) : fs::temp_directory_path() / "lw-export-bench";
  const bool own = dirArg.empty();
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
  BenchBundle(dir, segs, rounds, keepZip);
  if (bundleOnly) {
    if (own) fs::remove_all(dir);
    return 0;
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
