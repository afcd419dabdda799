// The software update routes against a release feed on 127.0.0.1 serving a
// real .deb, with the storage helper's exchange recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/api/testserver.h"
#include "internal/api/update_handlers.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/update/feedserver_testing.h"
#include "internal/update/update.h"

namespace lw::api {
namespace {

using namespace testserver;
namespace fs = std::filesystem;

// Drives the update routes end to end: check, apply, the hand-over to the storage helper and the
// result read back from a status file. The fixture puts an update manager that believes it runs
// 0.7.0 behind the live API, with a local feed offering v0.8.0 and a helper that only records its
// request. A locked mutex stops that helper, so the test can look at a running update for as long
// as it needs. The steps of the long test build on each other's manager state and cannot be
// reordered. A second test calls the handlers directly on a store without a manager.
class UpdateAPI : public LiveAPI {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    dir = std::make_unique<lw::testing::TempDir>();
    feed = std::make_unique<update::testing::FeedServer>("v0.8.0", update::testing::BuildDeb("0.8.0"));
    // Locked before the server can take a request, so no apply can slip past the helper. The test
    // body unlocks it, on this same thread, as std::mutex requires.
    gate.lock();
    update::Options o{.FeedBaseURL = feed->Base(),
                      .DownloadDir = (dir->path() / "dl").string(),
                      .StatusFilePath = (dir->path() / "status.json").string(),
                      .CurrentVersion = "0.7.0",
                      .Arch = "amd64"};
    o.PublicKeyFile = update::testing::TestKey().PublicKeyFile();
    o.helper = [](const platform::Context&, const mounthelper::Request& req) -> platform::Result<mounthelper::Response> {
      std::lock_guard g(gate);  // held by the test while it looks at the busy state
      std::lock_guard lk(mu);
      got.push_back(req);
      return mounthelper::Response{.OK = true};
    };
    // The manager is built before startServer creates the suite's shared writer, so it gets its
    // own on the same pool; its rows land in the database the test queries.
    o.Audit = std::make_shared<audit::Writer>(SharedPool());
    manager = update::NewManager(std::move(o));
    startServer(camera::Options{.update = manager});
  }
  static void TearDownTestSuite() {
    // The server goes first because its routes reach the manager through the store; the feed and
    // the directory outlast the manager that was configured with them.
    stopServer();
    manager.reset();
    feed.reset();
    dir.reset();
    DatabaseTest::TearDownTestSuite();
  }
  static Json status() { return call("GET", "/system/update", a.admin_token).json()["data"]; }

  static inline std::unique_ptr<lw::testing::TempDir> dir;
  static inline std::unique_ptr<update::testing::FeedServer> feed;
  static inline std::shared_ptr<update::Manager> manager;
  // gate decides when the helper may answer; mu guards got, which the helper fills while the test
  // runs on. The helper takes gate first, so it never waits for the test while holding mu.
  static inline std::mutex gate, mu;
  static inline std::vector<mounthelper::Request> got;
};

TEST_F(UpdateAPI, CheckApplyAndTheUnitsReport) {
  EXPECT_EQ(call("GET", "/system/update", a.admin_token).body,
            R"({"data":{"current_version":"0.7.0","update_available":false,"state":"idle","can_apply":true}})");

  // A failing feed must come back as 502 and leave the state idle, otherwise the next check would
  // not get through.
  feed->latest_status = 500;
  answer down = call("POST", "/system/update/check", a.admin_token);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, R"({"error":{"code":"feed_unreachable","message":"could not reach the release feed","details":{"detail":"update: fetch feed )" +
                           feed->Base() + R"(/latest: HTTP 500"}}})");
  EXPECT_EQ(status()["state"], "idle");
  feed->latest_status = 200;

  answer checked = call("POST", "/system/update/check", a.admin_token);
  ASSERT_EQ(checked.status, 200) << checked.body;
  Json c = checked.json()["data"];
  EXPECT_EQ(c["state"], "available");
  EXPECT_EQ(c["latest_version"], "v0.8.0");
  EXPECT_EQ(c["update_available"], true);

  answer started = call("POST", "/system/update/apply", a.admin_token);
  ASSERT_EQ(started.status, 202) << started.body;
  std::string st = started.json()["data"]["state"];
  // Either state is right, depending on how far the work got before the answer was written. It
  // cannot be further along, as the helper is still waiting for gate.
  EXPECT_TRUE(st == "downloading" || st == "verifying") << st;
  // The hand-over is held: every further request meets a busy manager.
  const std::string busy = R"({"error":{"code":"update_in_progress","message":"an update is already in progress"}})";
  EXPECT_EQ(call("POST", "/system/update/apply", a.admin_token).body, busy);
  EXPECT_EQ(call("POST", "/system/update/check", a.admin_token).body, busy);
  gate.unlock();
  std::string state;
  // Waits about 5 s at most (500 rounds of 10 ms, plus the requests). Stopping on "failed" too
  // makes a broken update show its status at once.
  for (int i = 0; i < 500 && state != "applying" && state != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = status()["state"];
  }
  ASSERT_EQ(state, "applying") << status().dump();
  {
    std::lock_guard lk(mu);
    // Exactly one request also proves that the refused second apply never reached the helper.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Verb, "update");
    // The feed's tag is v0.8.0, but the helper gets the version without the "v".
    EXPECT_EQ(got[0].Update->Version, "0.8.0");
    EXPECT_EQ(got[0].Update->DebPath, (dir->path() / "dl" / "lumenward_0.8.0_amd64.deb").string());
    EXPECT_EQ(got[0].Update->SHA256, platform::HexEncode(platform::SHA256(feed->Deb())));
  }
  // The attempt before the hand-over, then its outcome.
  EXPECT_EQ(Scalar("SELECT string_agg(metadata->>'outcome', ' ' ORDER BY seq) FROM audit_log WHERE action='update.apply' "
                   "AND tenant_id='" + a.id + "' AND actor_user_id='" + a.admin +
                   "' AND actor_type='user' AND target_type='system' AND host(ip)='127.0.0.1'"),
            "attempted succeeded");

  // The unit reports back through the status file.
  lw::testing::WriteFile(dir->path() / "status.json",
                         R"({"target":"v0.8.0","state":"done","finished_at":"2026-12-17T12:00:00Z"})");
  // The file claims success for v0.8.0 while the manager's version is still 0.7.0, so the outcome
  // is recorded as not ok. The state still returns to idle, which lets the check below run.
  Json after = status();
  EXPECT_EQ(after["state"], "idle");
  EXPECT_EQ(after["last_apply"].dump(),
            R"j({"version":"v0.8.0","ok":false,"error":"apply reported done but running version is 0.7.0 (want 0.8.0)","finished_at":"2026-12-17T12:00:00Z"})j");

  // Nothing newer on the feed: apply has nothing to do.
  feed->tag_override = "v0.7.0";
  ASSERT_EQ(call("POST", "/system/update/check", a.admin_token).status, 200);
  EXPECT_EQ(call("POST", "/system/update/apply", a.admin_token).body,
            R"({"error":{"code":"no_update_available","message":"no newer version is available"}})");
}

TEST(UpdateHandlers, DisabledUpdatesAnswerUnavailable) {
  systemUpdateHandlers h{.store = camera::NewStore(camera::Options{})};
  // No router is involved, so one POST request serves all three handlers.
  for (auto method : {&systemUpdateHandlers::status, &systemUpdateHandlers::check, &systemUpdateHandlers::apply}) {
    auto r = http::Request::New("POST", "/api/v1/system/update");
    ASSERT_TRUE(r.has_value());
    http::Response w;
    (h.*method)(*r, w);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.Body(), R"({"error":{"code":"update_unavailable","message":"software updates are disabled on this system"}})");
  }
}

}  // namespace
}  // namespace lw::api
