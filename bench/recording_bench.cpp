// Continuous recording of many cameras at once, as the daemon records them,
// beside the least that recording those streams can cost: one plain
// `ffmpeg -c copy -f segment` per camera on the same test-camera streams.
//
// Our side: the recording manager runs in this process over the storage
// service's placement, with one ffmpeg child per camera storing the camera's
// H.264 stream as it comes (stream copy) in 5-second segments, each finished
// segment probed (in this process) before its index row is written. The
// cameras are served by the RTSP test camera (one lw_rtspcam child, one
// encoder per client) on 127.0.0.1, so the manager dials with an egress
// policy that allows loopback; otherwise it is set up as start-up sets it
// up: one configured pool (in a temporary directory, with small watermarks
// of 64 MiB and 128 MiB), armed camera rows with a recording configuration
// of 5-second segments and codec "copy", no schedule rows (always
// recording).
//
// The plain side: per camera one `ffmpeg -rtsp_transport tcp -i <url> -an
// -c copy -f segment -segment_time 5 -reset_timestamps 1 -segment_format mp4`
// with the same fragmented-MP4 options, writing numbered files, nothing
// else.
//
// The sides run alternately, ROUNDS times each, SECONDS each time after a
// warm-up of 10 s (connecting, and the boot scan of a starting recording
// manager). Per side it reports, over its runs:
//   - CPU time, as % of one core per camera: of this process while it
//     records (the recording manager, the writers' reader threads, the
//     in-process probe, placement, the index writes and the storage poller;
//     the bench's own notification listener thread is taken out), of the
//     running ffmpeg children (utime + stime from /proc/<pid>/stat, read just
//     before they are stopped) and of reaped children (any probe program, and
//     any ffmpeg that ended); the test camera's for context. The ratio ours /
//     plain is of the totals per camera;
//   - memory per camera: the proportional set size (PSS, from
//     /proc/<pid>/smaps_rollup) of the ffmpeg children plus, on our side,
//     what this process grew by while recording;
//   - on our side, the time from each segment's end to its index row: from
//     the last write to the segment file to the commit of its row. The end
//     is the file's modification time: ffmpeg writes a segment's last bytes
//     when it closes it (at the first key frame of the next one) and the
//     writer moves the file into place with a rename, which keeps that time.
//     The row's moment is when its INSERT commits: a trigger on the
//     recording index, added to the bench's own database only, sends the
//     row's path with pg_notify, which the server delivers at commit to a
//     listening connection of this process. Count, p50, p99 and max;
//   - the segments placed, the index rows and the placed files without a
//     row;
//   - finally the CPU of one probe, measured apart over the placed segments:
//     the in-process probe, and an ffprobe run for comparison.
//
// Needs a PostgreSQL server (a fresh migrated database is made on the
// server named by LW_TEST_PG_URL and dropped at the end; scripts/test-services
// starts one), and ffmpeg and ffprobe on PATH.
//
//   recording_bench [SECONDS=60] [CAMERAS=16] [ROUNDS=2]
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
#include <functional>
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
#include "internal/media/probe.h"
#include "internal/platform/process.h"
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
// Each run of a side starts this long before its measures do.
constexpr auto kWarmUp = std::chrono::seconds(10);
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

// A running child of this process: its pid, program name and the fields of
// /proc/<pid>/stat after the name (state, ppid, ...; utime and stime are
// the 12th and 13th).
struct child {
  std::string pid, name;
  std::vector<std::string> fields;
};

std::vector<child> children() {
  std::vector<child> out;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    child c{pid, stat.substr(open + 1, close - open - 1), {}};
    for (std::string field; c.fields.size() < 13 && rest >> field;) c.fields.push_back(field);
    if (c.fields.size() < 13 || std::atoi(c.fields[1].c_str()) != self) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// The running children of this process with their CPU time so far, by
// program name.
std::map<std::string, std::pair<int, double>> childCPU() {
  std::map<std::string, std::pair<int, double>> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const child& c : children()) {
    auto& [count, cpu] = out[c.name];
    ++count;
    cpu += (std::strtod(c.fields[11].c_str(), nullptr) + std::strtod(c.fields[12].c_str(), nullptr)) / tick;
  }
  return out;
}

// The proportional set size of a process in KiB, 0 when unreadable.
double pssKiB(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/smaps_rollup");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Pss:")) return std::strtod(line.c_str() + 4, nullptr);
  return 0;
}

// The summed PSS (KiB) of this process's running children named `name`.
double childrenPSS(const std::string& name) {
  double out = 0;
  for (const child& c : children())
    if (c.name == name) out += pssKiB(c.pid);
  return out;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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

// What one side used over its runs.
struct Side {
  double wall = 0;       // seconds recorded
  double selfCPU = 0;    // this process, without the listener
  double ffmpegCPU = 0;  // the running ffmpeg children
  double reapedCPU = 0;  // children reaped meanwhile (probe programs, ended ffmpeg)
  double cameraCPU = 0;  // the test camera
  double pss = 0;        // KiB per camera, summed over runs (divide by runs)
  int runs = 0;
  int ffmpegs = 0;  // running at the end of the last run
  std::vector<double> latencies;  // ms, segment end to index row
};

int main(int argc, char** argv) {
  const int runSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int cameras = argc > 2 ? std::atoi(argv[2]) : 16;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  if (runSeconds < 1 || cameras < 1 || rounds < 1) die("usage: recording_bench [SECONDS=60] [CAMERAS=16] [ROUNDS=2]");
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

  auto options = [&] {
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
    return ro;
  };

  rowListener listener(database->url());
  auto cpuOf = [](const std::map<std::string, std::pair<int, double>>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::pair<int, double>{0, 0.0} : it->second;
  };

  // One run of a side: `start` starts its recorders, `stop` ends them; the
  // measures are taken just before the stop.
  auto measure = [&](Side& side, const std::function<void()>& start, const std::function<void()>& stop) {
    const double pss0 = pssKiB("self");
    start();
    // Steady state only: the recorders connect and a starting recording
    // manager's boot scan (here it finds the last segments the previous
    // run left unindexed at its stop) run before the measures begin.
    std::this_thread::sleep_for(kWarmUp);
    const double self0 = rusageSeconds(RUSAGE_SELF);
    const double reaped0 = rusageSeconds(RUSAGE_CHILDREN);
    const double listener0 = listener.cpuSeconds();
    const auto children0 = childCPU();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(runSeconds));
    const auto children1 = childCPU();
    const double self1 = rusageSeconds(RUSAGE_SELF);
    const double reaped1 = rusageSeconds(RUSAGE_CHILDREN);
    const double listener1 = listener.cpuSeconds();
    const double pss1 = pssKiB("self");
    const double ffmpegPSS = childrenPSS("ffmpeg");
    side.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const auto [count, cpu] = cpuOf(children1, "ffmpeg");
    side.ffmpegs = count;
    side.ffmpegCPU += cpu - cpuOf(children0, "ffmpeg").second;
    side.cameraCPU += cpuOf(children1, "lw_rtspcam").second - cpuOf(children0, "lw_rtspcam").second;
    side.selfCPU += (self1 - self0) - (listener1 - listener0);
    side.reapedCPU += reaped1 - reaped0;
    side.pss += (ffmpegPSS + std::max(0.0, pss1 - pss0)) / cameras;
    ++side.runs;
    stop();
  };

  Side ours, plain;
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "recording_bench: round %d of %d: ours, %d cameras for %d s...\n", round + 1, rounds,
                 cameras, runSeconds);
    std::shared_ptr<lw::recording::Manager> recorder;
    std::thread run;
    lw::platform::CancelFunc stopRun;
    Time began{};
    measure(
        ours,
        [&] {
          recorder = lw::recording::NewManager(options());
          auto [runCtx, cancel] = lw::platform::WithCancel(bg);
          stopRun = cancel;
          began = lw::platform::Now();
          run = std::thread([&, ctx = runCtx] { (void)recorder->Run(ctx); });
        },
        [&] {
          const Time shutdown = lw::platform::Now();
          stopRun();
          run.join();
          recorder.reset();
          // Segment end (the file's last write) to the row's commit, for
          // the rows committed during this run.
          for (const auto& seen : listener.seen()) {
            if (seen.at < began || seen.at >= shutdown) continue;
            struct stat st{};
            if (::stat(seen.path.c_str(), &st) != 0) continue;
            const Time written{std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
            if (written < began) continue;  // a file of an earlier run, indexed by the boot scan
            ours.latencies.push_back(std::chrono::duration<double, std::milli>(seen.at - written).count());
          }
        });

    std::fprintf(stderr, "recording_bench: round %d of %d: plain ffmpeg, %d cameras for %d s...\n", round + 1,
                 rounds, cameras, runSeconds);
    std::vector<lw::platform::Process> segmenters;
    auto [plainCtx, stopPlain] = lw::platform::WithCancel(bg);
    measure(
        plain,
        [&, ctx = plainCtx] {
          for (int i = 0; i < cameras; ++i) {
            const fs::path dir = tmp / "plain" / std::to_string(round) / std::to_string(i);
            fs::create_directories(dir);
            lw::platform::Command cmd;
            cmd.program = "ffmpeg";
            cmd.args = {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", (*cam)->URL("/h264"),
                        "-an", "-c", "copy", "-f", "segment", "-segment_time", std::to_string(kSegmentSeconds),
                        "-reset_timestamps", "1", "-segment_format", "mp4", "-segment_format_options",
                        "movflags=+frag_keyframe+empty_moov+default_base_moof", (dir / "seg%06d.mp4").string()};
            auto p = lw::platform::Process::Start(ctx, std::move(cmd));
            if (!p) die("plain ffmpeg: " + p.error().message());
            segmenters.push_back(std::move(*p));
          }
        },
        [&] {
          stopPlain();
          for (auto& p : segmenters) (void)p.Wait();
          segmenters.clear();
        });
  }
  listener.stop();
  stopStorage();
  storageLoop.join();

  // Rows and files of our side.
  auto rows = pool->Query(bg, "SELECT path FROM recordings");
  if (!rows) die("read index rows: " + rows.error().message());
  std::set<std::string> indexed;
  for (const auto& r : *rows) {
    std::string path;
    if (auto e = r.Scan(path)) die("read index row: " + e.message());
    indexed.insert(path);
  }
  std::vector<std::string> placedFiles;
  size_t unindexed = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string path = it->path().string();
    if (path.find("/_inflight/") != std::string::npos || !path.ends_with(".mp4")) continue;
    placedFiles.push_back(path);
    if (!indexed.count(path)) ++unindexed;
  }

  // One probe, measured apart: in this process over every placed segment,
  // and ffprobe over up to 40 of them.
  double inprocCPU = 0, ffprobeCPU = 0;
  size_t inprocN = 0, ffprobeN = 0;
  {
    const double t0 = threadCPU();
    for (const auto& f : placedFiles) inprocN += lw::media::ProbeFile(bg, f).has_value() ? 1 : 0;
    inprocCPU = threadCPU() - t0;
    const double r0 = rusageSeconds(RUSAGE_CHILDREN);
    for (size_t i = 0; i < placedFiles.size() && i < 40; ++i)
      ffprobeN += lw::media::Probe(bg, "ffprobe", placedFiles[i]).has_value() ? 1 : 0;
    ffprobeCPU = rusageSeconds(RUSAGE_CHILDREN) - r0;
  }

  std::sort(ours.latencies.begin(), ours.latencies.end());
  auto perCam = [&](const Side& s, double cpu) { return 100 * cpu / s.wall / cameras; };
  // Ours: this process with all its children; plain: the segmenters alone.
  auto total = [&](const Side& s) { return perCam(s, (&s == &ours ? s.selfCPU : 0) + s.ffmpegCPU + s.reapedCPU); };
  std::printf("recording_bench: %d cameras (H.264 640x360, 25 fps, key frame every 1 s), stream copy, %d s segments\n",
              cameras, kSegmentSeconds);
  std::printf("%d rounds of %d s per side, alternating\n\n", rounds, runSeconds);
  std::printf("%% of one core per camera                   ours    plain\n");
  std::printf("  this process (daemon side, with probe) %6.2f %8s\n", perCam(ours, ours.selfCPU), "-");
  std::printf("  ffmpeg children (%3d / %3d)            %6.2f %8.2f\n", ours.ffmpegs, plain.ffmpegs,
              perCam(ours, ours.ffmpegCPU), perCam(plain, plain.ffmpegCPU));
  std::printf("  reaped children (probe programs)       %6.2f %8.2f\n", perCam(ours, ours.reapedCPU),
              perCam(plain, plain.reapedCPU));
  std::printf("  total                                  %6.2f %8.2f   ratio ours/plain %.2f\n", total(ours),
              total(plain), total(ours) / total(plain));
  std::printf("  (test camera, for context               %6.2f %8.2f)\n", perCam(ours, ours.cameraCPU),
              perCam(plain, plain.cameraCPU));
  std::printf("PSS per camera, MiB                      %6.2f %8.2f   ratio ours/plain %.2f\n",
              ours.pss / ours.runs / 1024, plain.pss / plain.runs / 1024, ours.pss / ours.runs / (plain.pss / plain.runs));
  std::printf("\nours: segment end (file's last write) to index row (commit), ms:\n");
  std::printf("  count %zu  p50 %.1f  p99 %.1f  max %.1f\n", ours.latencies.size(), percentile(ours.latencies, 0.5),
              percentile(ours.latencies, 0.99), ours.latencies.empty() ? 0.0 : ours.latencies.back());
  std::printf("  segments: %zu placed in the pool, %zu index rows, %zu placed files without a row\n",
              placedFiles.size(), rows->size(), unindexed);
  std::printf("\none probe, measured apart (cpu ms per segment): in-process %.2f (%zu read), ffprobe %.2f (%zu read)\n",
              inprocN ? 1000 * inprocCPU / static_cast<double>(placedFiles.size()) : 0.0, inprocN,
              ffprobeN ? 1000 * ffprobeCPU / static_cast<double>(std::min<size_t>(placedFiles.size(), 40)) : 0.0,
              ffprobeN);
  if (listener.failed()) std::printf("  the row listener failed: the latencies are incomplete\n");
  std::fflush(stdout);

  storage.reset();
  cam->reset();
  pool.reset();
  database.reset();
  return rows->empty() ? 1 : 0;
}
