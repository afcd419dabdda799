/*
 * Checks routing from the outside: nearly every test registers routes on a router, starts a server
 * over it, sends a request through a client connection and compares the status, body and headers
 * that come back. The handlers answer with their own label and the parameters they were given, so
 * a body shows both which route won and what it bound. The middleware leaves its tags in a
 * response header, which makes the wrapping order visible. One server with a shared route table
 * serves the suite's lookups; tests that need other routes build their own, and the registration
 * test needs no server.
 */
#include "internal/platform/http_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/http_test_client.h"

namespace lw::platform::http {
namespace {

using testclient::Conn;
using testclient::Running;

// A handler that answers its own name and the parameters it was given.
Handler Echo(std::string name, std::vector<std::string> params = {}) {
  return [name = std::move(name), params = std::move(params)](Request& req, Response& resp) {
    std::string out = name;
    // Each parameter adds a space, its name, an equals sign and its value, in the order listed in
    // `params`: the manifest route answers "hls.manifest id=c1 profile=main". The expected bodies
    // below rely on this exact form.
    for (const auto& p : params) out += " " + p + "=" + std::string(req.PathValue(p));
    resp.Headers().Set("Content-Type", "text/plain");
    (void)resp.Write(out);
  };
}

// Appends its tag to the "X-Trace" header, to show the order middleware ran.
Middleware Trace(std::string tag) {
  return [tag = std::move(tag)](Handler next) -> Handler {
    // The tag is copied, not moved, because one middleware may wrap many handlers: the group's is
    // applied to each of its routes.
    return [tag, next = std::move(next)](Request& req, Response& resp) {
      std::string t(resp.Headers().Get("X-Trace"));
      // The tag is added before `next` runs, so the header lists the outermost middleware first:
      // "global", then "global,group", then "global,group,route".
      resp.Headers().Set("X-Trace", t.empty() ? tag : t + "," + tag);
      next(req, resp);
    };
  };
}

// The shapes of the API's route table: literals beside parameters, actions
// after a colon, literal segments that hold a colon, nested parameters.
std::shared_ptr<Router> ApiLikeRouter() {
  auto r = std::make_shared<Router>();
  r->Use(Trace("global"));
  auto api = r->Group("/api/v1", {Trace("group")});
  api.Get("/cameras", Echo("cameras.list"));
  api.Post("/cameras", Echo("cameras.create"));
  // The one route in this table with middleware of its own; the order test needs it to see all
  // three levels.
  api.Get("/cameras/{id}", Echo("cameras.get", {"id"}), {.middleware = {Trace("route")}});
  api.Patch("/cameras/{id}", Echo("cameras.update", {"id"}));
  api.Delete("/cameras/{id}", Echo("cameras.del", {"id"}));
  api.Post("/cameras/discover", Echo("cameras.discover"));
  api.Post("/cameras/timeline:batch", Echo("cameras.batch"));
  api.Post("/cameras/{id}/ptz:move", Echo("ptz.move", {"id"}));
  api.Post("/cameras/{id}/ptz:stop", Echo("ptz.stop", {"id"}));
  api.Get("/cameras/{id}/ptz/presets", Echo("ptz.presets", {"id"}));
  api.Post("/cameras/{id}/capabilities:refresh", Echo("caps.refresh", {"id"}));
  api.Get("/cameras/{id}/hls/{profile}/index.m3u8", Echo("hls.manifest", {"id", "profile"}));
  // Shares its position with the literal "index.m3u8" above, so "seg42.ts" lands here while the
  // manifest name never should.
  api.Get("/cameras/{id}/hls/{profile}/{seg}", Echo("hls.segment", {"id", "profile", "seg"}));
  api.Delete("/cameras/{id}/whep/{profile}/{session}", Echo("whep.delete", {"id", "profile", "session"}));
  api.Get("/alarms", Echo("alarms.list"));
  api.Get("/alarms/export", Echo("alarms.export"));
  api.Get("/alarms/summary", Echo("alarms.summary"));
  api.Get("/alarms/{id}", Echo("alarms.get", {"id"}));
  // A POST to "7f3a:acknowledge" matches here with id "7f3a". A GET of the same text finds no GET
  // route on this branch and falls back to the plain {id}, which then takes the whole segment.
  api.Post("/alarms/{id}:acknowledge", Echo("alarms.ack", {"id"}));
  api.Post("/alarms/{id}:assign", Echo("alarms.assign", {"id"}));
  api.Post("/storage/pools:test", Echo("pools.test"));
  api.Delete("/storage/pools/{id}", Echo("pools.del", {"id"}));
  // A literal branch that matches two segments deep and then fails.
  r->Get("/x/lit/deep", Echo("x.deep"));
  // For "/x/lit/other" the literal "lit" is tried first, but only "deep" lies below it, so
  // matching must return to this parameter and bind p to "lit".
  r->Get("/x/{p}/other", Echo("x.other", {"p"}));
  // Parameters of different names at the same position.
  r->Get("/maps/{id}/objects", Echo("maps.objects", {"id"}));
  r->Get("/maps/{mapId}/image", Echo("maps.image", {"mapId"}));
  return r;
}

// Holds one server for the whole suite, started before its first test and deleted after its last.
// The tests only send requests to it, so they do not depend on each other's order.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Running(ApiLikeRouter()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testclient::Answer Do(std::string_view method, std::string_view target) {
    // Every call opens its own connection, so no case depends on what an earlier response left on
    // the wire.
    Conn c(server_->Addr());
    c.Request(method, target);
    return c.Read();
  }
  static Running* server_;
};
Running* RouterTest::server_ = nullptr;

TEST_F(RouterTest, MatchesTheRouteTable) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/api/v1/cameras", "cameras.list"},
      {"POST", "/api/v1/cameras", "cameras.create"},
      {"GET", "/api/v1/cameras/c1", "cameras.get id=c1"},
      {"DELETE", "/api/v1/cameras/c1", "cameras.del id=c1"},
      // Literal segments win over the parameter at the same position.
      {"POST", "/api/v1/cameras/discover", "cameras.discover"},
      {"POST", "/api/v1/cameras/timeline:batch", "cameras.batch"},
      {"GET", "/api/v1/alarms/export", "alarms.export"},
      {"GET", "/api/v1/alarms/summary", "alarms.summary"},
      // A literal that serves only other methods leaves the parameter route.
      {"GET", "/api/v1/cameras/discover", "cameras.get id=discover"},
      // Colon segments: literal ones, and a parameter followed by an action.
      {"POST", "/api/v1/cameras/c1/ptz:move", "ptz.move id=c1"},
      {"POST", "/api/v1/cameras/c1/ptz:stop", "ptz.stop id=c1"},
      {"GET", "/api/v1/cameras/c1/ptz/presets", "ptz.presets id=c1"},
      {"POST", "/api/v1/cameras/c1/capabilities:refresh", "caps.refresh id=c1"},
      {"POST", "/api/v1/alarms/7f3a:acknowledge", "alarms.ack id=7f3a"},
      {"POST", "/api/v1/alarms/7f3a:assign", "alarms.assign id=7f3a"},
      {"GET", "/api/v1/alarms/7f3a", "alarms.get id=7f3a"},
      {"GET", "/api/v1/alarms/7f3a:acknowledge", "alarms.get id=7f3a:acknowledge"},
      {"POST", "/api/v1/storage/pools:test", "pools.test"},
      {"DELETE", "/api/v1/storage/pools/p1", "pools.del id=p1"},
      // Several parameters, and a literal last segment beside a parameter.
      {"GET", "/api/v1/cameras/c1/hls/main/index.m3u8", "hls.manifest id=c1 profile=main"},
      {"GET", "/api/v1/cameras/c1/hls/main/seg42.ts", "hls.segment id=c1 profile=main seg=seg42.ts"},
      {"DELETE", "/api/v1/cameras/c1/whep/sub/s9", "whep.delete id=c1 profile=sub session=s9"},
      // Escapes are decoded per segment; an escaped slash stays in its segment.
      {"GET", "/api/v1/cameras/%61bc", "cameras.get id=abc"},
      {"GET", "/api/v1/cameras/a%2Fb", "cameras.get id=a/b"},
      // Backtracking out of a literal branch that fails deeper.
      {"GET", "/x/lit/deep", "x.deep"},
      {"GET", "/x/lit/other", "x.other p=lit"},
      {"GET", "/maps/m1/objects", "maps.objects id=m1"},
      {"GET", "/maps/m1/image", "maps.image mapId=m1"},
  };
  for (const auto& c : cases) {
    // Names the failing request in the output; the checks are EXPECT, so one bad row does not hide
    // those after it.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = Do(c.method, c.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
  }
}

TEST_F(RouterTest, NotFoundAndMethodNotAllowed) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // The methods expected in the Allow headers, in any order; read only for a 405.
    std::vector<std::string> allow;
  };
  // The methods of a 405 are gathered from every branch the path matches: "7f3a:assign" fits both
  // {id}:assign, which serves POST, and {id}, which serves GET. With ":acknowledge" the suffix
  // branch would leave an empty id and drops out, but the plain {id} still takes the segment,
  // hence 405 with GET alone and not 404.
  const Case cases[] = {
      {"GET", "/nothing", 404, {}},
      {"GET", "/api/v1/cameras/", 404, {}},                 // trailing slash is another path
      {"GET", "/api/v1/cameras//ptz/presets", 404, {}},     // a parameter never takes an empty segment
      {"GET", "/api/v1/cameras/c1/ptz/presets/x", 404, {}},  // longer than any route
      {"PUT", "/api/v1/cameras", 405, {"GET", "POST"}},
      {"POST", "/api/v1/cameras/c1", 405, {"GET", "PATCH", "DELETE"}},
      {"GET", "/api/v1/alarms/7f3a:assign", 200, {}},  // read as GET /alarms/{id}
      {"DELETE", "/api/v1/alarms/7f3a:assign", 405, {"POST", "GET"}},
      {"POST", "/api/v1/alarms/:acknowledge", 405, {"GET"}},  // the action needs an id before it
      {"GET", "/api/v1/storage/pools:test", 405, {"POST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto a = Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    // Global middleware runs whether or not a route matched.
    EXPECT_EQ(a.Get("X-Trace").substr(0, 6), "global");
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found\n");
      EXPECT_EQ(a.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      EXPECT_EQ(a.body, "");
      auto allow = a.All("Allow");
      // Both lists are sorted because the order of the headers is not part of the check; a
      // repeated or missing method still makes them differ.
      std::sort(allow.begin(), allow.end());
      auto want = c.allow;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(allow, want);  // one header per method, each once
    }
  }
}

TEST_F(RouterTest, MiddlewareRunsGlobalThenGroupThenRoute) {
  auto a = Do("GET", "/api/v1/cameras/c1");
  EXPECT_EQ(a.Get("X-Trace"), "global,group,route");
  a = Do("GET", "/api/v1/cameras");
  EXPECT_EQ(a.Get("X-Trace"), "global,group");
  a = Do("GET", "/x/lit/deep");
  EXPECT_EQ(a.Get("X-Trace"), "global");
  a = Do("PUT", "/api/v1/cameras");  // 405: the group's middleware does not run
  EXPECT_EQ(a.Get("X-Trace"), "global");
}

TEST_F(RouterTest, NestedGroupsComposePrefixesAndMiddleware) {
  // A router without global middleware, so the trace starts at the outer group.
  auto r = std::make_shared<Router>();
  auto outer = r->Group("/api", {Trace("outer")});
  auto inner = outer.Group("/v2", {Trace("inner")});
  inner.Get("/things/{id}", Echo("things.get", {"id"}), {.middleware = {Trace("route")}});
  Running srv(r);
  Conn c(srv.Addr());
  c.Request("GET", "/api/v2/things/t1");
  auto a = c.Read();
  EXPECT_EQ(a.body, "things.get id=t1");
  EXPECT_EQ(a.Get("X-Trace"), "outer,inner,route");
}

TEST(RouterRegistration, RejectsMalformedAndDuplicatePatterns) {
  // In turn: no leading slash, an unclosed brace, an empty name, text before a parameter, a name
  // used twice, and two parameters in one segment.
  const char* bad[] = {"cameras", "/cameras/{id", "/cameras/{}", "/cameras/x{id}", "/a/{id}/b/{id}",
                       "/a/{x}{y}"};
  for (const char* p : bad) {
    // A fresh router for each pattern, so a throw can come only from that pattern and not from a
    // clash with an earlier one.
    Router r;
    EXPECT_THROW(r.Get(p, Echo("x")), std::invalid_argument) << p;
  }
  Router r;
  r.Get("/a/{id}", Echo("x"));
  // A parameter's name does not make a pattern distinct: both take any segment after "/a/", so a
  // second GET is a duplicate, while a POST there is not.
  EXPECT_THROW(r.Get("/a/{other}", Echo("y")), std::invalid_argument);
  EXPECT_NO_THROW(r.Post("/a/{other}", Echo("z")));
  // The path is new and well formed, so the lower-case method is what gets refused.
  EXPECT_THROW(r.Handle("get", "/b", Echo("x")), std::invalid_argument);
}

TEST(RouterQuery, ParsesLikeAFormDecoder) {
  auto r = std::make_shared<Router>();
  r->Get("/q", [](Request& req, Response& resp) {
    std::string out;
    for (auto v : req.Query().All("a")) out += std::string(v) + ";";
    out += "|b=" + std::string(req.QueryValue("b"));
    // Asks whether the pair was kept at all, which an empty value alone would not show.
    out += "|c=" + std::string(req.Query().Has("c") ? "yes" : "no");
    out += "|d=" + std::string(req.QueryValue("d"));
    out += "|raw=" + std::string(req.RawQuery());
    out += "|path=" + std::string(req.Path());
    (void)resp.Write(out);
  });
  Running srv(r);
  Conn c(srv.Addr());
  // Both values of "a" are kept in order, and "x+y%21" decodes to "x y!". The bad escape in "%zz"
  // drops the pair "c", while "d=" stays with an empty value. The raw query comes back exactly as
  // sent, and the path excludes it.
  c.Request("GET", "/q?a=1&b=x+y%21&a=2&c=%zz&d=&e;f=1");
  EXPECT_EQ(c.Read().body, "1;2;|b=x y!|c=no|d=|raw=a=1&b=x+y%21&a=2&c=%zz&d=&e;f=1|path=/q");
}

}  // namespace
}  // namespace lw::platform::http
