// Authorization: the catalogue and system roles, the resolver and its cache,
// the permission and camera-scope guards, and the scope helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/api/authz.h"
#include "internal/api/authz_resolver.h"
#include "internal/api/permissions.h"
#include "internal/testing/pgtest.h"

namespace lw::api {
namespace {

using platform::Context;
using platform::Error;
using ::testing::ElementsAre;

// ---- Catalogue and system roles ----------------------------------------------------

TEST(Permissions, TiersAreCumulativeSlicesOfTheCatalogue) {
  // The three tiers add up to the whole catalogue: 16 + 7 + 17 = 40, the count that the admin case
  // over the database expects further down.
  EXPECT_EQ(viewerTierPerms.size(), 16u);
  EXPECT_EQ(operatorTierPerms.size(), 7u);
  EXPECT_EQ(adminTierPerms.size(), 17u);
  EXPECT_EQ(permCodeSet().size(), permCatalog.size());  // codes are unique
  // The codes at the edges of the slices pin where each tier begins or ends, which the sizes alone
  // would not show if entries were reordered.
  EXPECT_EQ(viewerTierPerms.front(), "auth.logout");
  EXPECT_EQ(operatorTierPerms.front(), "camera.device.read");
  EXPECT_EQ(adminTierPerms.back(), "system.update");

  const auto& roles = systemRolePermissions();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles.at("viewer").size(), 16u);
  // 16 viewer codes plus the 7 of the operator tier; the loop below checks that the viewer part is
  // really contained.
  EXPECT_EQ(roles.at("operator").size(), 23u);
  EXPECT_EQ(roles.at("admin"), permCodeSet());
  for (const auto& code : roles.at("viewer")) EXPECT_TRUE(roles.at("operator").contains(code)) << code;
  EXPECT_FALSE(roles.at("operator").contains("camera.manage"));
  // Role names are case-sensitive. The resolver looks "Admin" up as a custom role of the tenant,
  // so it must not be found here.
  EXPECT_FALSE(roles.contains("Admin"));
}

// ---- Cache key -------------------------------------------------------------------------

TEST(CacheKey, DependsOnUserTenantAndTheSetOfRolesOnly) {
  // The two callers differ in role order, sites and session id, none of which may change the key.
  auth::Principal a{.user_id = "u", .tenant_id = "t", .roles = {"viewer", "operator"}, .sites = {"s1"},
                    .session_id = "f1"};
  auth::Principal b{.user_id = "u", .tenant_id = "t", .roles = {"operator", "viewer"}, .sites = {},
                    .session_id = "f2"};
  EXPECT_EQ(cacheKey(a), cacheKey(b));
  EXPECT_EQ(a.roles, (std::vector<std::string>{"viewer", "operator"}));  // the caller's list keeps its order
  // The literal holds NUL bytes, so the string below is built with an explicit length; from the
  // pointer alone it would end after "u". The "- 1" drops the literal's own terminator, leaving 19
  // bytes. The escape \x1f ends where it should because "v" is not a hex digit.
  constexpr char want[] = "u\0t\0operator\x1fviewer";
  EXPECT_EQ(cacheKey(a), std::string(want, sizeof want - 1));

  auth::Principal other_tenant = a;
  other_tenant.tenant_id = "t2";
  auth::Principal fewer_roles = a;
  fewer_roles.roles = {"viewer"};
  // Separators keep "ab"+"c" apart from "a"+"bc".
  auth::Principal shifted{.user_id = "ut", .tenant_id = "", .roles = a.roles};
  EXPECT_NE(cacheKey(a), cacheKey(other_tenant));
  EXPECT_NE(cacheKey(a), cacheKey(fewer_roles));
  // Without separators both keys would begin "ut". With them this one begins "ut", 0x00, 0x00 and
  // the other "u", 0x00, "t", 0x00.
  EXPECT_NE(cacheKey(a), cacheKey(shifted));
}

// ---- Resolver cache ------------------------------------------------------------------------

// A resolver whose database read is scripted, on a clock the test moves.
class scriptedResolver : public dbResolver {
 public:
  // The null pool is never used, because load() is overridden and resolve() itself touches only
  // the cache. The clock reads through the pointer on each call, so the variable must outlive the
  // resolver.
  explicit scriptedResolver(platform::Clock::time_point* now)
      : dbResolver(nullptr, [now] { return *now; }) {}

  // Counts the call first, so failed loads are counted too. The hook runs after resolve() has read
  // the version and released its shared lock, which is the moment a concurrent role change would
  // fall into.
  platform::Result<resolvedPtr> load(const Context&, const auth::Principal&) override {
    ++loads;
    if (during_load) during_load();
    if (fail) return platform::Fail(Error::New("db down"));
    return next;
  }

  int loads = 0;
  bool fail = false;
  // The same pointer is returned by each load until a test replaces it, so the load counter, not
  // pointer equality, tells a cache hit from a reload.
  resolvedPtr next = std::make_shared<const resolved>(resolved{.perms = {"camera.view"}});
  std::function<void()> during_load;
};

// Each test gets a new resolver with an empty cache, but authzVersion is process-wide and keeps
// its value between tests. Tests may therefore rely on the version changing, not on its value.
class ResolverCache : public ::testing::Test {
 protected:
  platform::Clock::time_point now = platform::Clock::time_point() + std::chrono::hours(1);
  scriptedResolver r{&now};
  auth::Principal p{.user_id = "u1", .tenant_id = "t1", .roles = {"viewer"}};

  // A failed resolution is recorded as a test failure and gives nullptr, so callers that
  // dereference the result at once depend on success.
  resolvedPtr resolveOK() {
    auto res = r.resolve(Context::Background(), p);
    EXPECT_TRUE(res.has_value());
    return res ? *res : nullptr;
  }
};

TEST_F(ResolverCache, ServesAnEntryYoungerThanThirtySecondsAndReloadsAtThirty) {
  resolvedPtr first = resolveOK();
  // At 29.999 s the entry is still younger than the 30 s limit, so it is served.
  now += std::chrono::seconds(29) + std::chrono::milliseconds(999);
  EXPECT_EQ(resolveOK(), first);
  EXPECT_EQ(r.loads, 1);
  // 29.999 s - 0.999 s + 1 s = 30 s. The age test is a strict "less than", so the entry is now
  // stale. The hit at 29.999 s did not renew it, since the time is written only when a load is
  // stored.
  now = now - std::chrono::milliseconds(999) + std::chrono::seconds(1);  // exactly 30 s after storing
  resolveOK();
  EXPECT_EQ(r.loads, 2);
}

TEST_F(ResolverCache, SessionAndSitesShareTheEntryOtherRoleSetsDoNot) {
  resolveOK();
  p.session_id = "another-family";
  p.sites = {"site"};
  resolveOK();
  EXPECT_EQ(r.loads, 1);
  // A new role set gives a new key, so this loads although the clock and the version have not
  // moved.
  p.roles = {"viewer", "operator"};
  resolveOK();
  EXPECT_EQ(r.loads, 2);
}

TEST_F(ResolverCache, AVersionBumpMakesEveryEntryStale) {
  resolveOK();
  // The clock stands still, so only the version mismatch can cause the second load. That load
  // replaces the entry under the new version, and the third call is a hit.
  bumpAuthzVersion();
  resolveOK();
  EXPECT_EQ(r.loads, 2);
  resolveOK();
  EXPECT_EQ(r.loads, 2);
}

TEST_F(ResolverCache, TheVersionIsReadBeforeLoadingSoAChangeDuringTheLoadIsNotMissed) {
  // With version n at the start, the load moves it to n + 1 and the result is stored under n. The
  // next call compares n with n + 1 and reloads. Had resolve() read the version after loading,
  // data read before the change would be served as current for up to 30 s.
  r.during_load = [] { bumpAuthzVersion(); };
  resolveOK();
  r.during_load = nullptr;
  resolveOK();  // the entry carries the version from before the bump
  EXPECT_EQ(r.loads, 2);
}

TEST_F(ResolverCache, DenialsAreCachedErrorsAreNot) {
  r.next = std::make_shared<const resolved>(resolved{.denied = true});
  EXPECT_TRUE(resolveOK()->denied);
  EXPECT_TRUE(resolveOK()->denied);
  EXPECT_EQ(r.loads, 1);

  // Another user means another key, so the denial cached for u1 cannot answer. Both failing calls
  // reach load(), taking the count from 1 to 3.
  p.user_id = "u2";
  r.fail = true;
  EXPECT_FALSE(r.resolve(Context::Background(), p).has_value());
  EXPECT_FALSE(r.resolve(Context::Background(), p).has_value());
  EXPECT_EQ(r.loads, 3);
  r.fail = false;
  // The first success after the failures is the fourth load, which shows that the errors left
  // nothing in the cache.
  r.next = std::make_shared<const resolved>(resolved{.perms = {"alarm.read"}});
  EXPECT_TRUE(resolveOK()->perms.contains("alarm.read"));
  EXPECT_EQ(r.loads, 4);
}

// ---- Guards --------------------------------------------------------------------------------

class fixedResolver : public authzResolver {
 public:
  // A null res plays the failing resolver, which the guard must answer with 500 and not with a
  // denial.
  platform::Result<resolvedPtr> resolve(const Context&, const auth::Principal&) override {
    if (!res) return platform::Fail(Error::New("db down"));
    return res;
  }
  resolvedPtr res;
};

http::Request newRequest(std::string_view target) {
  auto r = http::Request::New("GET", target);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

struct guardOutcome {
  int status = 0;
  std::string body;
  bool reached = false;
};

// Calls the chain directly, with no server or router. Status 299 is written by the innermost test
// handler and by none of the expected refusals, so it marks a request that passed the guards.
guardOutcome runGuards(const http::Handler& chain, http::Request& r) {
  http::Response w;
  chain(r, w);
  return {w.Status(), w.Body(), w.Status() == 299};
}

TEST(RequirePermission, AnswersEachRefusalAndPassesTheResolutionOn) {
  // The guard shares this object, so setting its res before a request scripts the outcome of that
  // request.
  auto resolver = std::make_shared<fixedResolver>();
  auto az = newAuthz(resolver);
  // Holds the address that the handler sees, to prove that the context carries the resolver's own
  // object and not a copy. It stays valid because the cases keep the resolutions alive.
  const resolved* seen = nullptr;
  http::Handler chain = az->requirePermission("camera.view")([&](http::Request& r, http::Response& w) {
    seen = scopeFrom(r.Ctx());
    w.WriteHeader(299);
  });
  auth::Principal p{.user_id = "u", .tenant_id = "t", .roles = {"x"}};

  // The rows follow the order of the checks: principal, resolver, denial, code. The first row
  // would grant the code, so its 401 shows that a missing principal is refused regardless.
  // "camera.view.extra" shows that codes match whole, not by prefix.
  struct Case {
    bool with_principal;
    resolvedPtr res;  // null: the resolver fails
    int status;
    std::string body;
  } cases[] = {
      {false, std::make_shared<const resolved>(resolved{.perms = {"camera.view"}}), 401,
       R"({"error":{"code":"unauthenticated","message":"no principal"}})"},
      {true, nullptr, 500, R"({"error":{"code":"internal","message":"authorization failed"}})"},
      {true, std::make_shared<const resolved>(resolved{.denied = true}), 403,
       R"({"error":{"code":"forbidden","message":"account not permitted"}})"},
      // No code implies another: camera.manage does not grant camera.view.
      {true, std::make_shared<const resolved>(resolved{.perms = {"camera.manage", "camera.view.extra"}}), 403,
       R"({"error":{"code":"forbidden","message":"insufficient permission"}})"},
      {true, std::make_shared<const resolved>(resolved{.perms = {"camera.view"}}), 299, ""},
  };
  for (const auto& c : cases) {
    resolver->res = c.res;
    // Cleared for each case, so that a pointer left from an earlier one cannot hide a handler that
    // did not run.
    seen = nullptr;
    http::Request r = newRequest("/x");
    // Does the part of Authn, which normally puts the principal into the context before this
    // guard.
    if (c.with_principal) r.SetCtx(r.Ctx().WithValue(ctxPrincipal, p));
    guardOutcome out = runGuards(chain, r);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(seen, c.status == 299 ? c.res.get() : nullptr);
  }
}

TEST(RequireCameraScope, ComparesThePathIdAsTextAgainstTheScope) {
  const std::string c1 = "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e";
  auto scoped = std::make_shared<const resolved>(resolved{.perms = {"camera.view"},
                                                          .scope = {.unscoped = false, .cameras = {c1}}});
  auto unscoped = std::make_shared<const resolved>(resolved{.perms = {"camera.view"},
                                                            .scope = {.unscoped = true}});
  // The same UUID in capitals is refused, because the guard compares text and does not normalise
  // the path. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  std::string upper = c1;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Without a resolution the guard answers 500 and does not let the request through, so it has to
  // run after requirePermission. The unscoped row passes an id that is no UUID: the guard does not
  // check its form.
  struct Case {
    resolvedPtr res;  // null: no resolution in the context
    std::string id;
    int status;
  } cases[] = {
      {nullptr, c1, 500},
      {scoped, c1, 299},
      {scoped, upper, 403},
      {scoped, "a3c1d1f0-0000-4000-8000-000000000000", 403},
      {unscoped, "not-a-uuid", 299},
  };
  http::Handler chain = authz::requireCameraScope([](http::Request&, http::Response& w) { w.WriteHeader(299); });
  for (const auto& c : cases) {
    http::Request r = newRequest("/cameras/" + c.id);
    // No router runs here, so the path parameter that the guard reads is set by hand.
    r.SetPathValue("id", c.id);
    if (c.res) r.SetCtx(r.Ctx().WithValue(ctxAuthzResolved, c.res));
    guardOutcome out = runGuards(chain, r);
    EXPECT_EQ(out.status, c.status) << c.id;
    if (c.status == 500) {
      EXPECT_EQ(out.body, R"({"error":{"code":"internal","message":"scope check without resolution"}})");
    } else if (c.status == 403) {
      EXPECT_EQ(out.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
    }
  }
}

TEST(ScopeHelpers, RestrictionAndMembershipFollowTheResolution) {
  Context none = Context::Background();
  // For the helpers a missing resolution means no limit, while requireCameraScope answers 500 in
  // the same state. A handler that relies on them needs requirePermission in front of it.
  EXPECT_FALSE(scopeRestriction(none).has_value());
  EXPECT_TRUE(cameraInScope(none, "anything"));

  Context unscoped = none.WithValue(
      ctxAuthzResolved, resolvedPtr(std::make_shared<const resolved>(resolved{.scope = {.unscoped = true}})));
  EXPECT_FALSE(scopeRestriction(unscoped).has_value());
  EXPECT_TRUE(cameraInScope(unscoped, "anything"));

  Context two = none.WithValue(ctxAuthzResolved, resolvedPtr(std::make_shared<const resolved>(
                                                     resolved{.scope = {.unscoped = false, .cameras = {"c2", "c1"}}})));
  EXPECT_THAT(*scopeRestriction(two), ::testing::UnorderedElementsAre("c1", "c2"));
  EXPECT_TRUE(cameraInScope(two, "c1"));
  EXPECT_FALSE(cameraInScope(two, "c3"));

  Context empty = none.WithValue(ctxAuthzResolved,
                                 resolvedPtr(std::make_shared<const resolved>(resolved{.scope = {.unscoped = false}})));
  // A limited scope with no cameras, as a denied resolution carries, must match nothing. It gives
  // a list with the nil UUID, which stays distinct from nullopt, the sign for no restriction.
  EXPECT_THAT(*scopeRestriction(empty), ElementsAre("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(cameraInScope(empty, "c1"));
}

// ---- The resolver over the database -------------------------------------------------------

class ResolverDB : public lw::testing::DatabaseTest {
 protected:
  // Runs once for the suite, and the tests share these rows. The base set-up comes first because
  // Scalar needs the pool; the tenant and cameras come before the users and roles that refer to
  // them.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
    other_tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('O', 'o') RETURNING id::text");
    std::string site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
    for (int i = 0; i < 3; ++i)
      cams.push_back(Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                            "', 'cam" + std::to_string(i) + "') RETURNING id::text"));
    active = user("active", "active", false);
    disabled = user("disabled", "disabled", false);
    locked = user("locked", "locked", false);
    // The status is active, so a denial of this user can come only from the deleted_at filter.
    deleted = user("deleted", "active", true);
    role("c1only", {"camera.view", "event.read"}, {cams[0]}, tenant);
    role("c2only", {"camera.view", "alarm.read"}, {cams[1]}, tenant);
    // With no camera rows this role counts as unscoped, while the next one also has no codes but
    // is limited to one camera. Together they separate the effect of codes from that of cameras.
    role("empty", {}, {}, tenant);
    role("nocodes-scoped", {}, {cams[2]}, tenant);
    role("elsewhere", {"user.manage"}, {}, other_tenant);
  }

  // Runs a statement that yields one text value, hence the RETURNING clauses with ::text on the
  // ids. A failure is recorded and gives an empty string.
  static std::string Scalar(const std::string& sql) {
    auto row = Pool().QueryOne(Ctx(), sql);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
    return row ? *row->Get<std::string>(0) : std::string();
  }
  static std::string user(const std::string& name, const std::string& status, bool deleted_user) {
    return Scalar("INSERT INTO users (tenant_id, email, display_name, status, deleted_at) VALUES ('" + tenant +
                  "', '" + name + "@x.test', '" + name + "', '" + status + "', " +
                  (deleted_user ? "now()" : "NULL") + ") RETURNING id::text");
  }
  static void role(const std::string& name, const std::vector<std::string>& codes,
                   const std::vector<std::string>& cameras, const std::string& tenant_id) {
    std::string id = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + tenant_id + "', '" + name +
                            "') RETURNING id::text");
    // Permission ids are looked up by code in the seeded table, the reverse of the join that
    // load() makes.
    for (const auto& c : codes)
      Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + id +
             "', id FROM permissions WHERE code = '" + c + "' RETURNING role_id::text");
    for (const auto& c : cameras)
      Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + id + "', '" + c +
             "') RETURNING role_id::text");
  }

  // Calls load() on a fresh resolver, past the cache, so each case reads the database. The caller
  // is always of the first tenant, which is why the role "elsewhere" is not found. After an error
  // it returns an empty resolution that callers can still dereference.
  static resolvedPtr load(const std::string& user_id, std::vector<std::string> roles) {
    dbResolver r(SharedPool());
    auth::Principal p{.user_id = user_id, .tenant_id = tenant, .roles = std::move(roles)};
    auto res = r.load(Ctx(), p);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message());
    return res ? *res : std::make_shared<const resolved>();
  }

  // Static because GoogleTest makes a new fixture object for each test, while the seeded ids must
  // last for the suite.
  static inline std::string tenant, other_tenant, active, disabled, locked, deleted;
  static inline std::vector<std::string> cams;
};

TEST_F(ResolverDB, TheCatalogueMatchesTheSeededPermissionsTable) {
  auto rows = Pool().Query(Ctx(), "SELECT code, description FROM permissions ORDER BY code");
  ASSERT_TRUE(rows.has_value());
  std::map<std::string, std::string> seeded;
  for (const auto& row : *rows) seeded[*row.Get<std::string>(0)] = *row.Get<std::string>(1);
  std::map<std::string, std::string> ours;
  for (const auto& p : permCatalog) ours[std::string(p.Code)] = std::string(p.Description);
  // Comparing whole maps catches a code missing on either side as well as a description that
  // differs.
  EXPECT_EQ(seeded, ours);
}

TEST_F(ResolverDB, ResolvesSystemAndCustomRolesWithTheirScopes) {
  // A well-formed id, so it passes the UUID check and the query finds no row; "not-a-uuid" is
  // denied before any query.
  const std::string unknown_user = "7d4f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
  // Codes are counted as a union: c1only and c2only have two each and share camera.view, giving 3.
  // c1only with viewer stays at 16, as both its codes are already viewer codes. Denied rows expect
  // no codes, no cameras and not unscoped, even where a role alone would be unscoped.
  struct Case {
    std::string name;
    std::string user;
    std::vector<std::string> roles;
    bool denied;
    size_t codes;
    bool unscoped;
    std::vector<std::string> cameras;
  } cases[] = {
      {"admin", active, {"admin"}, false, 40, true, {}},
      {"viewer and operator", active, {"viewer", "operator"}, false, 23, true, {}},
      {"no roles", active, {}, true, 0, false, {}},
      {"disabled", disabled, {"admin"}, true, 0, false, {}},
      {"locked", locked, {"admin"}, true, 0, false, {}},
      {"soft-deleted", deleted, {"admin"}, true, 0, false, {}},
      {"no such user", unknown_user, {"admin"}, true, 0, false, {}},
      {"subject not a uuid", "not-a-uuid", {"admin"}, true, 0, false, {}},
      {"unknown role adds nothing", active, {"ghost"}, true, 0, false, {}},
      {"built-in name in another case is a custom name", active, {"Admin"}, true, 0, false, {}},
      {"role of another tenant", active, {"elsewhere"}, true, 0, false, {}},
      {"one scoped role", active, {"c1only"}, false, 2, false, {cams[0]}},
      {"two scoped roles: union", active, {"c1only", "c2only", "ghost"}, false, 3, false, {cams[0], cams[1]}},
      {"a system role makes it unscoped", active, {"c1only", "viewer"}, false, 16, true, {}},
      {"a role with no cameras makes it unscoped", active, {"c1only", "empty"}, false, 2, true, {}},
      {"roles granting nothing", active, {"empty", "nocodes-scoped"}, true, 0, false, {}},
      {"a codeless role still adds its cameras", active, {"c1only", "nocodes-scoped"}, false, 2, false,
       {cams[0], cams[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolvedPtr res = load(c.user, c.roles);
    EXPECT_EQ(res->denied, c.denied);
    EXPECT_EQ(res->perms.size(), c.codes);
    EXPECT_EQ(res->scope.unscoped, c.unscoped);
    // An unscoped result must have an empty set, also when a scoped role came first: unionScope
    // then returns a new scope and drops the cameras merged so far.
    EXPECT_EQ(res->scope.cameras, StringSet(c.cameras.begin(), c.cameras.end()));
  }
  EXPECT_TRUE(load(active, {"c1only", "c2only"})->perms.contains("alarm.read"));
}

TEST_F(ResolverDB, CachedGrantHoldsUntilTheVersionMovesThenTheChangeShows) {
  // A user of its own, since the status changes below would disturb other tests that use the
  // shared active user.
  std::string u = user("flip", "active", false);
  // One resolver serves the whole test because the cache lives in it. It runs on the real clock,
  // so the cached answers below hold only while the steps take less than 30 s.
  dbResolver r(SharedPool());
  auth::Principal p{.user_id = u, .tenant_id = tenant, .roles = {"admin"}};
  ASSERT_FALSE((*r.resolve(Ctx(), p))->denied);
  // Direct SQL does not advance authzVersion, which leaves the cached grant in use until the
  // explicit bump.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'disabled' WHERE id = $1", u).has_value());
  EXPECT_FALSE((*r.resolve(Ctx(), p))->denied);  // served from the cache
  bumpAuthzVersion();
  EXPECT_TRUE((*r.resolve(Ctx(), p))->denied);
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'active' WHERE id = $1", u).has_value());
  EXPECT_TRUE((*r.resolve(Ctx(), p))->denied);  // the denial is cached too
  bumpAuthzVersion();
  EXPECT_FALSE((*r.resolve(Ctx(), p))->denied);
}

TEST_F(ResolverDB, AFailedStatusReadIsAnErrorAndIsNotRememberedAsADenial) {
  dbResolver r(SharedPool());
  auth::Principal p{.user_id = active, .tenant_id = tenant, .roles = {"admin"}};
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  cancel();  // the client went away before the read
  auto failed = r.resolve(ctx, p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(platform::Is(failed.error(), platform::ErrCanceled)) << failed.error().message();
  // Same resolver and same key as the failed call, so a remembered denial would show up here.
  auto next = r.resolve(Ctx(), p);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE((*next)->denied);
  EXPECT_EQ((*next)->perms.size(), 40u);
}

}  // namespace
}  // namespace lw::api
