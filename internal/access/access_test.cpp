// Decisions, "http" configurations and their sealing, the two kinds of door
// against a door server on 127.0.0.1, and the decision path over a real
// database as the analytics flush drives it.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/access/access.h"
#include "internal/access/doorserver_testing.h"
#include "internal/audit/writer.h"
#include "internal/platform/db.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"

namespace lw::access {
namespace {

using platform::Json;
using testing::DoorServer;

const egress::Policy loopbackOK{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)};

secret::Box testBox() { return *secret::New(std::string(32, 'k'), 1); }

TEST(Decide, RulesAllowAndTheDefaultDecidesTheRest) {
  ControllerConfig c{.ID = "c", .DefaultDecision = "deny",
                     .Rules = {{"r1", "plate", "AB123", false}, {"r2", "plate", "AB123", true}, {"r3", "identity", "Ann", true}}};
  Decision d = Decide(c, {"plate", "AB123"});
  EXPECT_TRUE(d.Granted);
  EXPECT_EQ(d.RuleID, "r2");  // the disabled rule is passed over
  EXPECT_EQ(d.Reason, "allow_rule");
  d = Decide(c, {"plate", "ab123"});
  EXPECT_FALSE(d.Granted);
  EXPECT_EQ(d.Reason, "default_deny");
  EXPECT_FALSE(Decide(c, {"plate", "Ann"}).Granted);  // the type counts
  c.DefaultDecision = "allow";
  d = Decide(c, {"identity", "Bob"});
  EXPECT_TRUE(d.Granted);
  EXPECT_EQ(d.RuleID, "");
  EXPECT_EQ(d.Reason, "default_allow");
  c.DefaultDecision = "Allow";
  EXPECT_FALSE(Decide(c, {"identity", "Bob"}).Granted);
}

TEST(ParseHTTPConfig, AcceptsDoorsAndRefusesWhatCouldNeverBeSent) {
  auto ok = ParseHTTPConfig(R"({"url":"https://door.example/open","method":"patch","headers":{"x-token":"t"},"x":1})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Method, "patch");
  auto dflt = ParseHTTPConfig(R"({"url":"http://door.example/"})");
  ASSERT_TRUE(dflt.has_value());
  EXPECT_EQ(dflt->Method, "POST");

  const struct {
    std::string raw, err;
  } bad[] = {
      {"", "url is required"},
      {R"({"url":"  "})", "url is required"},
      {R"({"url":"/relative"})", "url must be an absolute http(s) URL"},
      {R"({"url":"ftp://door.example/"})", "url must be an absolute http(s) URL"},
      {R"({"url":"http:///nohost"})", "url must be an absolute http(s) URL"},
      {R"({"url":"http://door.example/","method":"HEAD"})", "invalid http method \"HEAD\""},
      {R"({"url":"http://door.example/","method":"options"})", "invalid http method \"options\""},
      {"[1]", ""},
      {"{", ""},
      // Headers the client would refuse at send time.
      {R"({"url":"http://door.example/","headers":{"X Bad":"v"}})", "invalid header name \"X Bad\""},
      {R"({"url":"http://door.example/","headers":{"X-A:":"v"}})", "invalid header name \"X-A:\""},
      {R"({"url":"http://door.example/","headers":{"":"v"}})", "invalid header name \"\""},
      {R"({"url":"http://door.example/","headers":{"X-A":"v\r\nX-Injected: 1"}})", ""},
      {R"({"url":"http://door.example/","headers":{"X-A":"v\nw"}})", ""},
      {R"({"url":"http://door.example/","headers":{"X-A":"v\u0000"}})", ""},
      {R"({"url":"http://door.example/","headers":{"X-A":1}})", ""},
      {R"({"url":"http://door.example/a\tb"})", "url must not contain control characters"},
      {R"({"url":"http://door.example/\u007f"})", "url must not contain control characters"},
  };
  for (const auto& c : bad) {
    auto r = ParseHTTPConfig(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err) << c.raw;
    }
  }
  auto js = ParseHTTPConfig("[1]");
  EXPECT_TRUE(js.error().message().starts_with("invalid config json: ")) << js.error().message();
}

TEST(Sealing, SecretsStaySealedAndComeBackOnlyUnchanged) {
  secret::Box box = testBox();
  const std::string orig =
      R"({"url":"http://door:p%40ss@door.example:8080/open?x=1","method":"post","headers":{"X-Token":"s3cret","Accept":"*/*"},"body":"{\"pin\":1234}"})";
  auto stored = SealHTTPConfig(box, orig);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  for (const char* secret : {"s3cret", "p%40ss", "p@ss", "1234", "door:"})
    EXPECT_EQ(stored->find(secret), std::string::npos) << secret << " in " << *stored;
  Json view = RedactedConfig(*stored);
  EXPECT_EQ(view.dump(),
            R"({"url":"http://door.example:8080/open?x=1","method":"post","headers":{"X-Token":"[redacted]","Accept":"[redacted]"},"body":"[redacted]"})");
  auto opened = OpenConfig(&box, *stored);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Json::parse(*opened), Json::parse(orig));
  EXPECT_FALSE(OpenConfig(nullptr, *stored).has_value());
  auto other = secret::New(std::string(32, 'z'), 1);
  EXPECT_FALSE(OpenConfig(&*other, *stored).has_value());

  // The answer sent back unchanged keeps every secret.
  auto same = MergeRedacted(view.dump(), *opened);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(Json::parse(*same), Json::parse(orig));
  // Changed values replace them; a new URL drops the old user information.
  Json changed = view;
  changed["headers"]["X-Token"] = "new";
  changed["url"] = "http://door.example:8080/other";
  auto merged = MergeRedacted(changed.dump(), *opened);
  Json m = Json::parse(*merged);
  EXPECT_EQ(m["headers"]["X-Token"], "new");
  EXPECT_EQ(m["headers"]["Accept"], "*/*");
  EXPECT_EQ(m["url"], "http://door.example:8080/other");
  EXPECT_EQ(m["body"], "{\"pin\":1234}");
}

TEST(HTTPDoor, SendsTheConfiguredRequestOnGrantOnly) {
  DoorServer door;
  secret::Box box = testBox();
  ControllerConfig c{.ID = "c1", .Name = "Gate", .Kind = "http"};
  c.Config = Json{{"url", "http://gate:pa%3Ass@" + door.Addr() + "/open?relay=1"},
                  {"method", "put"},
                  {"headers", {{"x-api-key", "k-123"}, {"content-type", "application/json"}}},
                  {"body", "{\"pulse\":2}"}}
                 .dump();
  auto ctrl = NewController(c, loopbackOK);
  ASSERT_TRUE(ctrl.has_value()) << ctrl.error().message();
  EXPECT_EQ((*ctrl)->Name(), "Gate");
  EXPECT_FALSE((*ctrl)->Actuate(platform::Context::Background(), Decision{false, "", "default_deny"}));
  EXPECT_TRUE(door.Requests().empty());
  ASSERT_FALSE((*ctrl)->Actuate(platform::Context::Background(), Decision{true, "r", "allow_rule"}));
  auto seen = door.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/open?relay=1");
  EXPECT_EQ(seen[0].body, "{\"pulse\":2}");
  EXPECT_EQ(seen[0].header("X-Api-Key"), "k-123");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic Z2F0ZTpwYTpzcw==");  // gate:pa:ss
  bool canonical = false;
  for (const auto& [k, v] : seen[0].headers) canonical |= k == "X-Api-Key";
  EXPECT_TRUE(canonical);

  const struct {
    DoorServer::Mode mode;
    std::string err;
  } fails[] = {
      {DoorServer::Mode::fail500, "access: http actuation returned 500"},
      {DoorServer::Mode::redirect, "access: http actuation redirect refused: access: redirects are not followed"},
      {DoorServer::Mode::stall, ""},
  };
  for (const auto& f : fails) {
    door.mode = f.mode;
    auto t0 = std::chrono::steady_clock::now();
    Error err = (*ctrl)->Actuate(platform::Context::Background(), Decision{true, "r", "allow_rule"});
    ASSERT_TRUE(err);
    if (!f.err.empty()) {
      EXPECT_EQ(err.message(), f.err);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5800));
  }
  EXPECT_EQ(door.Requests().size(), 4u);  // the redirect was not followed

  // A door on loopback is refused by the daemon's own policy.
  auto guarded = NewController(c, egress::Policy{.DialTimeout = std::chrono::seconds(2)});
  Error blocked = (*guarded)->Actuate(platform::Context::Background(), Decision{true, "", "default_allow"});
  EXPECT_TRUE(platform::Is(blocked, egress::ErrBlocked)) << blocked.message();
  EXPECT_TRUE(blocked.message().starts_with("access: http actuation dial blocked: "));
  EXPECT_EQ(door.Requests().size(), 4u);

  EXPECT_EQ(NewController(ControllerConfig{.Name = "x", .Kind = "HTTP"}, loopbackOK).error().message(),
            "access: unknown controller kind \"HTTP\"");
  EXPECT_TRUE(NewController(ControllerConfig{.Name = "x", .Kind = "http", .Config = "{}"}, loopbackOK)
                  .error()
                  .message()
                  .starts_with("access: http controller \"x\": url is required"));
}

// ---- The decision path over the database ------------------------------------------

class DecisionPath : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('t', 't-" + platform::NewUUIDString().substr(0, 8) +
                    "') RETURNING id::text");
    std::string site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                 "', 'gate') RETURNING id::text");
  }
  std::string controller(const std::string& name, const std::string& kind, const std::string& config,
                         const std::string& def, bool enabled = true) {
    return Scalar("INSERT INTO access_controllers (tenant_id, camera_id, name, kind, config, default_decision, enabled) "
                  "VALUES ('" + tenant + "', '" + cam + "', '" + name + "', '" + kind + "', '" + config + "', '" + def +
                  "', " + (enabled ? "true" : "false") + ") RETURNING id::text");
  }
  std::string rule(const std::string& ctrl, const std::string& type, const std::string& value, bool enabled = true) {
    return Scalar("INSERT INTO access_rules (tenant_id, controller_id, subject_type, subject_value, enabled) VALUES ('" +
                  tenant + "', '" + ctrl + "', '" + type + "', '" + value + "', " + (enabled ? "true" : "false") +
                  ") RETURNING id::text");
  }
  std::string count(const std::string& sql) { return Scalar("SELECT count(*)::text FROM " + sql); }

  std::string tenant, cam;
};

TEST_F(DecisionPath, GrantsAndDenialsAreAuditedStoredAndActedOn) {
  DoorServer door;
  auto box = std::make_shared<const secret::Box>(testBox());
  const std::string clear = Json{{"url", door.URL()}, {"headers", {{"X-Key", "k"}}}}.dump();
  const std::string sealed = *SealHTTPConfig(*box, clear);
  std::string gate = controller("gate", "http", sealed, "deny");
  std::string lobby = controller("lobby", "mock", "{}", "deny");
  controller("off", "mock", "{}", "allow", /*enabled=*/false);
  std::string plateRule = rule(gate, "plate", "AB123");
  rule(gate, "plate", "ZZ999", /*enabled=*/false);

  AccessSnapshot snap([this](const platform::Context& ctx) { return dbLoadAccess(ctx, Pool()); });
  EXPECT_TRUE(snap.Lookup(cam).empty());
  snap.Refresh(Ctx());
  auto list = snap.Lookup(cam);
  ASSERT_EQ(list.size(), 2u);  // the disabled controller is left out
  for (const auto& c : list) {
    if (c.ID == gate) {
      EXPECT_EQ(c.Rules.size(), 1u);
    }
  }

  std::vector<EventInfo> hooked;
  DecisionWriter w{.pool = SharedPool(),
                   .box = box,
                   .policy = loopbackOK,
                   .audit = std::make_shared<audit::Writer>(SharedPool()),
                   .onEvent = [&](const EventInfo& e) { hooked.push_back(e); }};
  const platform::Time at = platform::Now();
  // As the flush does: each controller of the camera decides on the subject.
  auto decideAll = [&](const Subject& s) {
    for (const ControllerConfig& c : snap.Lookup(cam)) w.Write(Ctx(), Target{tenant, cam}, at, c, s, Decide(c, s));
  };
  decideAll(Subject{"plate", "AB123"});
  ASSERT_EQ(door.Requests().size(), 1u);
  EXPECT_EQ(door.Requests()[0].header("X-Key"), "k");  // opened from the sealed form
  ASSERT_EQ(hooked.size(), 2u);
  // Controllers decide in id order: put the grant first.
  if (hooked[0].EventType != "access.granted") std::swap(hooked[0], hooked[1]);
  EXPECT_EQ(hooked[0].TenantID, tenant);
  EXPECT_EQ(hooked[0].CameraID, cam);
  EXPECT_EQ(count("events WHERE id='" + hooked[0].EventID + "' AND event_type='access.granted' AND severity='info' "
                  "AND payload->>'rule_id'='" + plateRule + "' AND payload->>'reason'='allow_rule'"),
            "1");
  EXPECT_EQ(hooked[1].EventType, "access.denied");
  EXPECT_EQ(hooked[1].Severity, "warning");
  EXPECT_EQ(count("events WHERE id='" + hooked[1].EventID + "' AND NOT payload ? 'rule_id' AND payload->>'reason'='default_deny'"),
            "1");
  EXPECT_EQ(count("audit_log WHERE tenant_id='" + tenant + "' AND actor_type='system' AND action='access.granted' "
                  "AND target_type='access_controller' AND target_id='" + gate + "' AND actor_user_id IS NULL"),
            "1");
  EXPECT_EQ(count("audit_log WHERE action='access.denied' AND target_id='" + lobby + "'"), "1");

  // Default deny: no request to the door.
  decideAll(Subject{"plate", "ZZ999"});
  EXPECT_EQ(door.Requests().size(), 1u);
  EXPECT_EQ(count("events WHERE tenant_id='" + tenant + "' AND event_type='access.denied'"), "3");

  // A failing door: the decision stays stored.
  door.mode = DoorServer::Mode::fail500;
  decideAll(Subject{"plate", "AB123"});
  EXPECT_EQ(door.Requests().size(), 2u);
  EXPECT_EQ(count("events WHERE tenant_id='" + tenant + "' AND event_type='access.granted'"), "2");
  EXPECT_EQ(hooked.size(), 6u);
  // Nothing stored holds the door's secret in clear.
  EXPECT_EQ(count("events WHERE payload::text LIKE '%\"k\"%'"), "0");
  EXPECT_EQ(count("access_controllers WHERE config::text LIKE '%X-Key\": \"k\"%'"), "0");

  // A failed refresh keeps the snapshot.
  AccessSnapshot failing([](const platform::Context&) -> Result<Snapshot> { return platform::Fail(Error::New("db down")); });
  failing.Refresh(Ctx());
  EXPECT_TRUE(failing.Lookup(cam).empty());
  snap.Refresh(Ctx());
  EXPECT_EQ(snap.Lookup(cam).size(), 2u);
}

// The flush takes a decision on a pipeline's frame and the pipeline may stop
// (or restart) right after it, its last frame: the pipeline's context has
// ended when the decision is written. The decision is still audited, stored
// and carried out; only the writer's own lifetime ending stops it.
TEST_F(DecisionPath, ADecisionOnAPipelinesLastFrameOutlivesThePipeline) {
  DoorServer door;
  auto box = std::make_shared<const secret::Box>(testBox());
  std::string gate = controller("gate", "http", *SealHTTPConfig(*box, Json{{"url", door.URL()}}.dump()), "allow");
  AccessSnapshot snap([this](const platform::Context& ctx) { return dbLoadAccess(ctx, Pool()); });
  snap.Refresh(Ctx());
  ASSERT_EQ(snap.Lookup(cam).size(), 1u);
  const ControllerConfig c = snap.Lookup(cam)[0];
  const Subject s{"plate", "AB123"};
  int hooked = 0;
  DecisionWriter w{.pool = SharedPool(),
                   .box = box,
                   .policy = loopbackOK,
                   .audit = std::make_shared<audit::Writer>(SharedPool()),
                   .onEvent = [&](const EventInfo&) { ++hooked; }};

  auto [stopped, stop] = platform::WithCancel(Ctx());
  stop();  // the pipeline is gone
  w.Write(stopped, Target{tenant, cam}, platform::Now(), c, s, Decide(c, s));
  EXPECT_EQ(door.Requests().size(), 1u);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(count("events WHERE tenant_id='" + tenant + "' AND event_type='access.granted'"), "1");
  EXPECT_EQ(count("audit_log WHERE tenant_id='" + tenant + "' AND action='access.granted' AND target_id='" + gate + "'"),
            "1");

  // The writer's lifetime over (the daemon stopping): nothing more is done.
  auto [over, end] = platform::WithCancel(Ctx());
  end();
  w.lifetime = over;
  w.Write(Ctx(), Target{tenant, cam}, platform::Now(), c, s, Decide(c, s));
  EXPECT_EQ(door.Requests().size(), 1u);
  EXPECT_EQ(count("events WHERE tenant_id='" + tenant + "' AND event_type='access.granted'"), "1");
}

}  // namespace
}  // namespace lw::access
