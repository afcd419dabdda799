// The camera health watchdog through the whole daemon: a camera on the RTSP
// test camera in a network namespace (the daemon refuses loopback) goes
// "offline" when the test camera stops, with a system audit record of the
// change, and "online" again when it is back on the same port. The watchdog
// runs with a one-second interval so the test stays short.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/platform/json.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Json;

TEST(DaemonWatchdog, AStoppedTestCameraGoesOfflineAndComesBackOnline) {
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  auto cam = testing::StartRTSPCameraIn(**ns);
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  const int port = (*cam)->Port();
  const std::string url = (*cam)->URL("/h264");

  auto db = testing::NewMigratedDatabase();
  Install inst(db->name(),
               "watchdog:\n  interval: 1s\n  probe_timeout: 1s\n"
               "discovery:\n  scan_connected: false\n");
  Daemon d(inst.config());
  ASSERT_FALSE(d.WaitFor("camera health watchdog started").is_null());
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  d.DrainInBackground();
  Client api = Client::SignIn(inst.addr(), "admin@example.com", "correct horse");
  const std::string id = api.CreateCameraInFirstSite("gate", url);
  ASSERT_FALSE(id.empty());

  Json h;
  auto healthIs = [&](const std::string& status, int fails) {
    h = api.Data(200, "GET", "/cameras/" + id + "/health");
    return h.value("status", "") == status && h.value("consecutive_fails", -1) >= fails;
  };
  ASSERT_TRUE(Eventually(10s, [&] { return healthIs("online", 0); })) << h;
  EXPECT_EQ(h["substate"], "ok");
  EXPECT_TRUE(h["last_seen_at"].is_string());

  // Offline at the second failed probe; the next one waits for the back-off
  // (an interval and the camera's jitter), long enough to see the count.
  cam->reset();
  ASSERT_TRUE(Eventually(15s, [&] { return healthIs("offline", 2); })) << h;
  EXPECT_EQ(h["consecutive_fails"], 2) << h;
  EXPECT_EQ(h["substate"], "offline");
  EXPECT_EQ(h["last_error"], "refused");

  Json entries = api.Data(200, "GET", "/audit?actor_type=system&target_id=" + id)["entries"];
  ASSERT_TRUE(entries.is_array());
  int changes = 0;
  for (const Json& e : entries) {
    EXPECT_EQ(e["actor_type"], "system");
    EXPECT_TRUE(e["actor_user_id"].is_null());
    changes += e["action"] == "camera.status.change";
  }
  EXPECT_EQ(changes, 2) << entries;  // unconfigured to online, online to offline

  auto again = testing::StartRTSPCameraIn(**ns, {.port = port});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(Eventually(15s, [&] { return healthIs("online", 0); })) << h;
  EXPECT_EQ(h["consecutive_fails"], 0);
  EXPECT_EQ(h["substate"], "ok");
  EXPECT_TRUE(h["last_error"].is_null());
}

}  // namespace
}  // namespace lw::daemon
