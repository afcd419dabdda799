// The outbox and the senders against a real database and real receivers:
// a webhook sink that checks the signature, an SMTP sink (plain, STARTTLS,
// implicit TLS, AUTH PLAIN) and a Web Push endpoint that decrypts messages
// and checks the VAPID token.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/notify/notify.h"
#include "internal/notify/testsinks.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::notify {
namespace {

using namespace std::chrono_literals;
using testsinks::readLog;
using testsinks::Sink;

// The tests drive the webhook, mail and push senders first by direct calls, then through rows that
// Enqueue writes and a Dispatcher claims and sends. The receivers are Sink objects on loopback
// ports that log requests as JSON; a test sends, then reads the log back to see what really
// arrived. A policy without AllowLoopback blocks these receivers, so senders that are meant to
// reach them get loopbackPolicy. The queue is shared by all tenants, so the outbox fixture empties
// it before each test and gives the test a tenant of its own. Tests of the running loop poll the
// database or wait on a condition variable, with a limit of about 30 seconds.
egress::Policy loopbackPolicy() { return egress::Policy{.AllowLoopback = true, .DialTimeout = 2s, .RequestTimeout = 5s}; }

// Builds a channel in memory for calling a sender directly, with no database row behind it. An
// empty secret stands for a channel without one: webhooks then go out unsigned and mail is sent
// without a login.
Channel channel(std::string kind, std::map<std::string, platform::Json> cfg, std::string secret = "") {
  return Channel{.ID = "c", .Kind = std::move(kind), .Config = std::move(cfg), .Secret = std::move(secret), .Enabled = true};
}

// ---- Webhook --------------------------------------------------------------------------

class WebhookTest : public ::testing::Test {
 protected:
  // The directory comes first because the sink's log lies in it. The sink is given the secret k3y,
  // and a test gets a matching signature by putting the same text in its channel.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    port_ = testing::FreePort();
    sink_ = new Sink({"webhook", "127.0.0.1", std::to_string(port_), "k3y", (dir_->path() / "hook.log").string()});
  }
  static void TearDownTestSuite() {
    // The sink goes before the directory, which still holds the log it writes to.
    delete sink_;
    delete dir_;
  }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Reads the whole log afresh on each call. Requests of the whole suite gather in one file, so
  // the tests look at back(), the latest request, and not at a fixed index.
  static std::vector<platform::Json> log() { return readLog(dir_->path() / "hook.log"); }

  static testing::TempDir* dir_;
  static Sink* sink_;
  static int port_;
};
testing::TempDir* WebhookTest::dir_ = nullptr;
Sink* WebhookTest::sink_ = nullptr;
int WebhookTest::port_ = 0;

TEST_F(WebhookTest, SignsAndMapsAnswers) {
  auto client = NewHTTPClient(loopbackPolicy(), 2s);
  const std::string body = R"({"alarm_id": "a", "priority": 50})";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the send
  // succeeded.
  ASSERT_FALSE(SendWebhook(platform::Context::Background(), *client, channel("webhook", {{"url", url("/ok")}}, "k3y"), body));
  auto entries = log();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back()["sig_ok"], true);
  // Compared as text and not as parsed JSON: the signature covers bytes, so even a changed space
  // after a colon would matter to a receiver.
  EXPECT_EQ(entries.back()["body"], body);
  EXPECT_EQ(entries.back()["content_type"], "application/json");

  // The same send without a secret must carry no signature at all, which the sink logs as null,
  // and must still succeed.
  ASSERT_FALSE(SendWebhook(platform::Context::Background(), *client, channel("webhook", {{"url", url("/ok")}}), body));
  EXPECT_TRUE(log().back()["sig"].is_null());

  // The message is checked at both ends because the middle depends on the port. Is() then shows
  // that the cause stays recognisable through the added prefix, so callers need not compare text.
  Error redirect = SendWebhook(platform::Context::Background(), *client, channel("webhook", {{"url", url("/redirect")}}), body);
  EXPECT_TRUE(redirect.message().starts_with("notify: webhook redirect refused: ")) << redirect.message();
  EXPECT_TRUE(redirect.message().ends_with("notify: redirects are not followed")) << redirect.message();
  EXPECT_TRUE(platform::Is(redirect, errStopRedirect));
  EXPECT_EQ(SendWebhook(platform::Context::Background(), *client, channel("webhook", {{"url", url("/fail")}}), body).message(),
            "notify: webhook returned 500");
  EXPECT_EQ(SendWebhook(platform::Context::Background(), *client, channel("webhook", {}), body).message(),
            "notify: webhook channel has no url");

  // An endpoint answering later than the client's limit fails the send.
  auto hasty = NewHTTPClient(loopbackPolicy(), 500ms);
  // The bound of 2 s lies between the client's 500 ms and the policy's RequestTimeout of 5 s. A
  // send that went on until the longer limit would return an error too, but would fail this check.
  auto t0 = std::chrono::steady_clock::now();
  Error late = SendWebhook(platform::Context::Background(), *hasty, channel("webhook", {{"url", url("/slow")}}), body);
  EXPECT_TRUE(late) << "a late answer counted as sent";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // This policy leaves AllowLoopback unset. The URL is the one that worked above, so the refusal
  // comes from the policy and not from the receiver.
  auto guarded = NewHTTPClient(egress::Policy{.DialTimeout = 2s}, 2s);
  Error blocked = SendWebhook(platform::Context::Background(), *guarded, channel("webhook", {{"url", url("/ok")}}), body);
  EXPECT_TRUE(platform::Is(blocked, egress::ErrBlocked)) << blocked.message();
  EXPECT_TRUE(blocked.message().starts_with("notify: webhook dial blocked: ")) << blocked.message();
}

// ---- SMTP -------------------------------------------------------------------------------

class EmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // One set of certificates serves the whole suite, while each test starts its own sinks. The
    // files lie in dir_, so the directory has to outlive the sinks that are given their paths.
    ca_ = new testsinks::TestCA(testsinks::makeCA(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  // A sink in the given mode; its log file is returned.
  std::unique_ptr<Sink> start(const std::string& host, int port, const std::string& mode, const std::string& logName) {
    // The certificate, key and password s3cret are passed in each mode, plain included. The sink
    // lives as long as the returned pointer, so a test must keep it in a variable until its last
    // send.
    return std::make_unique<Sink>(std::vector<std::string>{"smtp", host, std::to_string(port), mode, ca_->cert.string(),
                                                           ca_->key.string(), "s3cret",
                                                           (dir_->path() / logName).string()});
  }
  Channel mailChannel(const std::string& host, int port, bool tls = false, std::string secret = "") {
    // The port is stored as a string because the sender does not accept a JSON number there. The
    // from address also serves as the login name, as the AUTH entry in the TLS test shows.
    std::map<std::string, platform::Json> cfg{{"host", host}, {"port", std::to_string(port)}, {"from", "vms@example.com"},
                                              {"to", "ops@example.com"}};
    // The key is added only for implicit TLS. Without it the sender starts in plain text and
    // upgrades when the server offers STARTTLS, so one helper covers three kinds of server.
    if (tls) cfg["use_tls"] = true;
    return channel("email", std::move(cfg), std::move(secret));
  }
  // Makes the sender trust the test authority. Leaving this argument out of SendEmail is how a
  // test shows that an unknown certificate is refused.
  EmailOptions roots() const { return EmailOptions{.ca_file = ca_->ca.string()}; }
  std::vector<platform::Json> log(const std::string& name) { return readLog(dir_->path() / name); }
  // Reduces a log to the order of commands and whether each came over TLS, so one comparison
  // covers both: an EHLO before the upgrade gives "EHLO", the one after it "EHLO+tls". Each entry
  // must hold both a cmd string and a tls flag.
  static std::vector<std::string> commands(const std::vector<platform::Json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["cmd"].get<std::string>() + (e["tls"].get<bool>() ? "+tls" : ""));
    return out;
  }

  static testing::TempDir* dir_;
  static testsinks::TestCA* ca_;
};
testing::TempDir* EmailTest::dir_ = nullptr;
testsinks::TestCA* EmailTest::ca_ = nullptr;

TEST_F(EmailTest, PlainSendsExactlyThreeHeaderLines) {
  const int port = testing::FreePort();
  auto sink = start("127.0.0.1", port, "plain", "plain.log");
  // The subject holds a line break that would otherwise start a new line in the header block.
  // Dropping CR and LF but keeping the space gives "raised (priority 50)". The body has bare LF
  // endings and a line starting with a dot, which SMTP treats specially.
  EmailBody mail{"LumenWard alarm raised\r\n (priority 50)", "An alarm was raised.\n\n.leading dot\nEnd\n"};
  Error err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.1", port), mail, roots());
  ASSERT_FALSE(err) << err.message();
  auto entries = log("plain.log");
  // There is no AUTH because the channel has no secret. The recipients have no entry of their own
  // in this list; they are logged with DATA, which is why entries[2] is asked for the envelope as
  // well as the text.
  ASSERT_EQ(commands(entries), (std::vector<std::string>{"EHLO", "MAIL", "DATA"}));
  EXPECT_EQ(entries[0]["arg"], "localhost");
  EXPECT_EQ(entries[2]["from"], "vms@example.com");
  EXPECT_EQ(entries[2]["to"], platform::Json::array({"ops@example.com"}));
  // The whole message is compared, so an added header would fail the test. Each LF has become
  // CRLF, and ".leading dot" still has exactly one dot: a dot doubled for the transfer has been
  // taken off again by the receiver.
  EXPECT_EQ(entries[2]["data"],
            "From: vms@example.com\r\nTo: ops@example.com\r\nSubject: LumenWard alarm raised (priority 50)\r\n\r\n"
            "An alarm was raised.\r\n\r\n.leading dot\r\nEnd\r\n");
}

TEST_F(EmailTest, StartTLSAndImplicitTLSCarryTheLogin) {
  const int p1 = testing::FreePort();
  auto starttls = start("127.0.0.1", p1, "starttls", "starttls.log");
  Error err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.1", p1, false, "s3cret"),
                        EmailBody{"s", "t\n"}, roots());
  ASSERT_FALSE(err) << err.message();
  auto entries = log("starttls.log");
  // EHLO appears twice because a client must greet again after STARTTLS; what the server said
  // before encryption no longer counts. The login comes after the upgrade, at index 2.
  EXPECT_EQ(commands(entries), (std::vector<std::string>{"EHLO", "EHLO+tls", "AUTH+tls", "MAIL+tls", "DATA+tls"}));
  EXPECT_EQ(entries[2]["ok"], true);
  EXPECT_EQ(entries[2]["user"], "vms@example.com");

  const int p2 = testing::FreePort();
  auto tls = start("127.0.0.1", p2, "tls", "tls.log");
  err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.1", p2, true, "s3cret"),
                  EmailBody{"s", "t\n"}, roots());
  ASSERT_FALSE(err) << err.message();
  // With implicit TLS the connection is encrypted from the first byte, so no command appears
  // without the suffix and one EHLO is enough.
  EXPECT_EQ(commands(log("tls.log")), (std::vector<std::string>{"EHLO+tls", "AUTH+tls", "MAIL+tls", "DATA+tls"}));

  // Certificates are verified: without the test roots the handshake fails.
  err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.1", p2, true),
                  EmailBody{"s", "t\n"});
  EXPECT_TRUE(err.message().starts_with("notify: smtp handshake with 127.0.0.1: ")) << err.message();

  // A wrong password fails at AUTH and sends nothing.
  err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.1", p1, false, "wrong"),
                  EmailBody{"s", "t\n"}, roots());
  EXPECT_TRUE(err.message().starts_with("notify: smtp auth: ")) << err.message();
}

TEST_F(EmailTest, APasswordNeverGoesUnencryptedExceptToTheLocalHost) {
  const int p1 = testing::FreePort();
  auto remote = start("127.0.0.2", p1, "plain", "remote.log");
  // The refusal comes from the sender itself: the sink would accept s3cret, but the log below ends
  // at EHLO, so the password was never put on the wire.
  Error err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.2", p1, false, "s3cret"),
                        EmailBody{"s", "t\n"}, roots());
  EXPECT_TRUE(err.message().starts_with("notify: smtp auth: ")) << err.message();
  EXPECT_EQ(commands(log("remote.log")), (std::vector<std::string>{"EHLO"}));  // no AUTH, no MAIL

  // Without a secret the same server is spoken to in the clear.
  err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.2", p1), EmailBody{"s", "t\n"});
  EXPECT_FALSE(err) << err.message();

  const int p2 = testing::FreePort();
  auto local = start("127.0.0.1", p2, "plain", "local.log");
  err = SendEmail(platform::Context::Background(), loopbackPolicy(), mailChannel("127.0.0.1", p2, false, "s3cret"),
                  EmailBody{"s", "t\n"});
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(commands(log("local.log")), (std::vector<std::string>{"EHLO", "AUTH", "MAIL", "DATA"}));
}

TEST_F(EmailTest, RefusesBadFieldsBeforeDialling) {
  const int port = testing::FreePort();
  auto sink = start("127.0.0.1", port, "plain", "refused.log");
  // CR or LF in a field could end an SMTP command and start another, as the RCPT text in the first
  // case tries to. The host is built with length 10, nine characters plus the NUL; built from the
  // literal alone, the string would stop before the NUL.
  struct Case {
    std::string key, value;
  } cases[] = {{"to", "ops@example.com\r\nRCPT TO:<x@y>"}, {"from", "a@b\n"}, {"host", std::string("127.0.0.1\0", 10)},
               {"port", std::to_string(port) + "\r"}};
  for (const Case& c : cases) {
    // Each round starts from a fresh valid channel and spoils one field, so the error can be put
    // down to that field.
    Channel ch = mailChannel("127.0.0.1", port);
    ch.Config[c.key] = c.value;
    Error err = SendEmail(platform::Context::Background(), loopbackPolicy(), ch, EmailBody{"s", "t"});
    EXPECT_EQ(err.message(), "notify: email channel fields must not hold CR, LF or NUL") << c.key;
  }
  // An empty log shows that the check runs before any SMTP command is sent, not merely before the
  // message is.
  EXPECT_TRUE(log("refused.log").empty());

  Channel numeric = mailChannel("127.0.0.1", port);
  // A number is treated like a missing field and not converted. The message therefore names the
  // required fields and says nothing about the type.
  numeric.Config["port"] = 587;
  EXPECT_EQ(SendEmail(platform::Context::Background(), loopbackPolicy(), numeric, EmailBody{}).message(),
            "notify: email channel requires host, port, from, to");
  // The fields are valid here, so the call gets as far as dialling, where a default policy refuses
  // loopback. The empty mail body plays no part because nothing is sent.
  Error blocked = SendEmail(platform::Context::Background(), egress::Policy{}, mailChannel("127.0.0.1", port), EmailBody{});
  EXPECT_TRUE(platform::Is(blocked, egress::ErrBlocked));
  EXPECT_TRUE(blocked.message().starts_with("notify: smtp dial blocked: ")) << blocked.message();
}

// ---- The outbox and the dispatcher ----------------------------------------------------------

class OutboxTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The dispatcher serves every tenant: start each test with an empty queue.
    ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM notification_deliveries"));
    // Runs after the queue is emptied, and gives each test fresh rows, so deliveries() cannot
    // count what an earlier test left behind.
    newTenant();
  }
  // Makes a tenant with a site, a camera and an alarm rule the current one.
  void newTenant() {
    // The UUID in the slug keeps repeated tenants apart. The rows are made in the order in which
    // they refer to each other. A second call overwrites the four id members, so a test that still
    // needs the old tenant must copy its id first.
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't" + platform::NewUUIDString() + "') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
    cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                 "', 'c') RETURNING id::text");
    rule = Scalar("INSERT INTO alarm_rules (tenant_id, name) VALUES ('" + tenant + "', 'r') RETURNING id::text");
  }
  std::string newAlarm(const std::string& camera) {
    // An empty camera is written as NULL, which gives an alarm tied to no camera; the push test
    // needs one. The alarm belongs to the current tenant and rule.
    return Scalar("INSERT INTO alarms (tenant_id, camera_id, rule_id, state) VALUES ('" + tenant + "', " +
                  (camera.empty() ? std::string("NULL") : "'" + camera + "'") + ", '" + rule +
                  "', 'cleared') RETURNING id::text");
  }
  std::string newChannel(const std::string& kind, const std::string& config, int throttle = 0,
                         const std::string& alarmRule = "", const secret::Box* box = nullptr,
                         const std::string& secretText = "") {
    // Creates both a channel and the notification rule that points at it, since Enqueue finds its
    // targets through rules. The config text must be valid JSON for the jsonb cast but need not be
    // an object, which lets a test store a config that the dispatcher cannot use.
    std::string ch;
    if (box && !secretText.empty()) {
      // Encryption yields three parts, stored together: ciphertext, nonce and key version. A
      // dispatcher must be given the same box to read the secret back.
      auto sealed = box->Encrypt(secretText);
      auto row = Pool().QueryOne(Ctx(),
                                 "INSERT INTO notification_channels (tenant_id, name, kind, config, secret_enc, nonce, "
                                 "key_version) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7) RETURNING id::text",
                                 tenant, platform::NewUUIDString(), kind, config, db::Bytes{sealed->ciphertext},
                                 db::Bytes{sealed->nonce}, sealed->version);
      ch = *row->Get<std::string>(0);
    } else {
      ch = *Pool().QueryOne(Ctx(),
                            "INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ($1, $2, $3, "
                            "$4::jsonb) RETURNING id::text",
                            tenant, platform::NewUUIDString(), kind, config)
                ->Get<std::string>(0);
    }
    // An empty optional is stored as NULL, which makes the rule match alarms of any alarm rule. An
    // empty string would fail the uuid cast instead.
    std::optional<std::string> ar;
    if (!alarmRule.empty()) ar = alarmRule;
    EXPECT_TRUE(Pool().Exec(Ctx(),
                            "INSERT INTO notification_rules (tenant_id, channel_id, alarm_rule_id, throttle_sec) "
                            "VALUES ($1, $2, $3::uuid, $4)",
                            tenant, ch, ar, throttle));
    return ch;
  }
  Error enqueue(const std::string& alarm, const std::string& ruleID, const std::string& payload = "") {
    // Enqueue writes inside a transaction owned by its caller, so the queued rows become visible
    // to a dispatcher at the commit and not before.
    auto tx = Pool().Begin(Ctx());
    if (!tx) return tx.error();
    LW_CHECK(Enqueue(Ctx(), *tx, AlarmEvent{tenant, alarm, ruleID, "raised", payload}));
    return tx->Commit(Ctx());
  }
  std::string deliveries(const std::string& where) {
    // The count comes back as text, so it is compared with "3" and not 3. It covers the current
    // tenant; after newTenant() the earlier tenant's rows have to be counted with a query of their
    // own.
    return Scalar("SELECT count(*) FROM notification_deliveries WHERE tenant_id = '" + tenant + "' AND " + where);
  }

  std::string tenant, site, cam, rule;
};

TEST_F(OutboxTest, EnqueueChoosesTargetsAndThrottlesOnSentDeliveries) {
  const std::string alarm = newAlarm(cam);
  ASSERT_FALSE(enqueue(alarm, rule));  // no rules: nothing, no error
  EXPECT_EQ(deliveries("true"), "0");

  // Five channels follow, each for one way of being chosen or passed over: any alarm rule, this
  // rule, another rule, a throttle of 60 s, and disabled.
  const std::string any = newChannel("webhook", R"({"url":"http://x"})");
  const std::string mine = newChannel("webhook", R"({"url":"http://x"})", 0, rule);
  const std::string other_rule = Scalar("INSERT INTO alarm_rules (tenant_id, name) VALUES ('" + tenant +
                                        "', 'other') RETURNING id::text");
  newChannel("webhook", R"({"url":"http://x"})", 0, other_rule);
  const std::string throttled = newChannel("webhook", R"({"url":"http://x"})", 60);
  const std::string off = newChannel("webhook", R"({"url":"http://x"})");
  // RETURNING 1 gives Scalar a row to read, as an UPDATE without it returns none.
  Scalar("UPDATE notification_channels SET enabled = false WHERE id = '" + off + "' RETURNING 1");

  ASSERT_FALSE(enqueue(alarm, rule));
  EXPECT_EQ(deliveries("true"), "3");  // any, mine, throttled
  // An empty payload is stored as an empty JSON object, so the column still holds valid JSON.
  EXPECT_EQ(deliveries("payload = '{}'::jsonb"), "3");
  // This adds one row each for the first and the throttled channel. The throttled one now has two
  // although its limit is 60 s, because both rows are pending and the throttle looks at sent ones.
  ASSERT_FALSE(enqueue(alarm, ""));  // no rule: only rules without an alarm rule
  EXPECT_EQ(deliveries("channel_id = '" + mine + "'"), "1");
  EXPECT_EQ(deliveries("channel_id = '" + any + "'"), "2");

  // A delivery of the throttled channel sent 30 s ago holds it back; 61 s does not.
  Scalar("UPDATE notification_deliveries SET status = 'sent', sent_at = now() - interval '30 seconds' WHERE id = "
         "(SELECT id FROM notification_deliveries WHERE channel_id = '" + throttled + "' LIMIT 1) RETURNING 1");
  // One of the two throttled rows now counts as sent 30 s ago, inside the 60 s window, so nothing
  // is added and the count stays at 2. Moving the same row to 61 s ago opens the window, and the
  // next event brings it to 3.
  ASSERT_FALSE(enqueue(alarm, rule, R"({"a":1})"));
  EXPECT_EQ(deliveries("channel_id = '" + throttled + "'"), "2");
  Scalar("UPDATE notification_deliveries SET sent_at = now() - interval '61 seconds' WHERE channel_id = '" + throttled +
         "' AND status = 'sent' RETURNING 1");
  ASSERT_FALSE(enqueue(alarm, rule));
  EXPECT_EQ(deliveries("channel_id = '" + throttled + "'"), "3");

  // A trigger the table refuses fails the caller's transaction.
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx);
  // The helper always passes "raised", so Enqueue is called directly. It has to report the failure
  // itself, before any commit, so that the caller knows its transaction cannot go on.
  EXPECT_TRUE(Enqueue(Ctx(), *tx, AlarmEvent{tenant, alarm, rule, "bogus", ""}));
}

TEST_F(OutboxTest, DispatcherSendsSignedStoredBodiesAndRetriesToDead) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  Sink sink({"webhook", "127.0.0.1", std::to_string(port), "k3y", (dir.path() / "hook.log").string()});
  auto box = std::make_shared<const secret::Box>(*secret::New(std::string(32, 'k'), 1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string good = newChannel("webhook", R"({"url":")" + base + R"(/ok"})", 0, "", box.get(), "k3y");
  const std::string alarm = newAlarm(cam);
  // The keys are deliberately not in stored order. jsonb sorts them by length and then by bytes,
  // so state (5) comes before alarm_id and priority (8 each), and a space follows each colon and
  // comma.
  const std::string payload = R"({"alarm_id":"x","state":"active","priority":5})";
  ASSERT_FALSE(enqueue(alarm, rule, payload));

  // The short back-off lets the retries run within the test. The box is the one that sealed the
  // channel's secret; the good signature below shows that the secret was decrypted.
  auto d = NewDispatcher(SharedPool(), box, loopbackPolicy(), Config{.BackoffBase = 100ms, .BackoffMax = 200ms},
                         PushOptions{});
  // One pass over the due rows, run on this thread, that returns how many it handled. The tests
  // can therefore check the table right after it without waiting for a loop.
  auto n = d->dispatchOnce(Ctx());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto entries = readLog(dir.path() / "hook.log");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["sig_ok"], true);
  // The stored JSON as the database renders it, not the queued bytes.
  EXPECT_EQ(entries[0]["body"], R"({"state": "active", "alarm_id": "x", "priority": 5})");
  EXPECT_EQ(deliveries("status = 'sent' AND sent_at IS NOT NULL AND last_error IS NULL AND attempts = 1"), "1");

  // A failing endpoint: retries after the (scaled) back-off, then dead.
  Scalar("UPDATE notification_channels SET config = '{\"url\":\"" + base + "/fail\"}' WHERE id = '" + good +
         "' RETURNING 1");
  ASSERT_FALSE(enqueue(alarm, rule, payload));
  // The row sent earlier is not pending and keeps its own limit. With a limit of 3, the third
  // failure has to turn the row dead.
  Scalar("UPDATE notification_deliveries SET max_attempts = 3 WHERE status = 'pending' RETURNING 1");
  ASSERT_TRUE(d->dispatchOnce(Ctx()));
  // The base back-off is 100 ms. Asking for more than 50 ms leaves room for the time that passes
  // between writing the row and this query.
  EXPECT_EQ(deliveries("status = 'pending' AND attempts = 1 AND last_error = 'notify: webhook returned 500' AND "
                       "next_attempt_at > now() + interval '50 milliseconds'"),
            "1");
  EXPECT_EQ(*d->dispatchOnce(Ctx()), 0);  // not yet due
  // At most 50 rounds of 50 ms, 2.5 s in all, against back-offs of no more than 200 ms. A pass
  // that comes before the row is due does not touch it, so the extra passes do not raise the count
  // of 3 attempts.
  for (int i = 0; i < 50 && deliveries("status = 'dead'") == "0"; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(d->dispatchOnce(Ctx()));
  }
  EXPECT_EQ(deliveries("status = 'dead' AND attempts = 3 AND last_error = 'notify: webhook returned 500'"), "1");

  // A disabled channel and a stored configuration that does not decode fail
  // their deliveries with that text; the dispatcher goes on.
  const std::string off = newChannel("webhook", R"({"url":")" + base + R"(/ok"})");
  const std::string odd = newChannel("webhook", "[1, 2]");
  ASSERT_FALSE(enqueue(alarm, rule, payload));
  // Disabling comes after queuing because Enqueue passes over disabled channels and would have
  // made no row. It also shows that the dispatcher looks at the channel as it stands when sending.
  Scalar("UPDATE notification_channels SET enabled = false WHERE id IN ('" + off + "', '" + good + "') RETURNING 1");
  ASSERT_TRUE(d->dispatchOnce(Ctx()));
  EXPECT_EQ(deliveries("channel_id = '" + off + "' AND last_error = 'notify: channel disabled'"), "1");
  // The text names the channel, so an operator can find the broken config. The array is valid JSON
  // and got past the database; it fails when decoded into a map.
  EXPECT_EQ(Scalar("SELECT last_error FROM notification_deliveries WHERE channel_id = '" + odd + "'"),
            "notify: channel " + odd + " config: json: cannot unmarshal array into map");
}

TEST_F(OutboxTest, ShutdownLeavesClaimedRowsPendingWithTheirAttemptGivenBack) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  Sink sink({"webhook", "127.0.0.1", std::to_string(port), "k", (dir.path() / "hook.log").string()});
  // Two slow targets: the first send is cut by the stop, the second never tried.
  newChannel("webhook", R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/slow"})");
  newChannel("webhook", R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/slow"})");
  const std::string alarm = newAlarm(cam);
  ASSERT_FALSE(enqueue(alarm, rule));
  // With a single attempt allowed, a cut send that was counted as a failure would turn dead at
  // once. That makes the check for dead rows below a sharp one.
  Scalar("UPDATE notification_deliveries SET max_attempts = 1 WHERE true RETURNING 1");

  auto d = NewDispatcher(SharedPool(), nullptr, loopbackPolicy(), Config{}, PushOptions{});
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  std::thread stopper([cancel = cancel] {
    // Gives the loop time to claim the rows and start a send. The slow endpoint takes longer than
    // this to answer, so the stop arrives in the middle of a request.
    std::this_thread::sleep_for(500ms);
    cancel();
  });
  d->Run(ctx);  // returns once the scope ends
  stopper.join();
  // Neither a cut send nor a row not yet tried turned dead.
  EXPECT_EQ(deliveries("status = 'dead'"), "0");
  // Zero attempts and a due time in the past mean that the next dispatcher to start can take both
  // rows at once, with their full number of attempts left.
  EXPECT_EQ(deliveries("status = 'pending' AND attempts = 0 AND next_attempt_at <= now()"), "2");
}

// Runs the dispatcher's loop on a thread of its own until stopped.
class RunningDispatcher {
 public:
  explicit RunningDispatcher(std::shared_ptr<Dispatcher> d) : d_(std::move(d)) {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel_ = cancel;
    // The lambda holds its own shared_ptr and context, so both stay valid for as long as Run is
    // going.
    thread_ = std::thread([d = d_, ctx = ctx] { d->Run(ctx); });
  }
  ~RunningDispatcher() {
    // Cancelling has to come before the join, or the join would wait for a loop that nothing ends.
    // Objects that the sends use must be declared before this one, so that they are destroyed
    // after the loop has stopped.
    cancel_();
    thread_.join();
  }

 private:
  std::shared_ptr<Dispatcher> d_;
  platform::CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(OutboxTest, ASlowTargetDelaysOnlyItsOwnDeliveries) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  const auto hookLog = dir.path() / "hook.log";
  Sink sink({"webhook", "127.0.0.1", std::to_string(port), "k", hookLog.string()});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // One tenant's 20 deliveries go to a target that holds every request
  // until the test lets it answer.
  newChannel("webhook", R"({"url":")" + base + R"(/hold"})");
  const std::string slowAlarm = newAlarm(cam);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(enqueue(slowAlarm, rule));
  // Copied now because newTenant() overwrites the member.
  const std::string slowTenant = tenant;
  // Another tenant's delivery, queued after all of them, to a target that
  // answers at once.
  newTenant();
  const std::string fast = newChannel("webhook", R"({"url":")" + base + R"(/ok"})");
  ASSERT_FALSE(enqueue(newAlarm(cam), rule));

  {
    // With an interval of an hour, polling cannot rescue a delivery that was held up. The request
    // limit of 120 s is longer than the 30 s wait below, so the held requests do not time out
    // while the test is looking.
    RunningDispatcher run(NewDispatcher(SharedPool(), nullptr, loopbackPolicy(),
                                        Config{.Interval = 1h, .RequestTimeout = 120s}, PushOptions{}));
    for (int i = 0; i < 600 && deliveries("status = 'sent'") == "0"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(deliveries("channel_id = '" + fast + "' AND status = 'sent'"), "1")
        << "the fast target waited for the slow one";
    // Not one of the held requests has been answered, and the slow target
    // holds no more than its channel's share of the sends.
    EXPECT_EQ(Scalar("SELECT count(*) FROM notification_deliveries WHERE tenant_id = '" + slowTenant +
                     "' AND status <> 'pending'"),
              "0");
    // None of these requests has been answered, so the number logged is also the number in flight.
    // At least one proves that the slow target was really busy while the fast delivery went out;
    // the upper bound is the channel's share.
    size_t held = 0;
    for (const auto& e : readLog(hookLog)) held += e["path"] == "/hold";
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, static_cast<size_t>(Dispatcher::kPerChannel));
    // The sink answers its held requests once this file exists. It is written before the scope
    // ends, so a send may finish or be cut by the stop, and the check below accepts both.
    testing::WriteFile(hookLog.string() + ".release", "");
  }
  // The held sends, cut by the stop or answered at the release, and the
  // rows never tried all stay accounted for: none is lost or dead.
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_deliveries WHERE tenant_id = '" + slowTenant +
                   "' AND status IN ('pending', 'sent')"),
            "20");
}

TEST_F(OutboxTest, ATenantWithSlowChannelsHoldsOnlyItsShareOfTheSends) {
  // One tenant's four channels each hold every send until the test lets
  // them go; 40 deliveries wait for them. Another tenant's delivery is
  // queued after all of them.
  for (int c = 0; c < 4; ++c) newChannel("webhook", R"({"url":"http://slow.test/"})");
  const std::string slowAlarm = newAlarm(cam);
  // Each event reaches all four channels, so 10 events make the 40 deliveries.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(enqueue(slowAlarm, rule));
  const std::string slowTenant = tenant;
  newTenant();
  const std::string fast = newChannel("webhook", R"({"url":"http://fast.test/"})");
  ASSERT_FALSE(enqueue(newAlarm(cam), rule));

  // Guards released, held and fastSent, which the sending threads and the test share.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int held = 0, fastSent = 0;
  auto d = NewDispatcher(SharedPool(), nullptr, loopbackPolicy(), Config{.Interval = 1h}, PushOptions{});
  // Replaces the network send, so the slow.test and fast.test hosts are not contacted. It has to
  // be set before the loop starts, and it is called from several threads at once.
  d->sendWebhook = [&](const Context& ctx, const Channel& ch, std::string_view) -> Error {
    // The callback wakes a held send at shutdown. It takes mu first so that the notification
    // cannot slip in between a sender's test of ctx.Done() and its sleep. reg is declared before
    // lk, so mu is already free when reg is destroyed.
    platform::Registration reg = ctx.OnDone([&] {
      std::lock_guard g(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    if (ch.TenantID != slowTenant) {
      ++fastSent;
      cv.notify_all();
      return {};
    }
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return released || ctx.Done(); });
    // A release counts as a successful send. A stop hands back the context's error, so the
    // dispatcher can tell a cut send from a finished one.
    return released ? Error() : ctx.Err();
  };
  // The predicate runs with mu held, so it may read the counters directly. After 30 s without
  // success the result is false, and the test fails instead of hanging.
  auto waitUntil = [&](auto pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, pred);
  };
  {
    // If an ASSERT below returns early, this object's destructor still cancels the context, which
    // frees the held sends.
    RunningDispatcher run(d);
    // The other tenant's delivery goes out while every send of the slow
    // tenant is still held: that tenant holds no more than its share.
    EXPECT_TRUE(waitUntil([&] { return fastSent == 1; })) << "the other tenant waited for the slow one";
    // A delivery queued now, with the slow tenant at its share, goes too.
    ASSERT_FALSE(enqueue(newAlarm(cam), rule));
    EXPECT_TRUE(waitUntil([&] { return fastSent == 2; })) << "a delivery queued during the hold waited";
    {
      // The lock gets a small scope of its own because the database polling that follows must not
      // keep the senders out. No held send has ended yet, so held equals the number in flight.
      std::lock_guard lk(mu);
      EXPECT_LE(held, Dispatcher::kPerTenant);
    }
    // fastSent rises inside the send, before the row is marked, so the table may lag behind the
    // counter and has to be polled.
    for (int i = 0; i < 600 && deliveries("channel_id = '" + fast + "' AND status = 'sent'") != "2"; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(deliveries("channel_id = '" + fast + "' AND status = 'sent'"), "2");
    // Declared after run, so it is released before run's destructor joins the thread. In the other
    // order the join would wait for sends that need mu to wake up.
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
}

TEST_F(OutboxTest, AQueuedDeliveryLeavesWithoutWaitingForTheInterval) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  Sink sink({"webhook", "127.0.0.1", std::to_string(port), "k", (dir.path() / "hook.log").string()});
  newChannel("webhook", R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/ok"})");
  RunningDispatcher run(
      NewDispatcher(SharedPool(), nullptr, loopbackPolicy(), Config{.Interval = 1h}, PushOptions{}));
  // Each delivery queued while the loop waits out its hour is sent: the
  // commit that queued it wakes the loop.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_FALSE(enqueue(newAlarm(cam), rule));
    // Up to 30 s, far less than the hour's interval, so a row that turns sent here was not picked
    // up by the regular poll. From the second round on, the loop has already worked and gone back
    // to waiting.
    for (int i = 0; i < 600 && deliveries("status = 'sent'") != std::to_string(n); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(deliveries("status = 'sent'"), std::to_string(n)) << "delivery " << n << " waited for the interval";
  }
  // A rolled-back alarm change queues nothing and sends nothing.
  {
    // The helper always commits, so the transaction is driven by hand here. newAlarm() runs
    // outside it and its alarm stays; what the rollback takes away is the queued delivery.
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx);
    ASSERT_FALSE(Enqueue(Ctx(), *tx, AlarmEvent{tenant, newAlarm(cam), rule, "raised", ""}));
    ASSERT_FALSE(tx->Rollback(Ctx()));
  }
  EXPECT_EQ(deliveries("true"), "3");
}

TEST_F(OutboxTest, PushReachesEligibleUsersAndFailsWhenItReachesNobody) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Browser keys for four subscriptions.
  platform::Json keys = platform::Json::object();
  std::map<std::string, std::pair<std::string, std::string>> pub;  // name -> (p256dh, auth)
  // Each pair is split in two: the sink's key file gets the private half, so that it can decrypt,
  // and pub keeps the public half for the subscription row. Both sides need the same 16-byte auth
  // value.
  for (const char* name : {"admin", "gone", "viewerless", "disabled", "scoped"}) {
    auto kp = platform::P256GenerateKey();
    auto auth = platform::RandomBytes(16);
    keys[name] = {{"priv", platform::Base64RawURLEncode(kp->private_scalar)},
                  {"auth", platform::Base64RawURLEncode(*auth)}};
    pub[name] = {platform::Base64RawURLEncode(kp->public_point), platform::Base64RawURLEncode(*auth)};
  }
  testing::WriteFile(dir.path() / "keys.json", platform::DumpJson(keys));
  Sink sink({"push", "127.0.0.1", std::to_string(port), (dir.path() / "keys.json").string(),
             (dir.path() / "push.log").string()});

  auto user = [&](const std::string& name, const std::string& status, bool deleted) {
    return Scalar("INSERT INTO users (tenant_id, email, display_name, status, deleted_at) VALUES ('" + tenant + "', '" +
                  name + "@x', '" + name + "', '" + status + "', " + (deleted ? "now()" : "NULL") +
                  ") RETURNING id::text");
  };
  auto grant = [&](const std::string& userID, const std::string& roleID) {
    Scalar("INSERT INTO user_roles (user_id, role_id) VALUES ('" + userID + "', '" + roleID + "') RETURNING 1");
  };
  const std::string adminRole = Scalar("SELECT id::text FROM roles WHERE tenant_id IS NULL AND name = 'admin'");
  // Gets no permissions, so its user has a role and a subscription but no right to read alarms.
  const std::string plainRole = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + tenant +
                                       "', 'no-alarms') RETURNING id::text");
  const std::string scopedRole = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + tenant +
                                        "', 'scoped') RETURNING id::text");
  // This role may read alarms but is tied to the second camera below, so its user must not hear of
  // an alarm on cam.
  Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + scopedRole +
         "', id FROM permissions WHERE code = 'alarm.read' RETURNING 1");
  const std::string otherCam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" +
                                      site + "', 'c2') RETURNING id::text");
  Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + scopedRole + "', '" + otherCam +
         "') RETURNING 1");

  const std::string admin = user("admin", "active", false);
  grant(admin, adminRole);
  const std::string gone = user("gone", "active", false);
  grant(gone, adminRole);
  const std::string viewerless = user("viewerless", "active", false);
  grant(viewerless, plainRole);
  const std::string disabled = user("disabled", "disabled", false);
  grant(disabled, adminRole);
  const std::string scoped = user("scoped", "active", false);
  grant(scoped, scopedRole);
  auto subscribe = [&](const std::string& userID, const std::string& name, const std::string& status) {
    // A failed ASSERT inside the lambda leaves the lambda and not the test. The endpoint path
    // carries the key name and the status that the sink is to answer with, as in /gone/410.
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "INSERT INTO push_subscriptions (tenant_id, user_id, endpoint, p256dh, auth) "
                            "VALUES ($1, $2, $3, $4, $5)",
                            tenant, userID, base + "/" + name + "/" + status, pub[name].first, pub[name].second));
  };
  subscribe(admin, "admin", "201");
  subscribe(gone, "gone", "410");
  subscribe(viewerless, "viewerless", "201");
  subscribe(disabled, "disabled", "201");
  subscribe(scoped, "scoped", "201");

  auto vapid = platform::P256GenerateKey();
  PushOptions opts{platform::Base64RawURLEncode(vapid->public_point), platform::Base64RawURLEncode(vapid->private_scalar),
                   "ops@example.com", 0};
  auto sender = NewPushSender(SharedPool(), NewHTTPClient(loopbackPolicy(), 5s), opts);
  const std::string alarm = newAlarm(cam);
  const std::string body = R"({"alarm_id": "a", "state": "active"})";
  // One accepted message is enough for success: the admin's goes through although the other
  // eligible subscription answers 410.
  ASSERT_FALSE(sender->Send(Ctx(), tenant, PushAudience{.AlarmID = alarm}, body));

  std::map<std::string, platform::Json> seen;
  for (auto& e : readLog(dir.path() / "push.log")) seen[e["name"].get<std::string>()] = e;
  // The alarm is on cam. Three users drop out for three different reasons: no permission, a
  // disabled account, and a role tied to another camera.
  EXPECT_EQ(seen.size(), 2u);  // admin (201) and gone (410); not the others
  ASSERT_TRUE(seen.count("admin"));
  EXPECT_EQ(seen["admin"]["plain"], body);
  EXPECT_EQ(seen["admin"]["ttl"], "300");
  EXPECT_EQ(seen["admin"]["encoding"], "aes128gcm");
  EXPECT_EQ(seen["admin"]["vapid"], "ok:" + opts.VAPIDPublicKey);
  // 410 means that the subscription no longer exists, so its row is deleted instead of being tried
  // again. The later counts in this test rely on that.
  EXPECT_EQ(Scalar("SELECT count(*) FROM push_subscriptions WHERE user_id = '" + gone + "'"), "0");
  EXPECT_EQ(Scalar("SELECT last_used_at IS NOT NULL FROM push_subscriptions WHERE user_id = '" + admin + "'"), "t");

  // The scoped user hears of alarms of its camera, and of alarms without one.
  std::filesystem::remove(dir.path() / "push.log");
  // The log was removed first so that its size counts this send alone. The two entries are the
  // admin and the scoped user, as the alarm is now on the camera of that user's role.
  ASSERT_FALSE(sender->Send(Ctx(), tenant, PushAudience{.AlarmID = newAlarm(otherCam)}, body));
  EXPECT_EQ(readLog(dir.path() / "push.log").size(), 2u);
  std::filesystem::remove(dir.path() / "push.log");
  ASSERT_FALSE(sender->Send(Ctx(), tenant, PushAudience{.AlarmID = newAlarm("")}, body));
  EXPECT_EQ(readLog(dir.path() / "push.log").size(), 2u);

  // One user's own subscriptions, whatever the roles (the channel test).
  ASSERT_FALSE(sender->Send(Ctx(), tenant, PushAudience{.UserID = viewerless}, body));

  // Nobody reached: a failure, so the delivery is retried.
  Scalar("UPDATE push_subscriptions SET endpoint = endpoint || 'x' WHERE user_id = '" + admin + "' RETURNING 1");
  // After this, the admin is the one eligible user left with a subscription, and the changed
  // endpoint no longer ends in the status 201.
  Scalar("DELETE FROM push_subscriptions WHERE user_id = '" + scoped + "' RETURNING 1");
  Error none = sender->Send(Ctx(), tenant, PushAudience{.AlarmID = alarm}, body);
  EXPECT_TRUE(platform::Is(none, ErrPushNoSubscription)) << none.message();
  // A random tenant has no subscriptions at all. That gives the same error as a failed send, so an
  // empty audience does not pass for success.
  EXPECT_EQ(sender->Send(Ctx(), platform::NewUUIDString(), PushAudience{}, body).message(),
            "notify: push reached no subscription");

  // Through the dispatcher: unconfigured push is a failed attempt.
  newChannel("push", "{}");
  ASSERT_FALSE(enqueue(alarm, rule, body));
  auto unconfigured = NewDispatcher(SharedPool(), nullptr, loopbackPolicy(), Config{}, PushOptions{});
  ASSERT_TRUE(unconfigured->dispatchOnce(Ctx()));
  // The row stays pending with the reason recorded, so the delivery can still go out if push is
  // configured before its attempts run out.
  EXPECT_EQ(deliveries("last_error = 'notify: push not configured' AND status = 'pending'"), "1");
}

}  // namespace
}  // namespace lw::notify
