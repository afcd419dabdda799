// Access controllers and rules end to end, with the door secrets of an
// "http" controller sealed at rest and redacted in every answer.
#include <gtest/gtest.h>

#include "internal/access/access.h"
#include "internal/access/doorserver_testing.h"
#include "internal/api/testserver.h"
#include "internal/testing/netns.h"

namespace lw::api {
namespace {

using namespace testserver;

class AccessAPI : public LiveAPI {
 public:
  // The doors of these tests listen on loopback, which this server's policy
  // allows; AccessEgressAPI below runs with the daemon's policy.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    camera::Options o;
    o.scan_policy = egress::Policy{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)};
    startServer(std::move(o));
  }

 protected:
  static std::string camera(const tenantData& t, const std::string& name) {
    auto c = store->CreateCamera(Ctx(), t.id, camera::Actor{}, camera::CreateCameraInput{.site_id = t.site, .name = name});
    EXPECT_TRUE(c.has_value());
    return c->id;
  }
  static answer post(const std::string& path, const Json& body, const tenantData& t = a) {
    return call("POST", path, t.admin_token, body.dump());
  }
  static Json controllerBody(const std::string& cam, const std::string& name, const std::string& kind,
                             const Json& config, const std::string& def = "deny") {
    Json j{{"camera_id", cam}, {"name", name}, {"kind", kind}, {"default_decision", def}, {"enabled", true}};
    if (!config.is_null()) j["config"] = config;
    return j;
  }
};

TEST_F(AccessAPI, ControllersValidateInOrderAndAnswerAsTheTableSays) {
  std::string cam = camera(a, "acc-gate"), gone = camera(a, "acc-gone"), theirs = camera(b_, "acc-theirs");
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), a.id, gone, camera::Actor{}));
  const std::string invalid = R"({"error":{"code":"invalid_access_controller","message":"invalid access controller"}})";
  const std::string noCam = R"({"error":{"code":"invalid_access_controller","message":"camera not found"}})";
  const struct {
    const char* name;
    Json body;
    int status;
    std::string answer;
  } cases[] = {
      {"camera not a uuid", controllerBody("x", "n", "mock", nullptr), 422,
       R"({"error":{"code":"invalid_access_controller","message":"camera_id must be a uuid"}})"},
      {"blank name", controllerBody(cam, "  ", "mock", nullptr), 422, invalid},
      {"kind in capitals", controllerBody(cam, "n", "HTTP", Json{{"url", "http://d.example/"}}), 422, invalid},
      {"http without url", controllerBody(cam, "n", "http", nullptr), 422, invalid},
      {"relative url", controllerBody(cam, "n", "http", Json{{"url", "/open"}}), 422, invalid},
      {"ftp", controllerBody(cam, "n", "http", Json{{"url", "ftp://d.example/"}}), 422, invalid},
      {"OPTIONS", controllerBody(cam, "n", "http", Json{{"url", "http://d.example/"}, {"method", "OPTIONS"}}), 422, invalid},
      {"header name with a blank",
       controllerBody(cam, "n", "http", Json{{"url", "http://d.example/"}, {"headers", {{"X A", "1"}}}}), 422, invalid},
      {"header value with CR LF",
       controllerBody(cam, "n", "http", Json{{"url", "http://d.example/"}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}), 422,
       invalid},
      {"Host header", controllerBody(cam, "n", "http", Json{{"url", "http://d.example/"}, {"headers", {{"host", "x"}}}}),
       422, invalid},
      {"hop-by-hop header",
       controllerBody(cam, "n", "http", Json{{"url", "http://d.example/"}, {"headers", {{"Transfer-Encoding", "chunked"}}}}),
       422, invalid},
      {"Connection header",
       controllerBody(cam, "n", "http", Json{{"url", "http://d.example/"}, {"headers", {{"CONNECTION", "close"}}}}), 422,
       invalid},
      {"default in capitals", controllerBody(cam, "n", "mock", nullptr, "Deny"), 422, invalid},
      {"deleted camera", controllerBody(gone, "n", "mock", nullptr), 422, noCam},
      {"other tenant's camera", controllerBody(theirs, "n", "mock", nullptr), 422, noCam},
  };
  for (const auto& c : cases) {
    answer out = post("/access-controllers", c.body);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.body, c.answer) << c.name;
  }

  // A mock controller with neither config nor enabled.
  answer mock = post("/access-controllers", Json{{"camera_id", cam}, {"name", " Lobby "}, {"kind", "mock"}, {"default_decision", "allow"}});
  ASSERT_EQ(mock.status, 201) << mock.body;
  Json m = mock.json()["data"];
  EXPECT_EQ(m["config"], Json::object());
  EXPECT_EQ(m["enabled"], false);
  EXPECT_EQ(m["name"], " Lobby ");
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "camera_id", "name", "kind", "config", "default_decision", "enabled", "created_at"}));
  EXPECT_EQ(post("/access-controllers", controllerBody(cam, " Lobby ", "mock", nullptr)).body,
            R"({"error":{"code":"duplicate_access_controller_name","message":"an access controller with this name already exists"}})");
  EXPECT_EQ(post("/access-controllers", controllerBody(cam, " lobby ", "mock", nullptr)).status, 201);
  answer patchMethod = post("/access-controllers", controllerBody(cam, "Side", "http", Json{{"url", "http://d.example/"}, {"method", "patch"}}));
  ASSERT_EQ(patchMethod.status, 201) << patchMethod.body;
  EXPECT_EQ(patchMethod.json()["data"]["config"]["method"], "patch");

  // An invalid body for an unknown id is 422; a valid one 404.
  const std::string unknown = "/access-controllers/00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(call("PATCH", unknown, a.admin_token, controllerBody(cam, "", "mock", nullptr).dump()).status, 422);
  EXPECT_EQ(call("PATCH", unknown, a.admin_token, controllerBody(cam, "x", "mock", nullptr).dump()).body,
            R"({"error":{"code":"access_controller_not_found","message":"access controller not found"}})");
  EXPECT_EQ(call("GET", "/access-controllers/nope", a.admin_token).body,
            R"({"error":{"code":"invalid_id","message":"id must be a uuid"}})");
  EXPECT_EQ(call("GET", "/access-controllers/" + m["id"].get<std::string>(), b_.admin_token).status, 404);
  answer list = call("GET", "/access-controllers", a.admin_token);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["data"]["controllers"].size(), 3u);
  EXPECT_EQ(list.json()["data"]["controllers"][0]["name"], " Lobby ");  // oldest first
}

TEST_F(AccessAPI, DoorSecretsAreSealedRedactedAndKeptOnAnUnchangedPatch) {
  std::string cam = camera(a, "sec-gate");
  access::testing::DoorServer door;
  const Json config{{"url", "http://relay:hunter2@" + door.Addr() + "/open"},
                    {"method", "POST"},
                    {"headers", {{"X-Api-Key", "key-77"}}},
                    {"body", "pin=4242"}};
  answer made = post("/access-controllers", controllerBody(cam, "Front", "http", config));
  ASSERT_EQ(made.status, 201) << made.body;
  Json c = made.json()["data"];
  const std::string id = c["id"];
  EXPECT_EQ(c["config"]["url"], "http://" + door.Addr() + "/open");
  EXPECT_EQ(c["config"]["headers"]["X-Api-Key"], "[redacted]");
  EXPECT_EQ(c["config"]["body"], "[redacted]");
  EXPECT_FALSE(c["config"].contains("sealed"));
  for (const std::string secret : {"hunter2", "key-77", "4242"}) {
    EXPECT_EQ(made.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(call("GET", "/access-controllers/" + id, a.admin_token).body.find(secret), std::string::npos);
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM access_controllers WHERE config::text LIKE '%" + secret + "%'"), "0")
        << secret;
    EXPECT_EQ(Scalar("SELECT count(*)::text FROM audit_log WHERE metadata::text LIKE '%" + secret + "%'"), "0");
  }

  // The answer sent back unchanged (with a new name) keeps every secret.
  Json back = controllerBody(cam, "Front door", "http", c["config"]);
  answer patched = call("PATCH", "/access-controllers/" + id, a.admin_token, back.dump());
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["data"]["config"], c["config"]);

  // The door still receives them byte for byte.
  auto snap = access::dbLoadAccess(Ctx(), Pool());
  ASSERT_TRUE(snap.has_value());
  auto it = snap->find(cam);
  ASSERT_NE(it, snap->end());
  access::DecisionWriter w{.pool = SharedPool(),
                           .box = box,
                           .policy = egress::Policy{.AllowLoopback = true, .DialTimeout = std::chrono::seconds(2)}};
  const access::ControllerConfig& cc = it->second.at(0);
  w.Write(Ctx(), access::Target{a.id, cam}, platform::Now(), cc, {"plate", "X"}, access::Decision{true, "", "default_allow"});
  auto seen = door.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Api-Key"), "key-77");
  EXPECT_EQ(seen[0].body, "pin=4242");
  EXPECT_EQ(seen[0].header("Authorization"), "Basic cmVsYXk6aHVudGVyMg==");  // relay:hunter2

  // A changed value replaces its secret only.
  back["config"]["headers"]["X-Api-Key"] = "key-88";
  ASSERT_EQ(call("PATCH", "/access-controllers/" + id, a.admin_token, back.dump()).status, 200);
  auto snap2 = access::dbLoadAccess(Ctx(), Pool());
  auto opened = access::OpenConfig(box.get(), snap2->find(cam)->second.at(0).Config);
  ASSERT_TRUE(opened.has_value());
  Json o = Json::parse(*opened);
  EXPECT_EQ(o["headers"]["X-Api-Key"], "key-88");
  EXPECT_EQ(o["body"], "pin=4242");
  EXPECT_EQ(o["url"], config["url"]);
}

// The door's secrets are sent to its endpoint: an update that points the
// URL at another scheme, host or port takes none of them along. Sending the
// placeholder back then answers 422 naming the secret to send again, and
// nothing changes; an update that keeps the endpoint still keeps them.
TEST_F(AccessAPI, ASealedSecretNeverFollowsAChangedEndpoint) {
  std::string cam = camera(a, "move-gate");
  access::testing::DoorServer door;
  const std::string port = door.Addr().substr(door.Addr().rfind(':') + 1);
  const Json config{{"url", "http://127.0.0.1:" + port + "/open"},
                    {"headers", {{"Authorization", "Bearer door-token"}}},
                    {"body", "pin=4242"}};
  answer made = post("/access-controllers", controllerBody(cam, "Vault", "http", config));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["data"]["id"];
  const Json shown = made.json()["data"]["config"];
  auto stored = [&] {
    auto snap = access::dbLoadAccess(Ctx(), Pool());
    EXPECT_TRUE(snap.has_value());
    auto opened = access::OpenConfig(box.get(), snap->find(cam)->second.at(0).Config);
    EXPECT_TRUE(opened.has_value());
    return Json::parse(*opened);
  };
  auto patch = [&](const Json& cfg) {
    return call("PATCH", "/access-controllers/" + id, a.admin_token, controllerBody(cam, "Vault", "http", cfg).dump());
  };
  auto moved = [&](const std::string& url) {
    Json c = shown;
    c["url"] = url;
    return c;
  };
  const std::string resendHeader = R"({"error":{"code":"invalid_access_controller","message":"config.headers.Authorization must be sent again when the url's scheme, host or port changes"}})";
  const std::string resendBody = R"({"error":{"code":"invalid_access_controller","message":"config.body must be sent again when the url's scheme, host or port changes"}})";
  Json newHeaderOldBody = moved("http://127.0.0.2:" + port + "/open");
  newHeaderOldBody["headers"]["Authorization"] = "Bearer other";
  const struct {
    const char* name;
    Json cfg;
    std::string answer;
  } refused[] = {
      {"another host", moved("http://127.0.0.2:" + port + "/open"), resendHeader},
      {"another port", moved("http://127.0.0.1:1/open"), resendHeader},
      {"another scheme", moved("https://127.0.0.1:" + port + "/open"), resendHeader},
      {"a new header, the body left as it was", newHeaderOldBody, resendBody},
  };
  for (const auto& c : refused) {
    answer got = patch(c.cfg);
    EXPECT_EQ(got.status, 422) << c.name;
    EXPECT_EQ(got.body, c.answer) << c.name;
  }
  EXPECT_EQ(stored(), config);

  // The same endpoint with another path: the secrets stay.
  answer same = patch(moved("http://127.0.0.1:" + port + "/other"));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(stored()["headers"]["Authorization"], "Bearer door-token");
  EXPECT_EQ(stored()["body"], "pin=4242");

  // A new endpoint with its secrets sent again is taken as sent; left out,
  // a secret is simply gone.
  Json fresh = moved("http://127.0.0.2:" + port + "/open");
  fresh["headers"]["Authorization"] = "Bearer new";
  fresh.erase("body");
  answer ok = patch(fresh);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json now = stored();
  EXPECT_EQ(now["headers"]["Authorization"], "Bearer new");
  EXPECT_FALSE(now.contains("body"));
}

TEST_F(AccessAPI, RulesBelongToTheTenantsControllers) {
  std::string cam = camera(a, "rule-gate"), theirCam = camera(b_, "rule-theirs");
  std::string c1 = post("/access-controllers", controllerBody(cam, "R1", "mock", nullptr)).json()["data"]["id"];
  std::string c2 = post("/access-controllers", controllerBody(cam, "R2", "mock", nullptr)).json()["data"]["id"];
  std::string theirs = post("/access-controllers", controllerBody(theirCam, "T", "mock", nullptr), b_).json()["data"]["id"];

  const std::string invalid = R"({"error":{"code":"invalid_access_rule","message":"invalid access rule"}})";
  auto rule = [&](const std::string& ctrl, const std::string& type, const std::string& value) {
    return post("/access-rules", Json{{"controller_id", ctrl}, {"subject_type", type}, {"subject_value", value}, {"enabled", true}});
  };
  EXPECT_EQ(rule("x", "plate", "A").body,
            R"({"error":{"code":"invalid_access_rule","message":"controller_id must be a uuid"}})");
  EXPECT_EQ(rule(c1, "face", "A").body, invalid);
  EXPECT_EQ(rule(c1, "plate", "  ").body, invalid);
  EXPECT_EQ(rule(theirs, "plate", "A").body, invalid);  // not 404
  answer r1 = rule(c1, "plate", "  AB123 ");
  ASSERT_EQ(r1.status, 201) << r1.body;
  EXPECT_EQ(r1.json()["data"]["subject_value"], "AB123");
  EXPECT_EQ(r1.json()["data"]["effect"], "allow");
  EXPECT_EQ(rule(c1, "plate", "AB123").body,
            R"({"error":{"code":"duplicate_access_rule","message":"a rule for this subject already exists on the controller"}})");
  EXPECT_EQ(rule(c1, "identity", "AB123").status, 201);
  EXPECT_EQ(rule(c2, "plate", "AB123").status, 201);

  EXPECT_EQ(call("GET", "/access-rules", a.admin_token).body,
            R"({"error":{"code":"invalid_argument","message":"controller_id is required"}})");
  EXPECT_EQ(call("GET", "/access-rules?controller_id=zz", a.admin_token).body,
            R"({"error":{"code":"invalid_argument","message":"controller_id must be a uuid"}})");
  EXPECT_EQ(call("GET", "/access-rules?controller_id=" + theirs, a.admin_token).status, 404);
  answer listed = call("GET", "/access-rules?controller_id=" + c1, a.admin_token);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["data"]["rules"].size(), 2u);

  // A rule moves to another controller; the effect stays.
  std::string rid = r1.json()["data"]["id"];
  answer moved = call("PATCH", "/access-rules/" + rid, a.admin_token,
                      Json{{"controller_id", c2}, {"subject_type", "plate"}, {"subject_value", "CD456"}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["data"]["controller_id"], c2);
  EXPECT_EQ(moved.json()["data"]["enabled"], false);
  EXPECT_EQ(call("PATCH", "/access-rules/00000000-0000-4000-8000-000000000002", a.admin_token,
                 Json{{"controller_id", c2}, {"subject_type", "nope"}, {"subject_value", "x"}}.dump())
                .status,
            422);

  // Deleting a controller takes its rules.
  EXPECT_EQ(call("DELETE", "/access-controllers/" + c2, a.admin_token).status, 204);
  EXPECT_EQ(call("GET", "/access-rules/" + rid, a.admin_token).body,
            R"({"error":{"code":"access_rule_not_found","message":"access rule not found"}})");
  EXPECT_EQ(call("GET", "/access-rules?controller_id=" + c2, a.admin_token).status, 404);
  EXPECT_EQ(call("DELETE", "/access-controllers/" + c2, a.admin_token).status, 404);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM audit_log WHERE action='access.controller.delete' AND target_id='" + c2 + "'"), "1");
}

// The server as the daemon runs it: the door's address must pass the
// outbound policy when a controller is created or changed, not only when a
// door is opened.
class AccessEgressAPI : public AccessAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    startServer({});
  }
};

TEST_F(AccessEgressAPI, DoorAddressesThePolicyRefusesAreRefusedWhenConfigured) {
  std::string cam = camera(a, "egress-gate");
  auto ns = lw::testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  const std::string blocked =
      R"({"error":{"code":"invalid_access_controller","message":"controller url blocked by egress policy"}})";
  const std::string urls[] = {"http://127.0.0.1/open",   "http://localhost:8080/open", "http://[::1]/open",
                              "http://169.254.169.254/", "http://0.0.0.0/",            "http://0.0.0.7/",
                              "http://[::ffff:127.0.0.1]/",
                              "http://" + (*ns)->HostAddr() + "/open"};  // an address of this host
  for (const std::string& url : urls) {
    answer got = post("/access-controllers", controllerBody(cam, "Door", "http", Json{{"url", url}}));
    EXPECT_EQ(got.status, 422) << url;
    EXPECT_EQ(got.body, blocked) << url;
  }
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM access_controllers WHERE camera_id = '" + cam + "'"), "0");

  // Another host's address passes, and an update to a refused one is
  // refused and changes nothing.
  answer made = post("/access-controllers",
                     controllerBody(cam, "Door", "http", Json{{"url", "http://" + (*ns)->PeerAddr() + "/open"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["data"]["id"];
  answer moved = call("PATCH", "/access-controllers/" + id, a.admin_token,
                      controllerBody(cam, "Door", "http", Json{{"url", "http://127.0.0.1:9/open"}}).dump());
  EXPECT_EQ(moved.status, 422);
  EXPECT_EQ(moved.body, blocked);
  EXPECT_EQ(call("GET", "/access-controllers/" + id, a.admin_token).json()["data"]["config"]["url"],
            "http://" + (*ns)->PeerAddr() + "/open");
}

}  // namespace
}  // namespace lw::api
