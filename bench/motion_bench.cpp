// Motion detection cost and reaction time.
//
// For pictures of 640x360 and 1920x1080 at 25 fps (the RTSP test camera's
// /moving path, one encoder per client, on 127.0.0.1), and 1, 4 and 16
// cameras at once, it runs for SECONDS each:
//   - ours: the scene-score detector as the motion manager runs it (ffmpeg
//     sampling 4 fps scaled to 320 px wide with the scene filter, standard
//     error parsed by this process);
//   - baseline: a plain ffmpeg decode of the same stream with
//     -vf fps=4,scale=320:-1 -f null - (so the difference is the scene
//     scoring and the parsing);
//   - Motion 4.5 (Debian package "motion", when installed) detecting on the
//     same streams at 4 frames a second, writing no pictures or movies.
// CPU is the CPU time of the reaped children (and, for ours, of this
// process's reader threads) over the run, as % of one core per camera.
//
// Then, with the motion manager over PostgreSQL (a fresh migrated database
// on the server named by LW_TEST_PG_URL), the time from the picture starting
// to move (the test camera's /ondemand path, whose control file is created)
// to the "events" row being readable, five times. The test camera flips its
// picture every 400 ms, so up to 400 ms of each figure is the camera's.
//
//   motion_bench [SECONDS=20]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/motion/motion.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/process.h"
#include "internal/platform/time.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace {

using namespace std::chrono_literals;
using lw::platform::Context;

double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figure {
  double cpuPerCamera = 0;  // % of one core
  long ticks = 0;
};

Figure RunOurs(const std::string& url, int n, int seconds) {
  const double self0 = CPUSeconds(RUSAGE_SELF), kids0 = CPUSeconds(RUSAGE_CHILDREN);
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), std::chrono::seconds(seconds));
  std::atomic<long> ticks{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i)
    runs.emplace_back([&, ctx = ctx] {
      lw::motion::ffmpegDetector d("ffmpeg", lw::motion::ffmpegParams{url, 4, 320, 0.04, 5000000});
      d.Run(ctx, [&](const lw::motion::Tick&) { ++ticks; });
    });
  for (auto& t : runs) t.join();
  cancel();
  const double cpu = (CPUSeconds(RUSAGE_SELF) - self0) + (CPUSeconds(RUSAGE_CHILDREN) - kids0);
  return Figure{cpu / seconds / n * 100, ticks.load()};
}

Figure RunBaseline(const std::string& url, int n, int seconds) {
  const double kids0 = CPUSeconds(RUSAGE_CHILDREN);
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), std::chrono::seconds(seconds));
  std::vector<lw::platform::Process> procs;
  for (int i = 0; i < n; ++i) {
    lw::platform::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {"-nostdin", "-loglevel", "error", "-rtsp_transport",    "tcp", "-i",
                url,        "-an",       "-vf",   "fps=4,scale=320:-1", "-f",  "null",
                "-"};
    auto p = lw::platform::Process::Start(ctx, std::move(cmd));
    if (p) procs.push_back(std::move(*p));
  }
  ctx.Wait();
  for (auto& p : procs) p.Wait();
  cancel();
  return Figure{(CPUSeconds(RUSAGE_CHILDREN) - kids0) / seconds / n * 100, 0};
}

// Motion 4.5 with one camera section per stream at the stream's size,
// detecting at 4 frames a second and writing nothing.
Figure RunMotion(const std::string& url, int w, int h, int n, int seconds, const std::filesystem::path& dir) {
  std::string main = "daemon off\nsetup_mode off\nlog_level 4\nlog_file " + (dir / "log").string() +
                     "\nwebcontrol_port 0\nstream_port 0\npicture_output off\nmovie_output off\nframerate 4\n"
                     "threshold 1500\ntarget_dir " +
                     dir.string() + "\n";
  for (int i = 0; i < n; ++i) {
    auto cam = dir / ("cam" + std::to_string(i) + ".conf");
    std::ofstream(cam) << "netcam_url " << url << "\nnetcam_params rtsp_transport=tcp\nwidth " << w << "\nheight " << h
                       << "\ncamera_id " << i + 1 << "\n";
    main += "camera " + cam.string() + "\n";
  }
  auto conf = dir / "motion.conf";
  std::ofstream(conf) << main;
  const double kids0 = CPUSeconds(RUSAGE_CHILDREN);
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), std::chrono::seconds(seconds));
  lw::platform::Command cmd;
  cmd.program = "motion";
  cmd.args = {"-n", "-c", conf.string()};
  auto p = lw::platform::Process::Start(ctx, std::move(cmd));
  if (!p) return Figure{-1, 0};
  ctx.Wait();
  p->Wait();
  cancel();
  return Figure{(CPUSeconds(RUSAGE_CHILDREN) - kids0) / seconds / n * 100, 0};
}

void Latency() {
  auto db = lw::testing::NewMigratedDatabase();
  lw::testing::TempDir dir;
  const std::string control = (dir.path() / "move").string();
  auto cam = lw::testing::RTSPCamera::Start({.motion_file = control});
  if (!cam) {
    std::printf("latency: no camera: %s\n", cam.error().message().c_str());
    return;
  }
  auto q = [&](const std::string& sql) {
    auto row = db->pool().QueryOne(Context::Background(), sql);
    return row ? row->Get<std::string>(0).value_or("") : std::string();
  };
  const std::string tenant =
      q("INSERT INTO tenants (name, slug) VALUES ('b', '" + lw::platform::NewUUIDString() + "') RETURNING id::text");
  const std::string site = q("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 's') RETURNING id::text");
  const std::string camera = q("INSERT INTO cameras (tenant_id, site_id, name, rtsp_url) VALUES ('" + tenant + "', '" +
                               site + "', 'c', '" + (*cam)->URL("/ondemand") + "') RETURNING id::text");
  q("INSERT INTO camera_motion_config (camera_id, tenant_id, enabled, source, cooldown_seconds) VALUES ('" + camera +
    "', '" + tenant + "', true, 'ffmpeg', 1) RETURNING camera_id::text");
  lw::motion::Options o;
  o.Pool = db->shared_pool();
  o.Policy = lw::egress::Policy{true, 5s, 5s, 1048576};
  auto m = lw::motion::NewManager(o);
  auto [ctx, cancel] = lw::platform::WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { m->Run(ctx); });
  std::this_thread::sleep_for(4s);
  auto events = [&] { return std::stol(q("SELECT count(*)::text FROM events WHERE camera_id='" + camera + "'")); };
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const long before = events();
    auto t0 = std::chrono::steady_clock::now();
    lw::testing::WriteFile(control, "");
    while (events() == before && std::chrono::steady_clock::now() - t0 < 10s) std::this_thread::sleep_for(5ms);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::filesystem::remove(control);
    std::this_thread::sleep_for(3s);
  }
  cancel();
  run.join();
  std::sort(ms.begin(), ms.end());
  std::printf("latency picture moves -> events row (640x360, 5 runs): min %.0f ms, p50 %.0f ms, max %.0f ms\n",
              ms.front(), ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const bool haveMotion = std::system("command -v motion >/dev/null 2>&1") == 0;
  std::printf("%-10s %4s %12s %12s %8s %12s %10s\n", "stream", "cams", "ours %/cam", "decode %/cam", "ratio",
              "Motion %/cam", "ticks/cam");
  for (auto [w, h] : {std::pair{640, 360}, std::pair{1920, 1080}}) {
    auto cam = lw::testing::RTSPCamera::Start({.width = w, .height = h});
    if (!cam) {
      std::printf("no camera: %s\n", cam.error().message().c_str());
      return 1;
    }
    const std::string url = (*cam)->URL("/moving");
    for (int n : {1, 4, 16}) {
      Figure ours = RunOurs(url, n, seconds);
      Figure base = RunBaseline(url, n, seconds);
      Figure mot{-1, 0};
      if (haveMotion) {
        lw::testing::TempDir dir;
        mot = RunMotion(url, w, h, n, seconds, dir.path());
      }
      std::printf("%4dx%-5d %4d %12.2f %12.2f %8.2f %12.2f %10.1f\n", w, h, n, ours.cpuPerCamera, base.cpuPerCamera,
                  base.cpuPerCamera > 0 ? ours.cpuPerCamera / base.cpuPerCamera : 0.0, mot.cpuPerCamera,
                  static_cast<double>(ours.ticks) / n);
      std::fflush(stdout);
    }
  }
  Latency();
  return 0;
}
