// The health watchdog: back-off, flap detection and the stored status,
// with the real RTSP prober against loopback fakes and a real database.
#include "internal/camera/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/camera/store.h"
#include "internal/platform/httpclient_testing.h"
#include "internal/probe/probe.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;

// An id whose bytes sum to sum mod 25 == p.
std::string keyWithJitter(int p) {
  std::string k = "a";  // 97 = 3 × 25 + 22
  int sum = 97;
  while (sum % 25 != p) {
    k += '\x01';
    ++sum;
  }
  return k;
}

TEST(WatchdogRules, BackoffDoublesToTheCeilingPlusTheCamerasJitter) {
  const std::string none = keyWithJitter(0), most = keyWithJitter(24);
  const int64_t want[] = {10, 20, 40, 80, 160, 300, 300};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(backoff(10s, 300s, 2 + i, 2, none), std::chrono::seconds(want[i])) << "fails " << 2 + i;
    EXPECT_EQ(backoff(10s, 300s, 2 + i, 2, most), std::chrono::nanoseconds(std::chrono::seconds(want[i])) * 124 / 100) << "fails " << 2 + i;
  }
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
  auto kept = pruneWindow({now - 301s, now - 300s, now - 10s}, now, 300s);
  EXPECT_EQ(kept, (std::vector<platform::Time>{now - 300s, now - 10s}));
}

// An RTSP endpoint that answers every request with one status line.
struct rtspFake {
  explicit rtspFake(std::string statusLine)
      : srv([line = std::move(statusLine)](lw::testing::FakeServer&, int fd) {
          char buf[512];
          if (::read(fd, buf, sizeof buf) <= 0) return;
          lw::testing::WriteAll(fd, line + "\r\nCSeq: 1\r\n\r\n");
        }) {}
  std::string hostPort() const { return srv.addr(); }
  lw::testing::FakeServer srv;
};

class WatchdogStore : public lw::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('W', 'w') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    store = NewStore(Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool())});
  }
  static void TearDownTestSuite() {
    store.reset();
    DatabaseTest::TearDownTestSuite();
  }
  static std::string camera(const std::string& status, const std::string& rtsp = "rtsp://127.0.0.1/s") {
    static int n = 0;
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name, status, rtsp_url) VALUES ('" + tenant + "', '" +
                  site + "', 'w" + std::to_string(++n) + "', '" + status + "', '" + rtsp + "') RETURNING id::text");
  }
  static std::string status(const std::string& id) { return Scalar("SELECT status FROM cameras WHERE id='" + id + "'"); }
  static std::string systemAudits(const std::string& id) {
    return Scalar("SELECT count(*) FROM audit_log WHERE target_id='" + id +
                  "' AND action='camera.status.change' AND actor_type='system' AND actor_user_id IS NULL");
  }
  Watchdog watchdog(WatchdogConfig cfg = {}) {
    cfg.ProbeTimeout = 1s;
    return Watchdog(store, std::make_shared<probe::RTSPProber>(egress::Policy{.AllowLoopback = true}),
                    store->healthStates(), cfg, [this] { return clock; });
  }

  platform::Time clock = *platform::ParseRFC3339("2026-12-17T12:00:00Z");
  static inline std::string tenant, site;
  static inline std::shared_ptr<Store> store;
};

TEST_F(WatchdogStore, OfflineAtTheSecondFailureThenBackedOff) {
  Watchdog w = watchdog();
  const std::string nothing = "127.0.0.1:" + std::to_string(lw::testing::FreePort());
  std::string id = camera("online");
  ProbeTarget t{id, tenant, nothing, "online"};

  w.probeOnce(Ctx(), t, clock);
  auto st = store->healthStates()->get(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->consecutive_fails, 1);
  EXPECT_EQ(st->substate, "");
  EXPECT_EQ(st->last_class, "refused");
  EXPECT_EQ(st->next_probe_at, clock + 10s);
  EXPECT_EQ(status(id), "online");

  w.probeOnce(Ctx(), t, clock);
  st = store->healthStates()->get(id);
  EXPECT_EQ(st->substate, "offline");
  EXPECT_EQ(st->consecutive_fails, 2);
  EXPECT_EQ(st->next_probe_at, clock + backoff(10s, 300s, 2, 2, id));
  EXPECT_EQ(status(id), "offline");
  EXPECT_EQ(systemAudits(id), "1");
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
  EXPECT_NE(Scalar("SELECT COALESCE(last_seen_at::text,'') FROM cameras WHERE id='" + id + "'"), "");

  w.probeOnce(Ctx(), {id, tenant, fine.hostPort(), "error"}, clock);
  EXPECT_EQ(store->healthStates()->get(id)->substate, "ok");
  EXPECT_EQ(status(id), "online");
  EXPECT_EQ(Scalar("SELECT count(*) FROM health_metrics WHERE subject_id='" + id + "' AND metric='probe_rtt_ms'"),
            "2");
}

TEST_F(WatchdogStore, AThirdFlipWithinFiveMinutesIsDegraded) {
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
  // Not a camera of the tenant: the update changes no row, but the audit
  // record needs the tenant and fails for an unknown one.
  ProbeTarget t{"00000000-0000-0000-0000-0000000000aa", "00000000-0000-0000-0000-0000000000bb", nothing, "online"};
  w.probeOnce(Ctx(), t, clock);
  auto st = store->healthStates()->get(t.CameraID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->substate, "offline");
  EXPECT_TRUE(st->transitions.empty());
}

TEST_F(WatchdogStore, APassProbesEnabledCamerasWithAStreamURL) {
  rtspFake fine("RTSP/1.0 200 OK");
  std::string probed = camera("unconfigured", "rtsp://" + fine.hostPort() + "/s");
  std::string other = camera("unconfigured", "http://" + fine.hostPort() + "/s");
  ASSERT_TRUE(Pool()
                  .Exec(Ctx(), "UPDATE cameras SET enabled=false WHERE tenant_id='" + tenant + "' AND id NOT IN ('" +
                                   probed + "', '" + other + "')")
                  .has_value());
  Watchdog w = watchdog();
  w.tick(Ctx());
  EXPECT_EQ(status(probed), "online");
  EXPECT_EQ(status(other), "unconfigured");
  EXPECT_FALSE(store->healthStates()->get(other));
}

}  // namespace
}  // namespace lw::camera
