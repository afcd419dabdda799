// The HTTP API end to end over real sockets on 127.0.0.1, with PostgreSQL
// and Redis: sign-in and refresh sessions, identity, push subscriptions, the
// route table with its guards, and the frame's answers (404, 405, 413,
// request ids, security headers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <set>
#include <vector>

#include "internal/api/auth_handlers.h"
#include "internal/api/authz_resolver.h"
#include "internal/api/errors.h"
#include "internal/api/server.h"
#include "internal/auth/password.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"
#include "internal/api/testclient.h"

namespace lw::api {
namespace {

using namespace testclient;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---- The route table -------------------------------------------------------------------

// method, path, guard ("public", "authenticated" or the permission code) and
// "scoped" where the camera-scope guard applies.
const char* const kExpectedRoutes[] = {
    "POST /auth/login public",
    "POST /auth/refresh public",
    "GET /me authenticated",
    "POST /auth/logout auth.logout",
    "GET /notifications/push/public-key authenticated",
    "POST /notifications/push/subscriptions authenticated",
    "DELETE /notifications/push/subscriptions authenticated",
    "GET /sites camera.view",
    "GET /cameras camera.view",
    "POST /cameras camera.manage",
    "GET /cameras/{id} camera.view scoped",
    "PATCH /cameras/{id} camera.manage scoped",
    "DELETE /cameras/{id} camera.manage scoped",
    "PUT /cameras/{id}/credentials camera.credentials scoped",
    "GET /cameras/{id}/profiles camera.device.read scoped",
    "GET /cameras/{id}/tags camera.view scoped",
    "PUT /cameras/{id}/tags camera.tag.assign scoped",
    "POST /cameras/discover camera.manage",
    "GET /cameras/{id}/capabilities camera.device.read scoped",
    "POST /cameras/{id}/capabilities:refresh camera.manage scoped",
    "GET /cameras/{id}/device-settings camera.device.read scoped",
    "PATCH /cameras/{id}/device-settings camera.manage scoped",
    "POST /cameras/{id}/device-settings:sync-time camera.manage scoped",
    "GET /cameras/{id}/snapshot camera.snapshot scoped",
    "GET /cameras/{id}/health camera.view scoped",
    "POST /cameras/{id}/ptz:move ptz.control scoped",
    "POST /cameras/{id}/ptz:stop ptz.control scoped",
    "POST /cameras/{id}/ptz:preset ptz.control scoped",
    "GET /cameras/{id}/ptz/presets ptz.control scoped",
    "POST /cameras/{id}/recording:start recording.control scoped",
    "POST /cameras/{id}/recording:stop recording.control scoped",
    "GET /cameras/{id}/recording recording.view scoped",
    "PUT /cameras/{id}/recording recording.control scoped",
    "GET /cameras/{id}/recording/config recording.view scoped",
    "PUT /cameras/{id}/recording/config recording.config.manage scoped",
    "POST /cameras/{id}/legal-hold retention.manage scoped",
    "DELETE /cameras/{id}/legal-hold retention.manage scoped",
    "GET /events event.read",
    "GET /events/export event.read",
    "GET /cameras/{id}/motion/config motion.config.read scoped",
    "PUT /cameras/{id}/motion/config motion.config.manage scoped",
    "GET /detections detection.read",
    "GET /cameras/{id}/analytics/config analytics.config.read scoped",
    "PUT /cameras/{id}/analytics/config analytics.config.manage scoped",
    "GET /ai/models ai.model.read",
    "GET /cameras/{id}/counts detection.read scoped",
    "GET /cameras/{id}/heatmap detection.read scoped",
    "GET /cameras/{id}/hls/{profile}/index.m3u8 liveview.view scoped",
    "GET /cameras/{id}/hls/{profile}/{seg} liveview.view scoped",
    "GET /cameras/{id}/timeline playback.view scoped",
    "POST /cameras/timeline:batch playback.view",
    "GET /recordings playback.view",
    "GET /cameras/{id}/playback/manifest playback.view scoped",
    "GET /cameras/{id}/playback/segment/{recording_id} playback.view scoped",
    "GET /cameras/{id}/playback/segment/{recording_id}.mp4 playback.view scoped",
    "POST /recordings/export export.create",
    "POST /exports/bundle export.create",
    "GET /exports/{id} export.create",
    "GET /exports/{id}/download export.create",
    "POST /cameras/{id}/whep/{profile} liveview.view scoped",
    "DELETE /cameras/{id}/whep/{profile}/{session} liveview.view scoped",
    "GET /alarms alarm.read",
    "GET /alarms/export alarm.read",
    "GET /alarms/summary alarm.read",
    "GET /alarms/{id} alarm.read",
    "POST /alarms/{id}:acknowledge alarm.handle",
    "POST /alarms/{id}:assign alarm.handle",
    "POST /alarms/{id}:clear alarm.handle",
    "POST /alarms/{id}:escalate alarm.handle",
    "GET /alarm-rules alarm.rule.manage",
    "POST /alarm-rules alarm.rule.manage",
    "GET /alarm-rules/{id} alarm.rule.manage",
    "PATCH /alarm-rules/{id} alarm.rule.manage",
    "DELETE /alarm-rules/{id} alarm.rule.manage",
    "GET /notification-channels notify.manage",
    "POST /notification-channels notify.manage",
    "GET /notification-channels/{id} notify.manage",
    "PATCH /notification-channels/{id} notify.manage",
    "DELETE /notification-channels/{id} notify.manage",
    "POST /notification-channels/{id}:test notify.manage",
    "GET /notification-rules notify.manage",
    "POST /notification-rules notify.manage",
    "GET /notification-rules/{id} notify.manage",
    "PATCH /notification-rules/{id} notify.manage",
    "DELETE /notification-rules/{id} notify.manage",
    "GET /notification-deliveries notify.manage",
    "GET /access-controllers access.read",
    "POST /access-controllers access.manage",
    "GET /access-controllers/{id} access.read",
    "PATCH /access-controllers/{id} access.manage",
    "DELETE /access-controllers/{id} access.manage",
    "GET /access-rules access.read",
    "POST /access-rules access.manage",
    "GET /access-rules/{id} access.read",
    "PATCH /access-rules/{id} access.manage",
    "DELETE /access-rules/{id} access.manage",
    "GET /roles role.manage",
    "POST /roles role.manage",
    "GET /roles/{id} role.manage",
    "PATCH /roles/{id} role.manage",
    "DELETE /roles/{id} role.manage",
    "GET /permissions role.manage",
    "GET /users user.manage",
    "POST /users user.manage",
    "GET /users/{id} user.manage",
    "PATCH /users/{id} user.manage",
    "POST /users/{id}:reset-password user.manage",
    "POST /users/{id}:reset-mfa user.manage",
    "DELETE /users/{id} user.manage",
    "GET /maps map.view",
    "POST /maps map.manage",
    "GET /maps/{id} map.view",
    "DELETE /maps/{id} map.manage",
    "GET /maps/{id}/image map.view",
    "GET /maps/{id}/objects map.view",
    "POST /maps/{id}/objects map.manage",
    "PATCH /maps/{id}/objects/{objId} map.manage",
    "DELETE /maps/{id}/objects/{objId} map.manage",
    "GET /audit/verify audit.read",
    "GET /audit audit.read",
    "GET /storage/pools storage.read",
    "POST /storage/pools storage.manage",
    "POST /storage/pools:test storage.manage",
    "DELETE /storage/pools/{id} storage.manage",
    "GET /system/update system.update",
    "POST /system/update/check system.update",
    "POST /system/update/apply system.update",
    "GET /retention-policies retention.manage",
    "POST /retention-policies retention.manage",
    "GET /retention-policies/{id} retention.manage",
    "PATCH /retention-policies/{id} retention.manage",
    "DELETE /retention-policies/{id} retention.manage",
    "GET /camera-groups group.view",
    "POST /camera-groups group.manage",
    "PATCH /camera-groups/{id} group.manage",
    "GET /camera-groups/{id}/members group.view",
    "PUT /camera-groups/{id}/members group.manage",
    "GET /tags tag.view",
    "POST /tags tag.manage",
};

std::string describe(const routeDef& r) {
  std::string s = std::string(r.method) + " " + std::string(r.path) + " " + std::string(r.guard);
  if (r.cameraScoped) s += " scoped";
  return s;
}

// Compares the whole table with the expected list in order, so a route that is added, moved or
// given another guard must change in both places. The loop below then checks rules that a matching
// typo in both lists would slip past.
TEST(RouteTable, ListsEveryRouteWithItsGuardAndCameraScope) {
  std::vector<std::string> got;
  for (const auto& r : routeTable) got.push_back(describe(r));
  std::vector<std::string> want(std::begin(kExpectedRoutes), std::end(kExpectedRoutes));
  EXPECT_EQ(got, want);

  // `seen` holds method and path pairs to catch a route listed twice, and `codes` gathers the
  // distinct permission codes that guard something.
  std::set<std::string> seen, codes;
  int open = 0, authOnly = 0, guarded = 0, scoped = 0;
  for (const auto& r : routeTable) {
    // insert() reports false in .second when the same method and path are already there, whatever
    // guards the two entries carry.
    EXPECT_TRUE(seen.insert(std::string(r.method) + " " + std::string(r.path)).second) << describe(r);
    if (r.guard == "public") ++open;
    else if (r.guard == "authenticated") ++authOnly;
    else {
      ++guarded;
      // A guard that is neither "public" nor "authenticated" is taken as a permission code, so a
      // misspelt guard word ends up here and fails as an unknown code.
      EXPECT_TRUE(permCodeSet().contains(r.guard)) << describe(r);
      codes.insert(std::string(r.guard));
    }
    // The bool adds 0 or 1.
    scoped += r.cameraScoped;
    // The scope flag must follow from the path: "/cameras/{id}/health" is scoped, while
    // "/cameras/timeline:batch" and "/camera-groups/{id}" are not. A new route under a camera that
    // forgets the flag fails here.
    EXPECT_EQ(r.cameraScoped, std::string_view(r.path).starts_with("/cameras/{id}")) << describe(r);
  }
  EXPECT_EQ(open, 2);
  EXPECT_EQ(authOnly, 4);
  // 138 routes, and the recorded segment also under its playlist name.
  EXPECT_EQ(guarded, 133);
  // The counts add up to the size of the table: 2 + 4 + 133 = 139. Adding a route means raising
  // one of them, and this one too when the route lies under a camera.
  EXPECT_EQ(scoped, 40);
  EXPECT_EQ(codes.size(), permCatalog.size());  // every code guards at least one route
}

// The value of the refresh cookie a Set-Cookie header carries.
std::string cookieValueOf(const std::string& set_cookie) {
  std::string prefix = std::string(refreshCookieName) + "=";
  // Another cookie, or no header at all, gives an empty string, which the callers' checks for 43
  // characters then reject.
  if (!set_cookie.starts_with(prefix)) return {};
  // The prefix is 18 characters long, so with a 43-character value the semicolon stands at 61 and
  // 61 - 18 = 43 characters are taken. Without a semicolon the count becomes huge and substr stops
  // at the end of the string. A cleared cookie gives an empty value.
  return set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
}

// The headers each answer must carry whether it succeeds or is refused; the tests call this on
// 200, 401, 403, 404, 405, 413 and 500 alike.
void expectFrameHeaders(const answer& a) {
  EXPECT_FALSE(a.header("X-Request-Id").empty());
  EXPECT_EQ(a.header("Strict-Transport-Security"), "max-age=63072000; includeSubDomains; preload");
  // Compared as a list, so the header being sent twice fails as well as its being absent.
  EXPECT_EQ(a.all("X-Content-Type-Options"), (std::vector<std::string>{"nosniff"}));
  EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
}

// ---- The fixture: a database, Redis, and two servers --------------------------------------------

// Resolves callers from their role names, so a test can hand out any
// resolution: "only:<code>" grants that code for camera c1 alone,
// "allbut:<code>" every other code for every camera; "explode" makes the
// resolution throw.
class roleNameResolver : public authzResolver {
 public:
  // Takes the id of the one camera that "only:" roles may reach.
  explicit roleNameResolver(std::string c1) : c1_(std::move(c1)) {}
  // Reads nothing but the roles in the principal, so a token made by token() decides the outcome
  // without a user row. The grants of several "only:" roles add up; a role of no known form adds
  // nothing, which leaves a caller with no permission and no camera.
  platform::Result<resolvedPtr> resolve(const platform::Context&, const auth::Principal& p) override {
    resolved res;
    for (const std::string& role : p.roles) {
      if (role == "explode") throw std::runtime_error("resolver exploded");
      if (role.starts_with("only:")) {
        // Skips the five characters of "only:", so "only:alarm.handle" grants "alarm.handle". The
        // code isn't checked against the catalogue.
        res.perms.insert(role.substr(5));
        res.scope.cameras.insert(c1_);
      } else if (role.starts_with("allbut:")) {
        // Assigns the full set instead of merging, so grants from roles earlier in the list are
        // replaced before the one code is taken out.
        res.perms = permCodeSet();
        res.perms.erase(role.substr(7));
        // Lifts the camera limit, so that a refusal under an "allbut:" role can come only from the
        // missing permission and not from the camera scope.
        res.scope.unscoped = true;
      }
    }
    return std::make_shared<const resolved>(std::move(res));
  }

 private:
  std::string c1_;
};

// Fixture shared by the whole suite: one database, one authenticator and store, and two running
// servers. `real` uses the resolver NewServer builds and serves accounts made by user(); `swept`
// uses roleNameResolver, so its callers need no more than a made-up token. State is set once per
// suite, so a test that alters an account creates its own instead of touching admin or viewer.
class ApiServer : public lw::testing::DatabaseTest {
 protected:
  // The order matters: the base class comes first because the pool is used from here on, the
  // tenant before the site, camera and users that refer to it, and these before the servers start.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto rdb = std::make_shared<platform::RedisClient>(lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), "");
    // Kept in the fixture so that token() can issue tokens the servers accept and the tests can
    // read those the servers issue. BearerTokenIsRequiredExactly repeats the key and the issuer
    // name, so they must change together.
    tokenizer = std::make_shared<auth::Tokenizer>("api-test-signing-key", "lumenward", std::chrono::minutes(15));
    // The authenticator gets this very tokenizer. The lockout's key prefix has a fresh UUID in it,
    // so runs that share one Redis don't meet each other's counters.
    auth::Options opt{
        .tokenizer = tokenizer,
        .lockout = std::make_shared<auth::Lockout>(rdb, "lwapitest:" + platform::NewUUIDString() + ":", 5),
        .sessions = std::make_shared<auth::SessionStore>(SharedPool()),
        .audit = std::make_shared<audit::Writer>(SharedPool()),
    };
    authenticator = std::make_shared<auth::Authenticator>(SharedPool(), rdb, opt);
    // Uses the same pool as the authenticator, so rows the tests write through SQL are seen by
    // both.
    store = camera::NewStore(camera::Options{.pool = SharedPool()});

    // The installation's operator tenant (the bootstrap's slug), which the
    // host-wide routes serve.
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('Acme', 'default') RETURNING id::text");
    std::string site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    // The one camera the fixture creates. AMissingPermissionIsForbidden counts on the list holding
    // exactly this one, and the "only:" roles are limited to it.
    camera1 = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                     "', 'door') RETURNING id::text");
    admin = user("admin@acme.test", "admin");
    viewer = user("viewer@acme.test", "viewer");

    real_router = NewServer(authenticator, store);
    real = start(real_router);

    // Handlers given here serve in place of the built ones of the same name. The acknowledge
    // handler echoes the path id, so a test can see what the router bound without an alarm in the
    // database.
    handlerSet extra;
    extra.emplace("alarmHandlers.acknowledge", [](http::Request& r, http::Response& w) {
      WriteJSON(w, 200, Json{{"id", std::string(r.PathValue("id"))}});
    });
    // Throws on purpose. The route sweep meets it as a 500, which it accepts because the request
    // did get past the guards.
    extra.emplace("tagHandlers.list",
                  [](http::Request&, http::Response&) { throw std::runtime_error("tag list exploded"); });
    // The logger drops its lines, since the throwing handler would otherwise fill the test output
    // with recovered panics.
    swept_router = newServerWith(authenticator, store, std::make_shared<roleNameResolver>(camera1),
                                 platform::log::NewTextLogger([](std::string_view) {}), std::move(extra));
    swept = start(swept_router);
  }

  // Stops the servers before the routers and the database go away, so no request is still running
  // against them. The authenticator and the store aren't reset here and so outlive the routers, as
  // NewServer demands.
  static void TearDownTestSuite() {
    real.reset();
    swept.reset();
    real_router.reset();
    swept_router.reset();
    DatabaseTest::TearDownTestSuite();
  }

  static std::unique_ptr<http::testclient::Running> start(std::shared_ptr<http::Router> router) {
    return std::make_unique<http::testclient::Running>(std::move(router));
  }

  // Runs a statement and returns the first column of its row, so an INSERT needs a RETURNING
  // clause that yields text. It uses EXPECT because the ASSERT macros can't be used in a function
  // that returns a value; after a failure the caller goes on with an empty string.
  static std::string Scalar(const std::string& sql) {
    auto row = Pool().QueryOne(Ctx(), sql);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
    return row ? *row->Get<std::string>(0) : std::string();
  }

  // An active user of the tenant holding one system role, password "correct horse".
  static std::string user(const std::string& email, const std::string& role) {
    // Each account gets the same password, which login() relies on. `tenant` must be set before
    // the first call.
    auto hash = auth::HashPassword("correct horse");
    EXPECT_TRUE(hash.has_value());
    std::string id = Scalar("INSERT INTO users (tenant_id, email, display_name, password_hash) VALUES ('" + tenant +
                            "', '" + email + "', 'U', '" + *hash + "') RETURNING id::text");
    // Takes the role's id from the system roles, those without a tenant. A name that matches none
    // inserts nothing, because the SELECT is then empty.
    Scalar("INSERT INTO user_roles (user_id, role_id) SELECT '" + id +
           "', id FROM roles WHERE tenant_id IS NULL AND name = '" + role + "' RETURNING user_id::text");
    return id;
  }

  // What a client keeps after signing in. The cookie is the bare value, without its name and
  // attributes, so tests put "__Host-lw_refresh=" in front when they send it back.
  struct session {
    std::string access_token;
    std::string refresh_cookie;
  };

  // Signs in over the caller's connection through the real route, which also creates the refresh
  // session. Works for accounts made by user(), as the password is fixed.
  static session login(conn& c, const std::string& email) {
    answer a = c.roundTrip("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                           R"({"email":")" + email + R"(","password":"correct horse"})");
    EXPECT_EQ(a.status, 200) << a.body;
    Json j = a.json();
    return {j["data"].value("access_token", ""), cookieValueOf(a.header("Set-Cookie"))};
  }

  // Issues a token directly, without a login and without a stored session: the session id is a
  // random UUID. This is how tests get roles no account holds, such as "only:camera.view". The
  // default for user_id is evaluated at each call, so it picks up the id that SetUpTestSuite
  // assigned.
  static std::string token(std::vector<std::string> roles, std::string user_id = admin) {
    auth::Principal p{.user_id = std::move(user_id), .tenant_id = tenant, .roles = std::move(roles),
                      .session_id = platform::NewUUIDString()};
    auto t = tokenizer->Issue(p);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // Static, because the suite set-up fills these once for all tests of the class. `inline` lets
  // them be defined here, without a separate definition outside the class.
  static inline std::shared_ptr<auth::Tokenizer> tokenizer;
  static inline std::shared_ptr<auth::Authenticator> authenticator;
  static inline std::shared_ptr<camera::Store> store;
  static inline std::shared_ptr<http::Router> real_router, swept_router;
  static inline std::unique_ptr<http::testclient::Running> real, swept;
  static inline std::string tenant, camera1, admin, viewer;
};

// ---- Sign-in, refresh, logout, identity ----------------------------------------------------------

TEST_F(ApiServer, LoginAnswersTheAccessTokenAndSetsTheRefreshCookie) {
  conn c(real->Addr());
  answer a = c.roundTrip("POST", "/api/v1/auth/login", {}, R"({"email":"ADMIN@acme.test","password":"correct horse"})");
  ASSERT_EQ(a.status, 200) << a.body;
  expectFrameHeaders(a);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_EQ(a.all("Set-Cookie").size(), 1u);
  // MatchesRegex must match the whole header, so an added attribute fails too. Browsers accept a
  // cookie named with __Host- only when it is Secure, has Path=/ and names no Domain; dropping one
  // of these would lose the session in the browser.
  EXPECT_THAT(a.header("Set-Cookie"),
              MatchesRegex("__Host-lw_refresh=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; Secure; SameSite=Strict"));

  Json j = a.json();
  ASSERT_EQ(j.size(), 1u);
  const Json& d = j["data"];
  // The key list is compared whole, so a field added to the answer must be added here as well, and
  // nothing can leak into it unnoticed.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("access_token", "principal", "token_type"));
  EXPECT_EQ(d["token_type"], "Bearer");
  // Compares the serialised text, which also pins that "sites" is present as null instead of
  // missing or an empty list.
  EXPECT_EQ(platform::DumpJson(d["principal"]),
            R"({"roles":["admin"],"sites":null,"tenant_id":")" + tenant + R"(","user_id":")" + admin + R"("})");
  // Reads the token back with the tokenizer the server signs with. The session id must be there
  // because refresh and logout work on the session it names.
  auto p = tokenizer->Validate(d["access_token"].get<std::string>());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->user_id, admin);
  EXPECT_FALSE(p->session_id.empty());
}

// A wrong password and an unknown address must give the same status and the same bytes, so the
// answer doesn't tell whether an account exists. Bodies that can't be used get 400 instead, and an
// unknown field is named in the details.
TEST_F(ApiServer, LoginRefusalsLookAlike) {
  conn c(real->Addr());
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"email":"admin@acme.test","password":"wrong"})", 401,
       R"({"error":{"code":"invalid_credentials","message":"invalid email or password"}})"},
      {R"({"email":"nobody@acme.test","password":"correct horse"})", 401,
       R"({"error":{"code":"invalid_credentials","message":"invalid email or password"}})"},
      {R"({"email":"admin@acme.test"})", 400,
       R"({"error":{"code":"invalid_request","message":"email and password required"}})"},
      {R"({"email":"admin@acme.test","password":"correct horse","remember":true})", 400,
       R"({"error":{"code":"invalid_request","message":"malformed body or unknown field","details":{"field":"remember"}}})"},
      {"", 400, R"({"error":{"code":"invalid_request","message":"malformed body or unknown field"}})"},
  };
  // The cases share one connection, so this also needs a refusal to leave it open for the next
  // request.
  for (const auto& k : cases) {
    answer a = c.roundTrip("POST", "/api/v1/auth/login", {}, k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.body, k.error);
    EXPECT_TRUE(a.all("Set-Cookie").empty());
  }
}

// Password derivations held at the workers' seam until the gate opens.
struct derivationGate {
  // Guards `open` and `arrived`, which the server's workers and the test thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts each derivation that reaches the hook, including those that pass after the gate has
  // opened, so at the end it is the number of passwords actually derived.
  int arrived = 0;

  derivationGate() {
    // The hook is process-wide and keeps a pointer to this gate, so there can be one gate at a
    // time and it must stay in place while derivations run.
    auth::testing::SetDerivationHook([this](const std::string&, uint64_t) {
      std::unique_lock lk(mu);
      // Counted and announced before waiting, or arrivedReaches would never see the workers that
      // are held. The wait gives up the mutex, which lets several workers be held together. One
      // condition variable serves both kinds of waiter, hence notify_all.
      ++arrived;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
    });
  }
  // Opens the gate first: taking the hook away doesn't wake workers already waiting in it, and
  // they would stay blocked.
  ~derivationGate() {
    release();
    auth::testing::SetDerivationHook(nullptr);
  }
  // The gate never closes again. Later derivations still go through the hook and are counted, but
  // don't wait.
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Uses "at least", since further derivations may arrive between two looks. False means that 30 s
  // went by, so a test fails instead of hanging.
  bool arrivedReaches(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return arrived >= n; });
  }
};

// Polls until `done` holds, for at most 30 s.
template <class F>
bool eventually(F done) {
  // 3000 rounds of 10 ms make the 30 s. The condition is asked once more for the result, so it
  // runs at least twice and should have no side effects, and a state that holds only briefly can
  // be missed.
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Derivations held at their seam: a client's logins past the busy workers
// and its share of the queue are turned away at once with 503 and
// Retry-After, and a login whose client leaves while it waits gives up its
// place and is never derived.
TEST_F(ApiServer, LoginsPastTheirShareOfTheQueueAreTurnedAwayAndAbandonedOnesAreNotDerived) {
  // The limits are asked from the running code, so the steps below fit whatever number of workers
  // this machine has.
  const int workers = auth::testing::DerivationWorkers();
  const int share = auth::testing::DerivationShareLimit();
  const std::string body = R"({"email":"admin@acme.test","password":"correct horse"})";
  const std::string addr = real->Addr();
  // Declared before the gate on purpose. Locals are destroyed in reverse, and a future from
  // std::async blocks in its destructor until its thread ends. If an ASSERT leaves the test early,
  // the gate must open first or those logins would never finish.
  std::vector<std::future<int>> logins;
  derivationGate gate;
  auto start = [&] {
    // Each login needs a thread and a connection of its own, because roundTrip doesn't return
    // until the answer is there, and that is held back by the gate.
    logins.push_back(std::async(std::launch::async, [addr, body] {
      conn c(addr);
      return c.roundTrip("POST", "/api/v1/auth/login", {}, body).status;
    }));
  };
  auto queuedReaches = [](int n) { return eventually([n] { return auth::testing::DerivationsQueued() == n; }); };
  for (int i = 0; i < workers; ++i) start();
  // Waits until each worker is held. Without this a later login could take a free worker instead
  // of a place in the queue, and the counts below would be off.
  ASSERT_TRUE(gate.arrivedReaches(workers));
  // This client sends its request without reading an answer, so the test thread stays free and can
  // hang up later. It is the first in the queue.
  auto leaving = std::make_unique<http::testclient::Conn>(addr);
  leaving->Request("POST", "/api/v1/auth/login", body);
  ASSERT_TRUE(queuedReaches(1));
  // Starts at 1 because the leaving client already holds one place. With a share of 4, three more
  // logins fill it.
  for (int i = 1; i < share; ++i) start();
  ASSERT_TRUE(queuedReaches(share));

  conn c(addr);
  // The gate is still closed, so an answer at this point can't have waited for a derivation: the
  // login was refused at the door.
  answer busy = c.roundTrip("POST", "/api/v1/auth/login", {}, body);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.body,
            R"({"error":{"code":"login_capacity","message":"too many logins at once, try again shortly"}})");
  EXPECT_TRUE(busy.all("Set-Cookie").empty());

  // Hangs up while the gate is closed. The queue must shrink before any worker is free, which
  // shows that the server noticed the departure itself and didn't find out when the login's turn
  // came.
  leaving.reset();
  EXPECT_TRUE(queuedReaches(share - 1));
  gate.release();
  for (auto& f : logins) EXPECT_EQ(f.get(), 200);
  // The hook writes `arrived` under this mutex. The total leaves out the refused login too: with 2
  // workers and a share of 4, it is 2 + 4 - 1 = 5.
  std::lock_guard lk(gate.mu);
  EXPECT_EQ(gate.arrived, workers + share - 1);  // the one that left was never derived
}

// Sixteen threads on one address send wrong-password logins for unknown
// addresses as fast as they are answered; the administrator signs in from
// another address. With the derivations held, the flood fills its own share
// and no more, so the administrator's login still queues and is served;
// with them running, every honest login of a row gets in.
TEST_F(ApiServer, AnHonestLoginGetsInThroughAFloodFromAnotherAddress) {
  const std::string addr = real->Addr();
  const std::string honest_body = R"({"email":"admin@acme.test","password":"correct horse"})";
  const int workers = auth::testing::DerivationWorkers();
  const int share = auth::testing::DerivationShareLimit();
  std::atomic<bool> stop{false};
  std::atomic<int> flood_refused{0}, flood_answered{0};
  // Held by pointer so that the joiner below can destroy it, and so open it, at the right moment
  // of the clean-up.
  auto gate = std::make_unique<derivationGate>();
  std::vector<std::thread> flood;
  // Cleans up however the test ends, as destroying a thread that is still joinable terminates the
  // process. The order counts: `stop` is set so that no new login begins, the gate opens so that
  // threads waiting for a held answer get it, and then they can be joined. It is declared after
  // what it refers to, so it runs while those objects still exist.
  struct joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    std::unique_ptr<derivationGate>& gate;
    ~joiner() {
      stop = true;
      gate.reset();
      for (auto& t : threads) t.join();
    }
  } join_flood{stop, flood, gate};
  // Each thread has one login under way at a time. The wait for a refusal below therefore needs
  // the workers and one share together to come to fewer than sixteen.
  for (int i = 0; i < 16; ++i)
    flood.emplace_back([&, i] {
      // The flood's own sending would not share the server's cores on a
      // real installation: here it yields to them.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
      auto c = std::make_unique<conn>(addr, "127.0.0.1");
      for (int n = 0; !stop; ++n) {
        answer a = c->roundTrip("POST", "/api/v1/auth/login", {},
                                R"({"email":"nobody-)" + std::to_string(i) + "-" + std::to_string(n) +
                                    R"(@flood.test","password":"wrong"})");
        // A status of 0 means that no answer came. It counts neither as refused nor as answered,
        // and the thread reconnects.
        if (a.status == 503) ++flood_refused;
        if (a.status != 0) ++flood_answered;
        if (a.status == 0) c = std::make_unique<conn>(addr, "127.0.0.1");  // closed: come back
      }
    });

  ASSERT_TRUE(gate->arrivedReaches(workers));
  // A full queue alone isn't enough: a refused flood login proves that the address has reached its
  // limit, so the honest one arrives in the worst case.
  ASSERT_TRUE(eventually([&] { return auth::testing::DerivationsQueued() >= share && flood_refused > 0; }));
  // From here to the release nothing may leave the test early. This future is destroyed before
  // join_flood, and its destructor would wait for a login that the closed gate still holds.
  auto honest = std::async(std::launch::async, [&] {
    conn c(addr, "127.0.0.2");
    return c.roundTrip("POST", "/api/v1/auth/login", {}, honest_body);
  });
  // The honest login takes a place beside the flood's, or is answered.
  eventually([&] {
    // The flood can't go beyond its share, so a longer queue means that the honest login is in it.
    // The second condition ends the wait if the login was turned away instead. The result of the
    // wait is ignored on purpose, because the status check after the release decides.
    return auth::testing::DerivationsQueued() > share ||
           honest.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  gate->release();
  answer first = honest.get();
  EXPECT_EQ(first.status, 200) << first.body;

  // The flood goes on; the administrator signs in again from its own
  // address, and gets in each time.
  conn c(addr, "127.0.0.2");
  for (int i = 0; i < 2; ++i) {
    // A snapshot, so that the difference after the login shows the flood was answered meanwhile.
    // Without it the login could pass simply because the flood had died down.
    const int before = flood_answered;
    answer a = c.roundTrip("POST", "/api/v1/auth/login", {}, honest_body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_GT(flood_answered - before, 0) << "the flood should still be running";
  }
  EXPECT_GT(flood_refused, 0);
}

// The order of the three refreshes is the point: the first cookie is used once, then used again,
// and then the successor is tried, though it has never been used itself.
TEST_F(ApiServer, RefreshRotatesTheCookieAndAReusedCookieRevokesTheFamily) {
  conn c(real->Addr());
  session s = login(c, "admin@acme.test");
  // Stops here if there is no cookie, as the refusals expected below would then appear for the
  // wrong reason.
  ASSERT_EQ(s.refresh_cookie.size(), 43u);

  answer first = c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + s.refresh_cookie}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["data"]["refreshed"], true);
  std::string next = cookieValueOf(first.header("Set-Cookie"));
  ASSERT_EQ(next.size(), 43u);
  EXPECT_NE(next, s.refresh_cookie);

  // Sends the first cookie again after it has been exchanged. Besides the 401, the answer tells
  // the browser to drop its cookie.
  answer reused = c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + s.refresh_cookie}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body, R"({"error":{"code":"unauthenticated","message":"refresh invalid"}})");
  // To clear a cookie, a browser must be sent the same name and path, with Max-Age=0. The __Host-
  // name also still needs Secure, or the browser would ignore the header.
  EXPECT_EQ(reused.all("Set-Cookie"),
            (std::vector<std::string>{"__Host-lw_refresh=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"}));

  // The successor went down with its family.
  answer successor = c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + next}});
  EXPECT_EQ(successor.status, 401);

  // With no cookie sent the message differs and no Set-Cookie comes back, as there is nothing to
  // clear.
  answer none = c.roundTrip("POST", "/api/v1/auth/refresh");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":{"code":"unauthenticated","message":"no refresh cookie"}})");
  EXPECT_TRUE(none.all("Set-Cookie").empty());
}

// A refresh answers, beside "refreshed", a new access token in the login's
// form, for the session's user as the user stands now: roles granted since
// the login are in it, and it names the same session. A disabled user's
// refresh is refused and ends the session.
TEST_F(ApiServer, RefreshAnswersANewAccessTokenForTheUserAsTheyStandNow) {
  conn c(real->Addr());
  // An account of its own, since the test grants it a role and disables it.
  std::string u = user("refresher@acme.test", "viewer");
  session s = login(c, "refresher@acme.test");
  // Read before the refresh, to have the login's session id for the comparison further down.
  auto before = tokenizer->Validate(s.access_token);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(Pool()
                  .Exec(Ctx(),
                        "INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles "
                        "WHERE tenant_id IS NULL AND name = 'operator'",
                        u)
                  .has_value());

  answer a = c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + s.refresh_cookie}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json();
  ASSERT_EQ(j.size(), 1u);
  const Json& d = j["data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("access_token", "principal", "refreshed", "token_type"));
  EXPECT_EQ(d["refreshed"], true);
  EXPECT_EQ(d["token_type"], "Bearer");
  // The role granted after the login is listed, though the login's token named only "viewer": the
  // refresh reads the roles anew instead of copying them from the old token.
  EXPECT_EQ(platform::DumpJson(d["principal"]),
            R"({"roles":["viewer","operator"],"sites":null,"tenant_id":")" + tenant + R"(","user_id":")" + u + R"("})");
  const std::string fresh = d["access_token"].get<std::string>();
  auto p = tokenizer->Validate(fresh);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->user_id, u);
  // The token is new but the session isn't, so a logout with the new token still ends the session
  // begun at the login.
  EXPECT_EQ(p->session_id, before->session_id);
  EXPECT_THAT(p->roles, ElementsAre("viewer", "operator"));
  answer me = c.roundTrip("GET", "/api/v1/me", bearer(fresh));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["data"]["roles"], Json::array({"viewer", "operator"}));
  // The first cookie is spent by now. Sending it again would be refused as reuse, so the disabled
  // case has to go on with its successor.
  std::string next = cookieValueOf(a.header("Set-Cookie"));

  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'disabled' WHERE id = $1", u).has_value());
  answer refused = c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + next}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"code":"unauthenticated","message":"refresh invalid"}})");
  EXPECT_EQ(refused.all("Set-Cookie"),
            (std::vector<std::string>{"__Host-lw_refresh=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"}));
  // Enables the user again, so the refusal below can't come from the account's status. It shows
  // that the refused refresh ended the session for good.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'active' WHERE id = $1", u).has_value());
  EXPECT_EQ(c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + next}}).status, 401);
}

TEST_F(ApiServer, LogoutAnswers204ClearsTheCookieAndEndsTheRefreshFamily) {
  conn c(real->Addr());
  session s = login(c, "viewer@acme.test");
  // Sends the bearer token and no refresh cookie, so the server has to find the refresh session
  // through the token.
  answer out = c.roundTrip("POST", "/api/v1/auth/logout", bearer(s.access_token));
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.header("Content-Type"), "");
  EXPECT_EQ(out.all("Set-Cookie"),
            (std::vector<std::string>{"__Host-lw_refresh=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"}));
  // The cookie was never exchanged, so its refusal comes from the logout alone.
  answer after = c.roundTrip("POST", "/api/v1/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + s.refresh_cookie}});
  EXPECT_EQ(after.status, 401);

  // A second logout of the same, already revoked, family still succeeds.
  EXPECT_EQ(c.roundTrip("POST", "/api/v1/auth/logout", bearer(s.access_token)).status, 204);
}

TEST_F(ApiServer, MeListsTheCallersPermissionsInAscendingOrder) {
  conn c(real->Addr());
  session s = login(c, "admin@acme.test");
  answer a = c.roundTrip("GET", "/api/v1/me", bearer(s.access_token));
  ASSERT_EQ(a.status, 200) << a.body;
  Json d = a.json()["data"];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"permissions", "roles", "sites", "tenant_id", "user_id", "version"}));
  std::vector<std::string> perms = d["permissions"].get<std::vector<std::string>>();
  // Checked three ways: the count, the order and the set itself. A permission added to the
  // catalogue changes the count here.
  EXPECT_EQ(perms.size(), 40u);
  EXPECT_TRUE(std::is_sorted(perms.begin(), perms.end()));
  EXPECT_EQ(std::set<std::string>(perms.begin(), perms.end()), std::set<std::string>(permCodeSet().begin(), permCodeSet().end()));
  EXPECT_EQ(d["roles"], Json::array({"admin"}));
  EXPECT_TRUE(d["sites"].is_null());
  EXPECT_EQ(d["tenant_id"], tenant);
  EXPECT_EQ(d["user_id"], admin);
  // The version is pinned as text, so this line has to follow when it changes.
  EXPECT_EQ(d["version"], "0.7.0");

  // A caller whose token carries no role reaches /me with an empty list,
  // and is refused by every permission-guarded route.
  std::string roleless = token({});
  answer none = c.roundTrip("GET", "/api/v1/me", bearer(roleless));
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.json()["data"]["permissions"], Json::array());
  EXPECT_TRUE(none.json()["data"]["roles"].is_null());
  // The message differs from "insufficient permission", which a caller gets who holds some
  // permissions but not the one the route needs.
  answer refused = c.roundTrip("GET", "/api/v1/cameras", bearer(roleless));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"forbidden","message":"account not permitted"}})");
}

TEST_F(ApiServer, ADisabledAccountKeepsItsTokenButLosesItsPermissions) {
  conn c(real->Addr());
  std::string u = user("temp@acme.test", "operator");
  session s = login(c, "temp@acme.test");
  // Succeeds first and so puts the caller's permissions into the resolver's cache, which keeps
  // them for 30 s. The refusal below therefore also shows that the hook makes the cached entry
  // void.
  EXPECT_EQ(c.roundTrip("GET", "/api/v1/cameras", bearer(s.access_token)).status, 200);
  // Written past the store, so the hook that the store would call has to be called by hand next.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'disabled' WHERE id = $1", u).has_value());
  camera::bumpAuthzHook();  // what the Store's user update does after its commit
  answer refused = c.roundTrip("GET", "/api/v1/cameras", bearer(s.access_token));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"forbidden","message":"account not permitted"}})");
  // The token itself is still valid, and /me asks for no permission, so it answers 200 with an
  // empty list.
  answer me = c.roundTrip("GET", "/api/v1/me", bearer(s.access_token));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["data"]["permissions"], Json::array());
}

// ---- Guards and the frame ----------------------------------------------------------------------------

TEST_F(ApiServer, BearerTokenIsRequiredExactly) {
  conn c(real->Addr());
  std::string good = token({"admin"});
  // A lifetime of zero makes the token expired as soon as it is issued, so the test needs no
  // waiting. Key and issuer are the right ones, which leaves the expiry as the reason for the
  // refusal.
  auth::Tokenizer expired_issuer("api-test-signing-key", "lumenward", std::chrono::nanoseconds(0));
  std::string expired = *expired_issuer.Issue(auth::Principal{.user_id = admin, .tenant_id = tenant});
  // Correct except for the key, so only the signature check can refuse it.
  auth::Tokenizer other_key("another-key", "lumenward", std::chrono::minutes(5));
  std::string forged = *other_key.Issue(auth::Principal{.user_id = admin, .tenant_id = tenant, .roles = {"admin"}});
  // "Missing" is the answer when the header doesn't have the form "Bearer " plus a token; the
  // scheme must be written exactly so, and "bearer" in lower case counts as missing. "Invalid"
  // means that a token was found and refused. With two spaces the second one becomes part of the
  // token, hence "invalid".
  const std::string missing = R"({"error":{"code":"unauthenticated","message":"missing bearer token"}})";
  const std::string invalid = R"({"error":{"code":"unauthenticated","message":"invalid or expired token"}})";
  struct Case {
    // An empty optional sends no Authorization header at all, which isn't the same as sending an
    // empty one.
    std::optional<std::string> authorization;
    std::string body;
  } cases[] = {
      {std::nullopt, missing},
      {"bearer " + good, missing},
      {"Bearer", missing},
      {"Bearer ", missing},
      {"Basic dXNlcjpwYXNz", missing},
      {"Bearer  " + good, invalid},
      {"Bearer not.a.token", invalid},
      {"Bearer " + expired, invalid},
      {"Bearer " + forged, invalid},
  };
  for (const auto& k : cases) {
    headerList h;
    if (k.authorization) h.emplace_back("Authorization", *k.authorization);
    answer a = c.roundTrip("GET", "/api/v1/me", h);
    EXPECT_EQ(a.status, 401) << k.authorization.value_or("(none)");
    EXPECT_EQ(a.body, k.body);
    expectFrameHeaders(a);
  }
  // Shows that the refusals above come from the header's form and not from the token, and that the
  // connection still works after them.
  EXPECT_EQ(c.roundTrip("GET", "/api/v1/me", bearer(good)).status, 200);
}

TEST_F(ApiServer, AMissingPermissionIsForbidden) {
  conn c(real->Addr());
  session s = login(c, "viewer@acme.test");
  // The body lacks what a camera needs, but the answer is 403: the guard runs before the handler
  // looks at the body.
  answer create = c.roundTrip("POST", "/api/v1/cameras", bearer(s.access_token), "{}");
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(create.body, R"({"error":{"code":"forbidden","message":"insufficient permission"}})");
  expectFrameHeaders(create);
  // The read passes the guards and reaches its handler.
  answer list = c.roundTrip("GET", "/api/v1/cameras", bearer(s.access_token));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["data"].size(), 1u);
}

TEST_F(ApiServer, UnknownPathsAndMethodsAnswerBeforeAuthentication) {
  conn c(real->Addr());
  // Sent without a token. A 404 and not a 401 shows that the router answers before the bearer
  // check, while the request id and the security headers are still added.
  answer nf = c.roundTrip("GET", "/api/v1/nothing-here", {{"X-Request-Id", "trace-404"}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.header("X-Request-Id"), "trace-404");
  expectFrameHeaders(nf);

  answer outside = c.roundTrip("GET", "/");
  EXPECT_EQ(outside.status, 404);

  answer na = c.roundTrip("DELETE", "/api/v1/cameras");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.body, "");
  // The methods of both routes on this path, each in a header of its own and in either order.
  EXPECT_THAT(na.all("Allow"), ::testing::UnorderedElementsAre("GET", "POST"));
  expectFrameHeaders(na);
  // No id was sent with this request, so the server makes one.
  EXPECT_TRUE(platform::IsUUID(na.header("X-Request-Id")));

  answer me = c.roundTrip("PUT", "/api/v1/me");
  EXPECT_EQ(me.status, 405);
  EXPECT_EQ(me.all("Allow"), (std::vector<std::string>{"GET"}));
}

TEST_F(ApiServer, AClientRequestIdIsEchoedAndABadOneReplaced) {
  conn c(real->Addr());
  // The request is refused for lack of a token, and its id comes back nevertheless: it is set
  // before the guards run.
  answer kept = c.roundTrip("GET", "/api/v1/me", {{"X-Request-Id", "client-chosen.id_1"}});
  EXPECT_EQ(kept.header("X-Request-Id"), "client-chosen.id_1");
  // 129 characters are too many, so the server puts a new UUID in its place instead of cutting it
  // short.
  answer replaced = c.roundTrip("GET", "/api/v1/me", {{"X-Request-Id", std::string(129, 'r')}});
  EXPECT_TRUE(platform::IsUUID(replaced.header("X-Request-Id")));
}

TEST_F(ApiServer, ABodyOverOneMebibyteGets413AndTheConnectionCloses) {
  conn c(real->Addr());
  // 2 << 20 is 2,097,152 characters for the address alone, well over the limit.
  std::string body = R"({"email":")" + std::string(2 << 20, 'a') + R"(","password":"x"})";
  answer a = c.roundTrip("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, R"({"error":{"code":"request_too_large","message":"request body too large"}})");
  expectFrameHeaders(a);
  // The unread rest of a body would be taken for the next request if the connection were kept, so
  // it has to close.
  EXPECT_TRUE(c.closedByPeer());

  // Exactly at the limit is read and decoded.
  conn d(real->Addr());
  std::string padded = R"({"email":"x@acme.test","password":")";
  // The opening part is 35 bytes and the closing quote and brace are 2, so the filling is
  // maxJSONBody - 37 and the body is exactly maxJSONBody bytes long.
  padded += std::string(maxJSONBody - padded.size() - 2, 'p') + R"("})";
  ASSERT_EQ(padded.size(), maxJSONBody);
  // A 401 means that the body was read, decoded and checked as a login. One refused for its size
  // would give 413.
  EXPECT_EQ(d.roundTrip("POST", "/api/v1/auth/login", {}, padded).status, 401);
}

// ---- Push subscriptions --------------------------------------------------------------------------------

TEST_F(ApiServer, PushSubscriptionsBelongToTheirFirstSubscriber) {
  conn c(real->Addr());
  std::string admin_token = token({"admin"}, admin);
  std::string viewer_token = token({"viewer"}, viewer);
  const std::string endpoint = "https://push.example/ep/1";
  // Reads the stored row directly. The outer result says whether the query ran and the inner
  // optional whether there is a row, which is why the checks below look at both.
  auto owner = [&] {
    return Pool().QueryRow(Ctx(), "SELECT user_id::text, p256dh, user_agent FROM push_subscriptions WHERE endpoint = $1",
                           endpoint);
  };

  answer key = c.roundTrip("GET", "/api/v1/notifications/push/public-key", bearer(admin_token));
  EXPECT_EQ(key.status, 404);
  EXPECT_EQ(key.body, R"({"error":{"code":"push_not_configured","message":"push notifications are not configured"}})");

  headerList h = bearer(admin_token);
  // The body names no user agent here, so the request's header is stored. The viewer's request
  // below sends one in the body.
  h.emplace_back("User-Agent", "TestBrowser/1");
  answer sub = c.roundTrip("POST", "/api/v1/notifications/push/subscriptions", h,
                           R"({"endpoint":")" + endpoint + R"(","keys":{"p256dh":"k1","auth":"a1"}})");
  EXPECT_EQ(sub.status, 201);
  EXPECT_EQ(sub.body, R"({"data":{"subscribed":true}})");
  auto row = owner();
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(*(*row)->Get<std::string>(0), admin);
  EXPECT_EQ(*(*row)->Get<std::string>(2), "TestBrowser/1");

  answer taken = c.roundTrip("POST", "/api/v1/notifications/push/subscriptions", bearer(viewer_token),
                             R"({"endpoint":")" + endpoint +
                                 R"(","keys":{"p256dh":"k2","auth":"a2"},"user_agent":"Phone"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body,
            R"({"error":{"code":"subscription_conflict","message":"endpoint is subscribed by another user"}})");
  // Read again after the 409: owner and key must be unchanged, so the refused request has
  // overwritten nothing.
  row = owner();
  EXPECT_EQ(*(*row)->Get<std::string>(0), admin);
  EXPECT_EQ(*(*row)->Get<std::string>(1), "k1");

  // Another user's unsubscription leaves the owner's row alone.
  EXPECT_EQ(c.roundTrip("DELETE", "/api/v1/notifications/push/subscriptions", bearer(viewer_token),
                        R"({"endpoint":")" + endpoint + R"("})")
                .status,
            204);
  // The viewer's DELETE was answered 204 although it removed nothing, so the answer alone doesn't
  // prove that the row is still there.
  EXPECT_TRUE(owner()->has_value());
  answer gone = c.roundTrip("DELETE", "/api/v1/notifications/push/subscriptions", bearer(admin_token),
                            R"({"endpoint":")" + endpoint + R"("})");
  EXPECT_EQ(gone.status, 204);
  EXPECT_FALSE(owner()->has_value());

  answer bad = c.roundTrip("POST", "/api/v1/notifications/push/subscriptions", bearer(viewer_token),
                           R"({"endpoint":"https://push.example/2","keys":{"p256dh":"k"}})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body, R"({"error":{"code":"invalid_subscription","message":"endpoint and keys are required"}})");
  answer bad2 = c.roundTrip("DELETE", "/api/v1/notifications/push/subscriptions", bearer(viewer_token), "{}");
  EXPECT_EQ(bad2.status, 422);
  EXPECT_EQ(bad2.body, R"({"error":{"code":"invalid_subscription","message":"endpoint is required"}})");
}

// ---- Every route behind its guards ----------------------------------------------------------------------

std::string pathFor(const routeDef& r, const std::string& id) {
  // Fills in a route's placeholders: "/cameras/{id}/whep/{profile}" becomes
  // "/api/v1/cameras/<id>/whep/p-profile". The camera's id is used for {id} on other routes as
  // well, such as /roles/{id}, where it has the form of an id but names no such record.
  std::string p(r.path);
  // Ends when no brace is left. That works because the inserted text contains none, so each round
  // removes one placeholder.
  for (size_t at; (at = p.find('{')) != std::string::npos;) {
    size_t end = p.find('}', at);
    std::string name = p.substr(at + 1, end - at - 1);
    // The length counts both braces. Text after them stays, so "{recording_id}.mp4" becomes
    // "p-recording_id.mp4".
    p.replace(at, end - at + 1, name == "id" ? id : "p-" + name);
  }
  return std::string(apiPrefix) + p;
}

TEST_F(ApiServer, EveryRouteIsGuardedAsTheTableSays) {
  // The handlers the sweep expects to reach. A new route needs its handler's name here, or the
  // check in the loop fails.
  const std::set<std::string_view> served = {
      "authHandlers.login",           "authHandlers.refresh",        "authHandlers.me",
      "authHandlers.logout",          "pushHandlers.publicKey",      "pushHandlers.subscribe",
      "pushHandlers.unsubscribe",     "alarmHandlers.acknowledge",   "siteHandlers.list",
      "cameraHandlers.list",          "cameraHandlers.create",       "cameraHandlers.get",
      "cameraHandlers.update",        "cameraHandlers.del",          "cameraHandlers.setCredentials",
      "cameraHandlers.listProfiles",  "cameraHandlers.getTags",      "cameraHandlers.setTags",
      "cameraHandlers.getCameraHealth", "groupHandlers.list",        "groupHandlers.create",
      "groupHandlers.update",         "groupHandlers.listMembers",   "groupHandlers.setMembers",
      "tagHandlers.list",             "tagHandlers.create",          "roleHandlers.list",
      "roleHandlers.create",          "roleHandlers.get",            "roleHandlers.update",
      "roleHandlers.del",             "roleHandlers.permissions",    "userHandlers.list",
      "userHandlers.create",          "userHandlers.get",            "userHandlers.update",
      "userHandlers.resetPassword",   "userHandlers.resetMFA",       "userHandlers.del",
      "auditHandlers.list",           "auditHandlers.verify",
      "cameraHandlers.recordingStart", "cameraHandlers.recordingStop", "cameraHandlers.recordingStatus",
      "cameraHandlers.setRecordingConfig", "cameraHandlers.recordingConfigGet", "cameraHandlers.recordingConfigPut",
      "cameraHandlers.getHLSManifest", "cameraHandlers.getHLSSegment", "cameraHandlers.getSnapshot",
      "cameraHandlers.getTimeline", "cameraHandlers.batchTimeline", "cameraHandlers.listRecordings",
      "cameraHandlers.getPlaybackManifest", "cameraHandlers.getPlaybackSegment",
      "cameraHandlers.storagePools", "cameraHandlers.createStoragePool", "cameraHandlers.testStoragePool",
      "cameraHandlers.deleteStoragePool", "cameraHandlers.postWHEP", "cameraHandlers.deleteWHEP",
      "cameraHandlers.requestExport", "cameraHandlers.requestBundle", "cameraHandlers.getExport",
      "cameraHandlers.downloadExport", "cameraHandlers.listRetentionPolicies", "cameraHandlers.createRetentionPolicy",
      "cameraHandlers.getRetentionPolicy", "cameraHandlers.updateRetentionPolicy",
      "cameraHandlers.deleteRetentionPolicy", "cameraHandlers.legalHoldSet", "cameraHandlers.legalHoldClear",
      "cameraHandlers.listEvents", "cameraHandlers.exportEventsCSV", "cameraHandlers.exportAlarmsCSV",
      "alarmHandlers.list", "alarmHandlers.summary", "alarmHandlers.get", "alarmHandlers.escalate",
      "alarmHandlers.clear", "alarmHandlers.assign", "alarmHandlers.listRules", "alarmHandlers.createRule",
      "alarmHandlers.getRule", "alarmHandlers.updateRule", "alarmHandlers.deleteRule",
      "notificationHandlers.listChannels", "notificationHandlers.createChannel", "notificationHandlers.getChannel",
      "notificationHandlers.updateChannel", "notificationHandlers.delChannel", "notificationHandlers.test",
      "notificationHandlers.listRules", "notificationHandlers.createRule", "notificationHandlers.getRule",
      "notificationHandlers.updateRule", "notificationHandlers.delRule", "notificationHandlers.listDeliveries",
      "mapHandlers.list", "mapHandlers.create", "mapHandlers.get", "mapHandlers.del", "mapHandlers.image",
      "mapHandlers.listObjects", "mapHandlers.createObject", "mapHandlers.updateObject", "mapHandlers.deleteObject",
      "systemUpdateHandlers.status", "systemUpdateHandlers.check", "systemUpdateHandlers.apply",
      "accessHandlers.listControllers", "accessHandlers.createController", "accessHandlers.getController",
      "accessHandlers.updateController", "accessHandlers.deleteController", "accessHandlers.listRules",
      "accessHandlers.createRule", "accessHandlers.getRule", "accessHandlers.updateRule", "accessHandlers.deleteRule",
      "cameraHandlers.motionConfigGet", "cameraHandlers.motionConfigPut",
      "cameraHandlers.listDetections", "cameraHandlers.listModels", "cameraHandlers.analyticsConfigGet",
      "cameraHandlers.analyticsConfigPut", "cameraHandlers.cameraCounts", "cameraHandlers.cameraHeatmap",
      "cameraHandlers.getCapabilities", "cameraHandlers.refreshCapabilities", "cameraHandlers.deviceSettingsGet",
      "cameraHandlers.deviceSettingsPatch", "cameraHandlers.deviceSettingsSyncTime", "cameraHandlers.ptzMove",
      "cameraHandlers.ptzStop", "cameraHandlers.ptzPreset", "cameraHandlers.ptzPresets",
      "cameraHandlers.discover"};
  // Well formed but not camera1, so it lies outside the scope of an "only:" role.
  const std::string other_camera = "5f0c3d2e-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
  conn c(swept->Addr());
  // Tries each route with growing rights: no token, each permission but the right one, the right
  // one for another camera, and the right one for camera1. The requests are real, the DELETE
  // routes for camera1 among them, so a test that needs this camera's row belongs above this one.
  for (const routeDef& r : routeTable) {
    SCOPED_TRACE(describe(r));
    const std::string path = pathFor(r, camera1);

    answer anon = c.roundTrip(r.method, path);
    if (r.guard == "public") {
      EXPECT_THAT(anon.body, ::testing::Not(HasSubstr("bearer")));  // the handler itself answered
      continue;
    }
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, R"({"error":{"code":"unauthenticated","message":"missing bearer token"}})");

    if (r.guard != "authenticated") {
      // The caller holds everything except this route's code, so the 403 shows that the route asks
      // for exactly the code in the table.
      answer lacking = c.roundTrip(r.method, path, bearer(token({"allbut:" + std::string(r.guard)})));
      EXPECT_EQ(lacking.status, 403);
      EXPECT_EQ(lacking.body, R"({"error":{"code":"forbidden","message":"insufficient permission"}})");
    }

    // The counterpart: this code and nothing else, for camera1 alone. On an "authenticated" route
    // the role grants the word "authenticated", which no route asks for; the token by itself is
    // enough there.
    std::string holder = token({"only:" + std::string(r.guard)});
    if (r.cameraScoped) {
      // The permission is held, so the refusal must carry the message of the camera guard, which
      // runs after the permission check.
      answer outside = c.roundTrip(r.method, pathFor(r, other_camera), bearer(holder));
      EXPECT_EQ(outside.status, 403);
      EXPECT_EQ(outside.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
    }
    // No body is sent and most placeholders name nothing, so the handler may well answer 400 or
    // 404. What counts is that neither guard stopped the request and that the answer isn't 501.
    answer reached = c.roundTrip(r.method, path, bearer(holder));
    EXPECT_NE(reached.status, 401);
    EXPECT_NE(reached.status, 403) << reached.body;
    EXPECT_TRUE(served.contains(r.handler)) << r.handler;
    EXPECT_NE(reached.status, 501);
    expectFrameHeaders(reached);
  }
}

TEST_F(ApiServer, ActionSegmentsBindTheIdAndLiteralsWinOverIds) {
  conn c(swept->Addr());
  // The id is sent in capitals and comes back in lower case. As the handler only echoes the path
  // value, the change was made before it ran. The ":acknowledge" part isn't taken into the id.
  answer ack = c.roundTrip("POST", "/api/v1/alarms/5C704A78-AB55-4022-BD11-BBEF4DFB8869:acknowledge",
                           bearer(token({"only:alarm.handle"})));
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, R"({"data":{"id":"5c704a78-ab55-4022-bd11-bbef4dfb8869"}})");
  // "discover" is a route of its own (camera.manage), not a camera id.
  answer discover = c.roundTrip("POST", "/api/v1/cameras/discover", bearer(token({"only:camera.view"})));
  EXPECT_EQ(discover.status, 403);
  EXPECT_EQ(discover.body, R"({"error":{"code":"forbidden","message":"insufficient permission"}})");
  answer batch = c.roundTrip("POST", "/api/v1/cameras/timeline:batch", bearer(token({"only:playback.view"})));
  // No camera-scope refusal: not read as /cameras/{id}; the batch handler
  // itself refuses the missing body.
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(batch.body, R"({"error":{"code":"invalid_request","message":"malformed body or unknown field"}})");
}

// A guard or handler that throws is answered 500 with the frame headers and
// logged once, as a recovered panic.
TEST_F(ApiServer, AThrowingGuardOrHandlerIsLoggedAsARecoveredPanic) {
  // The server logs from its own threads while the test reads, so `lines` is touched only under
  // this mutex. Both are declared before the server and so outlive it.
  std::mutex mu;
  std::vector<std::string> lines;
  platform::Logger logger = platform::log::NewJSONLogger([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  handlerSet extra;
  extra.emplace("tagHandlers.list",
                [](http::Request&, http::Response&) { throw std::runtime_error("tag list exploded"); });
  // A server of its own, because the logger is fixed when the router is built and the one of
  // `swept` drops its lines.
  auto srv = start(newServerWith(authenticator, store, std::make_shared<roleNameResolver>(camera1), logger,
                                 std::move(extra)));
  struct Case {
    const char* name;
    std::string role;
    std::string panic;
  };
  // Both cases request GET /tags. "only:tag.view" passes the guard and reaches the throwing
  // handler; "explode" makes the resolver throw while the guard runs, so the handler is never
  // reached.
  const Case cases[] = {
      {"handler", "only:tag.view", "tag list exploded"},
      {"guard", "explode", "resolver exploded"},
  };
  conn c(srv->Addr());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lk(mu);
      lines.clear();
    }
    const std::string id = std::string("boom-") + k.name;
    answer a = c.roundTrip("GET", "/api/v1/tags", {{"Authorization", "Bearer " + token({k.role})},
                                                   {"X-Request-Id", id}});
    EXPECT_EQ(a.status, 500);
    // The exception's text must stay out of the answer. It goes to the log alone, where the
    // request id links the two.
    EXPECT_EQ(a.body, R"({"error":{"code":"internal_error","message":"internal server error"}})");
    EXPECT_EQ(a.header("X-Request-Id"), id);
    expectFrameHeaders(a);
    std::lock_guard lk(mu);
    // The test doesn't wait for the log, so the line has to be written before the answer goes out.
    // Exactly one is allowed, so a panic logged at two levels fails.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    auto parsed = platform::ParseJson(lines[0]);
    ASSERT_TRUE(parsed.has_value()) << lines[0];
    const Json& rec = *parsed;
    EXPECT_EQ(rec.value("level", ""), "ERROR");
    EXPECT_EQ(rec.value("msg", ""), "panic recovered");
    EXPECT_EQ(rec.value("panic", ""), k.panic);
    EXPECT_EQ(rec.value("request_id", ""), id);
  }
}

}  // namespace
}  // namespace lw::api
