// Tests of the motion manager on real PostgreSQL: the wanted detectors as
// read from the database, reconcile and its restarts, the budget, restarts
// on request, shutdown, the events it writes and the detectors it builds.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/media/media.h"
#include "internal/motion/fakes_test.h"
#include "internal/motion/motion.h"
#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"
#include "internal/platform/db.h"
#include "internal/platform/uuid.h"
#include "internal/secret/secret.h"
#include "internal/testing/logcapture.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace lw::motion {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A detector that runs until its scope ends (or, when told, ends at once
// or ignores the scope for a while) and counts its runs per camera.
struct Runs {
  std::mutex mu;
  std::map<std::string, int> started;
  int Started(const std::string& cam) {
    std::lock_guard lk(mu);
    return started[cam];
  }
};

class FakeDetector : public Detector {
 public:
  FakeDetector(std::shared_ptr<Runs> runs, std::string cam, bool endAtOnce, platform::Nanos linger,
               std::vector<Tick> ticks)
      : runs_(std::move(runs)),
        cam_(std::move(cam)),
        endAtOnce_(endAtOnce),
        linger_(linger),
        ticks_(std::move(ticks)) {}
  Error Run(const Context& ctx, const EmitFunc& emit) override {
    {
      std::lock_guard lk(runs_->mu);
      ++runs_->started[cam_];
    }
    for (const auto& t : ticks_) emit(t);
    if (endAtOnce_) return Error::New("stream gone");
    ctx.Wait();
    std::this_thread::sleep_for(linger_);
    return ctx.Err();
  }

 private:
  std::shared_ptr<Runs> runs_;
  std::string cam_;
  bool endAtOnce_;
  platform::Nanos linger_;
  std::vector<Tick> ticks_;
};

class MotionManagerTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    tenant_ =
        Scalar("INSERT INTO tenants (name, slug) VALUES ('t', '" + platform::NewUUIDString() + "') RETURNING id::text");
    site_ = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant_ + "', 's') RETURNING id::text");
  }

  std::string Camera(const std::string& rtsp = "rtsp://127.0.0.1:1/s", const std::string& extra_cols = "",
                     const std::string& extra_vals = "") {
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name, rtsp_url" + extra_cols + ") VALUES ('" + tenant_ +
                  "', '" + site_ + "', '" + platform::NewUUIDString() + "', " +
                  (rtsp.empty() ? std::string("NULL") : "'" + rtsp + "'") + extra_vals + ") RETURNING id::text");
  }
  void Motion(const std::string& cam, bool enabled, const std::string& source = "ffmpeg",
              const std::string& threshold = "NULL", const std::string& cooldown = "NULL") {
    Scalar(
        "INSERT INTO camera_motion_config (camera_id, tenant_id, enabled, "
        "source, threshold, cooldown_seconds) "
        "VALUES ('" +
        cam + "', '" + tenant_ + "', " + (enabled ? "true" : "false") + ", '" + source + "', " + threshold + ", " +
        cooldown +
        ") ON CONFLICT (camera_id) DO UPDATE SET enabled=EXCLUDED.enabled, "
        "source=EXCLUDED.source, threshold=EXCLUDED.threshold, "
        "cooldown_seconds=EXCLUDED.cooldown_seconds "
        "RETURNING camera_id::text");
  }

  // Only the cameras a test enables next are wanted.
  void DisableAll() { ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE camera_motion_config SET enabled=false").has_value()); }

  std::shared_ptr<Manager> NewFakeManager(config::Motion cfg, std::shared_ptr<Runs> runs,
                                          std::set<std::string> endAtOnce = {}, platform::Nanos linger = 0s) {
    Options o;
    o.Pool = SharedPool();
    o.Config = cfg;
    auto m = NewManager(std::move(o));
    m->setDetectorFactory([runs, endAtOnce, linger](const cameraMotion& cr) -> Result<std::unique_ptr<Detector>> {
      return std::unique_ptr<Detector>(
          new FakeDetector(runs, cr.CameraID, endAtOnce.contains(cr.CameraID), linger, {}));
    });
    return m;
  }

  std::optional<cameraMotion> Target(Manager& m, const std::string& cam) {
    auto rows = m.queryTargets(Ctx(), cam);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }

  std::string tenant_, site_;
};

TEST_F(MotionManagerTest, TargetsApplyTheDefaults) {
  struct Case {
    std::string name;
    double cfgThreshold;
    int64_t cfgCooldown;
    std::string threshold, cooldown;
    double wantThreshold;
    platform::Nanos wantCooldown;
  } cases[] = {
      {"all defaults", 0, 0, "NULL", "NULL", 0.04, 15s},
      {"section defaults", 0.1, 30, "NULL", "NULL", 0.1, 30s},
      {"stored values win", 0.1, 30, "0.2", "5", 0.2, 5s},
      {"negative section values", -1, -5, "NULL", "NULL", 0.04, 15s},
  };
  for (const auto& tc : cases) {
    config::Motion cfg;
    cfg.default_threshold = tc.cfgThreshold;
    cfg.cooldown_seconds = tc.cfgCooldown;
    auto m = NewFakeManager(cfg, std::make_shared<Runs>());
    std::string cam = Camera();
    Motion(cam, true, "ffmpeg", tc.threshold, tc.cooldown);
    auto t = Target(*m, cam);
    ASSERT_TRUE(t) << tc.name;
    EXPECT_EQ(t->Threshold, tc.wantThreshold) << tc.name;
    EXPECT_EQ(t->Cooldown, tc.wantCooldown) << tc.name;
    EXPECT_EQ(t->TenantID, tenant_);
    EXPECT_TRUE(t->Enabled);
  }

  // The stream URL falls back to the main profile; the IP address is bare.
  auto m = NewFakeManager({}, std::make_shared<Runs>());
  std::string cam = Camera("", ", ip_address, onvif_url, driver", ", '10.1.2.3/32', 'http://10.1.2.3/onvif', 'axis'");
  Scalar(
      "INSERT INTO camera_profiles (camera_id, tenant_id, kind, codec, "
      "resolution, fps, rtsp_path) VALUES ('" +
      cam + "', '" + tenant_ +
      "', 'main', 'h264', '640x360', 25, 'rtsp://10.1.2.3/main') RETURNING "
      "id::text");
  Motion(cam, true, "onvif");
  auto t = Target(*m, cam);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RTSPURL, "rtsp://10.1.2.3/main");
  EXPECT_EQ(t->IPAddress, "10.1.2.3");
  EXPECT_EQ(t->ONVIFURL, "http://10.1.2.3/onvif");
  EXPECT_EQ(t->Driver, "axis");
  EXPECT_EQ(signature(*t), "onvif|0.04|15s|axis");

  // Disabled, deleted and unconfigured cameras are not wanted.
  std::string off = Camera(), deleted = Camera(), bare = Camera();
  Motion(off, false);
  Motion(deleted, true);
  Scalar("UPDATE cameras SET deleted_at=now() WHERE id='" + deleted + "' RETURNING id::text");
  EXPECT_FALSE(Target(*m, off));
  EXPECT_FALSE(Target(*m, deleted));
  EXPECT_FALSE(Target(*m, bare));
}

TEST(DriverHost, TakesTheONVIFHostWithItsPortElseTheStreamHost) {
  struct Case {
    cameraMotion cr;
    std::string want;
  } cases[] = {
      {{.RTSPURL = "rtsp://10.0.0.9:554/s", .ONVIFURL = "http://10.0.0.8:8080/onvif", .IPAddress = "10.0.0.7"},
       "10.0.0.8:8080"},
      {{.RTSPURL = "rtsp://10.0.0.9:554/s", .IPAddress = "10.0.0.7"}, "10.0.0.9"},
      {{.RTSPURL = "rtsp://[fe80::1]:554/s"}, "[fe80::1]"},
      {{.RTSPURL = "rtsp://cam.local/s"}, "cam.local"},
      {{.IPAddress = "10.0.0.7"}, "10.0.0.7"},
  };
  for (const auto& tc : cases) EXPECT_EQ(driverHost(tc.cr), tc.want);
}

TEST_F(MotionManagerTest, ReconcileRestartsOnlyForChangedSettings) {
  lw::testing::LogCapture logs;
  auto runs = std::make_shared<Runs>();
  std::string a = Camera(), b = Camera(), c = Camera();
  Motion(a, true);
  Motion(b, true);
  Motion(c, true);
  auto m = NewFakeManager({}, runs);
  // Only this test's cameras: the others of the database are disabled.
  ASSERT_TRUE(Pool()
                  .Exec(Ctx(), "UPDATE camera_motion_config SET enabled=false WHERE camera_id NOT IN ('" + a + "','" +
                                   b + "','" + c + "')")
                  .has_value());
  m->reconcile(Ctx());
  EXPECT_EQ(m->running().size(), 3u);

  struct Step {
    std::string name, sql;
    int wantStarts;
  } steps[] = {
      {"unchanged", "", 1},
      {"stream URL", "UPDATE cameras SET rtsp_url='rtsp://127.0.0.1:2/x' WHERE id='" + a + "'", 1},
      {"ONVIF address", "UPDATE cameras SET onvif_url='http://127.0.0.1/onvif' WHERE id='" + a + "'", 1},
      {"threshold", "UPDATE camera_motion_config SET threshold=0.3 WHERE camera_id='" + a + "'", 2},
      {"cooldown", "UPDATE camera_motion_config SET cooldown_seconds=7 WHERE camera_id='" + a + "'", 3},
      {"source", "UPDATE camera_motion_config SET source='onvif' WHERE camera_id='" + a + "'", 4},
      {"driver", "UPDATE cameras SET driver='hikvision' WHERE id='" + a + "'", 5},
  };
  for (const auto& s : steps) {
    if (!s.sql.empty()) Scalar(s.sql + " RETURNING 1");
    m->reconcile(Ctx());
    EXPECT_TRUE(Eventually([&] { return runs->Started(a) == s.wantStarts; })) << s.name << ": " << runs->Started(a);
  }
  EXPECT_EQ(m->running().at(a), "onvif|0.3|7s|hikvision");
  EXPECT_EQ(runs->Started(b), 1);

  // Disabled: stopped at the next reconcile.
  Motion(b, false);
  m->reconcile(Ctx());
  EXPECT_EQ(m->running().count(b), 0u);
  EXPECT_EQ(logs.Count("motion: detector exited"), 0u);
}

TEST_F(MotionManagerTest, BudgetEndedDetectorsRestartAndShutdown) {
  lw::testing::LogCapture logs;
  auto runs = std::make_shared<Runs>();
  DisableAll();
  std::string a = Camera(), b = Camera(), c = Camera(), gone = Camera();
  for (const auto& cam : {a, b, c}) Motion(cam, true);
  config::Motion cfg;
  cfg.max_detectors = 2;
  auto m = NewFakeManager(cfg, runs);
  m->reconcile(Ctx());
  EXPECT_EQ(m->running().size(), 2u);
  EXPECT_EQ(logs.Count("motion: detector budget full"), 1u);
  m->reconcile(Ctx());
  EXPECT_EQ(logs.Count("motion: detector budget full"), 2u);
  EXPECT_NE(logs.Matching("motion: detector budget full")[0].find("max=2"), std::string::npos)
      << logs.Matching("motion: detector budget full")[0];

  // RestartDetection after disabling stops the detector and starts nothing.
  std::string victim = m->running().begin()->first;
  Motion(victim, false);
  EXPECT_FALSE(m->RestartDetection(Ctx(), victim));
  EXPECT_EQ(m->running().count(victim), 0u);
  // The freed slot goes to the waiting camera at the next reconcile.
  m->reconcile(Ctx());
  EXPECT_EQ(m->running().size(), 2u);

  // A detector that ends by itself is logged and started again at the next
  // reconcile; RestartDetection of an enabled camera starts it at once.
  DisableAll();
  Motion(gone, true);
  auto runs2 = std::make_shared<Runs>();
  auto m2 = NewFakeManager({}, runs2, {gone});
  m2->reconcile(Ctx());
  EXPECT_TRUE(Eventually([&] { return runs2->Started(gone) == 1 && m2->running().empty(); }));
  EXPECT_TRUE(Eventually([&] { return logs.Count("motion: detector exited") == 1; }));
  m2->reconcile(Ctx());
  EXPECT_TRUE(Eventually([&] { return runs2->Started(gone) == 2; }));
  EXPECT_FALSE(m2->RestartDetection(Ctx(), gone));
  EXPECT_TRUE(Eventually([&] { return runs2->Started(gone) == 3; }));

  // Shutdown: Run ends every detector; one that outlasts 6 s is logged and
  // left behind.
  DisableAll();
  Motion(a, true);
  Motion(b, true);
  auto runs3 = std::make_shared<Runs>();
  config::Motion quick;
  quick.reconcile_interval = config::Duration(std::chrono::milliseconds(50));
  auto m3 = NewFakeManager(quick, runs3, {}, 8s);
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  Error runErr;
  std::thread run([&, ctx = ctx] { runErr = m3->Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return runs3->Started(a) == 1 && runs3->Started(b) == 1; }));
  auto start = std::chrono::steady_clock::now();
  cancel();
  run.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 7500ms);  // one shared 6 s bound, not 6 s per detector
  EXPECT_EQ(runErr, platform::ErrCanceled);
  EXPECT_EQ(logs.Count("motion: detector drain timed out"), 2u);
  EXPECT_TRUE(m3->running().empty());
}

TEST_F(MotionManagerTest, MotionBecomesAnEventAndCallsBothHooks) {
  DisableAll();
  std::string cam = Camera();
  Motion(cam, true, "ffmpeg", "NULL", "10");
  const platform::Time t0 = platform::Now();
  std::vector<Tick> ticks = {{t0, 0.5, "ffmpeg"}, {t0 + 5s, 0.6, "ffmpeg"}, {t0 + 10s, 0.25, "ffmpeg"}};

  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, platform::Time>> observed;
  std::vector<EventInfo> events;
  Options o;
  o.Pool = SharedPool();
  o.Observer = [&](std::string_view c, std::string_view t, platform::Time at) {
    std::lock_guard lk(mu);
    observed.emplace_back(std::string(c), std::string(t), at);
  };
  o.OnEvent = [&](const EventInfo& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  };
  auto m = NewManager(o);
  auto runs = std::make_shared<Runs>();
  m->setDetectorFactory([&](const cameraMotion& cr) -> Result<std::unique_ptr<Detector>> {
    return std::unique_ptr<Detector>(new FakeDetector(runs, cr.CameraID, false, 0s, ticks));
  });
  m->reconcile(Ctx());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return events.size() == 2;
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(observed.size(), 2u);  // the tick at +5 s is inside the cooldown
    EXPECT_EQ(observed[0], std::make_tuple(cam, tenant_, t0));
    EXPECT_EQ(std::get<2>(observed[1]), t0 + 10s);
    EXPECT_EQ(events[0].CameraID, cam);
    EXPECT_EQ(events[0].TenantID, tenant_);
    EXPECT_EQ(events[0].EventType, "motion");
    EXPECT_EQ(events[0].Severity, "info");
    EXPECT_EQ(events[0].At, t0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM events WHERE camera_id='" + cam + "'"), "2");
    EXPECT_EQ(Scalar("SELECT event_type || ' ' || severity || ' ' || "
                     "payload::text || ' ' || tenant_id FROM events "
                     "WHERE id='" +
                     events[1].EventID + "'"),
              "motion info {\"score\": 0.25, \"source\": \"ffmpeg\"} " + tenant_);
  }

  // A failed write still reaches the observer, never the event hook.
  m->setEventSink([](const cameraMotion&, const Tick&) { return std::string(); });
  {
    std::lock_guard lk(mu);
    observed.clear();
    events.clear();
  }
  ASSERT_FALSE(m->RestartDetection(Ctx(), cam));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return observed.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_TRUE(events.empty());
}

TEST_F(MotionManagerTest, BuildChoosesTheDetector) {
  lw::testing::LogCapture logs;
  onvif::testdevice::Device dev([](const onvif::testdevice::RawRequest&) { return onvif::testdevice::Reply{}; });
  auto loop = onvif::testdevice::LoopbackPolicy();
  class Vendor : public driver::Driver, public driver::EventSource {
   public:
    explicit Vendor(std::string id) : id_(std::move(id)) {}
    Result<driver::Capabilities> Capabilities(const Context&, const driver::DeviceEndpoint&,
                                              const driver::Credentials*) override {
      return driver::Capabilities{};
    }
    std::string ID() const override { return id_; }
    Result<driver::MatchResult> Match(const Context&, const driver::DeviceEndpoint&,
                                      const driver::Credentials*) override {
      return driver::MatchResult{};
    }
    Result<driver::EventStream> Subscribe(const Context&, const driver::DeviceEndpoint&,
                                          const driver::Credentials*) override {
      return platform::Fail(driver::ErrUnsupported);
    }

   private:
    std::string id_;
  };
  auto registry = std::make_shared<driver::Registry>(
      std::make_shared<Vendor>("generic"),
      std::vector<std::shared_ptr<driver::Driver>>{std::make_shared<Vendor>("hikvision")});
  auto make = [&](bool withONVIF, egress::Policy policy) {
    Options o;
    o.Pool = SharedPool();
    o.Policy = policy;
    o.Drivers = registry;
    if (withONVIF) o.ONVIF = std::make_shared<onvif::HTTPClient>(policy);
    return NewManager(std::move(o));
  };
  auto m = make(true, loop);
  enum Kind { kDriver, kONVIF, kFFmpeg, kError };
  struct Case {
    std::string name;
    cameraMotion cr;
    Kind want;
    const Error* wantErr = nullptr;
  } cases[] = {
      {"vendor driver", {.Source = "onvif", .ONVIFURL = dev.URL(), .Driver = "hikvision"}, kDriver},
      {"generic driver", {.Source = "onvif", .ONVIFURL = dev.URL(), .Driver = "generic"}, kONVIF},
      {"no driver", {.Source = "onvif", .ONVIFURL = dev.URL()}, kONVIF},
      {"unknown driver", {.Source = "onvif", .ONVIFURL = dev.URL(), .Driver = "acme"}, kONVIF},
      {"no ONVIF address", {.Source = "onvif"}, kError, &ErrMotionUnavailable},
      {"unparsable ONVIF address", {.Source = "onvif", .ONVIFURL = "http://"}, kError, &egress::ErrBlocked},
      {"ffmpeg", {.Source = "ffmpeg", .Threshold = 0.2, .RTSPURL = "rtsp://127.0.0.1:8554/s"}, kFFmpeg},
      {"ffmpeg without a URL", {.Source = "ffmpeg"}, kError, &media::ErrSchemeUnsupported},
      {"ffmpeg with http", {.Source = "ffmpeg", .RTSPURL = "http://127.0.0.1/s"}, kError, &media::ErrSchemeUnsupported},
      {"unknown source", {.Source = "pir"}, kError, &ErrMotionUnavailable},
  };
  for (auto& tc : cases) {
    tc.cr.CameraID = platform::NewUUIDString();
    auto d = m->buildDetector(tc.cr);
    if (tc.want == kError) {
      ASSERT_FALSE(d.has_value()) << tc.name;
      EXPECT_TRUE(platform::Is(d.error(), *tc.wantErr)) << tc.name << ": " << d.error().message();
      continue;
    }
    ASSERT_TRUE(d.has_value()) << tc.name << ": " << d.error().message();
    Detector* p = d->get();
    EXPECT_EQ(dynamic_cast<driverDetector*>(p) != nullptr, tc.want == kDriver) << tc.name;
    EXPECT_EQ(dynamic_cast<onvifDetector*>(p) != nullptr, tc.want == kONVIF) << tc.name;
    EXPECT_EQ(dynamic_cast<ffmpegDetector*>(p) != nullptr, tc.want == kFFmpeg) << tc.name;
  }

  // Without an ONVIF client a camera without a vendor driver is refused;
  // with loopback refused by the policy its address is blocked.
  auto noClient = make(false, loop);
  auto d = noClient->buildDetector({.Source = "onvif", .ONVIFURL = dev.URL()});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), ErrMotionUnavailable);
  auto guarded = make(true, egress::Policy{false, 5s, 5s, 1048576});
  d = guarded->buildDetector({.Source = "onvif", .ONVIFURL = dev.URL()});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(platform::Is(d.error(), egress::ErrBlocked)) << d.error().message();
  d = guarded->buildDetector(
      {.CameraID = platform::NewUUIDString(), .Source = "ffmpeg", .RTSPURL = "rtsp://127.0.0.1:8554/s"});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(platform::Is(d.error(), egress::ErrBlocked)) << d.error().message();

  // Bad settings are logged at each reconcile; the other cameras run.
  DisableAll();
  std::string bad = Camera(""), good = Camera("rtsp://127.0.0.1:8554/s");
  Motion(bad, true);
  Motion(good, true);
  auto rm = make(true, loop);
  rm->reconcile(Ctx());
  rm->reconcile(Ctx());
  auto lines = logs.Matching("motion: build detector failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("media: unsupported stream scheme"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(bad), std::string::npos);
  EXPECT_EQ(rm->running().count(good), 1u);
}

TEST_F(MotionManagerTest, SceneScoresOfTheTestCamera) {
  auto cam = lw::testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  DisableAll();
  std::string moving = Camera((*cam)->URL("/moving")), still = Camera((*cam)->URL("/still"));
  Motion(moving, true, "ffmpeg", "NULL", "2");
  Motion(still, true, "ffmpeg", "NULL", "2");
  std::atomic<int> observed{0};
  Options o;
  o.Pool = SharedPool();
  o.Policy = onvif::testdevice::LoopbackPolicy();
  o.Observer = [&](std::string_view c, std::string_view, platform::Time) { observed += c == moving; };
  auto m = NewManager(o);
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  std::thread run([&, ctx = ctx] { m->Run(ctx); });
  auto count = [&](const std::string& c) {
    return std::stoi(Scalar("SELECT count(*) FROM events WHERE camera_id='" + c + "'"));
  };
  EXPECT_TRUE(Eventually([&] { return count(moving) >= 3; }, 20s));
  cancel();
  run.join();
  EXPECT_EQ(count(still), 0);
  EXPECT_EQ(observed, count(moving));
  // Spaced by the cooldown, each with ffmpeg's score.
  auto rows = Pool().Query(Ctx(),
                           "SELECT extract(epoch FROM event_ts - lag(event_ts) OVER (ORDER BY event_ts))::float8, "
                           "payload->>'source', (payload->>'score')::float8, severity FROM events "
                           "WHERE camera_id=$1 ORDER BY event_ts",
                           moving);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  for (size_t i = 0; i < rows->size(); ++i) {
    auto r = (*rows)[i];
    if (i > 0) { EXPECT_GE(*r.Get<double>(0), 2.0); }
    EXPECT_EQ(*r.Get<std::string>(1), "ffmpeg");
    EXPECT_GT(*r.Get<double>(2), 0.04);
    EXPECT_EQ(*r.Get<std::string>(3), "info");
  }
}

// The camera's sealed login reaches ffmpeg inside the pinned URL and never
// the log, also when ffmpeg fails and the detector is logged as exited.
TEST_F(MotionManagerTest, TheStreamLoginReachesFFmpegButNotTheLog) {
  lw::testing::LogCapture logs;
  lw::testing::TempDir dir;
  const auto args = dir.path() / "args";
  const auto bin = dir.path() / "ffmpeg";
  lw::testing::WriteFile(
      bin, "#!/bin/sh\necho \"$*\" > " + args.string() + "\necho \"Input #0, rtsp, from '$*'\" >&2\nexit 1\n");
  std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
  auto box = secret::New(std::string(32, 'k'), 1);
  ASSERT_TRUE(box.has_value());
  auto sealed = box->Encrypt(R"({"u":"viewer","p":"Pa55-w0rd"})");
  ASSERT_TRUE(sealed.has_value());

  DisableAll();
  std::string cam = Camera("rtsp://127.0.0.1:8554/secure");
  Motion(cam, true);
  ASSERT_TRUE(Pool()
                  .Exec(Ctx(),
                        "INSERT INTO camera_credentials (camera_id, tenant_id, secret_enc, nonce, key_version) "
                        "VALUES ($1::uuid, $2::uuid, $3, $4, 1)",
                        cam, tenant_, platform::db::Bytes{sealed->ciphertext}, platform::db::Bytes{sealed->nonce})
                  .has_value());
  Options o;
  o.Pool = SharedPool();
  o.Box = std::make_shared<const secret::Box>(*box);
  o.Policy = onvif::testdevice::LoopbackPolicy();
  o.FFmpegBin = bin.string();
  auto m = NewManager(o);
  m->reconcile(Ctx());
  ASSERT_TRUE(Eventually([&] { return logs.Count("motion: detector exited") == 1; }));
  const std::string got = lw::testing::ReadFile(args);
  EXPECT_NE(got.find("rtsp://viewer:Pa55-w0rd@127.0.0.1:8554/secure"), std::string::npos) << got;
  EXPECT_EQ(logs.All().find("Pa55-w0rd"), std::string::npos) << logs.All();
  EXPECT_NE(logs.Matching("motion: detector exited")[0].find("exit status 1"), std::string::npos);

  // A login sealed under another key fails the build, at every reconcile.
  auto other = secret::New(std::string(32, 'x'), 1);
  Options o2 = o;
  o2.Box = std::make_shared<const secret::Box>(*other);
  auto m2 = NewManager(o2);
  m2->reconcile(Ctx());
  EXPECT_EQ(logs.Count("motion: build detector failed"), 1u);
  EXPECT_TRUE(m2->running().empty());
}

// Device events become events rows with source "onvif" and score 1: a
// camera with a vendor driver through its event stream, one without through
// the ONVIF PullPoint subscription of the real ONVIF client.
TEST_F(MotionManagerTest, DeviceEventsThroughTheManager) {
  MotionDevice dev;
  const platform::Time t0 = platform::Now();
  auto vendor = std::make_shared<FakeVendor>(
      "hikvision", std::vector<driver::Event>{
                       {"tamper", true, t0, {}}, {"motion", false, t0 + 1s, {}}, {"motion", true, t0 + 2s, {}}});
  DisableAll();
  std::string native = Camera("", ", onvif_url, driver, ip_address",
                              ", 'http://192.0.2.7:8080/onvif/device_service', 'hikvision', '192.0.2.7'");
  std::string pulled = Camera("", ", onvif_url", ", '" + dev.URL() + "'");
  Motion(native, true, "onvif", "NULL", "1");
  Motion(pulled, true, "onvif", "NULL", "1");
  Options o;
  o.Pool = SharedPool();
  o.Policy = onvif::testdevice::LoopbackPolicy();
  o.ONVIF = std::make_shared<onvif::HTTPClient>(o.Policy);
  o.Drivers = std::make_shared<driver::Registry>(std::make_shared<PlainDriver>("generic"),
                                                 std::vector<std::shared_ptr<driver::Driver>>{vendor});
  auto m = NewManager(o);
  m->reconcile(Ctx());
  auto rows = [&](const std::string& cam) {
    return Scalar(
        "SELECT count(*) || ' ' || COALESCE(string_agg(payload->>'source' || '/' || (payload->>'score'), ','), "
        "'') FROM events WHERE camera_id='" +
        cam + "'");
  };
  EXPECT_TRUE(Eventually([&] { return rows(native) == "1 onvif/1.0"; })) << rows(native);
  // At the device event's own time.
  EXPECT_EQ(Scalar("SELECT (abs((extract(epoch FROM event_ts) * 1000)::bigint - " +
                   std::to_string(platform::UnixMilli(t0 + 2s)) + ") <= 1)::text FROM events WHERE camera_id='" +
                   native + "'"),
            "true");
  {
    std::lock_guard lk(vendor->mu_);
    EXPECT_EQ(vendor->gotEP.Host, "192.0.2.7:8080");
    EXPECT_EQ(vendor->gotEP.IP, "192.0.2.7");
    EXPECT_EQ(vendor->gotUser, "<none>");
  }
  // The closed stream ended that detector; the next reconcile starts it again.
  EXPECT_TRUE(Eventually([&] { return m->running().count(native) == 0; }));
  m->reconcile(Ctx());
  EXPECT_TRUE(Eventually([&] { return rows(native) == "2 onvif/1.0,onvif/1.0"; })) << rows(native);

  EXPECT_EQ(rows(pulled), "0 ");
  dev.Move();
  EXPECT_TRUE(Eventually([&] { return rows(pulled) == "1 onvif/1.0"; })) << rows(pulled);
}

}  // namespace
}  // namespace lw::motion
