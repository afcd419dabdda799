// Continuous recording of many cameras at once, as the daemon records them:
// the recording manager runs in this process over the storage service's
// placement, with one ffmpeg child per camera storing the camera's H.264
// stream as it comes (stream copy) in 5-second segments, and one ffprobe run
// per finished segment before its index row is written. The cameras are
// served by the RTSP test camera (one lw_rtspcam child, one encoder per
// client) on 127.0.0.1, so the manager dials with an egress policy that
// allows loopback; otherwise it is set up as start-up sets it up: one
// configured pool (in a temporary directory, with small watermarks of
// 64 MiB and 128 MiB), armed camera rows with a recording configuration of
// 5-second segments and codec "copy", no schedule rows (always recording).
//
// It reports, over the whole run (from Run until just before shutdown):
//   - CPU time of this process (the recording manager, the writers' reader
//     threads, placement, the index writes and the storage poller; the
//     bench's own notification listener thread is measured apart and taken
//     out), of the running ffmpeg children (utime + stime from
//     /proc/<pid>/stat, read just before shutdown), of the children already
//     reaped (the ffprobe runs, and any ffmpeg that ended), and of the test
//     camera for context; each as CPU-seconds, as % of one core over the
//     run and per stream;
//   - the time from each segment's end to its index row: from the last write
//     to the segment file to the commit of its row. The end is the file's
//     modification time: ffmpeg writes a segment's last bytes when it closes
//     it (at the first key frame of the next one) and the writer moves the
//     file into place with a rename, which keeps that time; the row's own
//     end_ts is derived from the recorder's start time and the probed
//     duration, not measured, so it is not used. The row's moment is when its
//     INSERT commits: a trigger on the recording index, added to the bench's
//     own database only, sends the row's path with pg_notify, which the
//     server delivers at commit to a listening connection of this process.
//     Both ends are read from the system clock (file times at the kernel's
//     timestamp granularity). Count, p50, p90 and max;
//   - the segments placed in the pool, the index rows (in all and the fewest
//     and most per camera, against the run length over 5 s), the placed
//     files without a row (one listed just before shutdown is placed but no
//     longer indexed) and the unfinished in-flight files left behind.
//
// Needs a PostgreSQL server (a fresh migrated database is made on the
// server named by LW_TEST_PG_URL and dropped at the end; scripts/test-services
// starts one), and ffmpeg and ffprobe on PATH.
//
//   recording_bench [SECONDS=60] [CAMERAS=16]
#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/writer.h"
#include "internal/media/media.h"
#include "internal/platform/time.h"
#include "internal/recording/recording.h"
#include "internal/storage/storage.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace db = lw::platform::db;
using lw::platform::Context;
using lw::platform::Time;
using namespace std::chrono_literals;

constexpr int kSegmentSeconds = 5;
constexpr const char* kChannel = "bench_recordings";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recording_bench: %s\n", what.c_str());
  std::exit(1);
}

// Segment placement over the storage service, as the daemon places them.
class servicePlacer final : public lw::recording::Placer, public lw::recording::MarkDegrader {
 public:
  explicit servicePlacer(std::shared_ptr<lw::storage::Service> svc) : svc_(std::move(svc)) {}
  lw::platform::Result<lw::recording::Placement> Place(std::string_view affinity, bool redundant) override {
    auto placed = svc_->Place(affinity, redundant);
    if (!placed) return lw::platform::Fail(placed.error());
    lw::recording::Placement out;
    out.primary = {placed->primary.pool_id, placed->primary.base_path};
    if (placed->secondary)
      out.mirror = lw::recording::PoolTarget{placed->secondary->pool_id, placed->secondary->base_path};
    return out;
  }
  void MarkDegraded(const Context& ctx, std::string_view poolID, std::string_view reason) override {
    svc_->MarkDegraded(ctx, poolID, reason);
  }

 private:
  std::shared_ptr<lw::storage::Service> svc_;
};

// A connection listening on kChannel: every row committed to the recording
// index arrives as its path, stamped with the time it was received.
class rowListener {
 public:
  struct Seen {
    std::string path;
    Time at;
  };

  explicit rowListener(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) die(std::string("listener: ") + PQerrorMessage(conn_));
    PGresult* r = PQexec(conn_, (std::string("LISTEN ") + kChannel).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) die(std::string("listener: LISTEN: ") + PQerrorMessage(conn_));
    thread_ = std::thread([this] { loop(); });
  }
  ~rowListener() {
    stop();
    PQfinish(conn_);
  }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // CPU time of the listening thread (while it runs).
  double cpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool failed() const { return failed_; }

 private:
  void loop() {
    const int fd = PQsocket(conn_);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, 100);
      const Time at = lw::platform::Now();
      if (n <= 0) continue;
      if (PQconsumeInput(conn_) == 0) {
        std::fprintf(stderr, "recording_bench: listener: %s", PQerrorMessage(conn_));
        failed_ = true;
        return;
      }
      std::lock_guard lk(mu_);
      while (PGnotify* note = PQnotifies(conn_)) {
        seen_.push_back({note->extra, at});
        PQfreemem(note);
      }
    }
  }

  PGconn* conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

double rusageSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The running children of this process with their CPU time so far, by
// program name.
std::map<std::string, std::pair<int, double>> childCPU() {
  std::map<std::string, std::pair<int, double>> out;
  const pid_t self = getpid();
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // After the name: state, ppid, ... with utime and stime the 12th and
    // 13th fields.
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; fields.size() < 13 && rest >> field;) fields.push_back(field);
    if (fields.size() < 13 || std::atoi(fields[1].c_str()) != self) continue;
    auto& [count, cpu] = out[stat.substr(open + 1, close - open - 1)];
    ++count;
    cpu += (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
  }
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string scalar(db::Pool& pool, std::string_view sql, const auto&... args) {
  auto row = pool.QueryOne(Context::Background(), sql, args...);
  if (!row) die(std::string(sql) + ": " + row.error().message());
  auto v = row->template Get<std::string>(0);
  if (!v) die(std::string(sql) + ": " + v.error().message());
  return *v;
}

}  // namespace

int main(int argc, char** argv) {
  const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int cameras = argc > 2 ? std::atoi(argv[2]) : 16;
  if (runSeconds < 1 || cameras < 1) die("usage: recording_bench [SECONDS=60] [CAMERAS=16]");
  if (!std::getenv("LW_TEST_PG_URL")) die("LW_TEST_PG_URL is not set (scripts/test-services starts a server)");

  auto cam = lw::testing::RTSPCamera::Start({});
  if (!cam) die("test camera: " + cam.error().message());

  std::unique_ptr<lw::testing::TestDatabase> database;
  try {
    database = lw::testing::NewMigratedDatabase();
  } catch (const std::exception& e) {
    die(std::string("database: ") + e.what());
  }
  auto pool = database->shared_pool();
  const Context bg = Context::Background();

  // Every row committed to the index is announced to the listener.
  if (lw::platform::Error e = pool->ExecScript(bg, std::string(R"(
    CREATE FUNCTION bench_announce_recording() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      PERFORM pg_notify(')") + kChannel + R"(', NEW.path);
      RETURN NULL;
    END $$;
    CREATE TRIGGER bench_announce_recording AFTER INSERT ON recordings
      FOR EACH ROW EXECUTE FUNCTION bench_announce_recording();
  )"))
    die("notify trigger: " + e.message());

  const std::string tenant =
      scalar(*pool, "INSERT INTO tenants (name, slug) VALUES ('Bench', 'bench') RETURNING id::text");
  const std::string site =
      scalar(*pool, "INSERT INTO sites (tenant_id, name) VALUES ($1::uuid, 'HQ') RETURNING id::text", tenant);
  std::vector<std::string> cameraIDs;
  for (int i = 0; i < cameras; ++i) {
    const std::string id = scalar(*pool,
                                  "INSERT INTO cameras (tenant_id, site_id, name, rtsp_url, recording_enabled) "
                                  "VALUES ($1::uuid, $2::uuid, $3, $4, true) RETURNING id::text",
                                  tenant, site, "camera " + std::to_string(i + 1), (*cam)->URL("/h264"));
    scalar(*pool,
           "INSERT INTO camera_recording_config (camera_id, tenant_id, segment_seconds, codec) "
           "VALUES ($1::uuid, $2::uuid, $3, 'copy') RETURNING camera_id::text",
           id, tenant, kSegmentSeconds);
    cameraIDs.push_back(id);
  }

  // One configured pool, measured before the first segment needs it.
  lw::testing::TempDir tmp;
  const std::string base = (tmp / "pool").string();
  fs::create_directories(base);
  auto configured = lw::storage::Reconcile(
      bg, *pool, {lw::storage::PoolConfig{"bench", base, "fill", 0, int64_t{64} << 20, int64_t{128} << 20}});
  if (!configured) die("storage: reconcile pools: " + configured.error().message());
  const std::string poolID = configured->front().id;
  auto storage = lw::storage::NewService(pool, *configured, 10s);
  auto [storageCtx, stopStorage] = lw::platform::WithCancel(bg);
  std::thread storageLoop([&, ctx = storageCtx] { storage->Run(ctx); });
  for (int i = 0; i < 500 && storage->Snapshot().front().total_bytes == 0; ++i) std::this_thread::sleep_for(10ms);
  if (!storage->Place("", false)) die("storage: the pool is not eligible (too little free space?)");

  lw::recording::Options ro;
  ro.Pool = pool;
  ro.Policy =
      lw::egress::Policy{.AllowLoopback = true, .DialTimeout = 5s, .RequestTimeout = 5s, .MaxBodyBytes = 1 << 20};
  ro.Config.Root = tmp.path().string();
  ro.Config.PoolName = "pool";
  ro.Config.PoolID = poolID;
  ro.Config.SegmentSeconds = kSegmentSeconds;
  ro.Config.QuarantineDir = (tmp / "quarantine").string();
  ro.Config.Transcode = lw::media::NewTranscodeLimiter(0);
  ro.Placer = std::make_shared<servicePlacer>(storage);
  ro.Pools = {{poolID, base}};
  ro.Audit = std::make_shared<lw::audit::Writer>(pool);
  auto recorder = lw::recording::NewManager(std::move(ro));

  rowListener listener(database->url());

  std::fprintf(stderr, "recording_bench: recording %d cameras for %d s...\n", cameras, runSeconds);
  auto [runCtx, stopRun] = lw::platform::WithCancel(bg);
  const double self0 = rusageSeconds(RUSAGE_SELF);
  const double reaped0 = rusageSeconds(RUSAGE_CHILDREN);
  const double listener0 = listener.cpuSeconds();
  const auto children0 = childCPU();
  const auto wall0 = std::chrono::steady_clock::now();
  std::thread run([&, ctx = runCtx] { (void)recorder->Run(ctx); });

  std::this_thread::sleep_for(std::chrono::seconds(runSeconds));

  // Just before shutdown: the ffmpeg children are still running.
  const auto children1 = childCPU();
  const double self1 = rusageSeconds(RUSAGE_SELF);
  const double reaped1 = rusageSeconds(RUSAGE_CHILDREN);
  const double listener1 = listener.cpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const Time shutdown = lw::platform::Now();
  int recording = 0;
  for (const auto& id : cameraIDs) recording += recorder->IsRecording(id) ? 1 : 0;

  stopRun();
  run.join();
  recorder.reset();
  listener.stop();
  stopStorage();
  storageLoop.join();

  auto cpuOf = [](const std::map<std::string, std::pair<int, double>>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::pair<int, double>{0, 0.0} : it->second;
  };
  const auto [ffmpegCount, ffmpegCPU] = cpuOf(children1, "ffmpeg");
  const double cameraCPU = cpuOf(children1, "lw_rtspcam").second - cpuOf(children0, "lw_rtspcam").second;
  const double selfCPU = (self1 - self0) - (listener1 - listener0);
  const double reapedCPU = reaped1 - reaped0;

  // Rows and files.
  auto rows = pool->Query(bg, "SELECT camera_id::text, path FROM recordings");
  if (!rows) die("read index rows: " + rows.error().message());
  std::map<std::string, int> perCamera;
  for (const auto& id : cameraIDs) perCamera[id] = 0;
  std::set<std::string> indexed;
  for (const auto& r : *rows) {
    std::string camera, path;
    if (auto e = r.Scan(camera, path)) die("read index row: " + e.message());
    ++perCamera[camera];
    indexed.insert(path);
  }
  size_t placed = 0, unindexed = 0, parts = 0;
  double oldestUnindexed = 0;  // seconds before shutdown
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string path = it->path().string();
    if (path.find("/_inflight/") != std::string::npos) {
      if (path.ends_with(".part")) ++parts;
    } else if (path.ends_with(".mp4")) {
      ++placed;
      struct stat st{};
      if (indexed.count(path) || ::stat(path.c_str(), &st) != 0) continue;
      ++unindexed;
      const Time written{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
      oldestUnindexed = std::max(oldestUnindexed, std::chrono::duration<double>(shutdown - written).count());
    }
  }
  int fewest = rows->empty() ? 0 : INT32_MAX, most = 0;
  for (const auto& [id, n] : perCamera) {
    fewest = std::min(fewest, n);
    most = std::max(most, n);
  }

  // Segment end (the file's last write) to the row's commit.
  std::vector<double> latencies;
  size_t unstatted = 0, rowsBeforeShutdown = 0;
  for (const auto& s : listener.seen()) {
    if (s.at < shutdown) ++rowsBeforeShutdown;
    struct stat st{};
    if (::stat(s.path.c_str(), &st) != 0) {
      ++unstatted;
      continue;
    }
    const Time written{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    latencies.push_back(std::chrono::duration<double, std::milli>(s.at - written).count());
  }
  std::sort(latencies.begin(), latencies.end());

  const auto row = [&](const char* what, double cpu) {
    std::printf("  %-38s %8.2f %9.1f %% %9.2f %%\n", what, cpu, 100 * cpu / wall, 100 * cpu / wall / cameras);
  };
  std::printf("recording_bench: %d cameras (H.264 640x360, 25 fps, key frame every 1 s), stream copy, %d s segments\n",
              cameras, kSegmentSeconds);
  std::printf("run: %.1f s, %d of %d recorders running at the end, %d ffmpeg children\n", wall, recording, cameras,
              ffmpegCount);
  std::printf("pool: %s\n\n", base.c_str());
  std::printf("CPU over the run                          cpu-s  one core  per stream\n");
  row("recording (this process)", selfCPU);
  row(("ffmpeg children (" + std::to_string(ffmpegCount) + ")").c_str(), ffmpegCPU);
  row("reaped children (ffprobe, ended ffmpeg)", reapedCPU);
  row("test camera (one encoder per stream)", cameraCPU);
  std::printf("\nsegment end (file's last write) to index row (commit), ms:\n");
  std::printf("  count %zu  p50 %.1f  p90 %.1f  max %.1f", latencies.size(), percentile(latencies, 0.5),
              percentile(latencies, 0.9), latencies.empty() ? 0.0 : latencies.back());
  if (unstatted) std::printf("  (%zu rows without their file)", unstatted);
  std::printf("\n\nsegments: %zu placed in the pool, %zu index rows, %d to %d rows per camera (run / %d s = %.1f)\n",
              placed, rows->size(), fewest, most, kSegmentSeconds, wall / kSegmentSeconds);
  std::printf("  %zu placed files without a row", unindexed);
  if (unindexed) std::printf(" (the oldest written %.1f s before shutdown)", oldestUnindexed);
  std::printf(", %zu unfinished in-flight files\n", parts);
  // Each row committed before shutdown had its ffprobe run reaped by then.
  if (rowsBeforeShutdown)
    std::printf("  reaped children per row committed during the run (one ffprobe each): %.2f cpu-s\n",
                reapedCPU / static_cast<double>(rowsBeforeShutdown));
  if (listener.failed()) std::printf("  the row listener failed: the latencies are incomplete\n");
  std::fflush(stdout);

  storage.reset();
  cam->reset();
  pool.reset();
  database.reset();
  return rows->empty() ? 1 : 0;
}
