// One event from OnEvent to the receivers: the raise queues a delivery per
// channel and the dispatcher sends them to a webhook sink, an SMTP sink and
// a Web Push endpoint.
#include <gtest/gtest.h>

#include "internal/alarm/alarm.h"
#include "internal/notify/testsinks.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::alarm {
namespace {

using namespace std::chrono_literals;
using notify::testsinks::readLog;
using notify::testsinks::Sink;

// The database fixture supplies the pool, the context and Scalar, which runs a statement and gives
// back its single value as text. That is why the inserts below end in RETURNING, even where the
// value is unused.
class PipelineTest : public testing::DatabaseTest {};

TEST_F(PipelineTest, AnEventReachesWebhookMailAndPush) {
  testing::TempDir dir;
  const int hookPort = testing::FreePort(), mailPort = testing::FreePort(), pushPort = testing::FreePort();
  // Stands in for the browser's side of a push subscription. The private scalar and auth secret go
  // to the push sink so it can decrypt, while the public point and the same auth go into
  // push_subscriptions for the sender to encrypt with.
  auto sub = platform::P256GenerateKey();
  auto auth = platform::RandomBytes(16);
  platform::Json keys = {{"browser",
                          {{"priv", platform::Base64RawURLEncode(sub->private_scalar)},
                           {"auth", platform::Base64RawURLEncode(*auth)}}}};
  // Written before the sinks start, because the push sink is given this file's path.
  testing::WriteFile(dir.path() / "keys.json", platform::DumpJson(keys));
  Sink hook({"webhook", "127.0.0.1", std::to_string(hookPort), "k3y", (dir.path() / "hook.log").string()});
  Sink mail({"smtp", "127.0.0.1", std::to_string(mailPort), "plain", "-", "-", "pw", (dir.path() / "mail.log").string()});
  Sink push({"push", "127.0.0.1", std::to_string(pushPort), (dir.path() / "keys.json").string(),
             (dir.path() / "push.log").string()});

  const std::string tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 'pipe') RETURNING id::text");
  const std::string site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
  const std::string cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                                 "', 'c') RETURNING id::text");
  const std::string user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                                  "', 'a@x', 'A') RETURNING id::text");
  Scalar("INSERT INTO user_roles (user_id, role_id) SELECT '" + user +
         "', id FROM roles WHERE tenant_id IS NULL AND name = 'viewer' RETURNING 1");
  // The endpoint's last two path parts are for the sink: "browser" is also the name its keys are
  // filed under in keys.json.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) VALUES "
                          "($1, $2, $3, $4, $5)",
                          tenant, user, "http://127.0.0.1:" + std::to_string(pushPort) + "/browser/201",
                          platform::Base64RawURLEncode(sub->public_point), platform::Base64RawURLEncode(*auth)));

  // This box seals the webhook secret here and is later handed to the dispatcher, which needs the
  // same key and version to open it.
  auto box = std::make_shared<const secret::Box>(*secret::New(std::string(32, 'b'), 1));
  auto sealed = box->Encrypt("k3y");
  // Adds a channel and a notification rule that names just the tenant and channel, so the raise is
  // routed to it. The three secret columns are filled or left NULL together, as the ciphertext is
  // of no use without its nonce and key version.
  auto channel = [&](const std::string& kind, const std::string& config, bool secret) {
    auto row = Pool().QueryOne(Ctx(),
                               "INSERT INTO notification_channels (tenant_id, name, kind, config, secret_enc, nonce, "
                               "key_version) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7) RETURNING id::text",
                               tenant, kind, kind, config,
                               secret ? std::optional(db::Bytes{sealed->ciphertext}) : std::nullopt,
                               secret ? std::optional(db::Bytes{sealed->nonce}) : std::nullopt,
                               secret ? std::optional<int64_t>(sealed->version) : std::nullopt);
    const std::string id = *row->Get<std::string>(0);
    Scalar("INSERT INTO notification_rules (tenant_id, channel_id) VALUES ('" + tenant + "', '" + id + "') RETURNING 1");
  };
  // The webhook alone carries a secret. It is the same "k3y" that the hook sink was started with,
  // which is what lets the sink verify the signature.
  channel("webhook", R"({"url":"http://127.0.0.1:)" + std::to_string(hookPort) + R"(/ok"})", true);
  channel("email", R"({"host":"127.0.0.1","port":")" + std::to_string(mailPort) + R"(","from":"vms@x","to":"ops@x"})",
          false);
  channel("push", "{}", false);
  // The rule lists the motion type and sets neither a minimum severity nor cameras, so the warning
  // event below matches on its type. Priority 70 comes back in the mail subject.
  Scalar("INSERT INTO alarm_rules (tenant_id, name, conditions, priority) VALUES ('" + tenant +
         "', 'r', '{\"event_types\":[\"motion\"]}', 70) RETURNING 1");

  Generator g(Options{.Pool = SharedPool(), .Enqueue = notify::Enqueue});
  // OnEvent does its work before returning, so the deliveries can be counted straight away. It
  // also reports no errors to its caller, which makes the count below the first sign of whether
  // the raise worked. One alarm and three channels give 3.
  g.OnEvent(EventInfo{tenant, cam, platform::NewUUIDString(), "motion", "warning",
                      *platform::ParseRFC3339("2026-06-01T12:00:00Z")});
  ASSERT_EQ(Scalar("SELECT count(*) FROM notification_deliveries WHERE tenant_id = '" + tenant + "'"), "3");

  auto vapid = platform::P256GenerateKey();
  auto d = notify::NewDispatcher(
      SharedPool(), box, egress::Policy{.AllowLoopback = true, .DialTimeout = 2s}, notify::Config{},
      notify::PushOptions{platform::Base64RawURLEncode(vapid->public_point),
                          platform::Base64RawURLEncode(vapid->private_scalar), "ops@example.com", 60});
  // A single pass is expected to send all three deliveries.
  auto n = d->dispatchOnce(Ctx());
  ASSERT_TRUE(n) << n.error().message();
  // The aggregate has no ORDER BY, which doesn't matter while the three values are expected to be
  // equal.
  EXPECT_EQ(Scalar("SELECT string_agg(status, ',') FROM notification_deliveries WHERE tenant_id = '" + tenant + "'"),
            "sent,sent,sent");

  // Any of the three rows will do: the webhook body and the decrypted push are both compared with
  // this text, so the test also shows that the channels carry one and the same payload.
  const std::string stored = Scalar("SELECT payload::text FROM notification_deliveries WHERE tenant_id = '" + tenant +
                                    "' LIMIT 1");
  auto hooks = readLog(dir.path() / "hook.log");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["sig_ok"], true);
  // The body has to match the stored payload as text, not just as equivalent JSON.
  EXPECT_EQ(hooks[0]["body"], stored);

  auto mails = readLog(dir.path() / "mail.log");
  ASSERT_EQ(mails.size(), 3u);  // EHLO, MAIL, DATA
  const std::string data = mails[2]["data"];
  // The cut falls before the CRLF that ends the last header, so three header lines contain two
  // newlines. A further header slipped in through a field value would raise the count.
  const std::string head = data.substr(0, data.find("\r\n\r\n"));
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 2) << head;  // exactly three header lines
  EXPECT_TRUE(head.starts_with("From: vms@x\r\nTo: ops@x\r\nSubject: LumenWard alarm raised (priority 70)")) << head;
  EXPECT_NE(data.find("Raised at: 2026-06-01T12:00:00Z"), std::string::npos);

  auto pushes = readLog(dir.path() / "push.log");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["plain"], stored);
  // The time to live is the 60 given in PushOptions.
  EXPECT_EQ(pushes[0]["ttl"], "60");
  EXPECT_EQ(pushes[0]["vapid"], "ok:" + platform::Base64RawURLEncode(vapid->public_point));
}

}  // namespace
}  // namespace lw::alarm
