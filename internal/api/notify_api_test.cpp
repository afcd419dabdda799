// Notification channels, rules, deliveries and push subscriptions over a
// real store and database: what a request may not do to a channel's
// secret, to another user's subscription, or to the daemon (a 500).
#include <gtest/gtest.h>

#include "internal/api/testserver.h"
#include "internal/notify/testsinks.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"

namespace lw::api {
namespace {

using testserver::LiveAPI;

// Gives a default-constructed value when the body does not parse, so a broken answer shows up in
// the caller's comparison, next to its own message, and needs no check of its own there.
platform::Json data(const testclient::answer& a) {
  auto j = platform::ParseJson(a.body);
  return j ? (*j)["data"] : platform::Json();
}

// Gives an empty string when the body does not parse or its error member is not an object. A
// success answer therefore compares unequal to every code expected here, and the mismatch is
// printed.
std::string errorCode(const testclient::answer& a) {
  auto j = platform::ParseJson(a.body);
  return j && (*j)["error"].is_object() ? std::string((*j)["error"]["code"]) : std::string();
}

// The default store: the notify egress policy refuses loopback.
class NotificationAPI : public LiveAPI {
 protected:
  // Uses EXPECT because a function that returns a value cannot use ASSERT: a refused create is
  // reported with its body, and the test still goes on.
  std::string makeChannel(const std::string& body) {
    auto r = call("POST", "/notification-channels", a.admin_token, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return data(r)["id"];
  }
  // Joins the columns an update may touch into one text, so that a single comparison shows whether
  // anything changed, the encrypted secret included. The coalesce is needed because in SQL joining
  // a NULL makes the whole text NULL, which would hide the other columns of a channel without a
  // secret.
  std::string row(const std::string& id) {
    return Scalar("SELECT name || ' ' || kind || ' ' || config::text || ' ' || enabled || ' ' || "
                  "coalesce(encode(secret_enc, 'hex'), '-') FROM notification_channels WHERE id = '" + id + "'");
  }
};

TEST_F(NotificationAPI, WebhookURLsAreCheckedAtCreateAndUpdate) {
  const std::string id =
      makeChannel(R"({"name":"Hook A","kind":"webhook","config":{"url":"https://hooks.example/a"},"enabled":true})");
  const std::string before = row(id);
  const std::string bad[] = {
      "file:///etc/passwd",          "gopher://hooks.example/x", "ftp://hooks.example/x",
      "http://user:pw@hooks.example/x", "http://user@hooks.example/x", "http://hooks.example/x\r\nX-Evil: 1",
      "http://hooks.example/\u0001",  "not a url at all",         "/relative/path",
      "http://",                     "http:opaque",              "https:///no-host",
  };
  for (const std::string& url : bad) {
    // The URL goes through the JSON writer because some entries hold line breaks or a control
    // character. Pasted in raw they would make the body malformed JSON, and the request would be
    // refused before the URL is looked at.
    platform::Json cfg = platform::Json::object();
    cfg["url"] = url;
    const std::string body = R"({"name":"Hook B","kind":"webhook","enabled":true,"config":)" + platform::DumpJson(cfg) + "}";
    auto made = call("POST", "/notification-channels", a.admin_token, body);
    EXPECT_EQ(made.status, 422) << url << ": " << made.body;
    EXPECT_EQ(errorCode(made), "invalid_channel") << url;
    // The same body is sent as an update of the good channel. It also carries the name "Hook B",
    // so an update that was wrongly applied would show in the row and in the count by name after
    // the loop.
    auto changed = call("PATCH", "/notification-channels/" + id, a.admin_token, body);
    EXPECT_EQ(changed.status, 422) << url << ": " << changed.body;
  }
  EXPECT_EQ(row(id), before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_channels WHERE name = 'Hook B'"), "0");
  // A port with a query and a private address are both accepted when a channel is stored, even
  // though this server's policy refuses loopback.
  for (const std::string url : {"http://hooks.example:8080/x?y=1", "https://10.0.0.5/hook"}) {
    auto ok = call("PATCH", "/notification-channels/" + id, a.admin_token,
                   R"({"name":"Hook A","kind":"webhook","config":{"url":")" + url + R"("}})");
    EXPECT_EQ(ok.status, 200) << url << ": " << ok.body;
  }
}

TEST_F(NotificationAPI, AMailChannelKeepsItsPasswordOnlyForTheSameServer) {
  const std::string id = makeChannel(
      R"({"name":"Mail","kind":"email","enabled":true,"secret":"smtp-pa55",)"
      R"("config":{"host":"smtp.acme.test","port":"587","from":"vms@acme.test","to":"ops@acme.test"}})");
  // Builds the update piece by piece: extra is pasted in after "to", still inside config, while
  // the secret is added after config is closed, at the top level. The last brace is added in the
  // call, so both parts stay optional.
  auto mail = [&](const std::string& host, const std::string& port, const std::string& extra,
                  const std::string& secret = "") {
    std::string body = R"({"name":"Mail","kind":"email","enabled":true,"config":{"host":")" + host + R"(","port":")" +
                       port + R"(","from":"vms@acme.test","to":"ops@acme.test")" + extra + "}";
    if (!secret.empty()) body += R"(,"secret":")" + secret + R"(")";
    return call("PATCH", "/notification-channels/" + id, a.admin_token, body + "}");
  };
  // Another recipient, the same server: the password stays.
  auto same = mail("SMTP.acme.test", "587", R"(,"to":"night@acme.test")");
  // The host differs from the stored one only in its capitals, which must count as the same
  // server.
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(data(same)["has_secret"], true);
  // Read after the accepted update, so that the refusals below are measured against the row that
  // update left behind.
  const std::string kept = row(id);

  // Another host, port or way of speaking TLS without the password again:
  // refused, and nothing changes.
  struct Case {
    // Each case differs from the stored server, smtp.acme.test on 587 without use_tls, in one
    // respect only. A check that forgot the host, the port or the TLS setting would let exactly
    // one of them through.
    std::string host, port, extra;
  } moved[] = {{"smtp.evil.test", "587", ""}, {"smtp.acme.test", "25", ""}, {"smtp.acme.test", "587", R"(,"use_tls":true)"}};
  for (const Case& c : moved) {
    auto r = mail(c.host, c.port, c.extra);
    EXPECT_EQ(r.status, 422) << c.host << ":" << c.port << c.extra << " " << r.body;
    EXPECT_EQ(errorCode(r), "invalid_channel");
    // The message has to mention the secret, so that the client learns what to send along with the
    // move.
    EXPECT_NE(r.body.find("secret"), std::string::npos) << r.body;
    // Compared inside the loop, so a refusal that still wrote something is reported at the case
    // that caused it.
    EXPECT_EQ(row(id), kept);
  }
  // A webhook's signing key does not become a mail server's password either.
  const std::string hook = makeChannel(
      R"({"name":"Signed","kind":"webhook","secret":"sign-k3y","config":{"url":"https://hooks.example/a"}})");
  auto turned = call("PATCH", "/notification-channels/" + hook, a.admin_token,
                     R"({"name":"Signed","kind":"email","config":{"host":"smtp.evil.test","port":"25",)"
                     R"("from":"a@b.test","to":"c@d.test"}})");
  // The request changes the kind and sends no secret. Comparing server addresses alone would not
  // cover this, because the stored config has a url and no host or port, so a change of kind has
  // to count as a move as well.
  EXPECT_EQ(turned.status, 422) << turned.body;

  // With the password given again the move is made.
  auto given = mail("smtp.new.test", "465", R"(,"use_tls":true)", "new-pa55");
  ASSERT_EQ(given.status, 200) << given.body;
  // The new host alone makes the row differ; the answer is read next to show that the config is
  // the one that was sent.
  EXPECT_NE(row(id), kept);
  EXPECT_EQ(data(given)["config"]["host"], "smtp.new.test");
}

TEST_F(NotificationAPI, AWebhookKeepsItsSigningKeyOnlyForTheSameEndpoint) {
  const std::string id = makeChannel(
      R"({"name":"Signed hook","kind":"webhook","secret":"sign-k3y","config":{"url":"https://hooks.acme.test/a"}})");
  // Leaves the secret out of the body when it is empty. That is the case under test: the request
  // says nothing about the key, and the server must decide whether the stored one still applies.
  auto hook = [&](const std::string& url, const std::string& secret = "") {
    std::string body = R"({"name":"Signed hook","kind":"webhook","config":{"url":")" + url + R"("})";
    if (!secret.empty()) body += R"(,"secret":")" + secret + R"(")";
    return call("PATCH", "/notification-channels/" + id, a.admin_token, body + "}");
  };
  // Another path or query, the host in capitals, the scheme's own port
  // written out: the same endpoint, the key stays.
  for (const std::string url : {"https://hooks.acme.test/b?x=1", "https://HOOKS.acme.test:443/a"}) {
    auto same = hook(url);
    ASSERT_EQ(same.status, 200) << url << ": " << same.body;
    EXPECT_EQ(data(same)["has_secret"], true) << url;
  }
  const std::string kept = row(id);

  // Another host, scheme or port without a new key: refused, nothing changes,
  // so the key never signs for a receiver it was not given for.
  for (const std::string url : {"https://sink.evil.test/a", "http://hooks.acme.test/a", "https://hooks.acme.test:8443/a"}) {
    // The URLs change the host, the scheme and the port in turn. Going from https to http on the
    // same host also moves the default port from 443 to 80.
    auto r = hook(url);
    EXPECT_EQ(r.status, 422) << url << ": " << r.body;
    EXPECT_EQ(errorCode(r), "invalid_channel") << url;
    EXPECT_NE(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_EQ(row(id), kept) << url;
  }
  // Neither does a mail channel's password become a webhook's key.
  const std::string mail = makeChannel(
      R"({"name":"Mail for hooks","kind":"email","enabled":true,"secret":"smtp-pa55",)"
      R"("config":{"host":"smtp.acme.test","port":"587","from":"vms@acme.test","to":"ops@acme.test"}})");
  auto turned = call("PATCH", "/notification-channels/" + mail, a.admin_token,
                     R"({"name":"Mail for hooks","kind":"webhook","config":{"url":"https://sink.evil.test/a"}})");
  // The mirror image of the change of kind in the mail test: again no secret is sent, so the
  // stored password would otherwise be used for signing at a new address.
  EXPECT_EQ(turned.status, 422) << turned.body;

  // With a key of its own the move is made.
  auto given = hook("https://sink.new.test/a", "new-k3y");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(data(given)["has_secret"], true);
  // The answer only says that a secret exists; the row comparison shows that the update reached
  // the table.
  EXPECT_NE(row(id), kept);
}

TEST_F(NotificationAPI, IdsInEveryAcceptedFormAreReadCanonically) {
  const std::string ch = makeChannel(R"({"name":"Ids","kind":"push","config":{}})");
  std::string upper = ch;
  // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // %7B and %7D are the braces percent-encoded for use in a path or query. The round brackets of
  // the last form are accepted in their place too.
  const std::string forms[] = {"urn:uuid:" + ch, "URN:UUID:" + upper, "%7B" + upper + "%7D", "(" + ch + ")"};
  // A well-formed id that no row has. A 404 for it means that the text was read as an id and
  // looked up, while a failed conversion would give another status.
  const std::string nobody = platform::NewUUIDString();
  for (const std::string& f : forms) {
    auto got = call("GET", "/notification-channels/" + f, a.admin_token);
    EXPECT_EQ(got.status, 200) << f << ": " << got.body;
    // Whatever form was sent, the answer carries the id exactly as the create request returned it.
    EXPECT_EQ(data(got)["id"], ch);
    EXPECT_EQ(call("GET", "/notification-rules/urn:uuid:" + nobody, a.admin_token).status, 404);
    EXPECT_EQ(call("GET", "/notification-deliveries?channel_id=" + f, a.admin_token).status, 200) << f;
    // The channel's id is no alarm's id, and still the answer is 200: a filter has to be well
    // formed but need not match anything.
    EXPECT_EQ(call("GET", "/notification-deliveries?alarm_id=" + f, a.admin_token).status, 200) << f;
  }
  // Text that is no id is a 400 in a query, but a 422 in a request body, as the last loop of this
  // test shows.
  EXPECT_EQ(call("GET", "/notification-deliveries?channel_id=abc", a.admin_token).status, 400);
  EXPECT_EQ(call("GET", "/notification-deliveries?alarm_id=1234", a.admin_token).status, 400);

  // Ids in bodies: the channel in another form is the same channel; text
  // that is no id names no channel.
  auto rule = call("POST", "/notification-rules", a.admin_token, R"({"channel_id":"urn:uuid:)" + upper + R"("})");
  // The channel id was sent in capitals with the urn prefix, and the rule must come back with the
  // plain form.
  ASSERT_EQ(rule.status, 201) << rule.body;
  EXPECT_EQ(data(rule)["channel_id"], ch);
  const std::string ruleID = data(rule)["id"];
  auto moved = call("PATCH", "/notification-rules/{" + ruleID + "}", a.admin_token,
                    R"({"channel_id":"{)" + ch + R"(}","alarm_rule_id":"urn:uuid:)" + nobody + R"("})");
  // The rule's id stands in braces in the path. A 422 and not a 404 shows that the rule was found
  // and that the body was then refused.
  EXPECT_EQ(moved.status, 422) << moved.body;  // no such alarm rule
  for (const std::string body : {R"({"channel_id":"nonsense"})", R"({"channel_id":"urn:uuid:zz"})"}) {
    auto r = call("POST", "/notification-rules", a.admin_token, body);
    EXPECT_EQ(r.status, 422) << body << ": " << r.body;
  }
}

TEST_F(NotificationAPI, NumbersAndCursorsBeyondRangeAreClientErrors) {
  const std::string ch = makeChannel(R"({"name":"Range","kind":"push","config":{}})");
  // The number is the largest signed 64-bit value, so it still parses as an integer. The refusal
  // has to come from a range check on the field before the value reaches the database.
  const std::string big = R"({"channel_id":")" + ch + R"(","throttle_sec":9223372036854775807})";
  auto made = call("POST", "/notification-rules", a.admin_token, big);
  EXPECT_EQ(made.status, 422) << made.body;
  // The message must name the field, since the body holds more than one.
  EXPECT_NE(made.body.find("throttle_sec"), std::string::npos) << made.body;
  auto rule = call("POST", "/notification-rules", a.admin_token, R"({"channel_id":")" + ch + R"(","throttle_sec":60})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  auto changed = call("PATCH", "/notification-rules/" + std::string(data(rule)["id"]), a.admin_token, big);
  EXPECT_EQ(changed.status, 422) << changed.body;
  EXPECT_NE(changed.body.find("throttle_sec"), std::string::npos) << changed.body;
  // Read back through the API: the refused update left the 60 seconds of the create request in
  // place.
  EXPECT_EQ(data(call("GET", "/notification-rules/" + std::string(data(rule)["id"]), a.admin_token))["throttle_sec"], 60);

  // A cursor of the right shape whose id part is not hexadecimal.
  for (const std::string text : {"2024-05-01T10:00:00Z,zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
                                 "2024-05-01T10:00:00Z,{0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6}"}) {
    // The text is a time, a comma and an id, encoded as unpadded base64url. Braces around an id
    // are accepted in a path but not here: a cursor takes the plain form only.
    auto r = call("GET", "/notification-deliveries?cursor=" + platform::Base64RawURLEncode(text), a.admin_token);
    EXPECT_EQ(r.body, R"({"error":{"code":"invalid_cursor","message":"invalid cursor"}})") << text;
    EXPECT_EQ(r.status, 400);
  }
}

TEST_F(NotificationAPI, PushEndpointsAreHTTPSURLsTheServerMayReach) {
  // Only p256dh can be varied besides the endpoint, because it is the value the test later reads
  // back to see whose keys the row holds.
  auto subscribe = [&](const std::string& tok, const std::string& endpoint, const std::string& p256dh = "BKEY") {
    platform::Json body = platform::Json::object();
    body["endpoint"] = endpoint;
    body["keys"] = platform::Json::object();
    body["keys"]["p256dh"] = p256dh;
    body["keys"]["auth"] = "AUTH";
    return call("POST", "/notifications/push/subscriptions", tok, platform::DumpJson(body));
  };
  // Refused are plain http, loopback by address, by name and as IPv6, the link-local, unspecified
  // and multicast addresses, user information, an empty host, relative text and a line break.
  const std::string refused[] = {
      "not a url at all",          "http://push.example/send/1", "https://127.0.0.1/send/1",
      "https://localhost/send/1",  "https://[::1]:8443/send/1",  "https://169.254.169.254/latest",
      "https://0.0.0.0/send/1",    "https://224.0.0.1/send/1",   "https://user@push.example/send/1",
      "https:///send/1",           "/send/1",                    "https://push.example/a\nb",
  };
  for (const std::string& e : refused) {
    auto r = subscribe(a.admin_token, e);
    EXPECT_EQ(r.status, 422) << e << ": " << r.body;
    EXPECT_EQ(errorCode(r), "invalid_subscription") << e;
  }
  // Counts the whole table, so the test relies on no subscription existing when it starts.
  EXPECT_EQ(Scalar("SELECT count(*) FROM push_subscriptions"), "0");

  // A private address is where push services of a closed network live.
  const std::string endpoint = "https://10.20.30.40/push/" + platform::NewUUIDString();
  ASSERT_EQ(subscribe(a.admin_token, endpoint).status, 201);
  // Reads the row again at every call and joins tenant, user and key, so one comparison covers
  // both a change of owner and a change of keys.
  auto owner = [&] {
    return Scalar("SELECT tenant_id || ' ' || user_id || ' ' || p256dh FROM push_subscriptions WHERE endpoint = '" +
                  endpoint + "'");
  };
  EXPECT_EQ(owner(), a.id + " " + a.admin + " BKEY");

  // Another tenant's user, or another user of the same tenant, cannot take
  // the endpoint (and with it the owner's alarms) over.
  const std::string colleague = addUser(a.id, "colleague@acme.test", "viewer");
  // The first token belongs to the other tenant, the second to a viewer of the owner's tenant.
  // Checking the tenant alone would let the second one through.
  for (const std::string& tok : {b_.admin_token, token(a, colleague, {"viewer"})}) {
    auto r = subscribe(tok, endpoint, "EVIL");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(errorCode(r), "subscription_conflict");
    // The key sent was "EVIL", so finding "BKEY" shows that the refused request did not write its
    // keys either.
    EXPECT_EQ(owner(), a.id + " " + a.admin + " BKEY");
  }
  // The owner's browser subscribing again takes its new keys.
  ASSERT_EQ(subscribe(a.admin_token, endpoint, "BNEW").status, 201);
  // The same user and endpoint update the existing row; the count of one below shows that no
  // second row was added.
  EXPECT_EQ(owner(), a.id + " " + a.admin + " BNEW");
  EXPECT_EQ(Scalar("SELECT count(*) FROM push_subscriptions"), "1");
}

// A store whose notify egress policy lets the channel test reach the test
// receivers on this machine.
class ChannelTestAPI : public LiveAPI {
 public:
  // This function hides any inherited one of the same name, so the database set-up has to be
  // called here by hand, and before the server that works on that database is started.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    startServer(camera::Options{
        .notify_policy = egress::Policy{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)}});
  }
};

TEST_F(ChannelTestAPI, AFailedSendIsTheTestsAnswerNotAServerError) {
  lw::testing::TempDir dir;
  // The port is picked first because the receiver is told its port when it is made and the URLs
  // below need it too.
  const int port = lw::testing::FreePort();
  const auto hookLog = dir.path() / "hook.log";
  notify::testsinks::Sink sink({"webhook", "127.0.0.1", std::to_string(port), "k", hookLog.string()});
  const std::string base = "127.0.0.1:" + std::to_string(port);
  // Nothing in the test listens on this port, so connecting to it fails.
  const int closed = lw::testing::FreePort();
  struct Case {
    std::string url;
    std::string error;  // how the error text begins
  } cases[] = {
      {"http://" + base + "/redirect", "notify: webhook redirect refused: "},
      {"http://" + base + "/fail", "notify: webhook returned 500"},
      {"https://" + base + "/ok", "POST "},  // the receiver speaks no TLS
      {"http://127.0.0.1:" + std::to_string(closed) + "/ok", "POST "},
      {"http://" + base + "/hold", "POST "},  // answers after the test's time limit
      // Stored before addresses were checked: the sender refuses them.
      {"file:///etc/passwd", "POST "},
      {"http://" + base + "/ok\r\nX-Evil: 1", "POST "},
      {"http://user:pw@" + base + "/ok", "POST "},
  };
  // The channel is inserted with SQL because the API would refuse some of these URLs. Dollar
  // quoting passes the URL through without escaping, and jsonb_build_object escapes the line
  // breaks for JSON. The random name keeps the rows apart.
  for (const Case& c : cases) {
    const std::string id = Scalar(
        "INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + a.id + "', '" +
        platform::NewUUIDString() + "', 'webhook', jsonb_build_object('url', " + "$$" + c.url + "$$::text)) RETURNING id::text");
    auto r = call("POST", "/notification-channels/" + id + ":test", a.admin_token);
    // The request itself worked, so the status is 200 and the failed send is described in the
    // data. http_status stays 0 even for /fail, where the receiver did answer 500; that number is
    // found in the error text only.
    EXPECT_EQ(r.status, 200) << c.url << ": " << r.body;
    EXPECT_EQ(data(r)["ok"], false) << c.url;
    EXPECT_EQ(data(r)["http_status"], 0) << c.url;
    // An ASSERT, because the next line converts the value to a string.
    ASSERT_TRUE(data(r)["error"].is_string()) << c.url << ": " << r.body;
    EXPECT_TRUE(std::string(data(r)["error"]).starts_with(c.error)) << c.url << ": " << r.body;
  }
  lw::testing::WriteFile(hookLog.string() + ".release", "");

  // A target the policy refuses is still told apart.
  const std::string link = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + a.id +
                                  "', 'link', 'webhook', '{\"url\":\"http://169.254.1.1/x\"}') RETURNING id::text");
  // Allowing loopback does not open link-local addresses such as 169.254.1.1. This refusal comes
  // as an error status, unlike a send that was tried and failed.
  EXPECT_EQ(call("POST", "/notification-channels/" + link + ":test", a.admin_token).status, 422);
  // And a target that answers is a success.
  const std::string good = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + a.id +
                                  "', 'good', 'webhook', '{\"url\":\"http://" + base + "/ok\"}') RETURNING id::text");
  EXPECT_EQ(call("POST", "/notification-channels/" + good + ":test", a.admin_token).body,
            R"({"data":{"http_status":200,"ok":true}})");

  // Each test is on the trail as an attempt and then its outcome: only a
  // send that arrived is a success.
  auto outcomes = [&](const std::string& channel) {
    // Ordering by seq makes the text follow the order of writing. An absent, repeated or swapped
    // entry changes it, so comparing with "attempted succeeded" checks the number of entries too.
    return Scalar("SELECT string_agg(metadata->>'outcome', ' ' ORDER BY seq) FROM audit_log WHERE action = "
                  "'notification.test' AND target_id = '" + channel + "'");
  };
  EXPECT_EQ(outcomes(good), "attempted succeeded");
  EXPECT_EQ(outcomes(link), "attempted refused");
  // A fresh channel, so its trail holds the entries of one test only.
  const std::string failing = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" +
                                     a.id + "', 'failing', 'webhook', '{\"url\":\"http://" + base +
                                     "/fail\"}') RETURNING id::text");
  EXPECT_EQ(call("POST", "/notification-channels/" + failing + ":test", a.admin_token).status, 200);
  EXPECT_EQ(outcomes(failing), "attempted failed");
  // The highest seq is the outcome, written after the attempt, and the outcome carries the reason.
  EXPECT_EQ(Scalar("SELECT metadata->>'reason' FROM audit_log WHERE target_id = '" + failing + "' ORDER BY seq DESC LIMIT 1"),
            "notify: webhook returned 500");
}

}  // namespace
}  // namespace lw::api
