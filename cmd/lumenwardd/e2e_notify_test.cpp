// Notifications through the whole daemon: a webhook sink and a Web Push
// endpoint in a test network namespace (the daemon refuses loopback), the
// channel test, and an escalation delivered by the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/notify/testsinks.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using notify::testsinks::readLog;
using notify::testsinks::Sink;
using platform::Json;

// Runs two receivers as processes inside a network namespace, points the daemon at them by the
// namespace's peer address, and drives everything through the API. Each receiver appends what it
// gets to its own log file, and the test judges a delivery by reading that log as well as the
// API's answer. The webhook log is never reset: its first entry comes from the channel test and
// its second from the escalation, so any additional webhook send shifts the later checks.
TEST(DaemonNotify, ChannelTestsAndAnEscalationReachReceiversInANamespace) {
  // Declared before the receivers and the daemon, so it is destroyed after them: locals go in
  // reverse order.
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  const std::string peer = (*ns)->PeerAddr();
  testing::TempDir dir;
  const int hookPort = testing::FreePort(), pushPort = testing::FreePort();
  const std::vector<std::string> inside{"ip", "netns", "exec", (*ns)->Name()};

  // The test plays the browser. The private scalar and the auth secret go to the push receiver
  // through keys.json so that it can decrypt, while the public point and the same auth secret go
  // into the subscription. The two halves must match or no payload can be read.
  auto browser = platform::P256GenerateKey();
  auto auth = platform::RandomBytes(16);
  Json keys = {{"browser",
                {{"priv", platform::Base64RawURLEncode(browser->private_scalar)},
                 {"auth", platform::Base64RawURLEncode(*auth)}}}};
  testing::WriteFile(dir.path() / "keys.json", platform::DumpJson(keys));
  // The key given here has to equal the channel's "secret" below, since sig_ok is checked against
  // it.
  Sink hook({"webhook", peer, std::to_string(hookPort), "k3y", (dir.path() / "hook.log").string()}, inside);
  Sink push({"push", peer, std::to_string(pushPort), (dir.path() / "keys.json").string(),
             (dir.path() / "push.log").string()},
            inside);
  ASSERT_TRUE(hook.ready() && push.ready());

  // A second key pair, separate from the browser's: the daemon signs with the private half from
  // the file, and the push log is later compared with the public half.
  auto vapid = platform::P256GenerateKey();
  testing::WriteFile(dir.path() / "vapid", platform::Base64RawURLEncode(vapid->private_scalar));
  auto db = testing::NewMigratedDatabase();
  // The short dispatcher interval leaves many rounds within the 10 s wait for the escalation.
  Install inst(db->name(), "notifications:\n  dispatcher_interval: 200ms\npush:\n  vapid_private_key_file: " +
                               (dir.path() / "vapid").string() + "\n  vapid_subject: ops@example.com\n");
  Daemon d(inst.config());
  ASSERT_FALSE(d.WaitFor("listening").is_null());
  d.DrainInBackground();
  Client api = Client::SignIn(inst.addr(), "admin@example.com", "correct horse");

  // Webhook: the test reaches the namespace; a loopback target is blocked.
  const std::string hookURL = "http://" + peer + ":" + std::to_string(hookPort);
  Json ch = api.Data(201, "POST", "/notification-channels",
                     R"({"name":"hook","kind":"webhook","enabled":true,"secret":"k3y","config":{"url":")" + hookURL +
                         R"(/ok"}})");
  const std::string hookID = ch.value("id", "");
  auto tested = api.Do("POST", "/notification-channels/" + hookID + ":test");
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.body, R"({"data":{"http_status":200,"ok":true}})");
  auto hooks = readLog(dir.path() / "hook.log");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["sig_ok"], true);
  // Creating the channel succeeds with 201 even for a loopback URL; the refusal comes only when
  // the channel is tested.
  Json loop = api.Data(201, "POST", "/notification-channels",
                       R"({"name":"loop","kind":"webhook","config":{"url":"http://127.0.0.1:9/x"}})");
  auto blocked = api.Do("POST", "/notification-channels/" + loop.value("id", "") + ":test");
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(blocked.body,
            R"({"error":{"code":"channel_url_blocked","message":"channel target blocked by egress policy"}})");

  // Push: the caller's browser answers 201 and decrypts the sample; a
  // browser that only fails makes the test fail.
  const std::string pushBase = "http://" + peer + ":" + std::to_string(pushPort) + "/browser/";
  Json refused = {{"endpoint", pushBase + "201"},
                  {"keys",
                   {{"p256dh", platform::Base64RawURLEncode(browser->public_point)},
                    {"auth", platform::Base64RawURLEncode(*auth)}}}};
  EXPECT_EQ(api.Do("POST", "/notifications/push/subscriptions", platform::DumpJson(refused)).status, 422);
  // The receiver in the namespace speaks plain HTTP, which the API refuses
  // for an endpoint: its subscriptions are stored as ones made before
  // endpoints were checked.
  auto subscribe = [&](const std::string& status) {
    // Tenant and user are taken from the admin's own row, so the subscription belongs to the
    // caller of the channel test. If no user matched, the insert would succeed with zero rows, and
    // only the push checks would notice.
    auto r = db->pool().Exec(platform::Context::Background(),
                             "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) "
                             "SELECT tenant_id, id, $1, $2, $3 FROM users WHERE email = 'admin@example.com'",
                             pushBase + status, platform::Base64RawURLEncode(browser->public_point),
                             platform::Base64RawURLEncode(*auth));
    EXPECT_TRUE(r) << r.error().message();
  };
  subscribe("201");
  Json pushCh = api.Data(201, "POST", "/notification-channels", R"({"name":"push","kind":"push","config":{}})");
  auto pushed = api.Do("POST", "/notification-channels/" + pushCh.value("id", "") + ":test");
  // A push result carries http_status 0 even on success, unlike the webhook's 200.
  EXPECT_EQ(pushed.body, R"({"data":{"http_status":0,"ok":true}})");
  auto pushes = readLog(dir.path() / "push.log");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_NE(pushes[0].value("plain", "").find(R"("alarm_id":"test")"), std::string::npos) << pushes[0].dump();
  EXPECT_EQ(pushes[0]["vapid"], "ok:" + platform::Base64RawURLEncode(vapid->public_point));
  // The working subscription has to go first: with it still present, one push would succeed and
  // the "reached no subscription" answer would not come. The endpoint must equal the stored one,
  // ending in /browser/201.
  api.Do("DELETE", "/notifications/push/subscriptions", R"({"endpoint":")" + pushBase + R"(201"})");
  subscribe("500");
  auto failing = api.Do("POST", "/notification-channels/" + pushCh.value("id", "") + ":test");
  EXPECT_EQ(failing.body, R"({"data":{"error":"notify: push reached no subscription","http_status":0,"ok":false}})");

  // An escalation through the API queues a delivery the dispatcher sends.
  const std::string tenant =
      *db->pool().QueryOne(platform::Context::Background(), "SELECT tenant_id::text FROM users LIMIT 1")
           ->Get<std::string>(0);
  // The rule names only the webhook channel, which is why one delivery is expected below and it
  // lands in hook.log.
  api.Data(201, "POST", "/notification-rules", R"({"channel_id":")" + hookID + R"(","enabled":true})");
  const std::string alarm = *db->pool()
                                 .QueryOne(platform::Context::Background(),
                                           "INSERT INTO alarms (tenant_id, state) VALUES ($1, 'active') RETURNING id::text",
                                           tenant)
                                 ->Get<std::string>(0);
  Json esc = api.Data(200, "POST", "/alarms/" + alarm + ":escalate", R"({"note":"now"})");
  EXPECT_EQ(esc.value("state", ""), "escalated");
  // The size is tested before the element is read, so an empty list just means another try. Two
  // deliveries would never satisfy this, and the wait would run out.
  bool sent = Eventually(10s, [&] {
    Json list = api.Data(200, "GET", "/notification-deliveries?alarm_id=" + alarm);
    return list["deliveries"].size() == 1 && list["deliveries"][0].value("status", "") == "sent";
  });
  EXPECT_TRUE(sent);
  hooks = readLog(dir.path() / "hook.log");
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[1]["sig_ok"], true);
  // The body is matched as text, including the space after the colon, so a change in how the
  // payload is serialised breaks this check even if the JSON means the same.
  EXPECT_NE(hooks[1].value("body", "").find(R"("trigger": "escalated")"), std::string::npos) << hooks[1].dump();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
}  // namespace lw::daemon
