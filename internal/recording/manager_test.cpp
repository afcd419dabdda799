// Component tests of the recording manager: the RTSP test camera on
// 127.0.0.1, real ffmpeg and ffprobe, real PostgreSQL.
#include "internal/recording/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "internal/audit/writer.h"
#include "internal/media/media.h"
#include "internal/platform/json.h"
#include "internal/recording/segment.h"
#include "internal/recording/test_helpers.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace lw::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::testing::ReadFile;
using lw::testing::TempDir;
using lw::testing::WriteFile;
using platform::Time;
using testhelp::Eventually;
using testhelp::FakePlacer;
using testhelp::FilesUnder;
using testhelp::LogCapture;

constexpr auto kWait = 25s;

// The pids of the ffmpeg children recording a camera (its id is in their
// output pattern).
std::vector<int> FFmpegPids(const std::string& cameraID) {
  return lw::testing::ProcessesWhere([&](std::string_view cmdline) {
    return cmdline.starts_with("ffmpeg") && cmdline.find("-segment_list") != std::string_view::npos &&
           cmdline.find(cameraID) != std::string_view::npos;
  });
}

// A stand-in for the storage service: answers the first pool that is not
// marked degraded (preferring the affinity) and, for a redundant camera,
// another one as the mirror.
class PoolsPlacer : public Placer, public MarkDegrader {
 public:
  explicit PoolsPlacer(std::vector<PoolTarget> pools) : pools_(std::move(pools)) {}
  Result<Placement> Place(std::string_view affinity, bool redundant) override {
    std::lock_guard lk(mu_);
    std::vector<PoolTarget> ok;
    for (const auto& p : pools_)
      if (!degraded_.count(p.pool_id)) ok.push_back(p);
    if (ok.empty()) return platform::Fail(Error::New("storage: no eligible pool"));
    std::stable_partition(ok.begin(), ok.end(), [&](const PoolTarget& p) { return p.pool_id == affinity; });
    Placement out{ok[0], std::nullopt};
    if (redundant && ok.size() > 1) out.mirror = ok[1];
    return out;
  }
  void MarkDegraded(const Context&, std::string_view poolID, std::string_view) override {
    std::lock_guard lk(mu_);
    degraded_.insert(std::string(poolID));
  }
  std::set<std::string> Degraded() {
    std::lock_guard lk(mu_);
    return degraded_;
  }

 private:
  std::mutex mu_;
  std::vector<PoolTarget> pools_;
  std::set<std::string> degraded_;
};

class ManagerTest : public lw::testing::DatabaseTest {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    // Key frames five times a second: ffmpeg then writes a segment's
    // fragments out while it records it, so an interrupted segment holds
    // video that can be salvaged.
    auto cam = lw::testing::RTSPCamera::Start({.user = "admin", .password = "s3cret-pw", .keyint = 5});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    camera_ = std::move(*cam);
  }
  static void TearDownTestSuite() {
    camera_.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    poolA_ = {platform::NewUUIDString(), (dir_ / "a").string()};
    poolB_ = {platform::NewUUIDString(), (dir_ / "b").string()};
    fs::create_directories(poolA_.base_path);
    fs::create_directories(poolB_.base_path);
    auto t = Pool().QueryOne(Ctx(), "INSERT INTO tenants (name, slug) VALUES ('t', $1) RETURNING id::text",
                             platform::NewUUIDString());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    tenant_ = *t->Get<std::string>(0);
    auto s = Pool().QueryOne(Ctx(), "INSERT INTO sites (tenant_id, name) VALUES ($1::uuid, 's') RETURNING id::text",
                             tenant_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    site_ = *s->Get<std::string>(0);
    // Cameras of earlier tests stay in the shared database: disarmed, they
    // are not recorded by this test's managers.
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET recording_enabled = false").has_value());
    auto box = secret::New(std::string(32, 'k'), 1);
    ASSERT_TRUE(box.has_value());
    box_ = *box;
  }

  Options MakeOptions(std::shared_ptr<Placer> placer) {
    Options o;
    o.Pool = SharedPool();
    o.Box = box_;
    o.Policy = egress::Policy{true, 5s, 5s, 1 << 20};
    o.Config.Root = dir_.path().string();
    o.Config.PoolName = "a";  // Root/PoolName is pool A
    o.Config.PoolID = poolA_.pool_id;
    o.Config.SegmentSeconds = 2;
    o.Config.QuarantineDir = (dir_ / "quarantine").string();
    o.Placer = std::move(placer);
    o.Pools = {{poolA_.pool_id, poolA_.base_path}, {poolB_.pool_id, poolB_.base_path}};
    o.Audit = std::make_shared<audit::Writer>(SharedPool());
    return o;
  }

  // An armed camera recording /secure with its sealed login.
  std::string AddCamera(std::string path = "/secure", bool armed = true, bool redundant = false) {
    auto c = Pool().QueryOne(Ctx(),
                             "INSERT INTO cameras (tenant_id, site_id, name, rtsp_url, recording_enabled, "
                             "redundancy_enabled) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6) RETURNING id::text",
                             tenant_, site_, platform::NewUUIDString(), path.empty() ? "" : camera_->URL(path), armed,
                             redundant);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    const std::string id = *c->Get<std::string>(0);
    if (path == "/secure") {
      auto sealed = box_->Encrypt(R"({"u":"admin","p":"s3cret-pw"})");
      EXPECT_TRUE(sealed.has_value());
      auto r = Pool().Exec(Ctx(),
                           "INSERT INTO camera_credentials (camera_id, tenant_id, secret_enc, nonce, key_version) "
                           "VALUES ($1::uuid, $2::uuid, $3, $4, $5)",
                           id, tenant_, platform::db::Bytes{sealed->ciphertext}, platform::db::Bytes{sealed->nonce},
                           sealed->version);
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    return id;
  }

  // An armed camera recording `url`, without a login.
  std::string AddCameraURL(const std::string& url) {
    auto c = Pool().QueryOne(Ctx(),
                             "INSERT INTO cameras (tenant_id, site_id, name, rtsp_url, recording_enabled) "
                             "VALUES ($1::uuid, $2::uuid, $3, $4, true) RETURNING id::text",
                             tenant_, site_, platform::NewUUIDString(), url);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.has_value() ? *c->Get<std::string>(0) : "";
  }

  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = Pool().Exec(Ctx(), sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  struct Row {
    std::string pool, path, mode, codec;
    int64_t startMS = 0, durationMS = 0, size = 0;
  };
  std::vector<Row> Rows(const std::string& cameraID) {
    auto rows = Pool().Query(Ctx(),
                             "SELECT pool_id::text, path, mode, codec, floor(extract(epoch FROM start_ts) * 1000)::bigint, "
                             "duration_ms, size_bytes FROM recordings WHERE camera_id = $1::uuid ORDER BY start_ts, path",
                             cameraID);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<Row> out;
    if (!rows.has_value()) return out;
    for (const auto& r : *rows) {
      Row x;
      EXPECT_FALSE(r.Scan(x.pool, x.path, x.mode, x.codec, x.startMS, x.durationMS, x.size));
      out.push_back(x);
    }
    return out;
  }

  // Stops the camera's recorder and waits until it has placed and indexed
  // its last segment.
  void StopAndWait(RecordingManager& mgr, const std::string& cam) {
    ASSERT_FALSE(mgr.StopRecording(Ctx(), cam));
    mgr.WaitStopped(cam);
  }

  // Runs the manager's Run on a thread until the returned guard ends.
  using Running = lw::testing::RunInBackground;
  std::unique_ptr<Running> RunManager(std::shared_ptr<RecordingManager> mgr) {
    return std::make_unique<Running>([mgr](const platform::Context& ctx) { EXPECT_FALSE(mgr->Run(ctx)); }, Ctx());
  }

  static inline std::unique_ptr<lw::testing::RTSPCamera> camera_;
  TempDir dir_;
  PoolTarget poolA_, poolB_;
  std::string tenant_, site_;
  std::optional<secret::Box> box_;
};

TEST_F(ManagerTest, ArmedCameraIsRecordedFromRun) {
  LogCapture logs;
  const std::string cam = AddCamera();
  const std::string idle = AddCamera("/h264", /*armed=*/false);
  auto placer = std::make_shared<PoolsPlacer>(std::vector<PoolTarget>{poolA_, poolB_});
  auto mgr = NewTunedManager(MakeOptions(placer), {});
  auto run = RunManager(mgr);
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 3; }, kWait));
  EXPECT_TRUE(mgr->IsRecording(cam));
  EXPECT_FALSE(mgr->IsRecording(idle));
  EXPECT_EQ(FFmpegPids(cam).size(), 1u);
  // Starting it again does nothing.
  EXPECT_FALSE(mgr->StartRecording(Ctx(), cam));
  EXPECT_EQ(FFmpegPids(cam).size(), 1u);

  auto rows = Rows(cam);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(r.pool, poolA_.pool_id);
    EXPECT_EQ(r.path, SegmentPath(poolA_.base_path, tenant_, cam, r.startMS, static_cast<int64_t>(i) + 1));
    EXPECT_EQ(r.mode, "continuous");
    EXPECT_EQ(r.codec, "h264");
    // Segments are cut at key frames (one a second), so the first one may
    // run longer; each starts where the one before it ended.
    EXPECT_GE(r.durationMS, 1500);
    EXPECT_LE(r.durationMS, 3500);
    EXPECT_EQ(r.size, static_cast<int64_t>(fs::file_size(r.path)));
    if (i > 0) {
      EXPECT_NEAR(r.startMS - rows[i - 1].startMS, rows[i - 1].durationMS, 300);
    }
  }
  // The login is never written to the log.
  EXPECT_EQ(logs.All().find("s3cret-pw"), std::string::npos);

  run->Stop();
  EXPECT_FALSE(mgr->IsRecording(cam));
  EXPECT_TRUE(FFmpegPids(cam).empty());
}

TEST_F(ManagerTest, SecondPoolTakesOverWhenTheFirstFails) {
  // Pool A cannot take files: its base path is a regular file.
  fs::remove(poolA_.base_path);
  WriteFile(poolA_.base_path, "not a directory");
  const std::string cam = AddCamera("/h264");
  auto placer = std::make_shared<PoolsPlacer>(std::vector<PoolTarget>{poolA_, poolB_});
  auto opts = MakeOptions(placer);
  opts.Pools = {{poolB_.pool_id, poolB_.base_path}};
  auto mgr = NewTunedManager(opts, {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 2; }, kWait));
  StopAndWait(*mgr, cam);
  for (const Row& r : Rows(cam)) {
    EXPECT_EQ(r.pool, poolB_.pool_id);
    EXPECT_TRUE(r.path.starts_with(poolB_.base_path + "/")) << r.path;
    EXPECT_TRUE(fs::exists(r.path));
  }
  EXPECT_EQ(placer->Degraded(), std::set<std::string>{poolA_.pool_id});
}

TEST_F(ManagerTest, RedundantCameraGetsAMirrorCopyAndTwoRows) {
  const std::string cam = AddCamera("/h264", true, /*redundant=*/true);
  auto placer = std::make_shared<PoolsPlacer>(std::vector<PoolTarget>{poolA_, poolB_});
  auto mgr = NewTunedManager(MakeOptions(placer), {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 4; }, kWait));
  StopAndWait(*mgr, cam);

  std::map<int64_t, std::vector<Row>> byStart;
  for (const Row& r : Rows(cam)) byStart[r.startMS].push_back(r);
  for (const auto& [start, copies] : byStart) {
    ASSERT_EQ(copies.size(), 2u) << start;
    std::set<std::string> pools{copies[0].pool, copies[1].pool};
    EXPECT_EQ(pools, (std::set<std::string>{poolA_.pool_id, poolB_.pool_id}));
    const Row& a = copies[0].pool == poolA_.pool_id ? copies[0] : copies[1];
    const Row& b = copies[0].pool == poolA_.pool_id ? copies[1] : copies[0];
    EXPECT_EQ(fs::path(a.path).lexically_relative(poolA_.base_path), fs::path(b.path).lexically_relative(poolB_.base_path));
    EXPECT_EQ(ReadFile(a.path), ReadFile(b.path));
  }
}

TEST_F(ManagerTest, FailedMirrorIsAudited) {
  fs::remove(poolB_.base_path);
  WriteFile(poolB_.base_path, "not a directory");
  const std::string cam = AddCamera("/h264", true, /*redundant=*/true);
  auto placer = std::make_shared<PoolsPlacer>(std::vector<PoolTarget>{poolA_, poolB_});
  auto mgr = NewTunedManager(MakeOptions(placer), {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 2; }, kWait));
  StopAndWait(*mgr, cam);

  for (const Row& r : Rows(cam)) EXPECT_EQ(r.pool, poolA_.pool_id);
  auto audit = Pool().Query(Ctx(),
                            "SELECT actor_type, actor_user_id IS NULL, action, target_type, target_id::text "
                            "FROM audit_log WHERE tenant_id = $1::uuid",
                            tenant_);
  ASSERT_TRUE(audit.has_value()) << audit.error().message();
  ASSERT_GE(audit->size(), Rows(cam).size());
  for (const auto& a : *audit) {
    std::string actorType, action, targetType, target;
    bool noActor = false;
    ASSERT_FALSE(a.Scan(actorType, noActor, action, targetType, target));
    EXPECT_EQ(actorType, "system");
    EXPECT_TRUE(noActor);
    EXPECT_EQ(action, "recording.mirror_degraded");
    EXPECT_EQ(targetType, "camera");
    EXPECT_EQ(target, cam);
  }
  // The mirror pool is not reported degraded: only the audit chain hears of it.
  EXPECT_TRUE(placer->Degraded().empty());
}

TEST_F(ManagerTest, RecordingResumesAfterFFmpegIsKilled) {
  const std::string cam = AddCamera("/h264");
  auto mgr = NewTunedManager(MakeOptions(nullptr), {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 1; }, kWait));
  const auto pids = FFmpegPids(cam);
  ASSERT_EQ(pids.size(), 1u);

  const Time killedAt = platform::Now();
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !mgr->IsRecording(cam); }, 5s));
  // A new ffmpeg records again within seconds, numbering from 1 again.
  ASSERT_TRUE(Eventually([&] { return mgr->IsRecording(cam); }, 5s));
  std::vector<int> newPids;
  ASSERT_TRUE(Eventually([&] { return (newPids = FFmpegPids(cam)).size() == 1; }, 5s));
  EXPECT_NE(newPids[0], pids[0]);
  ASSERT_TRUE(Eventually([&] {
    for (const Row& r : Rows(cam))
      if (r.startMS > platform::UnixMilli(killedAt)) return true;
    return false;
  }, kWait));
  // The segment the killed ffmpeg was writing was moved aside, not
  // overwritten by its successor.
  const fs::path inflight = fs::path(poolA_.base_path) / tenant_ / cam / "_inflight";
  bool aside = false;
  for (const auto& f : FilesUnder(inflight))
    if (f.starts_with(cam + "_") && f.substr(cam.size() + 1).find('-') != std::string::npos) aside = true;
  EXPECT_TRUE(aside) << ::testing::PrintToString(FilesUnder(inflight));
  StopAndWait(*mgr, cam);
  EXPECT_FALSE(mgr->IsRecording(cam));
}

TEST(RestartDelayTest, DoublesUpToTheCap) {
  struct {
    int failures;
    platform::Nanos want;
  } cases[] = {{0, 1s}, {1, 2s}, {2, 4s}, {4, 16s}, {5, 30s}, {16, 30s}};
  for (const auto& c : cases) EXPECT_EQ(RestartDelay(c.failures, 1s, 30s), c.want) << c.failures;
}

TEST_F(ManagerTest, StoppingCancelsAPendingRestart) {
  const std::string cam = AddCamera("/h264");
  ManagerTuning tuning;
  tuning.first_retry = 3s;
  auto mgr = NewTunedManager(MakeOptions(nullptr), tuning);
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return FFmpegPids(cam).size() == 1; }, kWait));
  ASSERT_EQ(::kill(FFmpegPids(cam)[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !mgr->IsRecording(cam); }, 5s));
  StopAndWait(*mgr, cam);
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(mgr->IsRecording(cam));
  EXPECT_TRUE(FFmpegPids(cam).empty());
}

TEST_F(ManagerTest, BootScanRepairsWhatACrashLeft) {
  LogCapture logs;
  const std::string cam = AddCamera("/h264");
  const fs::path inflight = fs::path(poolA_.base_path) / tenant_ / cam / "_inflight";
  {
    // Shutdown kills ffmpeg mid-segment, as a crash would.
    auto first = RunManager(NewTunedManager(MakeOptions(nullptr), {}));
    ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 3; }, kWait));
  }
  // The stop usually leaves ffmpeg's unfinished segment behind; when it came
  // between two segments there is none, and the files planted below stand
  // for it.
  fs::create_directories(inflight);
  auto rows = Rows(cam);
  // What a crash leaves besides: the first 60% of a segment ffmpeg was
  // writing, and a file that is no video at all.
  const std::string segment = ReadFile(rows[2].path);
  const fs::path interrupted = inflight / (cam + "_0000000007.mp4.part");
  WriteFile(interrupted, segment.substr(0, segment.size() * 6 / 10));
  const Time mtime = platform::Now() - 1h + 321ms;
  {
    const auto ns = mtime.time_since_epoch().count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, interrupted.c_str(), ts, 0), 0);
  }
  const std::string garbage = cam + "_0000000099.mp4.part";
  WriteFile(inflight / garbage, "garbage, not a video");
  // One file loses its row, another row loses its file.
  Exec("DELETE FROM recordings WHERE path = $1 AND camera_id = $2::uuid", rows[0].path, cam);
  fs::remove(rows[1].path);

  // Disarmed, so that only the boot pass runs.
  Exec("UPDATE cameras SET recording_enabled = false WHERE id = $1::uuid", cam);
  {
    auto second = RunManager(NewTunedManager(MakeOptions(nullptr), {}));
    ASSERT_TRUE(Eventually([&] { return FilesUnder(inflight).empty(); }, kWait))
        << ::testing::PrintToString(FilesUnder(inflight));
  }

  std::set<std::string> paths;
  for (const Row& r : Rows(cam)) {
    paths.insert(r.path);
    EXPECT_TRUE(fs::exists(r.path)) << r.path;
  }
  EXPECT_TRUE(paths.count(rows[0].path)) << "the file without a row is indexed again";
  EXPECT_FALSE(paths.count(rows[1].path)) << "the row without a file is gone";
  const std::string salvaged = SegmentPath(poolA_.base_path, tenant_, cam, platform::UnixMilli(mtime), 1);
  EXPECT_TRUE(paths.count(salvaged)) << "the interrupted segment is salvaged with its row";
  const auto quarantined = FilesUnder(dir_ / "quarantine");
  EXPECT_NE(std::find(quarantined.begin(), quarantined.end(), tenant_ + "_" + cam + "__inflight_" + garbage),
            quarantined.end())
      << ::testing::PrintToString(quarantined);
}

class FakeClock {
 public:
  explicit FakeClock(Time t) : ns_(t.time_since_epoch().count()) {}
  Time Now() const { return Time(std::chrono::nanoseconds(ns_.load())); }
  void Set(Time t) { ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<int64_t> ns_;
};

TEST_F(ManagerTest, ScheduleSwitchesRecordingAtTheNextTick) {
  const std::string cam = AddCamera("/h264");
  Exec(R"(INSERT INTO recording_schedules (tenant_id, camera_id, mode, schedule, timezone)
          VALUES ($1::uuid, $2::uuid, 'continuous', $3::jsonb, 'UTC'))",
       tenant_, cam, R"({"mon":[["09:00","10:00"]]})");
  // Monday 2026-12-14, 08:59 UTC.
  using namespace std::chrono;
  const Time monday = Time(sys_days(year(2026) / December / 14));
  FakeClock clock(monday + 8h + 59min);
  ManagerTuning tuning;
  tuning.now = [&clock] { return clock.Now(); };
  auto mgr = NewTunedManager(MakeOptions(nullptr), tuning);

  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));  // closed window: nothing starts
  EXPECT_FALSE(mgr->IsRecording(cam));
  mgr->Tick(Ctx());
  EXPECT_FALSE(mgr->IsRecording(cam));

  clock.Set(monday + 9h);
  mgr->Tick(Ctx());
  EXPECT_TRUE(mgr->IsRecording(cam));
  EXPECT_EQ(mgr->RunningMode(cam), StateContinuous);
  // The child shows as ffmpeg once it has executed it.
  std::vector<int> pids;
  ASSERT_TRUE(Eventually([&] { return (pids = FFmpegPids(cam)).size() == 1; }, 5s));
  // Same mode at the next tick: the recorder is left alone.
  clock.Set(monday + 9h + 30min);
  mgr->Tick(Ctx());
  EXPECT_EQ(FFmpegPids(cam), pids);

  // A motion row whose window opens changes the mode: restarted.
  Exec(R"(INSERT INTO recording_schedules (tenant_id, camera_id, mode, schedule)
          VALUES ($1::uuid, $2::uuid, 'motion', $3::jsonb))",
       tenant_, cam, R"({"mon":[["09:45","10:00"]]})");
  clock.Set(monday + 9h + 45min);
  mgr->Tick(Ctx());
  // The new recorder starts once the old one has closed its files.
  ASSERT_TRUE(Eventually([&] { return mgr->RunningMode(cam) == StateMotion; }, 5s));
  ASSERT_TRUE(mgr->IsRecording(cam));
  EXPECT_TRUE(Eventually(
      [&] {
        const auto now = FFmpegPids(cam);
        return now.size() == 1 && now != pids;
      },
      5s));

  clock.Set(monday + 10h);
  mgr->Tick(Ctx());
  EXPECT_FALSE(mgr->IsRecording(cam));
  EXPECT_EQ(mgr->RunningMode(cam), std::nullopt);
  ASSERT_TRUE(Eventually([&] { return FFmpegPids(cam).empty(); }, 5s));
}

TEST_F(ManagerTest, MotionModeKeepsOnlySegmentsNearMotion) {
  const std::string cam = AddCamera("/h264");
  Exec(R"(INSERT INTO recording_schedules (tenant_id, camera_id, mode, schedule)
          VALUES ($1::uuid, $2::uuid, 'motion', '{}'::jsonb))",
       tenant_, cam);
  Exec(R"(INSERT INTO camera_recording_config (camera_id, tenant_id, preroll_seconds, postroll_seconds)
          VALUES ($1::uuid, $2::uuid, 2, 0))",
       cam, tenant_);
  auto mgr = NewTunedManager(MakeOptions(nullptr), {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  EXPECT_EQ(mgr->RunningMode(cam), StateMotion);
  const fs::path camDir = fs::path(poolA_.base_path) / tenant_ / cam;
  auto placed = [&] {
    size_t n = 0;
    for (const auto& f : FilesUnder(camDir))
      if (f.ends_with(".mp4") && f.find("_inflight") == std::string::npos) ++n;
    return n;
  };
  // Without motion, segments are placed but never indexed, and old ones go.
  std::this_thread::sleep_for(9s);
  EXPECT_TRUE(Rows(cam).empty());
  EXPECT_GE(placed(), 1u);
  EXPECT_LE(placed(), 2u);

  mgr->OnMotion(cam, tenant_, platform::Now());
  ASSERT_TRUE(Eventually([&] { return !Rows(cam).empty(); }, kWait));
  for (const Row& r : Rows(cam)) EXPECT_EQ(r.mode, "motion");
  // A report for a camera that does not record in motion mode is ignored.
  mgr->OnMotion(platform::NewUUIDString(), tenant_, platform::Now());

  StopAndWait(*mgr, cam);
  // Held segments are deleted at stop; the rows written before stay, each
  // with its file.
  std::set<std::string> indexed;
  for (const Row& r : Rows(cam)) {
    indexed.insert(r.path);
    EXPECT_TRUE(fs::exists(r.path)) << r.path;
  }
  for (const auto& f : FilesUnder(camDir)) {
    if (f.ends_with(".mp4") && f.find("_inflight") == std::string::npos) {
      EXPECT_TRUE(indexed.count((camDir / f).string())) << f;
    }
  }
}

TEST_F(ManagerTest, StartErrors) {
  // A policy that refuses loopback blocks the camera's stream.
  {
    const std::string cam = AddCamera("/h264");
    auto opts = MakeOptions(nullptr);
    opts.Policy = egress::Policy{false, 5s, 5s, 1 << 20};
    auto mgr = NewTunedManager(opts, {});
    EXPECT_TRUE(platform::Is(mgr->StartRecording(Ctx(), cam), egress::ErrBlocked));
    EXPECT_FALSE(mgr->IsRecording(cam));
  }
  auto mgr = NewTunedManager(MakeOptions(nullptr), {});
  EXPECT_TRUE(platform::Is(mgr->StartRecording(Ctx(), AddCamera("")), ErrNoStreamURL));
  EXPECT_TRUE(platform::Is(mgr->StartRecording(Ctx(), platform::NewUUIDString()), platform::db::ErrNoRows));
  const std::string deleted = AddCamera("/h264");
  Exec("UPDATE cameras SET deleted_at = now() WHERE id = $1::uuid", deleted);
  EXPECT_TRUE(platform::Is(mgr->StartRecording(Ctx(), deleted), platform::db::ErrNoRows));
  // A login sealed under another key does not open.
  const std::string other = AddCamera("/secure");
  auto otherBox = secret::New(std::string(32, 'z'), 1);
  auto sealed = otherBox->Encrypt(R"({"u":"a","p":"b"})");
  auto r = Pool().Exec(Ctx(), "UPDATE camera_credentials SET secret_enc = $1, nonce = $2 WHERE camera_id = $3::uuid",
                       platform::db::Bytes{sealed->ciphertext}, platform::db::Bytes{sealed->nonce}, other);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(platform::Is(mgr->StartRecording(Ctx(), other), secret::ErrAuthentication));
  EXPECT_FALSE(mgr->IsRecording(other));
}

TEST_F(ManagerTest, TranscodeBudgetAdmitsOneRecorderAtATime) {
  const std::string first = AddCamera("/h264"), second = AddCamera("/h264");
  for (const auto& cam : {first, second})
    Exec("INSERT INTO camera_recording_config (camera_id, tenant_id, codec) VALUES ($1::uuid, $2::uuid, 'h264')",
         cam, tenant_);
  auto opts = MakeOptions(nullptr);
  opts.Config.Transcode = media::NewTranscodeLimiter(1);
  auto mgr = NewTunedManager(opts, {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), first));
  EXPECT_TRUE(platform::Is(mgr->StartRecording(Ctx(), second), ErrRecordTranscodeBusy));
  EXPECT_FALSE(mgr->IsRecording(second));
  ASSERT_TRUE(Eventually([&] { return Rows(first).size() >= 1; }, kWait));
  EXPECT_EQ(Rows(first)[0].codec, "h264");
  // Once the first is disarmed, the next tick starts the second.
  Exec("UPDATE cameras SET recording_enabled = false WHERE id = $1::uuid", first);
  StopAndWait(*mgr, first);
  mgr->Tick(Ctx());
  EXPECT_TRUE(mgr->IsRecording(second));
  StopAndWait(*mgr, second);
}

TEST_F(ManagerTest, LoadCameraResolvesStreamAndTuning) {
  auto opts = MakeOptions(nullptr);
  opts.Config.MotionPreroll = 5s;
  opts.Config.MotionPostroll = 15s;
  auto mgr = NewTunedManager(opts, {});
  const std::string plain = AddCamera("/h264", true, true);
  auto rec = mgr->LoadCamera(Ctx(), plain);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->tenantID, tenant_);
  EXPECT_EQ(rec->sourceURL, camera_->URL("/h264"));
  EXPECT_EQ(rec->segSeconds, 2);
  EXPECT_EQ(rec->codec, "copy");
  EXPECT_EQ(rec->poolID, "");
  EXPECT_TRUE(rec->redundant);
  EXPECT_EQ(rec->preroll, 5s);
  EXPECT_EQ(rec->postroll, 15s);

  // No stream URL of its own: the main profile's; with a profile kind, that
  // profile's when it has one.
  const std::string profiled = AddCamera("");
  auto addProfile = [&](const std::string& kind, const std::string& path) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, resolution, fps, rtsp_path) "
                         "VALUES ($1::uuid, $2::uuid, $3, 'h264', '640x360', 25, $4)",
                         profiled, tenant_, kind, path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  addProfile("main", "rtsp://10.0.0.5/main");
  addProfile("sub", "rtsp://10.0.0.5/sub");
  const std::string poolID = platform::NewUUIDString();
  Exec("INSERT INTO camera_recording_config (camera_id, tenant_id, segment_seconds, pool_id, codec, preroll_seconds) "
       "VALUES ($1::uuid, $2::uuid, 7, $3::uuid, 'h264', 0)",
       profiled, tenant_, poolID);
  rec = mgr->LoadCamera(Ctx(), profiled);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->sourceURL, "rtsp://10.0.0.5/main");
  EXPECT_EQ(rec->segSeconds, 7);
  EXPECT_EQ(rec->codec, "h264");
  EXPECT_EQ(rec->poolID, poolID);
  EXPECT_EQ(rec->preroll, 0s);
  EXPECT_EQ(rec->postroll, 15s);

  Exec("UPDATE camera_recording_config SET profile_kind = 'sub' WHERE camera_id = $1::uuid",
       profiled);
  EXPECT_EQ(mgr->LoadCamera(Ctx(), profiled)->sourceURL, "rtsp://10.0.0.5/sub");
  Exec("UPDATE camera_recording_config SET profile_kind = 'tertiary' WHERE camera_id = $1::uuid",
       profiled);
  EXPECT_EQ(mgr->LoadCamera(Ctx(), profiled)->sourceURL, "rtsp://10.0.0.5/main");
}

TEST_F(ManagerTest, WithoutAPlacerSegmentsGoUnderTheRoot) {
  const std::string cam = AddCamera("/h264");
  auto opts = MakeOptions(nullptr);
  opts.Pools.clear();
  opts.Config.PoolName = "a";
  auto mgr = NewTunedManager(opts, {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 1; }, kWait));
  StopAndWait(*mgr, cam);
  for (const Row& r : Rows(cam)) {
    EXPECT_EQ(r.pool, poolA_.pool_id);  // Config.PoolID
    EXPECT_TRUE(r.path.starts_with(poolA_.base_path + "/")) << r.path;
  }
  // The in-flight directory lives under the same pool.
  EXPECT_TRUE(fs::exists(fs::path(poolA_.base_path) / tenant_ / cam / "_inflight"));
}

}  // namespace
}  // namespace lw::recording

namespace lw::recording {
namespace {

// The segment files under a camera's directories of a pool (in-flight ones
// included), relative to the pool.
std::vector<std::string> CameraFiles(const std::string& pool, const std::string& tenant, const std::string& cam,
                                     const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& f : FilesUnder(fs::path(pool) / tenant / cam))
    if (f.ends_with(suffix)) out.push_back(f);
  return out;
}

// A recorder whose camera is deleted or disarmed behind its back (another
// process, a request that failed before telling the manager) is stopped at
// the next tick, a pending restart of one is cancelled, and a tick that
// cannot read the cameras stops nothing.
TEST_F(ManagerTest, TickStopsRecordersOfCamerasNoLongerArmed) {
  const std::string deleted = AddCamera("/h264"), disarmed = AddCamera("/h264"), crashed = AddCamera("/h264"),
                    kept = AddCamera("/h264");
  ManagerTuning tuning;
  tuning.first_retry = 3s;
  auto mgr = NewTunedManager(MakeOptions(nullptr), tuning);
  for (const auto& c : {deleted, disarmed, crashed, kept}) ASSERT_FALSE(mgr->StartRecording(Ctx(), c));
  ASSERT_TRUE(Eventually([&] { return Rows(deleted).size() >= 1 && FFmpegPids(crashed).size() == 1; }, kWait));
  // The crashed camera's ffmpeg ends: a restart is pending.
  ASSERT_EQ(::kill(FFmpegPids(crashed)[0], SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !mgr->IsRecording(crashed); }, 5s));

  Exec("UPDATE cameras SET deleted_at = now() WHERE id = ANY($1::uuid[])", "{" + deleted + "," + crashed + "}");
  Exec("UPDATE cameras SET recording_enabled = false WHERE id = $1::uuid", disarmed);
  const auto keptPids = FFmpegPids(kept);

  // Unreadable cameras: nothing is stopped.
  auto [ended, end] = platform::WithCancel(Ctx());
  end();
  mgr->Tick(ended);
  EXPECT_TRUE(mgr->IsRecording(deleted));
  EXPECT_TRUE(mgr->IsRecording(disarmed));

  mgr->Tick(Ctx());
  for (const auto& c : {deleted, disarmed, crashed}) {
    mgr->WaitStopped(c);
    EXPECT_FALSE(mgr->IsRecording(c)) << c;
    EXPECT_TRUE(FFmpegPids(c).empty()) << c;
  }
  EXPECT_TRUE(mgr->IsRecording(kept));
  EXPECT_EQ(FFmpegPids(kept), keptPids);

  // Nothing more is written or indexed for them, and the restart stays off.
  const size_t deletedRows = Rows(deleted).size(), crashedRows = Rows(crashed).size();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Rows(deleted).size(), deletedRows);
  EXPECT_EQ(Rows(crashed).size(), crashedRows);
  EXPECT_TRUE(FFmpegPids(crashed).empty());
  EXPECT_FALSE(mgr->IsRecording(crashed));
  StopAndWait(*mgr, kept);
}

// A clean stop (StopRecording, as on disarm and at a schedule's edge, and
// the end of Run, as at daemon shutdown) has ffmpeg close the segment in
// flight: nothing is left in flight and the footage up to the stop is
// indexed.
TEST_F(ManagerTest, CleanStopIndexesTheSegmentInFlight) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "end of Run" : "StopRecording");
    LogCapture logs;
    const std::string cam = AddCamera("/h264");
    auto mgr = NewTunedManager(MakeOptions(nullptr), {});
    std::unique_ptr<Running> run;
    if (shutdown) run = RunManager(mgr);
    else ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
    ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 2; }, kWait));
    // Part of the way into the next segment.
    std::this_thread::sleep_for(1200ms);
    const int64_t stopMS = platform::UnixMilli(platform::Now());
    if (shutdown) run->Stop();
    else StopAndWait(*mgr, cam);
    EXPECT_TRUE(FFmpegPids(cam).empty());

    EXPECT_TRUE(CameraFiles(poolA_.base_path, tenant_, cam, ".part").empty())
        << ::testing::PrintToString(CameraFiles(poolA_.base_path, tenant_, cam, ".part"));
    const auto rows = Rows(cam);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.size(), CameraFiles(poolA_.base_path, tenant_, cam, ".mp4").size());
    const Row& last = rows.back();
    // The last row reaches the stop, give or take the time ffmpeg took to
    // connect (row times count from its start) and to notice the signal.
    EXPECT_GT(last.startMS + last.durationMS, stopMS - 1500) << "footage before the stop is missing";
    EXPECT_EQ(logs.Count("did not finish its segment"), 0u);
  }
}

// A finished segment that cannot be indexed at once (the database refuses
// the row for a while) is indexed once the database takes it again, without
// a restart.
TEST_F(ManagerTest, SegmentThatCannotBeIndexedIsRetried) {
  LogCapture logs;
  const std::string cam = AddCamera("/h264");
  Exec("CREATE FUNCTION refuse_recordings() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'index unavailable'; END $$");
  Exec("CREATE TRIGGER refuse_recordings BEFORE INSERT ON recordings FOR EACH ROW "
       "EXECUTE FUNCTION refuse_recordings()");
  ManagerTuning tuning;
  tuning.index_retry = 200ms;
  auto mgr = NewTunedManager(MakeOptions(nullptr), tuning);
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  // Two segments are refused (each tried more than once).
  ASSERT_TRUE(Eventually([&] { return CameraFiles(poolA_.base_path, tenant_, cam, ".mp4").size() >= 2; }, kWait));
  ASSERT_TRUE(Eventually([&] { return logs.Count("register closed segment failed") >= 3; }, kWait));
  EXPECT_TRUE(Rows(cam).empty());
  Exec("DROP TRIGGER refuse_recordings ON recordings");

  // Every placed segment gets its row, the refused ones included.
  ASSERT_TRUE(Eventually([&] {
    const size_t files = CameraFiles(poolA_.base_path, tenant_, cam, ".mp4").size();
    return Rows(cam).size() == files;
  }, kWait));
  StopAndWait(*mgr, cam);
  EXPECT_EQ(Rows(cam).size(), CameraFiles(poolA_.base_path, tenant_, cam, ".mp4").size());
  EXPECT_GE(Rows(cam).size(), 3u);
}

// Sixteen recorders started at once take seconds to connect and probe
// before their first packet. The index still places each segment where its
// footage is: a segment ends within half a second of the moment ffmpeg
// closed its file.
TEST_F(ManagerTest, IndexTimesAreTheFootagesTimesUnderABurstOfStarts) {
  auto source = lw::testing::RTSPCamera::Start({.width = 320, .height = 180});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  std::vector<std::string> cams;
  for (int i = 0; i < 16; ++i) cams.push_back(AddCameraURL((*source)->URL("/h264")));
  auto mgr = NewTunedManager(MakeOptions(nullptr), {});
  {
    std::vector<std::thread> starts;
    for (const auto& cam : cams) starts.emplace_back([&, cam] { EXPECT_FALSE(mgr->StartRecording(Ctx(), cam)); });
    for (auto& t : starts) t.join();
  }
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& cam : cams)
          if (Rows(cam).size() < 3) return false;
        return true;
      },
      60s));
  for (const auto& cam : cams) StopAndWait(*mgr, cam);

  size_t checked = 0;
  for (const auto& cam : cams) {
    const auto rows = Rows(cam);
    for (size_t i = 0; i < rows.size(); ++i) {
      struct stat st;
      ASSERT_EQ(::stat(rows[i].path.c_str(), &st), 0) << rows[i].path;
      const int64_t closedMS = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      EXPECT_NEAR(rows[i].startMS + rows[i].durationMS, closedMS, 500) << cam << " segment " << i;
      ++checked;
    }
  }
  EXPECT_GE(checked, 48u);
}

// A camera that stops sending while it keeps the connection open (its
// process stopped) ends the recorder within ffmpeg's input time-out; the
// recorder is started again through the back-off and records once the
// camera sends again.
TEST_F(ManagerTest, StalledCameraEndsTheRecorderWhichIsStartedAgain) {
  auto source = lw::testing::RTSPCamera::Start({.width = 320, .height = 180});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  const std::string cam = AddCameraURL((*source)->URL("/h264"));
  auto mgr = NewTunedManager(MakeOptions(nullptr), {});
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 1; }, kWait));
  const auto pids = FFmpegPids(cam);
  ASSERT_EQ(pids.size(), 1u);

  (*source)->Signal(SIGSTOP);
  struct Resume {
    lw::testing::RTSPCamera& cam;
    ~Resume() { cam.Signal(SIGCONT); }
  } resume{**source};
  // The time-out is 5 s; a busy machine gets three times that.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto now = FFmpegPids(cam);
        return std::find(now.begin(), now.end(), pids[0]) == now.end();
      },
      15s))
      << "the recorder still waits for a camera that sends nothing";
  const size_t before = Rows(cam).size();
  (*source)->Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() > before + 1; }, 60s));
  EXPECT_TRUE(mgr->IsRecording(cam));
  StopAndWait(*mgr, cam);
}

// A placer that holds every placement while it is closed.
class GatedPlacer : public Placer {
 public:
  explicit GatedPlacer(PoolTarget target) : target_(std::move(target)) {}
  Result<Placement> Place(std::string_view, bool) override {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !closed_; });
    --waiting_;
    return Placement{target_, std::nullopt};
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a placement is held.
  bool Held(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_ && waiting_ > 0; });
  }

 private:
  PoolTarget target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

// A stop answers while the recorder still places its last segments (held
// here at the placer); a start meanwhile waits until the old recorder is
// done instead of running a second one over the same in-flight files; and
// the end of Run waits for a recorder that is still stopping.
TEST_F(ManagerTest, OneRecorderPerCameraAndStopsFinishInTheBackground) {
  LogCapture logs;
  const std::string cam = AddCamera("/h264");
  auto placer = std::make_shared<GatedPlacer>(poolA_);
  struct Opener {
    GatedPlacer& p;
    ~Opener() { p.Open(); }
  } opener{*placer};
  auto mgr = NewTunedManager(MakeOptions(placer), {});
  auto run = RunManager(mgr);
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 2; }, kWait));

  placer->Close();
  ASSERT_TRUE(placer->Held(kWait));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_FALSE(mgr->StopRecording(Ctx(), cam));
    stopped = true;
  });
  struct Joiner {
    std::thread& t;
    GatedPlacer& p;
    ~Joiner() {
      p.Open();
      if (t.joinable()) t.join();
    }
  } joiner{stopper, *placer};
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }, kWait));
  EXPECT_EQ(logs.Count("timed out waiting for stdout scanner"), 0u) << "the stop waited for the recorder's files";
  EXPECT_FALSE(mgr->IsRecording(cam));

  // Started again while the old recorder still holds its files: no second
  // recorder runs beside it.
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  EXPECT_FALSE(mgr->IsRecording(cam));
  EXPECT_EQ(mgr->RunningMode(cam), std::nullopt);
  placer->Open();
  mgr->WaitStopped(cam);
  // Then it starts.
  ASSERT_TRUE(Eventually([&] { return mgr->IsRecording(cam); }, kWait));
  const size_t before = Rows(cam).size();
  ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= before + 2; }, kWait));

  // Stopped again, and the daemon shuts down while the last segments wait
  // at the placer: Run returns only after they are placed and indexed.
  placer->Close();
  ASSERT_TRUE(placer->Held(kWait));
  ASSERT_FALSE(mgr->StopRecording(Ctx(), cam));
  run->Cancel();
  placer->Open();
  run->Stop();

  EXPECT_TRUE(CameraFiles(poolA_.base_path, tenant_, cam, ".part").empty())
      << ::testing::PrintToString(CameraFiles(poolA_.base_path, tenant_, cam, ".part"));
  EXPECT_EQ(Rows(cam).size(), CameraFiles(poolA_.base_path, tenant_, cam, ".mp4").size());
  EXPECT_EQ(logs.Count("leaving .part for scanner"), 0u);
  EXPECT_EQ(logs.Count("moved unfinished segment aside"), 0u);
}

// The boot scan runs while the API already serves. A camera armed while the
// scan repairs its unfinished segment gets its recorder only after the
// repair: the recorder's own in-flight file (which carries the same name as
// the leftover) is never taken for the leftover.
TEST_F(ManagerTest, RecorderArmedDuringTheBootScanKeepsItsFiles) {
  LogCapture logs;
  const std::string cam = AddCamera("/h264");
  const fs::path inflight = fs::path(poolA_.base_path) / tenant_ / cam / "_inflight";
  {
    auto first = NewTunedManager(MakeOptions(nullptr), {});
    ASSERT_FALSE(first->StartRecording(Ctx(), cam));
    ASSERT_TRUE(Eventually([&] { return Rows(cam).size() >= 2; }, kWait));
    StopAndWait(*first, cam);
  }
  Exec("UPDATE cameras SET recording_enabled = false WHERE id = $1::uuid", cam);
  // What a crash left: part of a segment under ffmpeg's first in-flight name.
  const std::string segment = ReadFile(Rows(cam)[1].path);
  const fs::path leftover = inflight / (cam + "_0000000000.mp4.part");
  WriteFile(leftover, segment.substr(0, segment.size() * 6 / 10));
  struct stat old;
  ASSERT_EQ(::stat(leftover.c_str(), &old), 0);
  const size_t before = Rows(cam).size();

  std::promise<void> reached, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  ManagerTuning tuning;
  tuning.before_repair = [&, resumed](const std::string& path) {
    if (path != leftover.string()) return;
    reached.set_value();
    resumed.wait();
  };
  auto mgr = NewTunedManager(MakeOptions(nullptr), tuning);
  auto run = RunManager(mgr);
  struct Resume {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Resume() { Now(); }
  } resumer{resume};
  ASSERT_EQ(reached.get_future().wait_for(kWait), std::future_status::ready);

  // Armed through the API while the scan holds the leftover.
  Exec("UPDATE cameras SET recording_enabled = true WHERE id = $1::uuid", cam);
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  // A recorder started now would move the leftover aside and write its
  // first segment under the same name: the scan goes on once that file is
  // there, or at once when no recorder runs yet.
  ASSERT_TRUE(Eventually(
      [&] {
        if (!mgr->IsRecording(cam)) return true;
        struct stat st;
        return ::stat(leftover.c_str(), &st) == 0 && st.st_ino != old.st_ino;
      },
      kWait));
  resumer.Now();

  ASSERT_TRUE(Eventually([&] { return mgr->IsRecording(cam) && Rows(cam).size() >= before + 3; }, kWait));
  StopAndWait(*mgr, cam);
  run->Stop();
  // The leftover was salvaged and every segment of the new recorder placed
  // and indexed: nothing is left in flight.
  EXPECT_TRUE(FilesUnder(inflight).empty()) << ::testing::PrintToString(FilesUnder(inflight));
  EXPECT_EQ(logs.Count("leaving .part for scanner"), 0u);
  EXPECT_EQ(logs.Count("salvaged .part into segment"), 1u);
  for (const Row& r : Rows(cam)) EXPECT_TRUE(fs::exists(r.path)) << r.path;
}

// When no thread can be had, a stop finishes on the caller's thread and a
// start that waited for the boot scan is made on the scanner's: the camera
// never stays "stopping", and shutdown does not wait for a task that was
// never started.
TEST_F(ManagerTest, StopsAndDeferredStartsGoOnWithoutAThreadOfTheirOwn) {
  LogCapture logs;
  const std::string cam = AddCamera("/h264", /*armed=*/false);
  const fs::path leftover = fs::path(poolA_.base_path) / tenant_ / cam / "_inflight" / (cam + "_0000000000.mp4.part");
  fs::create_directories(leftover.parent_path());
  WriteFile(leftover, "not a segment");
  std::atomic<bool> noThreads{true};
  std::atomic<RecordingManager*> self{nullptr};
  std::atomic<int> deferred{0};
  ManagerTuning tuning;
  tuning.start_thread = [&](std::function<void()> fn) -> std::thread {
    if (noThreads) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(fn));
  };
  // Started while the scan holds the camera: the start waits for the scan.
  tuning.before_repair = [&](const std::string& path) {
    if (path != leftover.string()) return;
    if (RecordingManager* m = self.load(); m && !m->StartRecording(Ctx(), cam)) ++deferred;
  };
  auto mgr = NewTunedManager(MakeOptions(nullptr), tuning);
  self = mgr.get();
  // A manager left with a task that never ends would hang its destructor:
  // when this test fails it is left behind instead.
  struct KeepOnFailure {
    std::shared_ptr<RecordingManager> m;
    ~KeepOnFailure() {
      if (::testing::Test::HasFailure()) new std::shared_ptr<RecordingManager>(m);
    }
  } keep{mgr};

  auto run = RunManager(mgr);
  ASSERT_TRUE(Eventually([&] { return mgr->IsRecording(cam); }, kWait));
  EXPECT_EQ(deferred, 1);
  EXPECT_GE(logs.Count("recording: start a background task failed"), 1u);

  Error stopped;
  EXPECT_NO_THROW(stopped = mgr->StopRecording(Ctx(), cam));
  EXPECT_FALSE(stopped);
  // The stop was complete when it returned.
  EXPECT_TRUE(FFmpegPids(cam).empty());
  EXPECT_FALSE(mgr->IsRecording(cam));
  // Threads are back: the camera starts again, and stops in the background.
  noThreads = false;
  ASSERT_FALSE(mgr->StartRecording(Ctx(), cam));
  ASSERT_TRUE(Eventually([&] { return mgr->IsRecording(cam); }, kWait));
  ASSERT_FALSE(mgr->StopRecording(Ctx(), cam));
  run->Stop();
  EXPECT_TRUE(FFmpegPids(cam).empty());
}

}  // namespace
}  // namespace lw::recording
