// Writes whose body, or whose stored record, reaches cameras: a caller whose
// roles limit it to some cameras may change only what stays inside them.
// A retention policy, an alarm or notification rule, a door or a group's
// members that reach a camera outside the scope, or every camera of the
// tenant, are refused and leave everything as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/testserver.h"
#include "internal/platform/json.h"

namespace lw::api {
namespace {

using testserver::LiveAPI;

std::string dataID(const testclient::answer& got) {
  auto j = platform::ParseJson(got.body);
  return j && (*j)["data"].is_object() ? std::string((*j)["data"]["id"]) : std::string();
}

class BodyScopeAPI : public LiveAPI {
 protected:
  static void SetUpTestSuite() {
    LiveAPI::SetUpTestSuite();
    auto camera = [](const std::string& name) {
      return Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + a.id + "', '" + a.site + "', '" + name +
                    "') RETURNING id::text");
    };
    mine = camera("mine");
    theirs = camera("theirs");
    // Every management code whose routes name cameras in a body, limited to
    // the one camera.
    const std::string role =
        Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + a.id + "', 'mine-only') RETURNING id::text");
    Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + role +
           "', id FROM permissions WHERE code IN ('retention.manage', 'alarm.rule.manage', 'notify.manage', "
           "'access.manage', 'access.read', 'group.manage', 'group.view') RETURNING 1");
    Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + role + "', '" + mine + "') RETURNING 1");
    scoped = token(a, addUser(a.id, "mine-only@acme.test", "mine-only"), {"mine-only"});
  }

  // Created by the administrator; the id of the new record.
  static std::string made(const std::string& path, const std::string& body) {
    auto got = call("POST", path, a.admin_token, body);
    EXPECT_EQ(got.status, 201) << path << " " << body << ": " << got.body;
    return dataID(got);
  }

  // Everything the refused writes could change, as one text.
  static std::string state() {
    return Scalar(
        "SELECT concat_ws(' | ', "
        "(SELECT string_agg(name || ':' || scope || ':' || coalesce(scope_id::text, '-'), ',' ORDER BY name) "
        "   FROM retention_policies),"
        "(SELECT string_agg(name || ':' || conditions::text, ',' ORDER BY name) FROM alarm_rules),"
        "(SELECT string_agg(id::text || ':' || coalesce(alarm_rule_id::text, '-'), ',' ORDER BY id) "
        "   FROM notification_rules),"
        "(SELECT string_agg(name || ':' || camera_id::text, ',' ORDER BY name) FROM access_controllers),"
        "(SELECT string_agg(subject_value || ':' || controller_id::text, ',' ORDER BY subject_value) "
        "   FROM access_rules),"
        "(SELECT string_agg(camera_id::text, ',' ORDER BY camera_id) FROM camera_group_members))");
  }

  static inline std::string mine, theirs, scoped;
};

TEST_F(BodyScopeAPI, AScopedCallerChangesNothingBeyondItsCameras) {
  const std::string q = "\"";
  // The administrator's records, on the caller's camera, on another camera
  // and on every camera.
  auto policy = [&](const std::string& name, const std::string& scope, const std::string& id) {
    return R"({"name":")" + name + R"(","scope":")" + scope + q + (id.empty() ? "" : R"(,"scope_id":")" + id + q) +
           R"(,"max_age_days":1})";
  };
  const std::string group = made("/camera-groups", R"({"name":"yard"})");
  ASSERT_EQ(call("PUT", "/camera-groups/" + group + "/members", a.admin_token,
                 R"({"camera_ids":[")" + theirs + R"("]})").status, 204);
  const std::string polMine = made("/retention-policies", policy("p-mine", "camera", mine));
  const std::string polTheirs = made("/retention-policies", policy("p-theirs", "camera", theirs));
  const std::string polTenant = made("/retention-policies", policy("p-tenant", "tenant", ""));

  auto rule = [&](const std::string& name, const std::string& cams) {
    return R"({"name":")" + name + R"(","enabled":true,"conditions":{"event_types":["motion"])" +
           (cams.empty() ? "" : R"(,"camera_ids":[)" + cams + "]") + R"(},"priority":50,"cooldown_sec":30})";
  };
  const std::string ruleMine = made("/alarm-rules", rule("r-mine", q + mine + q));
  const std::string ruleTheirs = made("/alarm-rules", rule("r-theirs", q + theirs + q));
  const std::string ruleAll = made("/alarm-rules", rule("r-all", ""));

  const std::string channel = made("/notification-channels",
                                   R"({"name":"hook","kind":"webhook","config":{"url":"https://hooks.example/a"}})");
  auto notification = [&](const std::string& alarmRule) {
    return R"({"channel_id":")" + channel + q + (alarmRule.empty() ? "" : R"(,"alarm_rule_id":")" + alarmRule + q) +
           R"(,"throttle_sec":5,"enabled":true})";
  };
  const std::string notifyMine = made("/notification-rules", notification(ruleMine));
  const std::string notifyTheirs = made("/notification-rules", notification(ruleTheirs));
  const std::string notifyAll = made("/notification-rules", notification(""));

  auto door = [&](const std::string& name, const std::string& cam) {
    return R"({"camera_id":")" + cam + R"(","name":")" + name + R"(","kind":"mock","default_decision":"deny"})";
  };
  const std::string doorMine = made("/access-controllers", door("d-mine", mine));
  const std::string doorTheirs = made("/access-controllers", door("d-theirs", theirs));
  auto grant = [&](const std::string& controller, const std::string& plate) {
    return R"({"controller_id":")" + controller + R"(","subject_type":"plate","subject_value":")" + plate +
           R"(","enabled":true})";
  };
  const std::string grantMine = made("/access-rules", grant(doorMine, "MINE1"));
  const std::string grantTheirs = made("/access-rules", grant(doorTheirs, "THEIRS1"));

  const std::string before = state();
  struct Case {
    std::string method, path, body;
  } refused[] = {
      // Retention: a policy that governs another camera, a whole site, group
      // or tenant, today or after the change.
      {"POST", "/retention-policies", policy("n1", "camera", theirs)},
      {"POST", "/retention-policies", policy("n2", "camera", "{" + theirs + "}")},
      {"POST", "/retention-policies", policy("n3", "tenant", "")},
      {"POST", "/retention-policies", policy("n4", "site", a.site)},
      {"POST", "/retention-policies", policy("n5", "group", group)},
      {"PATCH", "/retention-policies/" + polMine, policy("p-mine", "camera", theirs)},
      {"PATCH", "/retention-policies/" + polMine, policy("p-mine", "tenant", "")},
      {"PATCH", "/retention-policies/" + polTheirs, policy("p-theirs", "camera", mine)},
      {"PATCH", "/retention-policies/" + polTenant, policy("p-tenant", "camera", mine)},
      {"DELETE", "/retention-policies/" + polTheirs, ""},
      {"DELETE", "/retention-policies/" + polTenant, ""},
      // Alarm rules: another camera, or no camera list (every camera).
      {"POST", "/alarm-rules", rule("n6", q + theirs + q)},
      {"POST", "/alarm-rules", rule("n7", q + mine + q + "," + q + theirs + q)},
      {"POST", "/alarm-rules", rule("n8", "")},
      {"PATCH", "/alarm-rules/" + ruleMine, rule("r-mine", q + theirs + q)},
      {"PATCH", "/alarm-rules/" + ruleMine, rule("r-mine", "")},
      {"PATCH", "/alarm-rules/" + ruleTheirs, rule("r-theirs", q + mine + q)},
      {"PATCH", "/alarm-rules/" + ruleAll, rule("r-all", q + mine + q)},
      {"DELETE", "/alarm-rules/" + ruleTheirs, ""},
      {"DELETE", "/alarm-rules/" + ruleAll, ""},
      // Notification rules report the alarms of their alarm rule's cameras,
      // or of every camera without one.
      {"POST", "/notification-rules", notification("")},
      {"POST", "/notification-rules", notification(ruleTheirs)},
      {"POST", "/notification-rules", notification(ruleAll)},
      {"PATCH", "/notification-rules/" + notifyMine, notification(ruleTheirs)},
      {"PATCH", "/notification-rules/" + notifyAll, notification(ruleMine)},
      {"DELETE", "/notification-rules/" + notifyTheirs, ""},
      {"DELETE", "/notification-rules/" + notifyAll, ""},
      // Doors answer to one camera's recognitions.
      {"POST", "/access-controllers", door("n9", theirs)},
      {"PATCH", "/access-controllers/" + doorMine, door("d-mine", theirs)},
      {"PATCH", "/access-controllers/" + doorTheirs, door("d-theirs", mine)},
      {"DELETE", "/access-controllers/" + doorTheirs, ""},
      {"POST", "/access-rules", grant(doorTheirs, "NEW1")},
      {"PATCH", "/access-rules/" + grantMine, grant(doorTheirs, "MINE1")},
      {"PATCH", "/access-rules/" + grantTheirs, grant(doorMine, "THEIRS1")},
      {"DELETE", "/access-rules/" + grantTheirs, ""},
      // A camera outside the scope may neither leave nor join a group.
      {"PUT", "/camera-groups/" + group + "/members", R"({"camera_ids":[")" + mine + R"("]})"},
      {"PUT", "/camera-groups/" + group + "/members", R"({"camera_ids":[]})"},
  };
  for (const Case& c : refused) {
    auto got = call(c.method, c.path, scoped, c.body);
    EXPECT_EQ(got.status, 403) << c.method << " " << c.path << " " << c.body << ": " << got.body;
    EXPECT_EQ(got.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})") << c.method << " " << c.path;
  }
  EXPECT_EQ(state(), before);

  // What stays on the caller's own camera goes through.
  auto ok = [&](const std::string& method, const std::string& path, const std::string& body, int status) {
    auto got = call(method, path, scoped, body);
    EXPECT_EQ(got.status, status) << method << " " << path << " " << body << ": " << got.body;
    return dataID(got);
  };
  ok("PATCH", "/retention-policies/" + polMine, policy("p-mine", "camera", mine), 200);
  const std::string own = ok("POST", "/retention-policies", policy("own", "camera", mine), 201);
  ok("DELETE", "/retention-policies/" + own, "", 204);
  ok("PATCH", "/alarm-rules/" + ruleMine, rule("r-mine", q + "{" + mine + "}" + q), 200);
  ok("PATCH", "/notification-rules/" + notifyMine, notification(ruleMine), 200);
  const std::string grantOwn = ok("POST", "/access-rules", grant(doorMine, "OWN1"), 201);
  ok("DELETE", "/access-rules/" + grantOwn, "", 204);
  ok("PUT", "/camera-groups/" + group + "/members", R"({"camera_ids":[")" + theirs + R"(",")" + mine + R"("]})", 204);
  // The administrator is not limited.
  made("/retention-policies", policy("admin-tenant", "tenant", ""));
}

}  // namespace
}  // namespace lw::api
