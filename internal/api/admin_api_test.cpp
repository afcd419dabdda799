// Users, roles, the permission catalogue and the audit routes end to end:
// HTTP requests against the API as the daemon serves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/api/permissions.h"
#include "internal/api/testserver.h"

namespace lw::api {
namespace {

using namespace testserver;
using ::testing::ElementsAre;
namespace db = platform::db;

// Returns the keys in the order the Json iterates them. The expected lists in the tests are not
// alphabetical, so comparing with ElementsAre pins the order of the fields in a reply as well as
// their names.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Adds small request helpers to LiveAPI. The tests use the fixture's shared tenants a and b_, and
// make a tenant of their own with newTenant where they count rows or depend on who the
// administrators are.
class AdminAPI : public LiveAPI {
 protected:
  // System roles are the rows without a tenant, so one id serves every tenant. The tenant_id
  // condition also keeps a tenant's own role of the same name from being picked.
  static std::string systemRole(const std::string& name) {
    return Scalar("SELECT id::text FROM roles WHERE tenant_id IS NULL AND name = '" + name + "'");
  }
  // Logs in through the API and returns the access token, or an empty string when the status is
  // not 200. A caller that expects a refusal passes want = 401 and ignores the result. The check
  // is an EXPECT because ASSERT cannot be used in a function that returns a value. The local a
  // hides the fixture's tenant a.
  static std::string loginToken(const std::string& email, const std::string& password, int want = 200) {
    answer a = call("POST", "/auth/login", "", R"({"email":")" + email + R"(","password":")" + password + "\"}");
    EXPECT_EQ(a.status, want) << email << ": " << a.body;
    return a.status == 200 ? a.json()["data"]["access_token"].get<std::string>() : std::string();
  }
  // Does not look at the status, so a refused create shows up here as a missing id; tests that
  // want a readable failure assert the status first.
  static std::string idOf(const answer& a) { return a.json()["data"]["id"].get<std::string>(); }
};

// A custom role scoped to one camera, granted to a new user who logs in:
// the user sees that camera alone, and loses access at once when the role
// or the account changes.
TEST_F(AdminAPI, ARoleScopedToOneCameraGovernsItsUserFromTheNextRequestOn) {
  // Two cameras on the same site, one inside the role and one outside it, so that a difference in
  // access can only come from the role's camera list.
  std::string cam1 = idOf(call("POST", "/cameras", a.admin_token, R"({"site_id":")" + a.site + R"(","name":"lobby"})"));
  std::string cam2 = idOf(call("POST", "/cameras", a.admin_token, R"({"site_id":")" + a.site + R"(","name":"vault"})"));

  answer role = call("POST", "/roles", a.admin_token,
                     R"({"name":"lobby-watch","description":"front desk","permissions":["camera.view"],"cameras":[")" +
                         cam1 + R"("]})");
  ASSERT_EQ(role.status, 201) << role.body;
  Json r = role.json()["data"];
  EXPECT_THAT(keysOf(r), ElementsAre("id", "name", "description", "is_system", "permissions", "cameras"));
  EXPECT_EQ(r["permissions"], Json::array({"camera.view"}));
  EXPECT_EQ(r["cameras"], Json::array({cam1}));
  EXPECT_EQ(r["is_system"], false);
  const std::string role_id = r["id"];

  answer created = call("POST", "/users", a.admin_token,
                        R"({"email":"guard@acme.test","display_name":"Guard","password":"night shift","role_ids":[")" +
                            role_id + R"("]})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json u = created.json()["data"];
  EXPECT_THAT(keysOf(u), ElementsAre("id", "email", "display_name", "status", "roles"));  // never logged in
  EXPECT_EQ(u["roles"], Json::array({"lobby-watch"}));
  EXPECT_EQ(u["status"], "active");
  const std::string user_id = u["id"];
  // The literal is exactly ten characters long, hence left(..., 10). It shows that the stored
  // value is an Argon2id hash and not the password, without depending on the salt.
  EXPECT_EQ(Scalar("SELECT left(password_hash, 10) FROM users WHERE id = '" + user_id + "'"), "$argon2id$");

  std::string tok = loginToken("guard@acme.test", "night shift");
  ASSERT_FALSE(tok.empty());
  // The list leaves the other camera out and still answers 200, whereas asking for that camera by
  // id is a 403.
  answer list = call("GET", "/cameras", tok);
  ASSERT_EQ(list.status, 200) << list.body;
  Json listed = list.json()["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], cam1);
  EXPECT_EQ(call("GET", "/cameras/" + cam1, tok).status, 200);
  answer out = call("GET", "/cameras/" + cam2, tok);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
  // The role carries camera.view alone, so the tag route is closed for now. It opens further down,
  // once the role holds tag.view.
  EXPECT_EQ(call("GET", "/tags", tok).status, 403);
  answer me = call("GET", "/users/" + user_id, a.admin_token);
  // The field was absent when the user was created; the login above is what makes it appear.
  EXPECT_TRUE(me.json()["data"].contains("last_login_at"));

  // The role loses camera.view: the very next request is refused, well
  // within the resolver's 30 s cache.
  answer changed = call("PATCH", "/roles/" + role_id, a.admin_token,
                        R"({"name":"lobby-watch","permissions":["tag.view"],"cameras":[")" + cam1 + R"("]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["data"]["description"], "");  // left out: cleared
  // This is the token issued before the role changed, so the refusal shows that permissions are
  // looked up per request and not read from the token. The message also differs from the one for a
  // camera out of scope.
  answer refused = call("GET", "/cameras", tok);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":{"code":"forbidden","message":"insufficient permission"}})");
  EXPECT_EQ(call("GET", "/tags", tok).status, 200);

  // A disabled account is refused on every guarded route, and cannot log in.
  answer disabled = call("PATCH", "/users/" + user_id, a.admin_token, R"({"status":"disabled"})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(disabled.json()["data"]["status"], "disabled");
  EXPECT_EQ(disabled.json()["data"]["roles"], Json::array({"lobby-watch"}));  // role_ids absent: kept
  // The same route answered 200 just before, so the refusal comes from the account's status and
  // not from its role.
  answer gone = call("GET", "/tags", tok);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(gone.body, R"({"error":{"code":"forbidden","message":"account not permitted"}})");
  // The password is right, yet the answer speaks of an invalid email or password, so the reply
  // does not reveal that the account is disabled.
  answer login = call("POST", "/auth/login", "", R"({"email":"guard@acme.test","password":"night shift"})");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.body, R"({"error":{"code":"invalid_credentials","message":"invalid email or password"}})");

  // Held by a user, the role cannot go.
  answer held = call("DELETE", "/roles/" + role_id, a.admin_token);
  // The holder is disabled by now and still counts as a user of the role.
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, R"({"error":{"code":"conflict","message":"role is assigned to users"}})");
}

// Uses a new tenant because the outcome depends on it having exactly one administrator at the
// start. Two guards are told apart by their messages: one for deleting your own account, one for
// leaving the tenant without an administrator.
TEST_F(AdminAPI, AdministratorsCannotRemoveTheLastAdministratorNorThemselves) {
  tenantData t = newTenant("guards");
  const std::string self = "/users/" + t.admin;
  const std::string last = R"({"error":{"code":"conflict","message":"cannot remove the last admin"}})";
  answer own = call("DELETE", self, t.admin_token);
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(own.body, R"({"error":{"code":"conflict","message":"cannot modify your own account"}})");
  // Either body would take the administrator's powers away. An empty role_ids clears the roles,
  // unlike an absent one, which keeps them.
  for (const char* body : {R"({"status":"disabled"})", R"({"role_ids":[]})"}) {
    answer a2 = call("PATCH", self, t.admin_token, body);
    EXPECT_EQ(a2.status, 409) << body;
    EXPECT_EQ(a2.body, last) << body;
  }
  // Reads the account back to show that neither refused PATCH was applied in part.
  answer still = call("GET", self, t.admin_token);
  EXPECT_EQ(still.json()["data"]["status"], "active");
  EXPECT_EQ(still.json()["data"]["roles"], Json::array({"admin"}));

  // A second administrator may remove the first, and is then the last.
  answer second = call("POST", "/users", t.admin_token,
                       R"({"email":"deputy@guards.test","password":"pw","role_ids":[")" + systemRole("admin") + R"("]})");
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string deputy = idOf(second);
  // The token comes from the fixture's helper, without a login, and names the role the deputy was
  // created with.
  std::string deputy_token = token(t, deputy, {"admin"});
  // Allowed because the deputy remains as an administrator. The next request then finds no such
  // user, and the deputy has become the last one.
  EXPECT_EQ(call("DELETE", self, deputy_token).status, 204);
  EXPECT_EQ(call("GET", self, deputy_token).status, 404);
  // Swapping admin for viewer still leaves the user with a role, so this shows that the guard
  // looks for the admin role and not just for an empty list.
  answer alone = call("PATCH", "/users/" + deputy, deputy_token, R"({"role_ids":[")" + systemRole("viewer") + R"("]})");
  EXPECT_EQ(alone.status, 409);
  EXPECT_EQ(alone.body, last);
  // The self guard comes first, whoever else is an administrator.
  EXPECT_EQ(call("DELETE", "/users/" + deputy, deputy_token).body,
            R"({"error":{"code":"conflict","message":"cannot modify your own account"}})");
}

// Walks the user routes in one tenant: refused creates first, then one user, kit, who is created,
// updated, reset and listed. Later steps rely on the state that earlier ones leave behind.
TEST_F(AdminAPI, UserRoutesCheckTheirInputAndAnswerAsDocumented) {
  tenantData t = newTenant("user-checks");
  // The bodies are compared as whole strings, so code, message and details are all pinned. The
  // address in capitals collides with admin@user-checks.test, which shows that e-mails are
  // compared without regard to case. The unknown role is a well-formed random uuid, so it passes
  // the format check and fails on the lookup.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } creates[] = {
      {R"({"email":"x@t.test","password":"p","status":"locked"})", 422,
       R"({"error":{"code":"invalid_user","message":"status must be active or disabled"}})"},
      {R"({"email":"x@t.test","password":"p","role_ids":["nope"]})", 422,
       R"({"error":{"code":"invalid_user","message":"role id must be a uuid"}})"},
      {R"({"password":"p"})", 422, R"({"error":{"code":"invalid_user","message":"email is required"}})"},
      {R"({"email":"x@t.test"})", 422, R"({"error":{"code":"invalid_user","message":"password is required"}})"},
      {R"({"email":"ADMIN@user-checks.TEST","password":"p"})", 409,
       R"({"error":{"code":"conflict","message":"email already in use"}})"},
      {R"({"email":"x@t.test","password":"p","role_ids":[")" + platform::NewUUIDString() + R"("]})", 422,
       R"({"error":{"code":"invalid_user","message":"unknown role"}})"},
      {R"({"email":"x@t.test","password":"p","admin":true})", 400,
       R"({"error":{"code":"invalid_request","message":"malformed body or unknown field","details":{"field":"admin"}}})"},
  };
  for (const auto& c : creates) {
    answer ans = call("POST", "/users", t.admin_token, c.body);
    EXPECT_EQ(ans.status, c.status) << c.body;
    EXPECT_EQ(ans.body, c.answer) << c.body;
  }
  // The one row is the administrator that came with the tenant; none of the refused creates left a
  // user.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM users WHERE tenant_id = '" + t.id + "'"), "1");

  // A null role_ids is accepted and means no roles, while a malformed id in the list was refused
  // above.
  answer made = call("POST", "/users", t.admin_token,
                     R"({"email":"kit@t.test","display_name":"Kit","password":"first pw","role_ids":null})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string kit = idOf(made);
  EXPECT_EQ(made.json()["data"]["roles"], Json::array());

  // A body with only a password changes nothing the user can see.
  answer same = call("PATCH", "/users/" + kit, t.admin_token, R"({"password":"ignored"})");
  // The PATCH answers 200 although it does nothing with the password; the login that follows
  // proves that the first one is still in force.
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.json()["data"], made.json()["data"]);
  loginToken("kit@t.test", "first pw");
  answer reset = call("POST", "/users/" + kit + ":reset-password", t.admin_token, R"({"password":"second pw"})");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, R"({"data":{"status":"ok"}})");
  // Both directions are checked: the old password has stopped working and the new one works.
  loginToken("kit@t.test", "first pw", 401);
  loginToken("kit@t.test", "second pw");
  // A reset applies the same rule as a create: an empty password is refused with the same code and
  // message.
  answer empty_pw = call("POST", "/users/" + kit + ":reset-password", t.admin_token, R"({"password":""})");
  EXPECT_EQ(empty_pw.status, 422);
  EXPECT_EQ(empty_pw.body, R"({"error":{"code":"invalid_user","message":"password is required"}})");
  // Nothing in this test sets up MFA for kit, and the reset still answers ok.
  EXPECT_EQ(call("POST", "/users/" + kit + ":reset-mfa", t.admin_token).body, R"({"data":{"status":"ok"}})");

  // The administrator comes before kit. That fits both e-mail order and creation order, so this
  // check does not tell which of them the list uses.
  answer listed = call("GET", "/users", t.admin_token);
  ASSERT_EQ(listed.status, 200);
  Json users = listed.json()["data"]["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["email"], "admin@user-checks.test");
  EXPECT_EQ(users[1]["email"], "kit@t.test");
  EXPECT_TRUE(users[1].contains("last_login_at"));

  // One answer serves an unknown id, a user of another tenant and a malformed id, so a caller
  // cannot learn from it whether the user exists elsewhere.
  const std::string not_found = R"({"error":{"code":"not_found","message":"user not found"}})";
  const std::string unknown = "/users/" + platform::NewUUIDString();
  EXPECT_EQ(call("GET", unknown, t.admin_token).body, not_found);
  EXPECT_EQ(call("PATCH", unknown, t.admin_token, "{}").body, not_found);
  EXPECT_EQ(call("POST", unknown + ":reset-mfa", t.admin_token).body, not_found);
  EXPECT_EQ(call("DELETE", unknown, t.admin_token).body, not_found);
  EXPECT_EQ(call("GET", "/users/" + kit, a.admin_token).body, not_found);  // another tenant
  // An id in the path that is not a uuid is a 404, whereas a malformed role id in a body was a
  // 422.
  answer bad_id = call("GET", "/users/not-a-uuid", t.admin_token);
  EXPECT_EQ(bad_id.status, 404);
  EXPECT_EQ(bad_id.body, not_found);
}

// Privilege stays where it was granted: a caller grants roles and gives a
// role codes or cameras only within what it holds itself; administrators
// are not limited.
TEST_F(AdminAPI, CallersGrantNoMoreThanTheyHold) {
  // Three callers with narrow roles try to pass powers on. Two have no camera limit and differ in
  // their codes; the third may manage both roles and users but reaches one camera.
  tenantData t = newTenant("grants");
  auto camera = [&](const std::string& name) {
    return idOf(call("POST", "/cameras", t.admin_token, R"({"site_id":")" + t.site + R"(","name":")" + name + "\"}"));
  };
  const std::string cam1 = camera("one"), cam2 = camera("two");
  // Takes the permissions and cameras as JSON text, so the callers below can pass "[]" for
  // cameras, which makes a role without a camera limit.
  auto role = [&](const std::string& name, const std::string& perms, const std::string& cams) {
    answer got = call("POST", "/roles", t.admin_token,
                      R"({"name":")" + name + R"(","permissions":)" + perms + R"(,"cameras":)" + cams + "}");
    EXPECT_EQ(got.status, 201) << got.body;
    return idOf(got);
  };
  // usermgr and rolemgr overlap in camera.view alone, so neither can hand out the other. viewer1
  // and viewer2 have the same code and differ only in their camera, which isolates the scope rule
  // from the permission rule.
  const std::string usermgr = role("usermgr", R"(["user.manage","camera.view"])", "[]");
  const std::string rolemgr = role("rolemgr", R"(["role.manage","camera.view"])", "[]");
  const std::string scoped = role("scoped", R"(["role.manage","user.manage","camera.view"])", "[\"" + cam1 + "\"]");
  const std::string viewer1 = role("viewer1", R"(["camera.view"])", "[\"" + cam1 + "\"]");
  const std::string viewer2 = role("viewer2", R"(["camera.view"])", "[\"" + cam2 + "\"]");
  const std::string admin_role = systemRole("admin"), viewer_role = systemRole("viewer");

  // addUser takes the role's name here, while the request bodies further down need its id.
  const std::string um = addUser(t.id, "um@grants.test", "usermgr");
  const std::string rm = addUser(t.id, "rm@grants.test", "rolemgr");
  const std::string sc = addUser(t.id, "sc@grants.test", "scoped");
  const std::string um_tok = token(t, um, {"usermgr"}), rm_tok = token(t, rm, {"rolemgr"}),
                    sc_tok = token(t, sc, {"scoped"});
  const std::string refused = R"({"error":{"code":"forbidden","message":"insufficient permission"}})";
  // Builds a create body with a single role. The cases use different addresses, so a refusal
  // cannot be confused with a conflict over an e-mail.
  auto user = [](const std::string& email, const std::string& role_id) {
    return R"({"email":")" + email + R"(","display_name":"N","password":"long password","role_ids":[")" + role_id +
           "\"]}";
  };
  struct Case {
    const char* name;
    std::string tok, method, path, body;
    int status;
  };
  // The cases run in order against shared state. A PATCH without cameras asks for a role of all
  // cameras, which is why lifting the limit of viewer1 is refused for the scoped caller. A role
  // manager holding role.manage and camera.view may rename its role with those two codes, but
  // adding user.manage is a third it lacks. The administrator's case makes the user manager an
  // admin, so it has to stay behind the cases that rely on that user being narrow.
  const Case cases[] = {
      {"user manager makes itself admin", um_tok, "PATCH", "/users/" + um, R"({"role_ids":[")" + admin_role + "\"]}", 403},
      {"user manager adds admin to its roles", um_tok, "PATCH", "/users/" + um,
       R"({"role_ids":[")" + usermgr + R"(",")" + admin_role + "\"]}", 403},
      {"user manager creates an admin", um_tok, "POST", "/users", user("new-admin@grants.test", admin_role), 403},
      {"user manager grants a role it lacks a code of", um_tok, "POST", "/users", user("r@grants.test", rolemgr), 403},
      {"user manager grants its own role", um_tok, "POST", "/users", user("peer@grants.test", usermgr), 201},
      {"user manager grants the viewer role, holding few of its codes", um_tok, "POST", "/users",
       user("v@grants.test", viewer_role), 403},
      {"user manager keeps its own grants", um_tok, "PATCH", "/users/" + um,
       R"({"display_name":"Me","role_ids":[")" + usermgr + "\"]}", 200},
      {"role manager widens its own role", rm_tok, "PATCH", "/roles/" + rolemgr,
       R"({"name":"rolemgr","permissions":["role.manage","camera.view","user.manage"]})", 403},
      {"role manager creates a role with a code it lacks", rm_tok, "POST", "/roles",
       R"({"name":"wide","permissions":["recording.control"]})", 403},
      {"role manager creates a role within its codes", rm_tok, "POST", "/roles",
       R"({"name":"narrow","permissions":["camera.view"]})", 201},
      {"role manager renames its role", rm_tok, "PATCH", "/roles/" + rolemgr,
       R"({"name":"rolemgr2","permissions":["role.manage","camera.view"]})", 200},
      {"scoped caller gives a role a camera outside its scope", sc_tok, "POST", "/roles",
       R"({"name":"far","permissions":["camera.view"],"cameras":[")" + cam2 + "\"]}", 403},
      {"scoped caller makes a role of every camera", sc_tok, "POST", "/roles",
       R"({"name":"all","permissions":["camera.view"]})", 403},
      {"scoped caller lifts the limit of a role", sc_tok, "PATCH", "/roles/" + viewer1,
       R"({"name":"viewer1","permissions":["camera.view"]})", 403},
      {"scoped caller grants a role of another camera", sc_tok, "POST", "/users", user("s2@grants.test", viewer2), 403},
      {"scoped caller grants a system role", sc_tok, "POST", "/users", user("s3@grants.test", viewer_role), 403},
      {"scoped caller within its scope", sc_tok, "POST", "/roles",
       R"({"name":"near","permissions":["camera.view"],"cameras":[")" + cam1 + "\"]}", 201},
      {"scoped caller grants a role of its camera", sc_tok, "POST", "/users", user("s1@grants.test", viewer1), 201},
      {"administrator grants admin", t.admin_token, "PATCH", "/users/" + um, R"({"role_ids":[")" + admin_role + "\"]}",
       200},
  };
  for (const auto& c : cases) {
    // The trace adds the case name to a failure message; otherwise a failure in the loop would
    // show just the two statuses.
    SCOPED_TRACE(c.name);
    answer got = call(c.method, c.path, c.tok, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    // The refusals share one text, whether a code or a camera was missing.
    if (c.status == 403) {
      EXPECT_EQ(got.body, refused);
    }
  }
  // Nothing refused was written.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM users WHERE email IN ('new-admin@grants.test', 'r@grants.test', "
                   "'s2@grants.test', 's3@grants.test')"),
            "0");
  // The refused PATCH would have left three codes and the accepted rename sent two, so a count of
  // two shows that the widening did not reach the table.
  EXPECT_EQ(Scalar("SELECT count(*)::text FROM role_permissions rp JOIN permissions p ON p.id = rp.permission_id "
                   "WHERE rp.role_id = '" + rolemgr + "'"),
            "2");
}

// A narrow account that may manage users acts only on users whose powers it
// holds itself: it cannot take over the administrator (reset its password,
// change its e-mail, reset its MFA, disable or delete it), nor a user that
// reaches another camera; it may act on a user within its own powers, and on
// itself. The refusal comes before the last-administrator check.
TEST_F(AdminAPI, ActingOnAUserNeedsEveryPowerThatUserHolds) {
  // One manager limited to a single camera faces three targets: the administrator, a user within
  // its own powers and a user of another camera.
  tenantData t = newTenant("takeover");
  auto camera = [&](const std::string& name) {
    return idOf(call("POST", "/cameras", t.admin_token, R"({"site_id":")" + t.site + R"(","name":")" + name + "\"}"));
  };
  const std::string cam1 = camera("desk"), cam2 = camera("vault");
  auto role = [&](const std::string& name, const std::string& perms, const std::string& cam) {
    answer got = call("POST", "/roles", t.admin_token,
                      R"({"name":")" + name + R"(","permissions":)" + perms + R"(,"cameras":[")" + cam + "\"]}");
    EXPECT_EQ(got.status, 201) << got.body;
    return idOf(got);
  };
  // deskmgr covers what desk holds, both code and camera. vault has a code the manager also holds
  // but on the second camera, so only the camera can cause a refusal there. The ids are not
  // needed, since addUser works with the names.
  role("deskmgr", R"(["user.manage","camera.view"])", cam1);
  role("desk", R"(["camera.view"])", cam1);
  role("vault", R"(["camera.view"])", cam2);
  const std::string mgr = addUser(t.id, "mgr@takeover.test", "deskmgr");
  const std::string desk = addUser(t.id, "desk@takeover.test", "desk");
  const std::string vault = addUser(t.id, "vault@takeover.test", "vault");
  const std::string mgr_tok = token(t, mgr, {"deskmgr"});
  const std::string refused = R"({"error":{"code":"forbidden","message":"insufficient permission"}})";

  // Sessions of the administrator and of the desk user, to see which end.
  auto refreshCookie = [](const std::string& email) {
    answer a = call("POST", "/auth/login", "", R"({"email":")" + email + R"(","password":"correct horse"})");
    EXPECT_EQ(a.status, 200) << a.body;
    // Cuts the value out of a header of the form name=value; attributes. With
    // "__Host-lw_refresh=abc; Path=/" the '=' is at 17 and the ';' at 21, so substr(18, 3) gives
    // abc. Without a ';' the length becomes huge and substr takes the rest.
    std::string c = a.header("Set-Cookie");
    size_t eq = c.find('='), semi = c.find(';');
    return eq == std::string::npos ? std::string() : c.substr(eq + 1, semi - eq - 1);
  };
  auto refreshes = [](const std::string& cookie) {
    // Opens its own connection and sends the cookie alone, without an access token, so the result
    // depends on the refresh session and nothing else. The new cookie in the reply is dropped,
    // which is enough because each cookie is tried once in this test.
    conn c(addr);
    return c.roundTrip("POST", std::string(apiPrefix) + "/auth/refresh", {{"Cookie", "__Host-lw_refresh=" + cookie}})
               .status == 200;
  };
  // Both sessions have to exist before the cases run, because one of those cases resets the desk
  // user's password.
  const std::string admin_cookie = refreshCookie("admin@takeover.test");
  const std::string desk_cookie = refreshCookie("desk@takeover.test");
  // Joins the columns the refused requests aim at into one string, so a single comparison covers
  // e-mail, password, MFA and status. The login time is left out because a later sign-in may
  // change it.
  const std::string admin_row =
      "SELECT email || password_hash || mfa_enabled::text || status FROM users WHERE id = '" + t.admin + "'";
  const std::string admin_before = Scalar(admin_row);

  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
  };
  // Disabling or deleting the last administrator would be a 409 if that guard ran first; expecting
  // 403 is what fixes the order of the checks. The accepted cases at the end show that the manager
  // is limited and not shut out.
  const Case cases[] = {
      {"reset the administrator's password", "POST", "/users/" + t.admin + ":reset-password",
       R"({"password":"mine now"})", 403},
      {"change the administrator's e-mail", "PATCH", "/users/" + t.admin, R"({"email":"mgr2@takeover.test"})", 403},
      {"reset the administrator's MFA", "POST", "/users/" + t.admin + ":reset-mfa", "", 403},
      {"disable the last administrator", "PATCH", "/users/" + t.admin, R"({"status":"disabled"})", 403},
      {"delete the last administrator", "DELETE", "/users/" + t.admin, "", 403},
      {"reset a user of another camera", "POST", "/users/" + vault + ":reset-password", R"({"password":"x y z"})",
       403},
      {"rename a user of another camera", "PATCH", "/users/" + vault, R"({"display_name":"V"})", 403},
      {"reset a user within its powers", "POST", "/users/" + desk + ":reset-password", R"({"password":"new desk"})",
       200},
      {"rename a user within its powers", "PATCH", "/users/" + desk, R"({"display_name":"Desk"})", 200},
      {"rename itself", "PATCH", "/users/" + mgr, R"({"display_name":"Me"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer got = call(c.method, c.path, mgr_tok, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 403) {
      EXPECT_EQ(got.body, refused);
    }
  }

  // The administrator is untouched and still signs in with its password;
  // the refused reset left its session alone.
  EXPECT_EQ(Scalar(admin_row), admin_before);
  EXPECT_FALSE(loginToken("admin@takeover.test", "correct horse").empty());
  // The cookie was issued before the refused reset, so its success shows that no session was ended
  // on the way to the 403.
  EXPECT_TRUE(refreshes(admin_cookie));
  // U is the display name the user had before; the refused rename asked for V.
  EXPECT_EQ(Scalar("SELECT display_name FROM users WHERE id = '" + vault + "'"), "U");

  // The reset done by someone else ended the desk user's sessions.
  EXPECT_FALSE(refreshes(desk_cookie));
  // The manager's accepted reset did take effect: the desk user signs in with the password it set.
  EXPECT_FALSE(loginToken("desk@takeover.test", "new desk").empty());

  // Administrators are not limited: one may act on the vault user.
  EXPECT_EQ(call("POST", "/users/" + vault + ":reset-password", t.admin_token, R"({"password":"from admin"})").status,
            200);
}

// Five wrong passwords lock an account; an administrator's reset of its
// password unlocks it, so the new password signs in at once, and the unlock
// is on the audit trail (once: a reset of an account without failures has
// nothing to unlock).
TEST_F(AdminAPI, AnAdministratorsPasswordResetUnlocksALockedAccount) {
  tenantData t = newTenant("unlock");
  const std::string u = addUser(t.id, "locked@unlock.test", "viewer");
  // These attempts use a wrong password, so the next line, with the right one and the same 401,
  // can be explained only by the lock.
  for (int i = 0; i < 5; ++i) loginToken("locked@unlock.test", "wrong guess", 401);
  loginToken("locked@unlock.test", "correct horse", 401);  // locked now

  answer reset = call("POST", "/users/" + u + ":reset-password", t.admin_token, R"({"password":"fresh start"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  // Signs in straight after the reset, with no wait for a lock to run out.
  EXPECT_FALSE(loginToken("locked@unlock.test", "fresh start").empty());

  // Filters on tenant, target and actor together, so the count covers unlocks of this user by this
  // administrator and leaves out records that other steps may write.
  const std::string unlocks = "SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + t.id +
                              "' AND action = 'user.unlock' AND target_type = 'user' AND target_id = '" + u +
                              "' AND actor_user_id = '" + t.admin + "'";
  EXPECT_EQ(Scalar(unlocks), "1");
  // A second reset, now without failed logins since the last success. The count stays at one, so
  // the record belongs to a real unlock and not to each reset.
  ASSERT_EQ(call("POST", "/users/" + u + ":reset-password", t.admin_token, R"({"password":"again"})").status, 200);
  EXPECT_EQ(Scalar(unlocks), "1");
}

// A password reset ends every refresh session of the user except the
// caller's own: a user who resets their own password stays signed in
// where they did it and is signed out everywhere else.
TEST_F(AdminAPI, APasswordResetEndsEveryOtherSessionOfTheUser) {
  tenantData t = newTenant("resets");
  // The access token and refresh cookie of one login. They are kept together because the test
  // resets a password with the token of one session and then asks which cookies still work.
  struct signedIn {
    std::string access, cookie;
  };
  // Takes the password as an argument, and returns empty strings where the login or the cookie is
  // missing, so a failed login is reported by the check and does not stop the helper.
  auto signIn = [](const std::string& email, const std::string& password) {
    answer a = call("POST", "/auth/login", "", R"({"email":")" + email + R"(","password":")" + password + "\"}");
    EXPECT_EQ(a.status, 200) << a.body;
    std::string c = a.header("Set-Cookie");
    size_t eq = c.find('='), semi = c.find(';');
    return signedIn{a.status == 200 ? a.json()["data"]["access_token"].get<std::string>() : std::string(),
                    eq == std::string::npos ? std::string() : c.substr(eq + 1, semi - eq - 1)};
  };
  // Takes the cookie by reference because a successful refresh issues a new one: the caller's
  // variable is replaced, and its next call presents the latest value.
  auto refreshes = [](std::string& cookie) {
    conn c(addr);
    answer a = c.roundTrip("POST", std::string(apiPrefix) + "/auth/refresh",
                           {{"Cookie", "__Host-lw_refresh=" + cookie}});
    // On a refusal the cookie is left as it was.
    if (a.status != 200) return false;
    std::string set = a.header("Set-Cookie");
    size_t eq = set.find('='), semi = set.find(';');
    cookie = set.substr(eq + 1, semi - eq - 1);
    return true;
  };

  // Two logins of the same user give two separate sessions; the reset below is made with the
  // access token of the first.
  signedIn here = signIn("admin@resets.test", "correct horse");
  signedIn elsewhere = signIn("admin@resets.test", "correct horse");
  ASSERT_TRUE(refreshes(here.cookie));  // a rotated session is still the same one
  answer own = call("POST", "/users/" + t.admin + ":reset-password", here.access, R"({"password":"my own"})");
  ASSERT_EQ(own.status, 200) << own.body;
  // The other session has ended while the caller's goes on. The access token used for the reset
  // dates from before the cookie was rotated, so the session is recognised across the rotation.
  EXPECT_FALSE(refreshes(elsewhere.cookie));
  EXPECT_TRUE(refreshes(here.cookie));

  // Reset by someone else: none of the user's sessions is the caller's.
  const std::string u = addUser(t.id, "staff@resets.test", "viewer");
  // The staff user's session is opened before the reset, so there is one to end.
  signedIn staff = signIn("staff@resets.test", "correct horse");
  // The caller's access token still works here, after the change of its own password.
  ASSERT_EQ(call("POST", "/users/" + u + ":reset-password", here.access, R"({"password":"for staff"})").status, 200);
  EXPECT_FALSE(refreshes(staff.cookie));
  // Resetting someone else's password leaves the caller's own session alone as well.
  EXPECT_TRUE(refreshes(here.cookie));
}

// The update of the installation and the host's storage pools belong to the
// operators of the installation: another tenant's administrator, who holds
// the same codes, is refused on every host-wide route before anything runs.
TEST_F(AdminAPI, HostWideRoutesServeOnlyTheOperatorTenant) {
  const std::string refused = R"({"error":{"code":"forbidden","message":"insufficient permission"}})";
  // A complete pool description, used by both the create and the test route, so that a refusal
  // cannot be put down to an incomplete body.
  const std::string pool_body = R"({"name":"nas","kind":"nfs","nfs":{"server":"10.0.0.5","export":"/e"}})";
  // The listed routes act on the host as a whole and not on one tenant's data. The id in the
  // DELETE path is just a well-formed uuid; no pool is created for it here.
  const struct {
    const char* method;
    std::string path, body;
  } routes[] = {
      {"GET", "/storage/pools", ""},
      {"POST", "/storage/pools", pool_body},
      {"POST", "/storage/pools:test", pool_body},
      {"DELETE", "/storage/pools/00000000-0000-4000-8000-000000000001", ""},
      {"GET", "/system/update", ""},
      {"POST", "/system/update/check", ""},
      {"POST", "/system/update/apply", ""},
  };
  // Sends the same request twice, as the administrator of another tenant and of the operator
  // tenant, so the tenant is the one thing that differs.
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    answer other = call(r.method, r.path, b_.admin_token, r.body);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, refused);
    // The operator tenant's administrator passes the guard (this server has
    // neither storage nor updates configured).
    answer own = call(r.method, r.path, a.admin_token, r.body);
    // Excludes 403 instead of naming a status, because the routes answer in different ways when
    // the feature behind them is not configured.
    EXPECT_NE(own.status, 403) << own.body;
  }
}

// Covers refused creates, the read-only system roles, the order of the list, the limits on a name
// and the 404 answers, in a tenant whose list of roles is known in full.
TEST_F(AdminAPI, RoleRoutesCheckTheirInputAndAnswerAsDocumented) {
  tenantData t = newTenant("role-checks");
  // A real camera of another tenant: its id is well formed and exists, so only the check of
  // ownership can refuse it.
  std::string foreign_cam = idOf(call("POST", "/cameras", a.admin_token, R"({"site_id":")" + a.site + R"(","name":"theirs"})"));
  // Occupies the name that the duplicate case below tries again.
  ASSERT_EQ(call("POST", "/roles", t.admin_token, R"({"name":"taken"})").status, 201);
  // The case named admin also carries an unknown permission, and the expected message is about the
  // name, so the name is checked first. The last name is 65 characters, one more than allowed; the
  // longest permitted one is created further down.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } creates[] = {
      {R"({"name":"x","cameras":["not-a-uuid"]})", 422,
       R"({"error":{"code":"invalid_role","message":"camera id must be a uuid"}})"},
      {R"({"name":"admin","permissions":["bogus"]})", 422,
       R"({"error":{"code":"invalid_role","message":"name is reserved"}})"},
      {R"({"name":"x","permissions":["camera.view","camera.fly"]})", 422,
       R"({"error":{"code":"invalid_role","message":"unknown permission code"}})"},
      {R"({"name":"taken"})", 409, R"({"error":{"code":"conflict","message":"role name already exists"}})"},
      {R"({"name":"x","cameras":[")" + foreign_cam + R"("]})", 422,
       R"({"error":{"code":"invalid_role","message":"camera not found"}})"},
      {R"({"name":""})", 422, R"({"error":{"code":"invalid_role","message":"name must be 1 to 64 characters"}})"},
      {R"({"name":")" + std::string(65, 'n') + R"("})", 422,
       R"({"error":{"code":"invalid_role","message":"name must be 1 to 64 characters"}})"},
  };
  for (const auto& c : creates) {
    answer ans = call("POST", "/roles", t.admin_token, c.body);
    EXPECT_EQ(ans.status, c.status) << c.body;
    EXPECT_EQ(ans.body, c.answer) << c.body;
  }
  // The reserved names are compared with case: admin was refused above and Admin is accepted.
  answer capital = call("POST", "/roles", t.admin_token, R"({"name":"Admin"})");
  EXPECT_EQ(capital.status, 201);
  answer viewer = call("PATCH", "/roles/" + systemRole("viewer"), t.admin_token, R"({"name":"x"})");
  EXPECT_EQ(viewer.status, 409);
  EXPECT_EQ(viewer.body, R"({"error":{"code":"conflict","message":"system role is read-only"}})");
  // A system role cannot be deleted either; the 409 matches the one for changing it.
  EXPECT_EQ(call("DELETE", "/roles/" + systemRole("viewer"), t.admin_token).status, 409);
  // Reading is allowed: a tenant sees the shared system roles through the same route as its own.
  answer sys = call("GET", "/roles/" + systemRole("operator"), t.admin_token);
  ASSERT_EQ(sys.status, 200);
  EXPECT_EQ(sys.json()["data"]["is_system"], true);
  EXPECT_EQ(sys.json()["data"]["permissions"].size(), 23u);

  answer roles = call("GET", "/roles", t.admin_token);
  ASSERT_EQ(roles.status, 200);
  // Holds the parsed reply in a variable for the loop below. If json() returns by value, ranging
  // directly over a part of its result would leave the loop with a reference into a temporary that
  // is already gone.
  Json role_list = roles.json();
  std::vector<std::string> names;
  for (const Json& r : role_list["data"]["roles"]) names.push_back(r["name"]);
  // The system roles come first, then the tenant's own, each group by name with capitals ahead of
  // small letters. The list also shows that no refused create left a role behind, since there is
  // no x in it.
  EXPECT_THAT(names, ElementsAre("admin", "operator", "viewer", "Admin", "taken"));

  // The longest name; a code or camera listed twice is granted once.
  std::string own_cam = idOf(call("POST", "/cameras", t.admin_token, R"({"site_id":")" + t.site + R"(","name":"ours"})"));
  answer longest = call("POST", "/roles", t.admin_token,
                        R"({"name":")" + std::string(64, 'n') +
                            R"(","permissions":["camera.view","camera.view"],"cameras":[")" + own_cam + R"(",")" +
                            own_cam + R"("]})");
  ASSERT_EQ(longest.status, 201) << longest.body;
  // Two equal codes went in and one comes back; the same holds for the camera on the next line.
  EXPECT_EQ(longest.json()["data"]["permissions"], Json::array({"camera.view"}));
  EXPECT_EQ(longest.json()["data"]["cameras"], Json::array({own_cam}));

  const std::string not_found = R"({"error":{"code":"not_found","message":"role not found"}})";
  EXPECT_EQ(call("GET", "/roles/" + platform::NewUUIDString(), t.admin_token).body, not_found);
  EXPECT_EQ(call("DELETE", "/roles/" + idOf(capital), a.admin_token).body, not_found);  // another tenant
  // The role can go because no user holds it. The attempt by another tenant just before did not
  // remove it, or this would be a 404.
  EXPECT_EQ(call("DELETE", "/roles/" + idOf(capital), t.admin_token).status, 204);
  EXPECT_EQ(call("GET", "/roles/" + idOf(capital), t.admin_token).body, not_found);
}

// Compares three sources: the permissions table, the API's reply and the compiled permCatalog.
TEST_F(AdminAPI, PermissionsListTheCatalogueAsTheDatabaseHoldsIt) {
  answer ans = call("GET", "/permissions", a.admin_token);
  ASSERT_EQ(ans.status, 200);
  Json listed = ans.json()["data"]["permissions"];
  auto rows = Pool().Query(Ctx(), "SELECT code, description FROM permissions ORDER BY code");
  ASSERT_TRUE(rows.has_value());
  // Maps sort by code, so this comparison checks codes and descriptions without regard to order;
  // the order is checked separately against permCatalog.
  std::map<std::string, std::string> in_db, in_api;
  for (const db::Row& r : *rows) in_db[*r.Get<std::string>(0)] = *r.Get<std::string>(1);
  for (const Json& p : listed) {
    EXPECT_THAT(keysOf(p), ElementsAre("code", "description"));
    // emplace reports false for a key that is already present, so a code listed twice fails here.
    // The map alone would hide it.
    EXPECT_TRUE(in_api.emplace(p["code"].get<std::string>(), p["description"].get<std::string>()).second);
  }
  EXPECT_EQ(in_api, in_db);
  // Asserted before the loop, which indexes both lists up to the same size.
  ASSERT_EQ(listed.size(), permCatalog.size());
  for (size_t i = 0; i < permCatalog.size(); ++i) EXPECT_EQ(listed[i]["code"], permCatalog[i].Code);  // its own order
  // Another tenant gets the same bytes, so the catalogue does not depend on who asks.
  EXPECT_EQ(call("GET", "/permissions", b_.admin_token).body, ans.body);
}

// ---- Audit routes -------------------------------------------------------------------------------

TEST_F(AdminAPI, TheAuditListPagesNewestFirstAcrossRecordsThatShareATime) {
  // A new tenant, so the audit log holds just what this test writes and exact counts can be
  // expected.
  tenantData t = newTenant("audit-list");
  {
    // Eleven records written together share one time.
    auto tx = Pool().Begin(Ctx());
    // A missing transaction has to stop the test here, since the loop dereferences it.
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 11; ++i)
      ASSERT_FALSE(writer->AppendTx(Ctx(), *tx,
                                    audit::Entry{.tenant_id = t.id, .actor_id = t.admin, .actor_type = "user",
                                                 .action = "batch.step", .target_type = "camera",
                                                 .target_id = platform::NewUUIDString(), .ip = "192.0.2.7"}));
    // The records have to be committed before the API, which reads through its own connections,
    // can see them.
    ASSERT_FALSE(tx->Commit(Ctx()));
  }
  // One more record, written by the API itself at a later time, so the newest entry stands apart
  // from the batch.
  ASSERT_EQ(call("POST", "/tags", t.admin_token, R"({"name":"after"})").status, 201);
  auto rows = Pool().Query(Ctx(), "SELECT id::text FROM audit_log WHERE tenant_id=$1 ORDER BY occurred_at DESC, id DESC",
                           t.id);
  // The database's own order is the reference: newest first, with the id deciding between records
  // of the same time.
  std::vector<std::string> want;
  for (const db::Row& r : *rows) want.push_back(*r.Get<std::string>(0));
  ASSERT_EQ(want.size(), 12u);  // the batch and the tag

  std::vector<std::string> got;
  std::string after;
  // Follows the cursor until it comes back empty. With four per page, the first page holds the tag
  // and three records of the batch, so the cursor falls between records of equal time; a cursor
  // made of the time alone would skip or repeat some. The limit of ten rounds stops the test if
  // the cursor does not run out.
  for (int page = 0; page < 10; ++page) {
    answer ans = call("GET", "/audit?limit=4" + (after.empty() ? "" : "&after=" + after), t.admin_token);
    ASSERT_EQ(ans.status, 200) << ans.body;
    Json d = ans.json()["data"];
    EXPECT_THAT(keysOf(d), ElementsAre("entries", "next_cursor"));
    for (const Json& e : d["entries"]) got.push_back(e["id"]);
    after = d["next_cursor"];
    if (after.empty()) break;
  }
  // Comparing the full sequences catches a skipped record, a repeated one and a wrong order at
  // once.
  EXPECT_EQ(got, want);

  // The filter leaves the tag's record out, although it is newer than the batch.
  answer batch = call("GET", "/audit?action=batch.step&limit=1", t.admin_token);
  Json e = batch.json()["data"]["entries"][0];
  EXPECT_THAT(keysOf(e), ElementsAre("id", "seq", "occurred_at", "actor_type", "actor_user_id", "actor_email", "action",
                                     "target_type", "target_id", "ip", "metadata", "prev_hash", "record_hash"));
  EXPECT_EQ(e["actor_email"], "admin@audit-list.test");
  // The address was written without a prefix length and is returned with one; /32 marks a single
  // IPv4 host.
  EXPECT_EQ(e["ip"], "192.0.2.7/32");
  // The entries were written without metadata, which reads as an empty object and not as null.
  EXPECT_EQ(e["metadata"], Json::object());
  // 64 characters is the length of 32 bytes in hexadecimal.
  EXPECT_EQ(e["record_hash"].get<std::string>().size(), 64u);
  Json all = call("GET", "/audit", t.admin_token).json()["data"]["entries"];
  ASSERT_EQ(all.size(), 12u);
  // The records form a chain. The first has nothing before it and shows null, and the others carry
  // a previous hash of the same length as their own.
  for (const Json& x : all) {
    if (x["seq"] == 1) {
      EXPECT_TRUE(x["prev_hash"].is_null());  // the tenant's first record
    } else {
      EXPECT_EQ(x["prev_hash"].get<std::string>().size(), 64u);
    }
  }
  // Each record of the batch was given a random target, so one id matches exactly one record.
  EXPECT_EQ(call("GET", "/audit?target_id=" + e["target_id"].get<std::string>(), t.admin_token).json()["data"]["entries"].size(),
            1u);
  // Removes the four hyphens, 36 characters down to 32, to show that the filter accepts a uuid in
  // this form too.
  std::string hex32 = e["target_id"].get<std::string>();
  hex32.erase(std::remove(hex32.begin(), hex32.end(), '-'), hex32.end());
  EXPECT_EQ(call("GET", "/audit?target_id=" + hex32, t.admin_token).json()["data"]["entries"].size(), 1u);
  // A valid filter without matches is a normal 200 with an empty list and an empty cursor.
  EXPECT_EQ(call("GET", "/audit?actor_type=system", t.admin_token).body, R"({"data":{"entries":[],"next_cursor":""}})");

  // Each query has one bad parameter. The to value is a date without a time, which RFC 3339
  // timestamps require, and a bad cursor has a code of its own.
  struct Case {
    std::string query;
    std::string answer;
  } refused[] = {
      {"target_id=42", R"({"error":{"code":"invalid_argument","message":"target_id must be a uuid"}})"},
      {"actor_user_id=me", R"({"error":{"code":"invalid_argument","message":"actor_user_id must be a uuid"}})"},
      {"from=yesterday", R"({"error":{"code":"invalid_argument","message":"from must be RFC3339"}})"},
      {"to=2024-05-01", R"({"error":{"code":"invalid_argument","message":"to must be RFC3339"}})"},
      {"limit=ten", R"({"error":{"code":"invalid_argument","message":"limit must be an integer"}})"},
      {"after=not-a-cursor", R"({"error":{"code":"invalid_cursor","message":"invalid cursor"}})"},
  };
  for (const auto& c : refused) {
    answer ans = call("GET", "/audit?" + c.query, t.admin_token);
    EXPECT_EQ(ans.status, 400) << c.query;
    EXPECT_EQ(ans.body, c.answer) << c.query;
  }
  // A limit of zero is not refused and does not mean no rows: the reply holds the full twelve, as
  // it did without a limit.
  EXPECT_EQ(call("GET", "/audit?limit=0", t.admin_token).json()["data"]["entries"].size(), 12u);
}

// Writes a short chain through the API, alters one record behind its back and checks that
// verification points at that record.
TEST_F(AdminAPI, VerificationReportsIntactAndThenTheFirstAlteredRecord) {
  tenantData t = newTenant("audit-verify");
  for (const char* name : {"one", "two", "three", "four"})
    ASSERT_EQ(call("POST", "/tags", t.admin_token, std::string(R"({"name":")") + name + "\"}").status, 201);
  answer ok = call("GET", "/audit/verify", t.admin_token);
  ASSERT_EQ(ok.status, 200);
  // Creating a tag writes one audit record, and the tenant is new, so four tags make a count of
  // four.
  EXPECT_EQ(ok.body, R"({"data":{"intact":true,"count":4}})");

  // Takes one connection for the whole script, because session_replication_role belongs to the
  // session that sets it.
  auto conn = Pool().Acquire(Ctx());
  ASSERT_TRUE(conn.has_value());
  // In replica mode PostgreSQL does not fire ordinary triggers, so the row is changed without them
  // and its stored hash stays as it was. The role is put back within the script, before the
  // connection can serve other work.
  ASSERT_FALSE(conn->ExecScript(Ctx(), "SET session_replication_role = replica; "
                                       "UPDATE audit_log SET target_type = 'camera' WHERE tenant_id = '" +
                                           t.id + "' AND seq = 3; SET session_replication_role = DEFAULT;"));
  answer broken = call("GET", "/audit/verify", t.admin_token);
  ASSERT_EQ(broken.status, 200);
  // A broken chain is a result and not an error, hence the 200. The count still covers the four
  // records, and 3 is the altered one: records 1 and 2 verify.
  EXPECT_EQ(broken.body, R"({"data":{"intact":false,"count":4,"first_broken_seq":3}})");
  // Other tenants' chains are their own.
  EXPECT_EQ(call("GET", "/audit/verify", a.admin_token).json()["data"]["intact"], true);
}

// Runs last: everything above went into the tenants' chains intact.
TEST_F(AdminAPI, TheSharedTenantsChainsVerify) {
  // GoogleTest runs the tests of a suite in the order they are defined unless shuffling is on, so
  // by now the tests above have written to both shared tenants.
  for (const tenantData* t : {&a, &b_}) {
    answer ans = call("GET", "/audit/verify", t->admin_token);
    ASSERT_EQ(ans.status, 200);
    EXPECT_EQ(ans.json()["data"]["intact"], true) << ans.body;
    // An intact chain leaves the field out altogether and does not send null or zero.
    EXPECT_FALSE(ans.json()["data"].contains("first_broken_seq"));
  }
}

}  // namespace
}  // namespace lw::api
