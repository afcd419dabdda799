// The audit trail records what happened: an action that the system refused
// or that failed is never on the trail as one that took place.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/testserver.h"
#include "internal/platform/json.h"
#include "internal/recording/recording.h"

namespace lw::api {
namespace {

using testserver::LiveAPI;

// The daemon's store with a real recording manager (never run: only its
// start checks are reached) and the default outbound policies, which refuse
// this machine's own and link-local addresses.
class AuditOutcomeAPI : public LiveAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    dir = std::make_unique<lw::testing::TempDir>();
    recording::Options ro;
    ro.Pool = SharedPool();
    ro.Config.Root = dir->path().string();
    ro.Config.PoolName = "local";
    ro.Config.PoolID = platform::NewUUIDString();
    ro.Config.QuarantineDir = (dir->path() / "quarantine").string();
    startServer(camera::Options{.recording = recording::NewManager(std::move(ro))});
  }
  static void TearDownTestSuite() {
    LiveAPI::TearDownTestSuite();
    dir.reset();
  }

 protected:
  // The metadata of the trail's records of one action on one target, newest
  // first, as the audit list answers them (compared without regard to the
  // order of their keys).
  static nlohmann::json trail(const std::string& action, const std::string& target) {
    auto got = call("GET", "/audit?action=" + action + "&target_id=" + target, a.admin_token);
    EXPECT_EQ(got.status, 200) << got.body;
    auto j = platform::ParseJson(got.body);
    if (!j) return nlohmann::json::array();
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : (*j)["data"]["entries"]) out.push_back(nlohmann::json::parse(platform::DumpJson(e["metadata"])));
    return out;
  }
  static nlohmann::json list(std::string_view text) { return nlohmann::json::parse(text); }

  static inline std::unique_ptr<lw::testing::TempDir> dir;
};

TEST_F(AuditOutcomeAPI, ARefusedRecordingStartIsARefusalOnTheTrail) {
  auto made = call("POST", "/cameras", a.admin_token,
                   R"({"site_id":")" + a.site + R"(","name":"blocked","rtsp_url":"rtsp://127.0.0.1:9/s"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string cam = made.json()["data"]["id"];

  auto start = call("POST", "/cameras/" + cam + "/recording:start", a.admin_token);
  EXPECT_EQ(start.status, 422) << start.body;
  EXPECT_EQ(start.body,
            R"({"error":{"code":"rtsp_url_blocked","message":"stream url resolves to a blocked address",)"
            R"("details":{"address":"127.0.0.1","rule":"loopback"}}})");
  EXPECT_EQ(Scalar("SELECT recording_enabled::text FROM cameras WHERE id = '" + cam + "'"), "false");
  EXPECT_EQ(trail("recording.start", cam),
            list(R"([{"outcome":"refused","reason":"stream url resolves to a blocked address"}])"));

  // A camera without a stream address is refused the same way.
  auto bare = call("POST", "/cameras", a.admin_token, R"({"site_id":")" + a.site + R"(","name":"bare"})");
  ASSERT_EQ(bare.status, 201) << bare.body;
  const std::string none = bare.json()["data"]["id"];
  EXPECT_EQ(call("POST", "/cameras/" + none + "/recording:start", a.admin_token).status, 422);
  EXPECT_EQ(trail("recording.start", none),
            list(R"([{"outcome":"refused","reason":"camera has no stream url"}])"));

  // A recording mode is saved even when the recorder then cannot start: the
  // change's record stands, and the next one says that the start failed.
  auto mode = call("PUT", "/cameras/" + cam + "/recording", a.admin_token, R"({"mode":"always"})");
  EXPECT_EQ(mode.status, 422) << mode.body;
  EXPECT_EQ(trail("recording.config", cam),
            list(R"([{"outcome":"failed","reason":"configuration saved; stream url resolves to a blocked address"},{}])"));

  // Stopping it is a change that took place, recorded as ever.
  EXPECT_EQ(call("POST", "/cameras/" + cam + "/recording:stop", a.admin_token).status, 204);
  EXPECT_EQ(trail("recording.stop", cam), list("[{}]"));
}

TEST_F(AuditOutcomeAPI, ARefusedChannelTestIsARefusalOnTheTrail) {
  auto made = call("POST", "/notification-channels", a.admin_token,
                   R"({"name":"link","kind":"webhook","config":{"url":"https://hooks.example/x"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["data"]["id"];
  // Stored before addresses were checked: the send refuses it.
  Scalar("UPDATE notification_channels SET config = '{\"url\":\"http://169.254.1.1/x\"}' WHERE id = '" + id +
         "' RETURNING id::text");

  auto test = call("POST", "/notification-channels/" + id + ":test", a.admin_token);
  EXPECT_EQ(test.status, 422) << test.body;
  // The attempt is recorded before the send, its outcome after it.
  EXPECT_EQ(trail("notification.test", id),
            list(R"([{"outcome":"refused","reason":"channel target blocked by egress policy"},{"outcome":"attempted"}])"));
}

}  // namespace
}  // namespace lw::api
