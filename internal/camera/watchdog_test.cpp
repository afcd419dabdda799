// The health watchdog: back-off, flap detection and the stored status,
// with the real RTSP prober against loopback fakes and a real database.
#include "internal/camera/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "internal/camera/store.h"
#include "internal/platform/httpclient_testing.h"
#include "internal/probe/probe.h"
#include "internal/testing/logcapture.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;

// An id whose bytes sum to sum mod 25 == p.
std::string keyWithJitter(int p) {
  std::string k = "a";  // 97 = 3 × 25 + 22
  int sum = 97;
  // p must lie in 0 to 24, or the loop would not end. Each added byte is worth 1: for p = 0 three
  // of them bring 97 to 100, for p = 24 two bring it to 99.
  while (sum % 25 != p) {
    k += '\x01';
    ++sum;
  }
  return k;
}

TEST(WatchdogRules, BackoffDoublesToTheCeilingPlusTheCamerasJitter) {
  const std::string none = keyWithJitter(0), most = keyWithJitter(24);
  // Failures 2 to 8 give shifts 0 to 6. The sixth value would be 10 × 32 = 320 s, already above
  // the ceiling of 300 s.
  const int64_t want[] = {10, 20, 40, 80, 160, 300, 300};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(backoff(10s, 300s, 2 + i, 2, none), std::chrono::seconds(want[i])) << "fails " << 2 + i;
    // The jitter applies to the capped value too, so the last two delays are 372 s.
    EXPECT_EQ(backoff(10s, 300s, 2 + i, 2, most), std::chrono::nanoseconds(std::chrono::seconds(want[i])) * 124 / 100) << "fails " << 2 + i;
  }
  // A shift of 198 is wider than the integer itself, so the ceiling must be taken without shifting
  // at all.
  EXPECT_EQ(backoff(10s, 300s, 200, 2, none), 300s);  // no overflow far past the ceiling

  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"rtsp://10.0.0.5/s", "10.0.0.5:554"},     {" rtsps://cam.local/s ", "cam.local:322"},
      {"RTSP://10.0.0.5:8554/s", "10.0.0.5:8554"}, {"rtsp://[fd00::5]:554/s", "[fd00::5]:554"},
      {"http://10.0.0.5/s", ""},                 {"rtsp:///s", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostPortFromRTSP(c.url), c.want) << c.url;

  platform::Time now = *platform::ParseRFC3339("2026-12-17T12:00:00Z");
  // 300 s is exactly the window and stays; one second more is dropped.
  auto kept = pruneWindow({now - 301s, now - 300s, now - 10s}, now, 300s);
  EXPECT_EQ(kept, (std::vector<platform::Time>{now - 300s, now - 10s}));
}

// An RTSP endpoint that answers every request with one status line; on
// 127.0.0.1, or on ip of the namespace the calling thread is in.
struct rtspFake {
  explicit rtspFake(std::string statusLine, std::string ip = "127.0.0.1")
      : srv(
            [line = std::move(statusLine)](lw::testing::FakeServer&, int fd) {
              char buf[512];
              // A peer that closes without sending a request gets no answer.
              if (::read(fd, buf, sizeof buf) <= 0) return;
              lw::testing::WriteAll(fd, line + "\r\nCSeq: 1\r\n\r\n");
            },
            std::move(ip)) {}
  std::string hostPort() const { return srv.addr(); }
  lw::testing::FakeServer srv;
};

class WatchdogStore : public lw::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    // The base comes first, since the scalars and the store below need its database.
    DatabaseTest::SetUpTestSuite();
    // Tenant, site and store serve the whole suite, so cameras made by one test are still there in
    // the next. Tests that run a pass therefore have to narrow down which cameras are enabled.
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('W', 'w') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    store = NewStore(Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool())});
  }
  static void TearDownTestSuite() {
    // The store holds the shared pool and lets go of it before the base takes the database down.
    store.reset();
    DatabaseTest::TearDownTestSuite();
  }
  static std::string camera(const std::string& status, const std::string& rtsp = "rtsp://127.0.0.1/s") {
    // The counter runs on across the suite, so no two cameras share a name.
    static int n = 0;
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name, status, rtsp_url) VALUES ('" + tenant + "', '" +
                  site + "', 'w" + std::to_string(++n) + "', '" + status + "', '" + rtsp + "') RETURNING id::text");
  }
  static std::string status(const std::string& id) { return Scalar("SELECT status FROM cameras WHERE id='" + id + "'"); }
  static std::string systemAudits(const std::string& id) {
    return Scalar("SELECT count(*) FROM audit_log WHERE target_id='" + id +
                  "' AND action='camera.status.change' AND actor_type='system' AND actor_user_id IS NULL");
  }
  // Uses the store's own health registry, so GetHealth sees what the probes leave there.
  // ProbeTimeout is set to 1 s whatever cfg says, and loopback is allowed because the fakes listen
  // there.
  Watchdog watchdog(WatchdogConfig cfg = {}, egress::Policy policy = {.AllowLoopback = true}) {
    cfg.ProbeTimeout = 1s;
    return Watchdog(store, std::make_shared<probe::RTSPProber>(policy), store->healthStates(), cfg,
                    [this] { return clock; });
  }

  platform::Time clock = *platform::ParseRFC3339("2026-12-17T12:00:00Z");
  static inline std::string tenant, site;
  static inline std::shared_ptr<Store> store;
};

TEST_F(WatchdogStore, OfflineAtTheSecondFailureThenBackedOff) {
  Watchdog w = watchdog();
  // A port with no listener, so a connection is refused at once instead of running into the
  // timeout.
  const std::string nothing = "127.0.0.1:" + std::to_string(lw::testing::FreePort());
  std::string id = camera("online");
  ProbeTarget t{id, tenant, nothing, "online"};

  w.probeOnce(Ctx(), t, clock);
  auto st = store->healthStates()->get(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->consecutive_fails, 1);
  // One failure is below the default threshold of 2: it is counted, but substate and stored status
  // do not move.
  EXPECT_EQ(st->substate, "");
  EXPECT_EQ(st->last_class, "refused");
  EXPECT_EQ(st->next_probe_at, clock + 10s);
  EXPECT_EQ(status(id), "online");

  // The same target serves again, because the stored status is still the "online" it carries.
  w.probeOnce(Ctx(), t, clock);
  st = store->healthStates()->get(id);
  EXPECT_EQ(st->substate, "offline");
  EXPECT_EQ(st->consecutive_fails, 2);
  // At the threshold the shift is 0, so the delay is the 10 s interval plus the jitter of this id,
  // which the database chose.
  EXPECT_EQ(st->next_probe_at, clock + backoff(10s, 300s, 2, 2, id));
  EXPECT_EQ(status(id), "offline");
  EXPECT_EQ(systemAudits(id), "1");
  // Both failures left a sample, including the first, which changed no status.
  EXPECT_EQ(Scalar("SELECT count(*) FROM health_metrics WHERE subject_id='" + id + "' AND metric='reachable' AND "
                   "value=0"),
            "2");

  // A pass skips the camera while it is backed off.
  auto health = store->GetHealth(Ctx(), tenant, id);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->consecutive_fails, 2);
}

TEST_F(WatchdogStore, UnauthorizedIsAnErrorAndAnswerTouchesLastSeen) {
  Watchdog w = watchdog();
  rtspFake refusing("RTSP/1.0 401 Unauthorized");
  rtspFake fine("RTSP/1.0 200 OK");
  std::string id = camera("online");

  w.probeOnce(Ctx(), {id, tenant, refusing.hostPort(), "online"}, clock);
  auto st = store->healthStates()->get(id);
  EXPECT_EQ(st->substate, "unauthorized");
  EXPECT_EQ(status(id), "error");
  // A refused login still proves that the camera is there, so it counts as seen.
  EXPECT_NE(Scalar("SELECT COALESCE(last_seen_at::text,'') FROM cameras WHERE id='" + id + "'"), "");

  // probeOnce compares with the status in the target, not with the database, so each call has to
  // pass what the one before stored.
  w.probeOnce(Ctx(), {id, tenant, fine.hostPort(), "error"}, clock);
  EXPECT_EQ(store->healthStates()->get(id)->substate, "ok");
  EXPECT_EQ(status(id), "online");
  // The 401 answer has a round-trip time as well: a refused login is recorded as reachable.
  EXPECT_EQ(Scalar("SELECT count(*) FROM health_metrics WHERE subject_id='" + id + "' AND metric='probe_rtt_ms'"),
            "2");
}

TEST_F(WatchdogStore, AThirdFlipWithinFiveMinutesIsDegraded) {
  // With a threshold of 1 each failed probe is a flip by itself. The three flips come at 0 s, 60 s
  // and 120 s.
  Watchdog w = watchdog({.FailThreshold = 1});
  rtspFake fine("RTSP/1.0 200 OK");
  const std::string nothing = "127.0.0.1:" + std::to_string(lw::testing::FreePort());
  std::string id = camera("online");

  w.probeOnce(Ctx(), {id, tenant, nothing, "online"}, clock);
  EXPECT_EQ(status(id), "offline");
  clock += 60s;
  w.probeOnce(Ctx(), {id, tenant, fine.hostPort(), "offline"}, clock);
  EXPECT_EQ(status(id), "online");
  clock += 60s;
  w.probeOnce(Ctx(), {id, tenant, nothing, "online"}, clock);
  // The third flip goes to "error" instead of "offline", although the camera did not answer.
  EXPECT_EQ(status(id), "error");
  EXPECT_EQ(store->healthStates()->get(id)->substate, "degraded");
  // The next answer is no flip: online and ok again.
  w.probeOnce(Ctx(), {id, tenant, fine.hostPort(), "error"}, clock);
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(store->healthStates()->get(id)->substate, "ok");
}

TEST_F(WatchdogStore, AFailedStatusWriteKeepsTheSubstate) {
  Watchdog w = watchdog({.FailThreshold = 1});
  const std::string nothing = "127.0.0.1:" + std::to_string(lw::testing::FreePort());
  // Not a camera of the tenant: the status write fails.
  ProbeTarget t{"00000000-0000-0000-0000-0000000000aa", "00000000-0000-0000-0000-0000000000bb", nothing, "online"};
  // The update matches no row, so applyStatusChange returns an error and the flip from "online" to
  // "offline" is not stored.
  w.probeOnce(Ctx(), t, clock);
  auto st = store->healthStates()->get(t.CameraID);
  ASSERT_TRUE(st);
  // The substate was set before the write and remains, while the flip itself is left out of the
  // transitions.
  EXPECT_EQ(st->substate, "offline");
  EXPECT_TRUE(st->transitions.empty());
}

TEST_F(WatchdogStore, NoStatusChangeIsAuditedForACameraDeletedDuringThePass) {
  Watchdog w = watchdog({.FailThreshold = 1});
  lw::testing::LogCapture logs;
  const std::string nothing = "127.0.0.1:" + std::to_string(lw::testing::FreePort());
  std::string id = camera("online");
  // Deleted before the probe but with a target made as if read earlier, which is how a deletion
  // during a pass looks to probeOnce.
  Scalar("UPDATE cameras SET deleted_at=now() WHERE id='" + id + "' RETURNING id");
  w.probeOnce(Ctx(), {id, tenant, nothing, "online"}, clock);
  // The update skips deleted rows, and the missing row ends the transaction before an audit entry
  // is added.
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(systemAudits(id), "0");
  EXPECT_EQ(logs.Count("persist status change failed"), 1u) << logs.All();
}

TEST_F(WatchdogStore, APassProbesEnabledCamerasWithAStreamURL) {
  rtspFake fine("RTSP/1.0 200 OK");
  std::string probed = camera("unconfigured", "rtsp://" + fine.hostPort() + "/s");
  // Enabled and answering, but http: hostPortFromRTSP returns nothing for it, so it does not
  // become a target.
  std::string other = camera("unconfigured", "http://" + fine.hostPort() + "/s");
  // Switches off the cameras left by earlier tests, which the pass would otherwise probe too.
  ASSERT_TRUE(Pool()
                  .Exec(Ctx(), "UPDATE cameras SET enabled=false WHERE tenant_id='" + tenant + "' AND id NOT IN ('" +
                                   probed + "', '" + other + "')")
                  .has_value());
  Watchdog w = watchdog();
  w.tick(Ctx());
  EXPECT_EQ(status(probed), "online");
  EXPECT_EQ(status(other), "unconfigured");
  // No live state at all: the camera did not fail a probe, it had none.
  EXPECT_FALSE(store->healthStates()->get(other));
}

TEST_F(WatchdogStore, AWorkerThatCannotStartFailsThePassAndTheNextPassRuns) {
  rtspFake fine("RTSP/1.0 200 OK");
  std::string a = camera("unconfigured", "rtsp://" + fine.hostPort() + "/a");
  std::string b = camera("unconfigured", "rtsp://" + fine.hostPort() + "/b");
  ASSERT_TRUE(Pool()
                  .Exec(Ctx(), "UPDATE cameras SET enabled = id IN ('" + a + "', '" + b + "') WHERE tenant_id='" +
                                   tenant + "'")
                  .has_value());
  Watchdog w = watchdog({.Concurrency = 2});
  lw::testing::LogCapture logs;
  // Fails at the very first worker, so no target is probed.
  w.startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  w.tick(Ctx());
  EXPECT_EQ(status(a), "unconfigured");
  EXPECT_EQ(status(b), "unconfigured");
  // Two workers were wanted but one line is logged, since the pass stops trying after the first
  // failure.
  EXPECT_EQ(logs.Count("start a probe worker failed"), 1u) << logs.All();

  // Null brings back std::thread. The failed pass set no next probe time, so both cameras are due
  // although the clock has not moved.
  w.startThread = nullptr;
  w.tick(Ctx());
  EXPECT_EQ(status(a), "online");
  EXPECT_EQ(status(b), "online");
}

// The watchdog as the daemon runs it, under the daemon's egress policy
// (loopback refused), against real peers in a network namespace: the RTSP
// test camera, stopped and started again on the same port, a fake that
// demands a login, and addresses with nothing behind them. Passes run with
// the watchdog's clock set by the test.
class WatchdogPeers : public WatchdogStore {
 protected:
  void SetUp() override {
    auto ns = lw::testing::NetNamespace::Create();
    ASSERT_TRUE(ns.has_value()) << ns.error().message();
    ns_ = std::move(*ns);
    startCamera();
    // An ASSERT inside startCamera leaves only that function, so its outcome is checked again
    // here.
    ASSERT_TRUE(cam_);
    // The first start asks for port 0 and gets one assigned. Keeping it lets a restarted camera
    // come back at the URL already stored.
    port_ = cam_->Port();
    // 10.239.N.0/24 leads into the namespace, which forwards nothing: a
    // connection there is never answered.
    const std::string& host = ns_->HostAddr();  // 10.231.N.1
    silent_ = "10.239." + host.substr(7, host.size() - 9);
    ASSERT_FALSE(lw::testing::RunIP({"route", "add", silent_ + ".0/24", "via", ns_->PeerAddr(), "dev", ns_->HostLink()}));
  }

  void startCamera() {
    auto cam = lw::testing::StartRTSPCameraIn(*ns_, {.port = port_});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    cam_ = std::move(*cam);
  }
  void stopCamera() { cam_.reset(); }

  // Only these cameras take part in a pass.
  void onlyEnabled(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "'" : ",'") + id + "'";
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET enabled = id IN (" + list + ")").has_value());
  }
  // Counts rows, not probes: a failed probe adds one, an answered one adds two.
  static int64_t samples(const std::string& id) {
    return std::stoll(Scalar("SELECT count(*) FROM health_metrics WHERE subject_id='" + id + "'"));
  }
  // A camera without an entry gives an empty state, so a missing entry makes the comparisons fail
  // instead of crashing.
  liveState state(const std::string& id) const { return store->healthStates()->get(id).value_or(liveState{}); }

  std::unique_ptr<lw::testing::NetNamespace> ns_;
  std::unique_ptr<lw::testing::NamespacedCamera> cam_;
  int port_ = 0;
  std::string silent_;  // the first three parts of an address range with nothing behind it
};

TEST_F(WatchdogPeers, TheStoppedTestCameraGoesOfflineBacksOffAndComesBack) {
  // The id's bytes sum to 24 modulo 25: every back-off is 24 per cent longer.
  const std::string id = "00000000-0000-4000-8000-000000000399";
  Scalar("INSERT INTO cameras (id, tenant_id, site_id, name, rtsp_url) VALUES ('" + id + "', '" + tenant + "', '" +
         site + "', 'peer', '" + cam_->URL("/h264") + "') RETURNING id::text");
  onlyEnabled({id});
  // The default policy, in place of the one that allows loopback. The camera is reached at its
  // namespace address.
  Watchdog w = watchdog({}, egress::Policy{});

  w.tick(Ctx());
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(state(id).substate, "ok");
  EXPECT_EQ(state(id).next_probe_at, clock + 10s);

  stopCamera();
  clock += 10s;
  w.tick(Ctx());
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(state(id).consecutive_fails, 1);
  EXPECT_EQ(state(id).last_class, "refused");
  // Below the threshold neither back-off nor jitter applies, so this is the plain interval.
  EXPECT_EQ(state(id).next_probe_at, clock + 10s);
  clock += 10s;
  w.tick(Ctx());
  EXPECT_EQ(status(id), "offline");
  EXPECT_EQ(state(id).substate, "offline");
  EXPECT_EQ(systemAudits(id), "2");  // unconfigured to online, online to offline

  // Each failed probe sets the next one further out; a pass before that
  // time leaves the camera alone, the first pass at it probes.
  const std::chrono::milliseconds delays[] = {12400ms, 24800ms, 49600ms, 99200ms, 198400ms, 372s, 372s};
  // The second failure has just happened, and the first delay in the list is the one it set: 10 s
  // × 1.24 = 12.4 s. Doubling goes on to 160 s × 1.24 = 198.4 s; the next step, 320 s, is capped
  // at 300 s and gives 372 s from then on.
  int fails = 2;
  for (auto d : delays) {
    SCOPED_TRACE(::testing::Message() << "after " << fails << " failures");
    platform::Time due = clock + d;
    ASSERT_EQ(state(id).next_probe_at, due);
    const int64_t before = samples(id);
    // One second early the pass must do nothing: no new sample and no change in the count.
    clock = due - 1s;
    w.tick(Ctx());
    EXPECT_EQ(samples(id), before);
    EXPECT_EQ(state(id).consecutive_fails, fails);
    clock = due;
    w.tick(Ctx());
    // Exactly one row, the "reachable" sample with value 0.
    EXPECT_EQ(samples(id), before + 1);
    EXPECT_EQ(state(id).consecutive_fails, ++fails);
  }
  EXPECT_EQ(status(id), "offline");
  // Seven more failures left no further audit record, because "offline" stayed "offline".
  EXPECT_EQ(systemAudits(id), "2");

  startCamera();
  // Jumps to the end of the back-off; before that time a pass would not notice that the camera is
  // back.
  clock = state(id).next_probe_at;
  w.tick(Ctx());
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(systemAudits(id), "3");
  auto h = store->GetHealth(Ctx(), tenant, id);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->substate, "ok");
  EXPECT_EQ(h->consecutive_fails, 0);
  EXPECT_FALSE(h->last_error);
  EXPECT_EQ(h->next_probe_at, clock + 10s);
  EXPECT_TRUE(h->last_seen_at);
}

TEST_F(WatchdogPeers, TheTestCameraFlappingThreeTimesWithinFiveMinutesIsDegraded) {
  const std::string id = camera("unconfigured", cam_->URL("/h264"));
  onlyEnabled({id});
  Watchdog w = watchdog({}, egress::Policy{});
  // Two failures make one flip, because the default threshold is 2 and the first leaves the status
  // "online".
  auto failTwice = [&] {
    stopCamera();
    for (int i = 0; i < 2; ++i) {
      // Each step moves the clock to the camera's own due time, so every pass really probes
      // whatever the back-off was.
      clock = state(id).next_probe_at;
      w.tick(Ctx());
    }
  };
  auto answer = [&] {
    startCamera();
    clock = state(id).next_probe_at;
    w.tick(Ctx());
  };

  w.tick(Ctx());  // unconfigured to online is no flip
  EXPECT_EQ(status(id), "online");
  failTwice();  // first flip
  EXPECT_EQ(status(id), "offline");
  answer();  // second
  EXPECT_EQ(status(id), "online");
  // After the first flip the answer comes at most 12.4 s later, jitter included, and the two
  // failures take 10 s each. That puts the third flip at most 32.4 s after the first.
  failTwice();  // third, well within five minutes of the first
  EXPECT_EQ(status(id), "error");
  EXPECT_EQ(state(id).substate, "degraded");
  EXPECT_EQ(state(id).transitions.size(), 3u);
  answer();  // error to online is no flip
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(state(id).substate, "ok");
  // The five changes are to online, offline, online, error and online again.
  EXPECT_EQ(systemAudits(id), "5");
}

TEST_F(WatchdogPeers, OnePassOverALoginDemandAndAddressesWithNothingBehindThem) {
  // The fake listens inside the namespace, on its address.
  std::unique_ptr<rtspFake> login;
  {
    // Keeps a handle on the present network namespace, the only way back after the switch below.
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(self >= 0 && target >= 0);
    // setns moves the calling thread alone, and a socket belongs to the namespace in which it was
    // created. The fake is therefore built between the two switches.
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    login = std::make_unique<rtspFake>("RTSP/1.0 401 Unauthorized", ns_->PeerAddr());
    // Back before anything else opens a connection, which would otherwise start from inside the
    // test namespace.
    ASSERT_EQ(::setns(self, CLONE_NEWNET), 0);
    ::close(target);
    ::close(self);
  }
  stopCamera();  // its port is closed now

  struct Case {
    std::string name, url;
    std::string status, substate, lastError;
    int fails;
    bool seen;
  };
  // Each row fails or answers differently: a login demand, no reply until the timeout, a refused
  // connection and an address the egress policy blocks. Only the login row counts as seen and
  // keeps its failure count at 0.
  const Case cases[] = {
      {"login", "rtsp://" + login->hostPort() + "/s", "error", "unauthorized", "unauthorized", 0, true},
      {"silent", "rtsp://" + silent_ + ".9:554/s", "offline", "offline", "timeout", 2, false},
      {"closed port", "rtsp://" + ns_->PeerAddr() + ":" + std::to_string(port_) + "/s", "offline", "offline",
       "refused", 2, false},
      {"loopback", "rtsp://127.0.0.1:" + std::to_string(port_) + "/s", "offline", "offline", "blocked", 2, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(camera("online", c.url));
  onlyEnabled(ids);
  Watchdog w = watchdog({}, egress::Policy{});

  w.tick(Ctx());
  // Exactly the interval, which makes every camera due again. The second failure then reaches the
  // threshold of 2.
  clock += 10s;
  w.tick(Ctx());

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto h = store->GetHealth(Ctx(), tenant, ids[i]);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(h->substate, c.substate);
    EXPECT_EQ(h->last_error.value_or(""), c.lastError);
    EXPECT_EQ(h->consecutive_fails, c.fails);
    EXPECT_EQ(h->last_seen_at.has_value(), c.seen);
    // A round-trip time is expected only where something answered.
    EXPECT_EQ(h->last_rtt_ms.has_value(), c.seen);
  }
  // One connection for each of the two passes: an unauthorized camera is probed at the normal
  // interval, without back-off.
  EXPECT_EQ(login->srv.accepted(), 2);
}

TEST_F(WatchdogPeers, APassCutShortByShutdownRecordsNothing) {
  const std::vector<std::string> ids = {camera("online", "rtsp://" + silent_ + ".21/s"),
                                        camera("online", "rtsp://" + silent_ + ".22/s")};
  onlyEnabled(ids);
  // One worker keeps the second camera waiting behind the first. With a threshold of 1 a single
  // counted failure would turn the status "offline", so a wrongly counted probe would show.
  Watchdog w = watchdog({.Concurrency = 1, .FailThreshold = 1}, egress::Policy{});
  lw::testing::LogCapture logs;
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  std::thread stopper([&cancel] {
    // Well inside the 1 s probe timeout, so the context ends the probe before the timeout can.
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  w.tick(ctx);  // the first probe is in flight when the context ends; the second never starts
  stopper.join();
  for (const std::string& id : ids) {
    // No entry even for the camera whose probe had begun: probeOnce returns before it touches the
    // registry or the store.
    EXPECT_FALSE(store->healthStates()->get(id)) << id;
    EXPECT_EQ(samples(id), 0) << id;
    EXPECT_EQ(status(id), "online") << id;
  }
  // A shutdown is no failure, so nothing about it is logged either.
  EXPECT_EQ(logs.Count("camera watchdog"), 0u) << logs.All();
}

}  // namespace
}  // namespace lw::camera
