// Roles, users and the audit chain's read side over a real database.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "internal/audit/writer.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/testing/pgtest.h"
#include "internal/platform/encoding.h"

namespace lw::camera {
namespace {

using Strings = std::vector<std::string>;

// Counts the calls of the authorization hook over the whole suite. It is not reset between tests,
// so they compare it with a value taken beforehand; it is atomic because the race test changes
// users from two threads.
std::atomic<int> hookCalls{0};

// A cheap stand-in for the password hash: the store keeps what it returns.
Result<std::string> fakeHash(std::string_view pw) { return "hash:" + std::string(pw); }

// One pool, audit writer and store serve the whole suite. Tests stay apart by making their own
// tenants, so counts must be limited to a tenant unless nothing else can match.
class AdminStore : public lw::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    // The base class comes first, because the writer and the store are built on its shared pool.
    DatabaseTest::SetUpTestSuite();
    writer = std::make_shared<audit::Writer>(SharedPool());
    store = NewStore(Options{.pool = SharedPool(), .audit = writer});
    // The hook is set through a free function, not on the store, so it has to be cleared again
    // when the suite ends.
    SetAuthzInvalidator([] { ++hookCalls; });
  }
  static void TearDownTestSuite() {
    // Torn down in reverse: the hook first, then the store, and the base class last, as the store
    // uses its pool.
    SetAuthzInvalidator(nullptr);
    store.reset();
    DatabaseTest::TearDownTestSuite();
  }

  struct tenantData {
    std::string id, site, admin, admin_role;
  };
  // A tenant with a site, a camera-less admin user holding the system
  // role "admin", and the id of that role.
  static tenantData newTenant(const std::string& slug) {
    // The slug also serves as name and as part of the admin's address. It has to be new for each
    // call and free of quotes, since it is pasted into the SQL text.
    tenantData t;
    t.id = Scalar("INSERT INTO tenants (name, slug) VALUES ('" + slug + "', '" + slug + "') RETURNING id::text");
    t.site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t.id + "', 'HQ') RETURNING id::text");
    t.admin_role = Scalar("SELECT id::text FROM roles WHERE tenant_id IS NULL AND name='admin'");
    // The admin is created with an empty Actor, as no user exists yet. This leaves the tenant with
    // one audit record without an actor, which the audit tests below count on.
    auto u = store->CreateUser(Ctx(), t.id, UserInput{.email = "root@" + slug + ".test", .password = "pw",
                                                      .role_ids = Strings{t.admin_role}},
                               fakeHash, Actor{});
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(u.has_value()) << u.error().message();
    t.admin = u->id;
    return t;
  }
  static std::string camera(const tenantData& t, const std::string& name) {
    auto c = store->CreateCamera(Ctx(), t.id, Actor{}, CreateCameraInput{.site_id = t.site, .name = name});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c->id;
  }
  // Acts as the tenant's first administrator from a fixed address, which the audit listing test
  // expects to find again.
  static Actor as(const tenantData& t) { return Actor{.user_id = t.admin, .ip = "192.0.2.7"}; }
  static std::string auditCount(const tenantData& t) {
    return Scalar("SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + t.id + "'");
  }

  static inline std::shared_ptr<audit::Writer> writer;
  static inline std::shared_ptr<Store> store;
  // The permission codes the store is told to accept. "audit.read" is left out, and one test uses
  // it as an unknown code.
  const nameSet codes{"camera.view", "camera.manage", "user.manage", "tag.view"};
};

// ---- Roles -------------------------------------------------------------------------------

TEST_F(AdminStore, ATenantSeesTheSystemRolesFirstThenItsOwn) {
  tenantData t = newTenant("roles-list");
  tenantData other = newTenant("roles-other");
  // A role in a second tenant, which must not show up in the first tenant's list.
  ASSERT_TRUE(store->CreateRole(Ctx(), other.id, RoleInput{.name = "theirs"}, codes, as(other)).has_value());
  auto none = store->ListRoles(Ctx(), t.id);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // A new tenant has no roles of its own, so these three are the system roles that come with the
  // schema.
  ASSERT_EQ(none->size(), 3u);
  EXPECT_EQ((*none)[0].name, "admin");
  EXPECT_EQ((*none)[1].name, "operator");
  EXPECT_EQ((*none)[2].name, "viewer");
  // The sizes follow the permissions seeded for the system roles; granting one of these roles
  // another permission changes its number here.
  EXPECT_EQ((*none)[0].permissions.size(), 40u);
  EXPECT_EQ((*none)[1].permissions.size(), 23u);
  EXPECT_EQ((*none)[2].permissions.size(), 16u);
  for (const Role& r : *none) {
    EXPECT_TRUE(r.is_system);
    EXPECT_TRUE(r.cameras.empty());
    EXPECT_TRUE(std::is_sorted(r.permissions.begin(), r.permissions.end()));
  }

  std::string cam1 = camera(t, "r1"), cam2 = camera(t, "r2");
  // "Viewer" differs from the reserved "viewer" only in case and is accepted. Permissions and
  // cameras are given in an order that shows whether the store sorts them.
  auto made = store->CreateRole(Ctx(), t.id,
                                RoleInput{.name = "Viewer", .description = "", .permissions = {"tag.view", "camera.view"},
                                          .cameras = {cam2, cam1}},
                                codes, as(t));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_FALSE(made->is_system);
  EXPECT_EQ(made->permissions, (Strings{"camera.view", "tag.view"}));
  // Camera ids differ from run to run, so the expected order is worked out by comparing the two.
  EXPECT_EQ(made->cameras, (std::min(cam1, cam2) == cam1 ? Strings{cam1, cam2} : Strings{cam2, cam1}));
  ASSERT_TRUE(store->CreateRole(Ctx(), t.id, RoleInput{.name = "Auditors"}, codes, as(t)).has_value());
  auto all = store->ListRoles(Ctx(), t.id);
  ASSERT_EQ(all->size(), 5u);
  // "Auditors" was created after "Viewer" but comes first: a tenant's own roles follow the system
  // ones, sorted by name.
  EXPECT_EQ((*all)[3].name, "Auditors");
  EXPECT_TRUE((*all)[3].permissions.empty());
  EXPECT_EQ((*all)[4].name, "Viewer");

  // A system role reads from any tenant; another tenant's role does not.
  EXPECT_TRUE(store->GetRole(Ctx(), t.id, (*none)[2].id).has_value());
  auto theirs = store->ListRoles(Ctx(), other.id);
  // The last role in the other tenant's list is its own one, as system roles come first. Reading
  // it from here says "not found", not "forbidden".
  EXPECT_EQ(store->GetRole(Ctx(), t.id, theirs->back().id).error(), ErrRoleNotFound);
}

// Tries role changes that must be refused and then shows that the hook count, the audit log and
// the roles are as before. Where an input breaks two rules, the expected error tells which is
// checked first.
TEST_F(AdminStore, RoleChangesAreCheckedInOrderAndLeaveNothingWhenRefused) {
  tenantData t = newTenant("roles-checks");
  tenantData other = newTenant("roles-checks-other");
  std::string mine = camera(t, "c"), theirs = camera(other, "c");
  std::string gone = camera(t, "gone");
  // Only soft-deleted, so the camera's row still exists; a role must be refused it nevertheless.
  ASSERT_FALSE(store->SoftDeleteCamera(Ctx(), t.id, gone, Actor{}));
  auto base = store->CreateRole(Ctx(), t.id, RoleInput{.name = "ops"}, codes, as(t));
  ASSERT_TRUE(base.has_value());
  std::string viewer_role = Scalar("SELECT id::text FROM roles WHERE tenant_id IS NULL AND name='viewer'");

  // Taken after all the setup, because creating "ops" already calls the hook and writes a record.
  const int hooks = hookCalls.load();
  const std::string audits = auditCount(t);
  // The "reserved" case also carries an unknown code, so the name is checked first. "Camera.View"
  // is unknown because codes are compared exactly. The "foreign camera" case mixes a good id with
  // a bad one: a single bad id refuses the whole role.
  struct Case {
    const char* what;
    RoleInput in;
    Error want;
  } creates[] = {
      {"reserved", {.name = "viewer", .permissions = {"no.such.code"}}, ErrRoleReservedName},
      {"unknown code", {.name = "x", .permissions = {"camera.view", "Camera.View"}}, ErrUnknownPermission},
      {"taken", {.name = "ops", .permissions = {"camera.view"}}, ErrRoleNameTaken},
      {"foreign camera", {.name = "y", .cameras = {mine, theirs}}, ErrUnknownCamera},
      {"deleted camera", {.name = "z", .cameras = {gone}}, ErrUnknownCamera},
  };
  for (const auto& c : creates) {
    auto r = store->CreateRole(Ctx(), t.id, c.in, codes, as(t));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().message();
  }
  // Listed twice, or a name the schema refuses: the database's error.
  auto twice = store->CreateRole(Ctx(), t.id, RoleInput{.name = "w", .permissions = {"tag.view", "tag.view"}}, codes, as(t));
  // A permission listed twice is not filtered out by the store. The unique violation comes through
  // as it is and must not be mistaken for a taken role name.
  EXPECT_TRUE(isUniqueViolation(twice.error()));
  // The store has no check of its own for an empty name; the constraint in the schema refuses it.
  EXPECT_TRUE(db::IsCheckViolation(store->CreateRole(Ctx(), t.id, RoleInput{.name = ""}, codes, as(t)).error()));

  // The "system" case has a perfectly good input, so its refusal can only come from the role it is
  // aimed at.
  Case updates[] = {
      {"system", {.name = "fine"}, ErrRoleSystemReadOnly},
      {"reserved", {.name = "admin"}, ErrRoleReservedName},
      {"unknown code", {.name = "fine", .permissions = {"audit.read"}}, ErrUnknownPermission},
      {"foreign camera", {.name = "fine", .cameras = {theirs}}, ErrUnknownCamera},
  };
  for (const auto& c : updates) {
    // Only the "system" case aims at the viewer role; the others go to the tenant's own "ops",
    // where just the input is wrong.
    auto r = store->UpdateRole(Ctx(), t.id, std::string(c.what) == "system" ? viewer_role : base->id, c.in, codes, as(t));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << r.error().message();
  }
  // Another tenant's role is reported as not found, so its existence is not given away.
  EXPECT_EQ(store->UpdateRole(Ctx(), other.id, base->id, RoleInput{.name = "n"}, codes, as(other)).error(),
            ErrRoleNotFound);
  EXPECT_EQ(store->DeleteRole(Ctx(), t.id, viewer_role, as(t)), ErrRoleSystemReadOnly);
  EXPECT_EQ(hookCalls.load(), hooks);
  EXPECT_EQ(auditCount(t), audits);
  // Only "ops" is left, so the creations refused by the database or for their cameras left no
  // half-made role behind.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM roles WHERE tenant_id = '" + t.id + "'"), "1");
}

TEST_F(AdminStore, AnUpdateReplacesTheWholeRoleAndADeleteNeedsNoGrant) {
  tenantData t = newTenant("roles-update");
  std::string cam = camera(t, "c");
  auto r = store->CreateRole(Ctx(), t.id,
                             RoleInput{.name = "guard", .description = "night", .permissions = {"camera.view"}, .cameras = {cam}},
                             codes, as(t));
  ASSERT_TRUE(r.has_value());
  int hooks = hookCalls.load();
  // Permissions and cameras are left out, and for a role that means none: the update replaces both
  // lists. UpdateUser treats missing fields differently and keeps them.
  auto upd = store->UpdateRole(Ctx(), t.id, r->id, RoleInput{.name = "watch", .description = "day"}, codes, as(t));
  ASSERT_TRUE(upd.has_value()) << upd.error().message();
  // A successful change calls the hook exactly once.
  EXPECT_EQ(hookCalls.load(), hooks + 1);
  EXPECT_EQ(upd->name, "watch");
  EXPECT_EQ(upd->description, "day");
  EXPECT_TRUE(upd->permissions.empty());
  EXPECT_TRUE(upd->cameras.empty());

  // Held only by a deleted user: still in use.
  auto u = store->CreateUser(Ctx(), t.id, UserInput{.email = "w@t.test", .password = "p", .role_ids = Strings{r->id}},
                             fakeHash, as(t));
  ASSERT_TRUE(u.has_value());
  ASSERT_FALSE(store->DeleteUser(Ctx(), t.id, u->id, t.admin, as(t)));
  hooks = hookCalls.load();
  // Deleting a user is soft and leaves the grant in place, so the role stays blocked although no
  // live user holds it.
  EXPECT_EQ(store->DeleteRole(Ctx(), t.id, r->id, as(t)), ErrRoleInUse);
  EXPECT_EQ(hookCalls.load(), hooks);

  // Has a camera but no holder: cameras do not block a deletion, and their rows have to go with
  // the role.
  auto free_role = store->CreateRole(Ctx(), t.id, RoleInput{.name = "spare", .cameras = {cam}}, codes, as(t));
  hooks = hookCalls.load();
  ASSERT_FALSE(store->DeleteRole(Ctx(), t.id, free_role->id, as(t)));
  EXPECT_EQ(hookCalls.load(), hooks + 1);
  EXPECT_EQ(store->GetRole(Ctx(), t.id, free_role->id).error(), ErrRoleNotFound);
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM role_cameras WHERE role_id = '" + free_role->id + "'"), "0");
  // Sorted by seq and not by time, since records may share a time.
  EXPECT_EQ(Scalar("SELECT action FROM audit_log WHERE tenant_id = '" + t.id + "' ORDER BY seq DESC LIMIT 1"),
            "role.delete");
}

// ---- Users -------------------------------------------------------------------------------------

TEST_F(AdminStore, UsersAreCreatedHashedAndListedWithTheirRoles) {
  tenantData t = newTenant("users-create");
  std::string op_role = Scalar("SELECT id::text FROM roles WHERE tenant_id IS NULL AND name='operator'");
  // A role of the tenant's own beside a system role, to show that a user can hold both kinds.
  auto custom = store->CreateRole(Ctx(), t.id, RoleInput{.name = "auditor"}, codes, as(t));
  int hooks = hookCalls.load();
  auto u = store->CreateUser(Ctx(), t.id,
                             UserInput{.email = "Zed@T.test", .display_name = "Zed", .password = "s3cret",
                                       .role_ids = Strings{op_role, custom->id}},
                             fakeHash, as(t));
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(hookCalls.load(), hooks + 1);
  EXPECT_EQ(u->email, "Zed@T.test");
  EXPECT_EQ(u->status, "active");
  // Given as operator then auditor, returned sorted by name.
  EXPECT_EQ(u->roles, (Strings{"auditor", "operator"}));
  EXPECT_FALSE(u->last_login_at.has_value());
  // The column holds exactly what the hash function returned, so the store neither hashes again
  // nor alters it.
  EXPECT_EQ(Scalar("SELECT password_hash || ' ' || auth_source FROM users WHERE id = '" + u->id + "'"),
            "hash:s3cret local");
  // Without role_ids the user simply gets no roles. The status given here is kept, while the user
  // above, created without one, became "active".
  auto bare = store->CreateUser(Ctx(), t.id, UserInput{.email = "amy@t.test", .password = "p", .status = "disabled"},
                                fakeHash, as(t));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->roles.empty());
  EXPECT_EQ(bare->status, "disabled");

  auto list = store->ListUsers(Ctx(), t.id);
  ASSERT_TRUE(list.has_value());
  Strings emails;
  for (const User& x : *list) emails.push_back(x.email);
  // In plain byte order "Zed" would come first, as capitals sort before small letters.
  EXPECT_EQ(emails, (Strings{"amy@t.test", "root@users-create.test", "Zed@T.test"}));  // without regard to case

  hooks = hookCalls.load();
  const std::string audits = auditCount(t);
  tenantData other = newTenant("users-create-other");
  std::string foreign_role = store->CreateRole(Ctx(), other.id, RoleInput{.name = "elsewhere"}, codes, as(other))->id;
  // Taken again because making the second tenant and its role has moved the counter. audits needs
  // no second reading, as it counts only the first tenant's records.
  hooks = hookCalls.load();
  int hashed = 0;
  // Wraps the hash function so that the test can see how far each refused request got.
  auto counting = [&](std::string_view pw) -> Result<std::string> {
    ++hashed;
    return fakeHash(pw);
  };
  // The first input lacks both address and password, which shows that the address is checked
  // first. The taken address is written in other case, and the last case mixes a valid role with
  // an id that does not exist.
  struct Case {
    UserInput in;
    Error want;
  } refused[] = {
      {{.email = "", .password = ""}, ErrEmailRequired},
      {{.email = "n@t.test", .password = ""}, ErrPasswordRequired},
      {{.email = "ZED@t.TEST", .password = "p"}, ErrUserEmailTaken},
      {{.email = "n@t.test", .password = "p", .role_ids = Strings{foreign_role}}, ErrUnknownRole},
      {{.email = "m@t.test", .password = "p", .role_ids = Strings{op_role, platform::NewUUIDString()}}, ErrUnknownRole},
  };
  for (const auto& c : refused) {
    auto r = store->CreateUser(Ctx(), t.id, c.in, counting, as(t));
    ASSERT_FALSE(r.has_value()) << c.in.email;
    EXPECT_EQ(r.error(), c.want) << c.in.email << ": " << r.error().message();
  }
  // The taken address and the two bad role lists each cost one hash, so hashing comes before the
  // checks that need the database.
  EXPECT_EQ(hashed, 3);  // not for a missing address or password
  auto bad_status = store->CreateUser(Ctx(), t.id, UserInput{.email = "q@t.test", .password = "p", .status = "locked!"},
                                      fakeHash, as(t));
  // The store does not check the status itself; the schema refuses the unknown word.
  EXPECT_TRUE(db::IsCheckViolation(bad_status.error()));
  auto failing_hash = store->CreateUser(Ctx(), t.id, UserInput{.email = "h@t.test", .password = "p"},
                                        [](std::string_view) -> Result<std::string> {
                                          return platform::Fail(Error::New("no entropy"));
                                        },
                                        as(t));
  // An error of the hash function reaches the caller unchanged, and no user is made.
  EXPECT_EQ(failing_hash.error().message(), "no entropy");
  EXPECT_EQ(hookCalls.load(), hooks);
  EXPECT_EQ(auditCount(t), audits);
  // The first administrator, Zed and amy; none of the refused requests left a row.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM users WHERE tenant_id = '" + t.id + "'"), "3");

  // The address of a deleted user stays taken.
  ASSERT_FALSE(store->DeleteUser(Ctx(), t.id, bare->id, t.admin, as(t)));
  // The comparison ignores case here too, and the row of the deleted user still holds the address
  // although GetUser no longer finds it.
  EXPECT_EQ(store->CreateUser(Ctx(), t.id, UserInput{.email = "AMY@t.test", .password = "p"}, fakeHash, as(t)).error(),
            ErrUserEmailTaken);
  EXPECT_EQ(store->GetUser(Ctx(), t.id, bare->id).error(), ErrUserNotFound);
}

TEST_F(AdminStore, UpdatesSetOnlyWhatIsGivenAndResetsTouchNothingElse) {
  tenantData t = newTenant("users-update");
  std::string viewer_role = Scalar("SELECT id::text FROM roles WHERE tenant_id IS NULL AND name='viewer'");
  auto u = store->CreateUser(Ctx(), t.id,
                             UserInput{.email = "kim@t.test", .display_name = "Kim", .password = "p",
                                       .role_ids = Strings{viewer_role}},
                             fakeHash, as(t));
  ASSERT_TRUE(u.has_value());
  // Read as text, so that any change of the timestamp shows as a difference.
  auto stamp = [&] { return Scalar("SELECT updated_at::text FROM users WHERE id = '" + u->id + "'"); };
  std::string before = stamp();

  // Empty fields and missing role_ids mean "leave as it is", and a password given here is ignored:
  // only ResetPassword changes it.
  auto same = store->UpdateUser(Ctx(), t.id, u->id, UserInput{.password = "ignored"}, as(t));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->email, "kim@t.test");
  EXPECT_EQ(same->display_name, "Kim");
  EXPECT_EQ(same->roles, Strings{"viewer"});
  // An update that changes nothing visible still moves updated_at and, as checked below, writes an
  // audit record.
  EXPECT_NE(stamp(), before);
  EXPECT_EQ(Scalar("SELECT password_hash FROM users WHERE id = '" + u->id + "'"), "hash:p");
  EXPECT_EQ(Scalar("SELECT action FROM audit_log WHERE tenant_id = '" + t.id + "' ORDER BY seq DESC LIMIT 1"),
            "user.update");

  // role_ids is optional: present but empty takes all roles away, whereas leaving it out, as
  // above, keeps them.
  auto changed = store->UpdateUser(Ctx(), t.id, u->id,
                                   UserInput{.display_name = "Kimberly", .status = "disabled", .role_ids = Strings{}},
                                   as(t));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->display_name, "Kimberly");
  EXPECT_EQ(changed->status, "disabled");
  EXPECT_TRUE(changed->roles.empty());
  // The address belongs to the tenant's first administrator, in other case: updates guard it like
  // creations do.
  EXPECT_EQ(store->UpdateUser(Ctx(), t.id, u->id, UserInput{.email = "ROOT@users-update.test"}, as(t)).error(),
            ErrUserEmailTaken);

  // Set by hand in the database, so that ResetMFA has both a flag and a secret to clear.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET mfa_enabled=true, mfa_secret_enc='\\x01' WHERE id=$1", u->id));
  int hooks = hookCalls.load();
  ASSERT_FALSE(store->ResetMFA(Ctx(), t.id, u->id, as(t)));
  ASSERT_FALSE(store->ResetPassword(Ctx(), t.id, u->id, "n3w", fakeHash, as(t)));
  // Each of the two resets calls the hook once.
  EXPECT_EQ(hookCalls.load(), hooks + 2);
  // The row is joined into one string, so a single comparison shows what both resets changed and
  // that the user is still disabled.
  EXPECT_EQ(Scalar("SELECT password_hash || ' ' || mfa_enabled || ' ' || (mfa_secret_enc IS NULL) || ' ' || status "
                   "FROM users WHERE id = '" + u->id + "'"),
            "hash:n3w false true disabled");
  EXPECT_EQ(store->ResetPassword(Ctx(), t.id, u->id, "", fakeHash, as(t)), ErrPasswordRequired);

  ASSERT_FALSE(store->DeleteUser(Ctx(), t.id, u->id, t.admin, as(t)));
  bool hashed = false;
  // The user is already deleted here. The hash function records that it ran, which tells the order
  // of hashing and lookup.
  EXPECT_EQ(store->ResetPassword(Ctx(), t.id, u->id, "x",
                                 [&](std::string_view pw) -> Result<std::string> {
                                   hashed = true;
                                   return fakeHash(pw);
                                 },
                                 as(t)),
            ErrUserNotFound);
  EXPECT_TRUE(hashed);  // hashed before the user is looked up
  EXPECT_EQ(store->ResetMFA(Ctx(), t.id, u->id, as(t)), ErrUserNotFound);
  EXPECT_EQ(store->UpdateUser(Ctx(), t.id, u->id, UserInput{}, as(t)).error(), ErrUserNotFound);
  // A second deletion is not silently accepted: deleted users are not found by any of these calls.
  EXPECT_EQ(store->DeleteUser(Ctx(), t.id, u->id, t.admin, as(t)), ErrUserNotFound);
}

TEST_F(AdminStore, TheLastActiveAdministratorStays) {
  tenantData t = newTenant("last-admin");
  auto second = store->CreateUser(Ctx(), t.id,
                                  UserInput{.email = "two@t.test", .password = "p", .role_ids = Strings{t.admin_role}},
                                  fakeHash, as(t));
  ASSERT_TRUE(second.has_value());
  // The check against deleting oneself applies even though a second administrator would remain.
  EXPECT_EQ(store->DeleteUser(Ctx(), t.id, t.admin, t.admin, as(t)), ErrUserSelf);

  // With two, one may go; then the other is the last.
  ASSERT_TRUE(store->UpdateUser(Ctx(), t.id, second->id, UserInput{.status = "disabled"}, as(t)).has_value());
  // From here on each attempt must be refused, so hook calls and audit records have to stay at
  // these values.
  const int hooks = hookCalls.load();
  const std::string audits = auditCount(t);
  // The three ways to lose the last administrator follow: disabling, taking away the role, and
  // deleting.
  EXPECT_EQ(store->UpdateUser(Ctx(), t.id, t.admin, UserInput{.status = "disabled"}, as(t)).error(), ErrLastAdmin);
  EXPECT_EQ(store->UpdateUser(Ctx(), t.id, t.admin, UserInput{.role_ids = Strings{}}, as(t)).error(), ErrLastAdmin);
  // The deletion is asked for in the second user's name, otherwise the check against deleting
  // oneself would answer first.
  EXPECT_EQ(store->DeleteUser(Ctx(), t.id, t.admin, second->id, Actor{.user_id = second->id}), ErrLastAdmin);
  EXPECT_EQ(hookCalls.load(), hooks);
  EXPECT_EQ(auditCount(t), audits);
  auto still = store->GetUser(Ctx(), t.id, t.admin);
  EXPECT_EQ(still->status, "active");
  EXPECT_EQ(still->roles, Strings{"admin"});

  // A disabled administrator can be deleted while another is active.
  ASSERT_FALSE(store->DeleteUser(Ctx(), t.id, second->id, t.admin, as(t)));

  // A tenant without any active administrator is not guarded.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status='disabled' WHERE id=$1", t.admin));
  // The guard stops a change that would take the number of active administrators from one to none.
  // Here it is none already, so the role can go.
  EXPECT_TRUE(store->UpdateUser(Ctx(), t.id, t.admin, UserInput{.role_ids = Strings{}}, as(t)).has_value());
}

// Two administrators removing each other at the same moment: one change
// wins, the other is refused, and the tenant keeps an active administrator.
TEST_F(AdminStore, ConcurrentRemovalsNeverLeaveATenantWithoutAnAdministrator) {
  // Each round needs a new tenant, since afterwards only one administrator is left in it.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    tenantData t = newTenant("race-" + std::to_string(round));
    auto b = store->CreateUser(Ctx(), t.id,
                               UserInput{.email = "b@t.test", .password = "p", .role_ids = Strings{t.admin_role}},
                               fakeHash, as(t));
    ASSERT_TRUE(b.has_value());
    // Holds both threads until each has started, so that the two removals overlap as much as
    // possible.
    std::barrier start(2);
    // Each thread writes only its own variable, and both are read after the joins, so no lock is
    // needed.
    Error e1, e2;
    // The ways of removing an administrator, paired differently each round.
    auto remove = [&](int way, const std::string& victim, const std::string& by) -> Error {
      // The number picks deleting, disabling or taking away the roles; the guard has to hold for
      // each of them against each other.
      switch (way % 3) {
        case 0: return store->DeleteUser(Ctx(), t.id, victim, by, Actor{.user_id = by});
        case 1: {
          auto r = store->UpdateUser(Ctx(), t.id, victim, UserInput{.status = "disabled"}, Actor{.user_id = by});
          return r ? Error() : r.error();
        }
        default: {
          auto r = store->UpdateUser(Ctx(), t.id, victim, UserInput{.role_ids = Strings{}}, Actor{.user_id = by});
          return r ? Error() : r.error();
        }
      }
    };
    std::thread th1([&] {
      start.arrive_and_wait();
      e1 = remove(round, t.admin, b->id);
    });
    std::thread th2([&] {
      start.arrive_and_wait();
      // The first thread uses round % 3, and this one changes its way every three rounds. Rounds 0
      // to 2 give 1, rounds 3 to 5 give 2 and rounds 6 to 8 give 0, so all nine pairs have been
      // tried by round 8.
      e2 = remove(round / 3 + 1, b->id, t.admin);
    });
    th1.join();
    th2.join();
    // Exactly one may succeed, and the loser has to get the guard's own error, not a deadlock or
    // some other database error.
    EXPECT_TRUE((!e1 && e2 == ErrLastAdmin) || (e1 == ErrLastAdmin && !e2))
        << "first: " << e1.message() << ", second: " << e2.message();
    // Counts users and not grants, hence DISTINCT; deleted and disabled users do not count as
    // administrators.
    EXPECT_EQ(Scalar("SELECT count(DISTINCT u.id)::text FROM users u JOIN user_roles ur ON ur.user_id=u.id "
                     "JOIN roles r ON r.id=ur.role_id AND r.tenant_id IS NULL AND r.name='admin' "
                     "WHERE u.tenant_id='" + t.id + "' AND u.deleted_at IS NULL AND u.status='active'"),
              "1");
  }
}

// ---- Audit listing and chain check ---------------------------------------------------------------

class AuditRead : public AdminStore {
 protected:
  // Appends n records in one transaction, so that all share one time.
  static void appendTogether(const std::string& tenant, int n, const std::string& action) {
    // The records must not go through the store one by one, because separate transactions would
    // give them different times.
    auto tx = Pool().Begin(Ctx());
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < n; ++i)
      ASSERT_FALSE(writer->AppendTx(Ctx(), *tx, audit::Entry{.tenant_id = tenant, .actor_type = "system",
                                                             .action = action, .target_type = "camera",
                                                             .target_id = platform::NewUUIDString()}));
    ASSERT_FALSE(tx->Commit(Ctx()));
  }
  // Reduces a page to its ids in the order given, for comparing with the order of the database.
  static Strings pageIDs(const std::vector<AuditEntry>& page) {
    Strings out;
    for (const auto& e : page) out.push_back(e.id);
    return out;
  }
};

TEST_F(AuditRead, PagesNewestFirstWithoutRepeatingOrSkippingRowsThatShareATime) {
  tenantData t = newTenant("audit-pages");  // one record: user.create
  // Seven records with one time and then six with another force pages to break inside a group of
  // equal times, where only the id can tell rows apart.
  appendTogether(t.id, 7, "bulk.a");
  appendTogether(t.id, 6, "bulk.b");
  // Every record, as the database orders them.
  auto all = Pool().Query(Ctx(), "SELECT id::text FROM audit_log WHERE tenant_id=$1 ORDER BY occurred_at DESC, id DESC",
                          t.id);
  Strings want;
  for (const db::Row& r : *all) want.push_back(*r.Get<std::string>(0));
  // One record from creating the administrator, then 7 and 6.
  ASSERT_EQ(want.size(), 14u);

  // The limits include 1, the smallest page, 13, which leaves a single row for a second page, and
  // 14, which fits exactly.
  for (int64_t limit : {1, 2, 3, 5, 7, 13, 14}) {
    SCOPED_TRACE(limit);
    Strings got;
    // An empty cursor asks for the first page, and an empty one in the answer says that there is
    // no further page.
    std::string cursor;
    int pages = 0;
    do {
      auto page = store->ListAudit(Ctx(), t.id, AuditFilter{.limit = limit, .cursor = cursor}, Actor{});
      ASSERT_TRUE(page.has_value()) << page.error().message();
      ASSERT_LE(page->entries.size(), static_cast<size_t>(limit));
      for (auto& id : pageIDs(page->entries)) got.push_back(id);
      cursor = page->next_cursor;
      // Counting pages also bounds the loop: a cursor that did not advance would end it at 100 and
      // fail the comparison below.
      ++pages;
    } while (!cursor.empty() && pages < 100);
    EXPECT_EQ(got, want);
    // Rounded up: a limit of 5 gives (14 + 4) / 5 = 3 pages, and 14 gives 27 / 14 = 1.
    EXPECT_EQ(pages, (14 + limit - 1) / limit);  // an exactly full last page gives no cursor
  }

  // Filters: action, actor type, time bounds.
  auto only_b = store->ListAudit(Ctx(), t.id, AuditFilter{.action = "bulk.b"}, Actor{});
  EXPECT_EQ(only_b->entries.size(), 6u);
  auto users = store->ListAudit(Ctx(), t.id, AuditFilter{.actor_type = "user"}, Actor{});
  // The bulk records are written as "system", so only the administrator's creation is left. It
  // counts as "user" although it had no actor's id.
  ASSERT_EQ(users->entries.size(), 1u);
  const AuditEntry& first = users->entries[0];
  EXPECT_EQ(first.action, "user.create");
  EXPECT_FALSE(first.prev_hash.has_value());  // a tenant's first record
  EXPECT_EQ(first.metadata, "{}");
  auto at = first.occurred_at;
  // The window is one microsecond wide, the finest step a PostgreSQL timestamp has, so it holds
  // just this record.
  EXPECT_EQ(store->ListAudit(Ctx(), t.id, AuditFilter{.from = at, .to = at + std::chrono::microseconds(1)}, Actor{})
                ->entries.size(),
            1u);  // from is inclusive
  // The same instant as upper bound finds nothing: to is exclusive.
  EXPECT_EQ(store->ListAudit(Ctx(), t.id, AuditFilter{.action = "user.create", .to = at}, Actor{})->entries.size(), 0u);
  // A limit of 0 does not mean an empty page; a default takes its place that is large enough for
  // all 14.
  EXPECT_EQ(store->ListAudit(Ctx(), t.id, AuditFilter{.limit = 0}, Actor{})->entries.size(), 14u);

  // Each later record's previous hash is the record before it.
  auto page = store->ListAudit(Ctx(), t.id, AuditFilter{.limit = 200}, Actor{});
  // The page is sorted newest first, so the records are put in order of seq to walk the chain. The
  // pointers refer into page, which outlives the map.
  std::map<int64_t, const AuditEntry*> by_seq;
  for (const auto& e : page->entries) by_seq[e.seq] = &e;
  for (auto& [seq, e] : by_seq) {
    EXPECT_EQ(e->record_hash.size(), 64u);
    if (seq > 1) {
      // seq starts at 1 and has no gaps within a tenant; at() would throw if a number were
      // missing.
      EXPECT_EQ(e->prev_hash, by_seq.at(seq - 1)->record_hash) << seq;
    }
  }

  // The first cursor is not even padded base64, while the one below decodes but holds no position.
  // Both give the same error.
  EXPECT_EQ(store->ListAudit(Ctx(), t.id, AuditFilter{.cursor = "bad"}, Actor{}).error(), ErrInvalidCursor);
  EXPECT_EQ(store->ListAudit(Ctx(), t.id, AuditFilter{.cursor = platform::Base64StdEncode("x")}, Actor{}).error(),
            ErrInvalidCursor);
}

TEST_F(AuditRead, ListsActorEmailTargetAndAddress) {
  tenantData t = newTenant("audit-fields");
  auto u = store->CreateUser(Ctx(), t.id, UserInput{.email = "who@t.test", .password = "p"}, fakeHash, as(t));
  ASSERT_TRUE(u.has_value());
  // The record names the user as actor of its own deletion. This passes because the check against
  // deleting oneself compares the separate id argument, here the administrator's, and not the
  // Actor.
  ASSERT_FALSE(store->DeleteUser(Ctx(), t.id, u->id, t.admin, Actor{.user_id = u->id, .ip = "2001:db8::7"}));
  auto page = store->ListAudit(Ctx(), t.id, AuditFilter{.actor_user_id = u->id}, Actor{});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->entries.size(), 1u);
  const AuditEntry& e = page->entries[0];
  EXPECT_EQ(e.action, "user.delete");
  EXPECT_EQ(e.actor_email, "who@t.test");  // also once the user is deleted
  EXPECT_EQ(e.target_type, "user");
  EXPECT_EQ(e.target_id, u->id);
  // The address comes back in the database's network form; /128 stands for a single IPv6 address,
  // as /32 does for IPv4 below.
  EXPECT_EQ(e.ip, "2001:db8::7/128");
  auto by_target = store->ListAudit(Ctx(), t.id, AuditFilter{.target_id = u->id}, Actor{});
  EXPECT_EQ(by_target->entries.size(), 2u);  // its creation and its deletion
  auto created = store->ListAudit(Ctx(), t.id, AuditFilter{.action = "user.create", .target_type = "user"}, Actor{});
  // Newest first: the user made in this test, then the tenant's administrator.
  ASSERT_EQ(created->entries.size(), 2u);
  EXPECT_EQ(created->entries[0].ip, "192.0.2.7/32");
  EXPECT_FALSE(created->entries[1].actor_user_id.has_value());  // the first administrator had no actor
  EXPECT_FALSE(created->entries[1].actor_email.has_value());
  // A target that is not a UUID is an error, not a filter that matches nothing.
  EXPECT_FALSE(store->ListAudit(Ctx(), t.id, AuditFilter{.target_id = "nope"}, Actor{}).has_value());
}

TEST_F(AuditRead, VerificationFindsTheFirstAlteredRecord) {
  tenantData empty;
  // Inserted directly and not through newTenant, which would already leave an audit record for its
  // administrator.
  empty.id = Scalar("INSERT INTO tenants (name, slug) VALUES ('e', 'audit-empty') RETURNING id::text");
  auto none = store->VerifyAuditChain(Ctx(), empty.id, Actor{});
  ASSERT_TRUE(none.has_value());
  // A chain without records counts as intact.
  EXPECT_TRUE(none->intact);
  EXPECT_EQ(none->count, 0);

  tenantData t = newTenant("audit-verify");
  appendTogether(t.id, 9, "step");
  const std::string audits = auditCount(t);
  auto ok = store->VerifyAuditChain(Ctx(), t.id, Actor{});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->intact);
  // The administrator's creation and the nine steps.
  EXPECT_EQ(ok->count, 10);
  EXPECT_FALSE(ok->first_broken_seq.has_value());
  EXPECT_EQ(auditCount(t), audits);  // checking writes nothing

  // A superuser lifts the append-only triggers and rewrites two records.
  auto conn = Pool().Acquire(Ctx());
  ASSERT_TRUE(conn.has_value());
  // The setting belongs to the session, so everything runs on this one connection, and it is set
  // back before the connection can be used by others. Only the action changes; the stored hashes
  // stay, so records 6 and 8 no longer match theirs.
  ASSERT_FALSE(conn->ExecScript(Ctx(), "SET session_replication_role = replica; "
                                       "UPDATE audit_log SET action = 'step.edited' WHERE tenant_id = '" +
                                           t.id + "' AND seq IN (6, 8); SET session_replication_role = DEFAULT;"));
  auto broken = store->VerifyAuditChain(Ctx(), t.id, Actor{});
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->intact);
  // The count still covers the whole chain, although the first break comes at the sixth record.
  EXPECT_EQ(broken->count, 10);
  // Two records were altered, and the lower number is the one reported.
  EXPECT_EQ(broken->first_broken_seq, 6);
}

}  // namespace
}  // namespace lw::camera
