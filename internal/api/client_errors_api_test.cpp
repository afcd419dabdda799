// Careless and hostile input over HTTP: every client error is a 4xx with the
// route's own error, and every 500 leaves an error line in the log.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/api/authz_resolver.h"
#include "internal/api/handlers.h"
#include "internal/api/testserver.h"

namespace lw::api {
namespace {

using namespace testserver;

std::string codeOf(const answer& a) {
  Json j = a.json();
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"]["code"].get<std::string>();
}

// One request of the administrator and the answer it must get: its status
// and, unless empty, its error code.
struct requestCase {
  std::string method, path, body;
  int status;
  std::string code;
};

class ClientErrorsAPI : public LiveAPI {
 protected:
  static void expectAnswers(const std::vector<requestCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
      answer got = call(c.method, c.path, a.admin_token, c.body);
      EXPECT_EQ(got.status, c.status) << got.body;
      if (!c.code.empty()) {
        EXPECT_EQ(codeOf(got), c.code) << got.body;
      }
    }
  }

  static std::string newCamera(const std::string& name) {
    auto a_ = call("POST", "/cameras", a.admin_token,
                   R"({"site_id":")" + a.site + R"(","name":")" + name + R"(","rtsp_url":"rtsp://192.0.2.1/s"})");
    EXPECT_EQ(a_.status, 201) << a_.body;
    return a_.json()["data"]["id"].get<std::string>();
  }
};


// An id that is not a UUID names nothing: in a path it is the route's own
// not-found, in a body the route's validation error, in a query filter the
// route's argument error.
TEST_F(ClientErrorsAPI, IdsThatAreNotUUIDsAreClientErrors) {
  const std::string cam = newCamera("ids-cam");
  const std::vector<requestCase> cases = {
      {"GET", "/cameras/not-a-uuid", "", 404, "camera_not_found"},
      {"PATCH", "/cameras/not-a-uuid", R"({"name":"x"})", 404, "camera_not_found"},
      {"DELETE", "/cameras/not-a-uuid", "", 404, "camera_not_found"},
      {"GET", "/cameras/urn:uuid:" + cam, "", 200, ""},
      {"GET", "/cameras/" + std::string(nilUUID), "", 404, "camera_not_found"},
      {"GET", "/cameras/not-a-uuid/tags", "", 404, "camera_not_found"},
      {"GET", "/cameras/not-a-uuid/health", "", 404, "camera_not_found"},
      {"GET", "/cameras/not-a-uuid/recording", "", 404, "camera_not_found"},
      {"GET", "/users/not-a-uuid", "", 404, ""},
      {"GET", "/roles/not-a-uuid", "", 404, ""},
      {"PATCH", "/camera-groups/not-a-uuid", R"({"name":"g"})", 404, ""},
      {"POST", "/cameras", R"({"site_id":"hq","name":"n1"})", 422, "validation_failed"},
      {"PUT", "/cameras/" + cam + "/tags", R"({"tag_ids":["nope"]})", 404, "tag_not_found"},
      {"POST", "/users", R"({"email":"x@acme.test","display_name":"X","password":"long enough pw 1","role_ids":["nope"]})", 422, ""},
      {"GET", "/cameras?site_id=hq", "", 400, ""},
      {"GET", "/recordings?camera_id=nope&from=2026-01-01T00:00:00Z&to=2026-01-01T01:00:00Z", "", 400, ""},
      {"GET", "/audit?target_id=nope", "", 400, "invalid_argument"},
  };
  expectAnswers(cases);
}

// Names taken (deleted cameras included), addresses that are not addresses
// and NUL characters in names and filters are the client's errors.
TEST_F(ClientErrorsAPI, TakenNamesBadAddressesAndNULsAreClientErrors) {
  const std::string cam = newCamera("taken");
  const std::string other = newCamera("other");
  const std::string gone = newCamera("gone");
  ASSERT_EQ(call("DELETE", "/cameras/" + gone, a.admin_token).status, 204);
  const std::string site = a.site;
  const std::vector<requestCase> cases = {
      {"POST", "/cameras", R"({"site_id":")" + site + R"(","name":"taken"})", 409, "conflict"},
      {"POST", "/cameras", R"({"site_id":")" + site + R"(","name":"gone"})", 409, "conflict"},
      {"PATCH", "/cameras/" + other, R"({"name":"taken"})", 409, "conflict"},
      {"POST", "/cameras", R"({"site_id":")" + site + R"(","name":"n","ip_address":"999.1.1.1"})", 422,
       "validation_failed"},
      {"PATCH", "/cameras/" + other, R"({"ip_address":"not an address"})", 422, "validation_failed"},
      {"POST", "/cameras", R"({"site_id":")" + site + R"(","name":"nul\u0000name"})", 400, "invalid_request"},
      {"PATCH", "/cameras/" + cam, R"({"name":"nul\u0000name"})", 400, "invalid_request"},
      {"POST", "/tags", R"({"name":"t\u0000"})", 400, "invalid_request"},
      {"GET", "/cameras?tag=a%00b", "", 400, "invalid_argument"},
      {"GET", "/cameras?status=%00", "", 400, "invalid_argument"},
      {"GET", "/audit?action=x%00", "", 400, "invalid_argument"},
      // Bytes that are not UTF-8 reach no query: the database would refuse them.
      {"GET", "/alarms?state=%ff", "", 400, "invalid_argument"},
      {"GET", "/alarms/export?state=%ff", "", 400, "invalid_argument"},
      {"GET", "/events?severity=%ff", "", 400, "invalid_argument"},
      {"GET", "/detections?label=%e2%82", "", 400, "invalid_argument"},
      {"GET", "/audit?action=%c0%80", "", 400, "invalid_argument"},
      {"GET", "/audit?target_type=%ff", "", 400, "invalid_argument"},
      {"GET", "/notification-deliveries?status=%ff", "", 400, "invalid_argument"},
      {"GET", "/recordings?mode=%ed%a0%80", "", 400, "invalid_argument"},
      {"GET", "/cameras?tag=caf%c3%a9", "", 200, ""},
  };
  expectAnswers(cases);
  EXPECT_EQ(call("GET", "/cameras/" + other, a.admin_token).json()["data"]["name"], "other");
}

// A time past what the daemon holds (after 2262) is the route's bad-time
// error, never read as another date.
TEST_F(ClientErrorsAPI, TimesPastWhatTheDaemonHoldsAreRefused) {
  const std::string cam = newCamera("times-cam");
  const std::string far = "2300-01-01T00:00:00Z", farther = "2300-01-01T01:00:00Z";
  const std::vector<requestCase> cases = {
      {"GET", "/recordings?from=" + far + "&to=" + farther, "", 422, "window_invalid"},
      {"GET", "/recordings?from=2026-01-01T00:00:00Z&to=" + far, "", 422, "window_invalid"},
      {"GET", "/cameras/" + cam + "/timeline?from=" + far + "&to=" + farther, "", 422, "window_invalid"},
      {"POST", "/cameras/timeline:batch",
       R"({"camera_ids":[")" + cam + R"("],"from":")" + far + R"(","to":")" + farther + R"("})", 422, "window_invalid"},
      {"GET", "/audit?from=" + far, "", 400, "invalid_argument"},
  };
  expectAnswers(cases);
}

// Every 500 answer leaves one error record naming the request id, method,
// route pattern and the error behind it; client errors leave none.
TEST_F(ClientErrorsAPI, InternalErrorsAreLogged) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  handlerSet extra;
  extra.emplace("tagHandlers.list", [](http::Request&, http::Response& w) {
    writeMappedError(w, platform::Errorf("tags query: connection refused"), {}, internalErrorAnswer);
  });
  extra.emplace("tagHandlers.create",
                [](http::Request&, http::Response&) { throw std::runtime_error("tag create exploded"); });
  auto router = newServerWith(authenticator, store, newDBResolver(store->Pool()),
                              platform::log::NewTextLogger([lines, mu](std::string_view l) {
                                std::lock_guard lk(*mu);
                                lines->emplace_back(l);
                              }),
                              std::move(extra));
  http::testclient::Running srv(router);
  auto send = [&](std::string_view method, std::string_view path, std::string_view body, const std::string& rid) {
    conn c(srv.Addr());
    return c.roundTrip(method, std::string(apiPrefix) + std::string(path),
                       {{"Authorization", "Bearer " + a.admin_token}, {"X-Request-Id", rid}}, body);
  };
  EXPECT_EQ(send("GET", "/tags", "", "rid-list").status, 500);
  EXPECT_EQ(send("POST", "/tags", R"({"name":"x"})", "rid-create").status, 500);
  EXPECT_EQ(send("GET", "/cameras/not-a-uuid", "", "rid-missing").status, 404);
  std::lock_guard lk(*mu);
  ASSERT_EQ(lines->size(), 2u) << ::testing::PrintToString(*lines);
  EXPECT_NE((*lines)[0].find("ERROR internal error answered request_id=rid-list method=GET route=/api/v1/tags "
                             "err=\"tags query: connection refused\""),
            std::string::npos)
      << (*lines)[0];
  // A panic is logged once, by the recovery, not as an internal error.
  EXPECT_NE((*lines)[1].find("ERROR panic recovered request_id=rid-create panic=\"tag create exploded\""),
            std::string::npos)
      << (*lines)[1];
}

}  // namespace
}  // namespace lw::api
