// Every route of the route table, called with malformed forms of its
// parameters: ids in their odd spellings, times, limits, cursors, enums,
// numbers at and past the limits of their columns, and bodies of the wrong
// JSON type. A client's mistake is a 4xx: no answer may be a 500.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/testserver.h"
#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/platform/url.h"
#include "internal/webrtc/webrtc.h"

namespace lw::api {
namespace {

using namespace testserver;

const std::string kUUID = "0b1e3c6a-2f4d-4a8b-9c7d-1e2f3a4b5c6d";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Ids a client may send: not one at all, and the spellings of a UUID that
// pass the shape check but that the database does not read as written.
std::vector<std::string> oddIDs(const std::string& id) {
  return {"not-a-uuid", "urn:uuid:" + upper(id), "(" + id + ")"};
}

// The id parameters the routes read from the query.
const std::vector<std::string> kQueryIDs = {"camera_id", "site_id",       "channel_id", "alarm_id",
                                            "controller_id", "user_id",   "assigned_to", "assignee_user_id",
                                            "rule_id",   "alarm_rule_id", "actor_id",    "group_id",
                                            "line_id",   "zone_id",       "recording_id"};

// Malformed queries, each as one query text: every id parameter at once in
// an odd spelling (each passes the shape check, so none hides another),
// then times, limits, cursors and enums one kind at a time.
std::vector<std::string> badQueries(const std::vector<std::string>& cursors) {
  std::vector<std::string> out;
  for (const std::string& id : {"urn:uuid:" + kUUID, "(" + kUUID + ")", "URN:UUID:" + upper(kUUID)}) {
    std::string q;
    for (const std::string& name : kQueryIDs) q += (q.empty() ? "" : "&") + name + "=" + platform::QueryEscape(id);
    out.push_back(q);
  }
  for (std::string_view q : {"from=2026-13-45T99:99:99Z", "to=x", "from=0001-01-01T00:00:00Z&to=9999-12-31T23:59:59Z",
                               "from=2026-01-02T00:00:00Z&to=2026-01-01T00:00:00Z", "at=x", "limit=9223372036854775808",
                               "limit=-1", "limit=1e400", "status=x&state=x&severity=x&type=x&kind=x&format=x&bucket=x",
                               "q=%25%27%22%5C",
                               // Text that is not UTF-8, which the database refuses: a lone
                               // byte, a cut sequence, an overlong NUL.
                               "state=%ff&status=%ff&severity=%ff&label=%ff&action=%ff&target_type=%ff&mode=%ff",
                               "state=%e2%82&action=%e2%82&label=%c0%80&q=%ed%a0%80"})
    out.emplace_back(q);
  for (const std::string& c : cursors) {
    out.push_back("cursor=" + platform::QueryEscape(c));
    out.push_back("after=" + platform::QueryEscape(c));
  }
  return out;
}

// Fields the request bodies carry that the routes without a valid body of
// their own are given, all at once, each of the same wrong value.
const std::vector<std::string> kBodyFields = {
    "name",         "camera_id", "camera_ids", "channel_id", "controller_id", "site_id",  "scope_id",
    "assignee_user_id", "role_ids", "from",    "to",         "ts",            "url",      "kind",
    "config",       "enabled",   "limit",      "max_bytes",  "segment_seconds", "speed",  "x"};

std::vector<Json> badBodyValues() {
  return {Json(INT64_MAX), Json(4611686018427387904LL), Json(1e308), Json("x"), Json("urn:uuid:" + kUUID),
          Json::array({"(" + kUUID + ")", 7, nullptr}), Json::object({{"a", Json::array()}})};
}
// Fewer, for the routes without a valid body to lay them over: there the
// first wrong field is all that is read.
std::vector<Json> fewBadBodyValues() { return {Json(INT64_MAX), Json("urn:uuid:" + kUUID)}; }

// Bodies of the wrong JSON type altogether.
const std::vector<std::string> kBadBodies = {"", "[]", "\"x\"", "123", "null", "{", "{\"a\":", "[{}]", "{}"};

// A crafted paging cursor: a time and 36 characters with four dashes that
// are not hexadecimal, and a few other broken ones.
std::vector<std::string> badCursors() {
  const std::string fake = "2026-01-01T00:00:00Z,zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz";
  return {platform::Base64RawURLEncode(fake),
          platform::Base64RawURLEncode("2026-01-01T00:00:00Z,(" + kUUID.substr(0, 34) + ")"),
          platform::Base64RawURLEncode("2026-01-01T00:00:00Z," + kUUID + ",extra"),
          platform::Base64RawURLEncode("not a time," + kUUID),
          platform::Base64RawURLEncode("9999-12-31T23:59:59.999999999+14:00," + kUUID),
          platform::Base64RawURLEncode(std::string(3, '\0')),
          "%%%",
          "!!!!"};
}

std::string codeOfError(const answer& got) {
  auto j = platform::ParseJson(got.body);
  if (!j || !j->is_object() || !j->contains("error")) return "";
  return (*j)["error"].value("code", "");
}

class RouteSweep : public LiveAPI {};

TEST_F(RouteSweep, NoMalformedInputIsAnsweredWithAServerError) {
  const std::string& tok = a.admin_token;
  auto made = [&](const std::string& path, const std::string& body) {
    answer got = call("POST", path, tok, body);
    EXPECT_EQ(got.status, 201) << path << ": " << got.body;
    return got.status == 201 ? got.json()["data"]["id"].get<std::string>() : kUUID;
  };
  // Real resources, so that a body reaches past "not found" into the
  // route's validation. The camera's address is refused at once by the
  // outbound policy, so device routes fail fast.
  const std::string cam =
      made("/cameras", R"({"site_id":")" + a.site + R"(","name":"sweep","rtsp_url":"rtsp://127.0.0.1:9/s"})");
  const std::string rule = made("/alarm-rules", R"({"name":"sweep","enabled":true,"conditions":{"event_types":["motion"]},)"
                                                R"("priority":50,"cooldown_sec":30})");
  const std::string channel =
      made("/notification-channels", R"({"name":"sweep","kind":"webhook","config":{"url":"https://hooks.example/x"},)"
                                     R"("enabled":true})");
  const std::string nrule = made("/notification-rules", R"({"channel_id":")" + channel + R"(","throttle_sec":5})");
  const std::string controller = made("/access-controllers", R"({"camera_id":")" + cam +
                                                                 R"(","name":"sweep","kind":"mock","default_decision":"allow"})");
  const std::string policy = made("/retention-policies", R"({"name":"sweep","scope":"tenant","max_age_days":30})");
  const std::string role = made("/roles", R"({"name":"sweep","permissions":["camera.view"]})");
  const std::string user = made("/users", R"({"email":"sweep@acme.test","display_name":"Sweep","password":"night shift",)"
                                          R"("role_ids":[")" + role + R"("]})");
  const std::string group = made("/camera-groups", R"({"name":"sweep"})");

  // The real id that a route's path names, by the route's first segment.
  const std::map<std::string, std::string> realIDs = {
      {"/cameras", cam},           {"/alarm-rules", rule},       {"/notification-channels", channel},
      {"/notification-rules", nrule}, {"/access-controllers", controller}, {"/retention-policies", policy},
      {"/roles", role},            {"/users", user},             {"/camera-groups", group}};
  // A valid body for the routes whose deeper checks only a valid body
  // reaches; the fields of the sweep are laid over it.
  const std::map<std::string, Json> baseBodies = {
      {"POST /alarm-rules", Json::parse(R"({"name":"b","enabled":true,"conditions":{"event_types":["motion"],"camera_ids":[")" + cam + R"("]},"priority":50,"cooldown_sec":30,"escalate_after_seconds":60})")},
      {"PATCH /alarm-rules/{id}", Json::parse(R"({"cooldown_sec":30,"escalate_after_seconds":60})")},
      {"POST /retention-policies", Json::parse(R"({"name":"b","scope":"camera","scope_id":")" + cam + R"(","max_age_days":30,"max_bytes":1000000})")},
      {"PATCH /retention-policies/{id}", Json::parse(R"({"max_age_days":30})")},
      {"POST /notification-rules", Json::parse(R"({"channel_id":")" + channel + R"(","throttle_sec":5})")},
      {"PATCH /notification-rules/{id}", Json::parse(R"({"throttle_sec":5})")},
      {"POST /notification-channels", Json::parse(R"({"name":"b","kind":"webhook","config":{"url":"https://hooks.example/y"},"enabled":true})")},
      {"POST /access-controllers", Json::parse(R"({"camera_id":")" + cam + R"(","name":"b","kind":"mock","default_decision":"allow"})")},
      {"POST /access-rules", Json::parse(R"({"controller_id":")" + controller + R"(","name":"b"})")},
      {"POST /recordings/export", Json::parse(R"({"camera_id":")" + cam + R"(","from":"2026-06-01T10:00:00Z","to":"2026-06-01T10:00:05Z"})")},
      {"POST /exports/bundle", Json::parse(R"({"items":[{"camera_id":")" + cam + R"(","ts":"2026-06-01T10:00:00Z"}]})")},
      {"POST /cameras/timeline:batch", Json::parse(R"({"camera_ids":[")" + cam + R"("],"from":"2026-06-01T10:00:00Z","to":"2026-06-01T11:00:00Z"})")},
      {"POST /cameras/{id}/legal-hold", Json::parse(R"({"from":"2026-06-01T10:00:00Z","to":"2026-06-01T11:00:00Z"})")},
      {"POST /alarms/{id}:assign", Json::parse(R"({"assignee_user_id":")" + user + R"("})")},
      {"POST /roles", Json::parse(R"({"name":"b","permissions":["camera.view"]})")},
      {"POST /users", Json::parse(R"({"email":"b@acme.test","display_name":"B","password":"night shift"})")},
  };

  struct failure {
    std::string request;
    int status;
    std::string body;
  };
  std::vector<failure> failures;
  int requests = 0;
  const std::vector<std::string> queries = badQueries(badCursors());
  auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    answer got = call(method, target, tok, body);
    ++requests;
    if (got.status >= 500 && got.status != 501 && got.status != 503)
      failures.push_back({method + " " + target + " " + body.substr(0, 200), got.status, got.body.substr(0, 300)});
    // A route that needs something this server lacks answers 503; it must
    // still say why in the error envelope.
    if (got.status == 503) {
      EXPECT_FALSE(codeOfError(got).empty()) << method << " " << target << ": " << got.body;
    }
  };

  // Deletions last, so that the other routes still find the resources.
  std::vector<const routeDef*> routes;
  for (const routeDef& rd : routeTable) routes.push_back(&rd);
  std::stable_partition(routes.begin(), routes.end(), [](const routeDef* rd) { return rd->method != "DELETE"; });

  for (const routeDef* rd : routes) {
    const std::string method(rd->method), pattern(rd->path);
    // Discovery sends datagrams on this machine's networks; its input is
    // checked by its own tests inside a network namespace.
    if (pattern == "/cameras/discover") continue;
    // Sign-in routes and logout would end or replace this caller's session.
    if (pattern.starts_with("/auth/")) continue;

    std::string first = pattern.substr(0, pattern.find('/', 1));
    auto real = realIDs.find(first);
    const std::string goodID = real != realIDs.end() ? real->second : kUUID;
    auto fill = [&](const std::string& id) {
      std::string path = pattern;
      for (size_t open; (open = path.find('{')) != std::string::npos;) {
        size_t close = path.find('}', open);
        std::string name = path.substr(open + 1, close - open - 1);
        std::string value = name == "id" ? id : name == "profile" ? "main" : name == "seg" ? "seg0.ts" : id;
        path.replace(open, close - open + 1, value);
      }
      return path;
    };
    const std::string target = fill(goodID);
    const bool hasBody = method == "POST" || method == "PATCH" || method == "PUT";
    Json base = Json::object();
    if (auto b = baseBodies.find(method + " " + pattern); b != baseBodies.end()) base = b->second;
    const std::string baseText = hasBody ? base.dump() : "";

    // Path parameters in their odd spellings.
    if (pattern.find('{') != std::string::npos)
      for (const std::string& id : oddIDs(goodID)) send(method, fill(id), baseText);

    // Query parameters.
    if (method == "GET" || method == "DELETE") {
      for (const std::string& q : queries) send(method, target + "?" + q, "");
      if (method == "DELETE") continue;
    }
    if (!hasBody) continue;

    // Bodies of the wrong type; then, over the route's valid body, each of
    // its fields wrong in turn, or without one, every field wrong at once.
    for (const std::string& b : kBadBodies) send(method, target, b);
    if (!base.empty()) {
      for (const auto& [field, _] : base.items())
        for (const Json& v : badBodyValues()) {
          Json body = base;
          body[field] = v;
          send(method, target, body.dump());
        }
    } else {
      for (const Json& v : fewBadBodyValues()) {
        Json body = Json::object();
        for (const std::string& field : kBodyFields) body[field] = v;
        send(method, target, body.dump());
      }
    }
  }
  EXPECT_GT(requests, 500);
  for (const failure& f : failures) ADD_FAILURE() << f.status << " for " << f.request << "\n  " << f.body;
}

// WHEP offers, with a WebRTC manager behind the route: an offer refused for
// its own content is the client's error (422), never a failure upstream.
class WHEPOfferSweep : public LiveAPI {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto m = webrtc::NewManager(egress::Policy{.AllowLoopback = true}, webrtc::Config{});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    manager = *m;
    camera::Options opts;
    opts.webrtc = manager;
    startServer(std::move(opts));
  }
  static void TearDownTestSuite() {
    stopServer();
    manager.reset();
    DatabaseTest::TearDownTestSuite();
  }

 protected:
  static inline std::shared_ptr<webrtc::Manager> manager;
};

TEST_F(WHEPOfferSweep, OffersThatCannotBeReadAreClientErrors) {
  answer made = call("POST", "/cameras", a.admin_token,
                     R"({"site_id":")" + a.site + R"(","name":"whep-sweep","rtsp_url":"rtsp://127.0.0.1:9/s"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string path = "/cameras/" + made.json()["data"]["id"].get<std::string>() + "/whep/main";
  // A browser's offer of H.264, but for the payload type its rtpmap gives.
  auto offerWith = [](const std::string& rtpmapPT) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
           "a=fingerprint:sha-256 " + std::string(95, 'A').replace(2, 1, ":") + "\r\na=setup:actpass\r\n"
           "a=rtpmap:" + rtpmapPT + " H264/90000\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  };
  for (const std::string& pt : {"102x", "x", "-1", "128", "99999999999999999999"}) {
    SCOPED_TRACE(pt);
    answer got = call("POST", path, a.admin_token, offerWith(pt), {{"Content-Type", "application/sdp"}});
    EXPECT_EQ(got.status, 422) << got.body;
    EXPECT_EQ(codeOfError(got), "invalid_request") << got.body;
  }
  EXPECT_EQ(manager->sessionCount(), 0u);
  EXPECT_EQ(manager->ingestCount(), 0u) << "an offer that cannot be read started the camera";
}

}  // namespace
}  // namespace lw::api
