// The event, alarm, alarm-rule, notification and CSV routes over a real
// store and database.
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/alarm_handlers.h"
#include "internal/api/testserver.h"
#include "internal/platform/json.h"

namespace lw::api {
namespace {

using testserver::LiveAPI;

// Parses the answer body and returns its "data" member. A body that does not parse gives a default
// Json, so the checks on it fail with a message instead of dereferencing an empty optional.
platform::Json data(const testclient::answer& a) {
  auto j = platform::ParseJson(a.body);
  return j ? (*j)["data"] : platform::Json();
}

// Fixture over two tenants: a, whose routes are called, and b_, whose rows serve as foreign ones.
// The cameras, roles and tokens are held in statics and inserted once, so their rows have to
// outlive a single test. Alarms, rules and events that tests add build up too, which is why tests
// count by alarm id or compare a count taken before with one taken after.
class AlarmAPI : public LiveAPI {
 protected:
  void SetUp() override {
    // SetUp runs before each test, but the inserts must happen once: the static cam1 is empty only
    // on the first pass. Repeating them would add further cameras and try to reuse the same role
    // names and mail addresses.
    if (cam1.empty()) {
      cam1 = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + a.id + "', '" + a.site +
                    "', 'one') RETURNING id::text");
      cam2 = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + a.id + "', '" + a.site +
                    "', 'two') RETURNING id::text");
      // A custom role that sees only camera one.
      const std::string role = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + a.id +
                                      "', 'cam-one') RETURNING id::text");
      // The ids are looked up by permission code, so a code absent from the catalogue would grant
      // nothing without an error here. This role includes alarm.handle, so when its user is
      // refused an action on camera two, the cause is the camera and not a missing permission.
      Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + role +
             "', id FROM permissions WHERE code IN ('alarm.read', 'alarm.handle', 'event.read') RETURNING 1");
      // This row is what narrows the role to camera one. RETURNING 1 gives Scalar a value to read
      // from an insert whose result nobody needs.
      Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + role + "', '" + cam1 + "') RETURNING 1");
      scopedUser = addUser(a.id, "scoped@acme.test", "cam-one");
      scopedToken = token(a, scopedUser, {"cam-one"});
      // A role with no camera of its own is unscoped; one whose only camera is
      // in another tenant sees nothing here.
      const std::string none = Scalar("INSERT INTO roles (tenant_id, name) VALUES ('" + a.id +
                                      "', 'cam-none') RETURNING id::text");
      Scalar("INSERT INTO role_permissions (role_id, permission_id) SELECT '" + none +
             "', id FROM permissions WHERE code IN ('alarm.read', 'event.read') RETURNING 1");
      // The camera belongs to tenant b_ while the role belongs to tenant a. The role therefore
      // counts as scoped, yet no camera of its own tenant matches.
      const std::string foreignCam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + b_.id + "', '" +
                                            b_.site + "', 'far') RETURNING id::text");
      Scalar("INSERT INTO role_cameras (role_id, camera_id) VALUES ('" + none + "', '" + foreignCam + "') RETURNING 1");
      emptyToken = token(a, addUser(a.id, "empty@acme.test", "cam-none"), {"cam-none"});
    }
  }
  // Inserts an alarm row directly and returns its id. No action has run on it, so its history and
  // its notification deliveries start at zero, and the counts in the tests are exact. The
  // event_count of 4 comes back in the metadata of an answer and as the last CSV column. Priority
  // is left to the column default.
  std::string alarm(const std::string& camera, const std::string& state = "active",
                    const std::string& raised = "2026-06-01T10:00:00Z") {
    return Scalar("INSERT INTO alarms (tenant_id, camera_id, state, raised_at, metadata) VALUES ('" + a.id + "', '" +
                  camera + "', '" + state + "', '" + raised + "', '{\"event_count\": 4}') RETURNING id::text");
  }
  static inline std::string cam1, cam2, scopedUser, scopedToken, emptyToken;
};

// Two requests race to acknowledge one active alarm. Either may win, so the statuses are compared
// as a multiset, and the loser's body is checked whichever thread received it.
TEST_F(AlarmAPI, ConcurrentAcknowledgesGiveOne200AndOne409) {
  const std::string id = alarm(cam1);
  testclient::answer r1, r2;
  // Each thread writes only its own answer, and both are read after the joins, so the test itself
  // needs no lock.
  std::thread t1([&] { r1 = call("POST", "/alarms/" + id + ":acknowledge", a.admin_token, R"({"note":"mine"})"); });
  std::thread t2([&] { r2 = call("POST", "/alarms/" + id + ":acknowledge", a.admin_token); });
  t1.join();
  t2.join();
  std::multiset<int> statuses{r1.status, r2.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << r1.body << " " << r2.body;
  const testclient::answer& conflict = r1.status == 409 ? r1 : r2;
  EXPECT_EQ(conflict.body,
            R"({"error":{"code":"invalid_transition","message":"alarm not in a state that allows this action"}})");
  // One row for two requests: the refused acknowledge must leave no trace in the history.
  EXPECT_EQ(Scalar("SELECT count(*) FROM alarm_history WHERE alarm_id = '" + id + "'"), "1");
}

// Walks one alarm through acknowledge, escalate, assign and clear as the scoped user. The order
// matters: the delivery counts are taken right after the escalation and again after the clear, and
// the history rows are later checked by position.
TEST_F(AlarmAPI, ActionsScopeAndOnlyEscalateQueues) {
  const std::string ch = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + a.id +
                                "', 'q-hook', 'webhook', '{\"url\":\"http://x\"}') RETURNING id::text");
  // The rule names a channel but no alarm rule. It has to exist before the first action, or the
  // later count of one delivery could not show which actions queue and which do not.
  Scalar("INSERT INTO notification_rules (tenant_id, channel_id) VALUES ('" + a.id + "', '" + ch + "') RETURNING 1");
  const std::string mine = alarm(cam1);
  const std::string other = alarm(cam2);

  // Out of scope: 403 for reading and acting, nothing changes.
  auto outside = call("GET", "/alarms/" + other, scopedToken);
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, R"({"error":{"code":"forbidden","message":"camera out of scope"}})");
  EXPECT_EQ(call("POST", "/alarms/" + other + ":clear", scopedToken).status, 403);
  EXPECT_EQ(Scalar("SELECT state FROM alarms WHERE id = '" + other + "'"), "active");

  // An empty body is accepted for an action. The note is then stored as null, which the first
  // history row confirms below.
  auto ack = call("POST", "/alarms/" + mine + ":acknowledge", scopedToken, "");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(data(ack)["state"], "acknowledged");
  EXPECT_TRUE(data(ack)["acknowledged_at"].is_string());
  EXPECT_EQ(data(ack)["metadata"]["event_count"], 4);
  // Malformed JSON is refused before the alarm changes. The escalation that follows still
  // succeeds, and the history ends with four rows, not five.
  EXPECT_EQ(call("POST", "/alarms/" + mine + ":clear", scopedToken, "{bad").status, 400);
  auto esc = call("POST", "/alarms/" + mine + ":escalate", scopedToken, R"({"note":"up"})");
  ASSERT_EQ(esc.status, 200) << esc.body;
  // Acknowledge and escalate have both run by now, so a count of one means that the acknowledge
  // queued nothing.
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_deliveries WHERE alarm_id = '" + mine + "'"), "1");
  auto assign = call("POST", "/alarms/" + mine + ":assign", scopedToken,
                     R"({"assignee_user_id":")" + scopedUser + R"(","note":"take it"})");
  ASSERT_EQ(assign.status, 200) << assign.body;
  EXPECT_EQ(data(assign)["assigned_to"], scopedUser);
  EXPECT_EQ(call("POST", "/alarms/" + mine + ":assign", scopedToken, R"({"assignee_user_id":"nope"})").body,
            R"({"error":{"code":"invalid_assignee","message":"assignee_user_id must be a uuid"}})");
  // The id is a well-formed uuid of a real user, but one of tenant b_. It passes the format check
  // that "nope" fails and is refused with 422 for not being an assignee in this tenant.
  EXPECT_EQ(call("POST", "/alarms/" + mine + ":assign", scopedToken,
                 R"({"assignee_user_id":")" + b_.admin + R"("})").status,
            422);
  auto cleared = call("POST", "/alarms/" + mine + ":clear", scopedToken);
  ASSERT_EQ(cleared.status, 200);
  // Still the one delivery from the escalation: neither the assignment nor the clear added
  // another.
  EXPECT_EQ(Scalar("SELECT count(*) FROM notification_deliveries WHERE alarm_id = '" + mine + "'"), "1");

  auto detail = call("GET", "/alarms/" + mine, scopedToken);
  ASSERT_EQ(detail.status, 200);
  auto history = data(detail)["history"];
  // One row for each successful action, oldest first: acknowledge, escalate, assign, clear. The
  // refused calls in between left none.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["from_state"], "active");
  EXPECT_EQ(history[0]["note"], nullptr);
  EXPECT_EQ(history[1]["note"], "up");
  // Assigning changes the owner and not the state, so its row has the same state on both sides.
  EXPECT_EQ(history[2]["from_state"], history[2]["to_state"]);
  EXPECT_EQ(history[3]["actor_user_id"], scopedUser);
  // Asked with the admin token, so that camera scope plays no part and an unknown id is answered
  // as not found.
  EXPECT_EQ(call("GET", "/alarms/" + platform::NewUUIDString(), a.admin_token).body,
            R"({"error":{"code":"alarm_not_found","message":"alarm not found"}})");
}

TEST_F(AlarmAPI, ListsSummaryAndTheirQueryChecks) {
  alarm(cam2, "escalated", "2026-07-01T10:00:00Z");
  alarm(cam1, "active", "2026-07-01T11:00:00Z");
  auto scoped = call("GET", "/alarms?limit=500", scopedToken);
  ASSERT_EQ(scoped.status, 200);
  for (const auto& al : data(scoped)["alarms"]) EXPECT_EQ(al["camera_id"], cam1);
  // A scope that matches no camera must give an empty list. Treating it as "no filter" would show
  // this user every alarm of the tenant.
  EXPECT_EQ(data(call("GET", "/alarms", emptyToken))["alarms"].size(), 0u);
  auto sum = call("GET", "/alarms/summary", emptyToken);
  // The three open states are present even at zero, and cleared is not among them.
  EXPECT_EQ(sum.body, R"({"data":{"acknowledged":0,"active":0,"escalated":0}})");
  // The two alarms inserted above are both open, so a page of one leaves at least one more row and
  // the cursor must not be empty.
  auto page = call("GET", "/alarms?limit=1&state=open", a.admin_token);
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(data(page)["alarms"].size(), 1u);
  EXPECT_NE(data(page)["next_cursor"], "");

  // Each query has one bad parameter, and the whole body is compared because the wording differs
  // by route: the event export names from and to together, while the alarm list names the one at
  // fault. Deliveries take their position in "cursor", alarms and events in "after".
  struct Case {
    std::string query, body;
  } cases[] = {
      {"/alarms?camera_id=x", R"({"error":{"code":"invalid_argument","message":"camera_id must be a uuid"}})"},
      {"/alarms?assigned_to=x", R"({"error":{"code":"invalid_argument","message":"assigned_to must be a uuid"}})"},
      {"/alarms?from=yesterday", R"({"error":{"code":"invalid_argument","message":"from must be RFC3339"}})"},
      {"/alarms?to=1", R"({"error":{"code":"invalid_argument","message":"to must be RFC3339"}})"},
      {"/alarms?limit=ten", R"({"error":{"code":"invalid_argument","message":"limit must be an integer"}})"},
      {"/alarms?after=zzz", R"({"error":{"code":"invalid_cursor","message":"invalid cursor"}})"},
      {"/events?camera_id=x", R"({"error":{"code":"invalid_argument","message":"camera_id must be a uuid"}})"},
      {"/events?after=zzz", R"({"error":{"code":"invalid_cursor","message":"invalid cursor"}})"},
      {"/events/export?from=x", R"({"error":{"code":"invalid_argument","message":"from/to must be RFC3339"}})"},
      {"/alarms/export?assigned_to=x",
       R"({"error":{"code":"invalid_argument","message":"assigned_to must be a uuid"}})"},
      {"/notification-deliveries?limit=x",
       R"({"error":{"code":"invalid_argument","message":"limit must be an integer"}})"},
      {"/notification-deliveries?cursor=x", R"({"error":{"code":"invalid_cursor","message":"invalid cursor"}})"},
      {"/notification-channels/abc", R"({"error":{"code":"invalid_id","message":"id must be a uuid"}})"},
  };
  for (const Case& c : cases) {
    auto r = call("GET", c.query, a.admin_token);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST_F(AlarmAPI, AlarmRulesValidateAndChangeNothingOnBadInput) {
  // The camera id is sent inside braces, as "{uuid}", to show that this spelling is accepted as
  // well as the bare one.
  auto created = call("POST", "/alarm-rules", a.admin_token,
                      R"({"name":"Doors","enabled":true,"conditions":{"event_types":["access.denied"],)"
                      R"("camera_ids":["{)" + cam1 + R"(}"]},"priority":70,"cooldown_sec":30})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto rule = data(created);
  // A missing escalation time reads back as null. That differs from 0, which the update below
  // stores and returns as 0.
  EXPECT_EQ(rule["escalate_after_seconds"], nullptr);
  EXPECT_EQ(rule["conditions"]["event_types"][0], "access.denied");
  const std::string id = rule["id"];

  // The status tells the kind of refusal: 400 when the body cannot be decoded, as with the unknown
  // member "colour" or an empty body, 422 when it decodes but breaks a rule, such as priority 101
  // or the capitalised "Warning", and 409 for a taken name. The 409 case depends on the rule
  // "Doors" created above.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } bad[] = {
      {R"({"name":"x","conditions":{}})", 422, "invalid_alarm_rule"},
      {R"({"name":"x"})", 422, "invalid_alarm_rule"},
      {R"({"name":"x","conditions":{"event_types":["motion"]},"priority":101})", 422, "invalid_alarm_rule"},
      {R"({"name":"x","conditions":{"event_types":["motion"],"min_severity":"Warning"}})", 422, "invalid_alarm_rule"},
      {R"({"name":"x","conditions":{"event_types":["motion"],"camera_ids":["one"]}})", 422, "invalid_alarm_rule"},
      {R"({"name":"Doors","conditions":{"event_types":["motion"]}})", 409, "duplicate_rule_name"},
      {R"({"name":"x","conditions":{"event_types":["motion"]},"colour":"red"})", 400, "invalid_request"},
      {"", 400, "invalid_request"},
  };
  // Counted after "Doors" was made, so an equal count at the end means that none of the bad bodies
  // stored a rule.
  const std::string before = Scalar("SELECT count(*) FROM alarm_rules WHERE tenant_id = '" + a.id + "'");
  for (const Case& c : bad) {
    auto r = call("POST", "/alarm-rules", a.admin_token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM alarm_rules WHERE tenant_id = '" + a.id + "'"), before);

  // An update replaces the whole rule: no enabled flag disables it.
  auto updated = call("PATCH", "/alarm-rules/" + id, a.admin_token,
                      R"({"name":"Doors","conditions":{"event_types":["motion"]},"escalate_after_seconds":0})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(data(updated)["enabled"], false);
  EXPECT_EQ(data(updated)["escalate_after_seconds"], 0);
  EXPECT_EQ(call("GET", "/alarm-rules", a.admin_token).status, 200);
  EXPECT_EQ(call("DELETE", "/alarm-rules/" + id, a.admin_token).status, 204);
  EXPECT_EQ(call("GET", "/alarm-rules/" + id, a.admin_token).body,
            R"({"error":{"code":"alarm_rule_not_found","message":"alarm rule not found"}})");
}

// A rule names cameras of its own tenant only, and seconds that are
// stored; each refusal names what was wrong and writes nothing.
TEST_F(AlarmAPI, AlarmRulesNameTheirOwnCamerasAndStorableSeconds) {
  const std::string theirs = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + b_.id + "', '" +
                                    b_.site + "', 'theirs') RETURNING id::text");
  // Builds a rule body by plain splicing. The caller puts the quotes around each camera id, and
  // extra must begin with a comma because it lands after the conditions object: passing
  // ,"cooldown_sec":5 gives "conditions":{...},"cooldown_sec":5}.
  auto rule = [](const std::string& cams, const std::string& extra = "") {
    return R"({"name":"Far","conditions":{"event_types":["motion"],"camera_ids":[)" + cams + "]}" + extra + "}";
  };
  // The message is spliced in unescaped, so a quote inside it must be passed as \" to match the
  // JSON body. The unknown key cases do this.
  auto refused = [](const std::string& message) {
    return R"({"error":{"code":"invalid_alarm_rule","message":")" + message + "\"}}";
  };
  const std::string q = "\"";
  // A camera of another tenant and one that does not exist get the same answer, so the reply does
  // not reveal which ids are in use elsewhere. The large number is the highest signed 64-bit
  // value: it still decodes, so the refusal comes from the 2147483647 limit and not from the JSON
  // reader.
  const struct {
    const char* name;
    std::string body, answer;
  } cases[] = {
      {"another tenant's camera", rule(q + theirs + q), refused("camera not found")},
      {"one of two cameras in another tenant", rule(q + cam1 + q + "," + q + theirs + q), refused("camera not found")},
      {"no such camera", rule(R"("00000000-0000-4000-8000-0000000000aa")"), refused("camera not found")},
      {"cooldown beyond 32 bits", rule(q + cam1 + q, R"(,"cooldown_sec":9223372036854775807)"),
       refused("cooldown_sec must be at most 2147483647")},
      {"escalation beyond 32 bits", rule(q + cam1 + q, R"(,"escalate_after_seconds":9223372036854775807)"),
       refused("escalate_after_seconds must be at most 2147483647")},
      // Generation reads only the members it knows: a misspelt camera list
      // would make the rule cover every camera.
      {"a camera list under a misspelt key", R"({"name":"Far","conditions":{"event_types":["motion"],"camera_id":")" + cam1 + R"("}})",
       refused(R"(conditions: unknown key \"camera_id\")")},
      {"an unknown key after known ones",
       R"({"name":"Far","conditions":{"event_types":["motion"],"camera_ids":[")" + cam1 + R"("],"severity":"critical"}})",
       refused(R"(conditions: unknown key \"severity\")")},
  };
  const std::string before = Scalar("SELECT count(*) FROM alarm_rules WHERE tenant_id = '" + a.id + "'");
  for (const auto& c : cases) {
    auto got = call("POST", "/alarm-rules", a.admin_token, c.body);
    EXPECT_EQ(got.status, 422) << c.name;
    EXPECT_EQ(got.body, c.answer) << c.name;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM alarm_rules WHERE tenant_id = '" + a.id + "'"), before);

  // Two edges that must pass: the same camera listed twice, and a cooldown of exactly 2147483647,
  // the last value allowed.
  auto made = call("POST", "/alarm-rules", a.admin_token,
                     rule(q + cam1 + q + "," + q + cam1 + q, R"(,"cooldown_sec":2147483647)"));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = data(made)["id"];
  // An update goes through the same camera and key checks as a create, otherwise a valid rule
  // could be moved onto another tenant's camera afterwards.
  auto moved = call("PATCH", "/alarm-rules/" + id, a.admin_token, rule(q + theirs + q));
  EXPECT_EQ(moved.status, 422);
  EXPECT_EQ(moved.body, refused("camera not found"));
  auto misspelt = call("PATCH", "/alarm-rules/" + id, a.admin_token,
                       R"({"name":"Far","conditions":{"event_types":["motion"],"cameras":[")" + cam2 + R"("]}})");
  EXPECT_EQ(misspelt.body, refused(R"(conditions: unknown key \"cameras\")"));
  // The list still has both copies of camera one. This shows that duplicates are kept as sent and
  // that the two refused updates wrote nothing.
  EXPECT_EQ(data(call("GET", "/alarm-rules/" + id, a.admin_token))["conditions"]["camera_ids"], Json::array({cam1, cam1}));
  EXPECT_EQ(call("DELETE", "/alarm-rules/" + id, a.admin_token).status, 204);
}

// Creates a webhook and a push channel, then checks what the answers reveal, how a failed test
// send is reported, and which bodies are refused. The name "Hook" and the channel's id are used
// again further down, so the channel is deleted only at the end.
TEST_F(AlarmAPI, ChannelsNeverShowTheirSecretAndTestsMapFailures) {
  auto made = call("POST", "/notification-channels", a.admin_token,
                   R"({"name":"Hook","kind":"webhook","config":{"url":"http://127.0.0.1:9/x"},"enabled":true,)"
                   R"("secret":"sup3r-s3cret"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.find("sup3r"), std::string::npos);
  // The answer tells that a secret is stored, never its text. The loop below repeats the search on
  // the list and on the single channel.
  EXPECT_EQ(data(made)["has_secret"], true);
  const std::string id = data(made)["id"];
  for (const std::string& path : {std::string("/notification-channels"), "/notification-channels/" + id}) {
    auto r = call("GET", path, a.admin_token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("sup3r"), std::string::npos);
  }
  // The store's policy refuses loopback: the test is a blocked target.
  auto blocked = call("POST", "/notification-channels/" + id + ":test", a.admin_token);
  EXPECT_EQ(blocked.body,
            R"({"error":{"code":"channel_url_blocked","message":"channel target blocked by egress policy"}})");
  EXPECT_EQ(blocked.status, 422);
  // The attempt is on the trail, and then the refusal: never a sent test.
  EXPECT_EQ(Scalar("SELECT string_agg(metadata->>'outcome', ' ' ORDER BY seq) FROM audit_log WHERE action = "
                   "'notification.test' AND target_id = '" + id + "'"),
            "attempted refused");
  // An explicit null config is accepted for push. Leaving the member out is refused, as the
  // "Push2" case below shows.
  auto push = call("POST", "/notification-channels", a.admin_token, R"({"name":"Push","kind":"push","config":null})");
  ASSERT_EQ(push.status, 201) << push.body;
  auto pushTest = call("POST", "/notification-channels/" + std::string(data(push)["id"]) + ":test", a.admin_token);
  // An unconfigured sender is reported as a test result with ok false under "data", not as an
  // error answer.
  EXPECT_EQ(pushTest.body, R"({"data":{"error":"push is not configured on this server","http_status":0,"ok":false}})");

  // The first mail case fails on a port given as a number. The second passes it as a string, so
  // what is refused there is the line break in "to", which would add a Bcc header to the mail.
  // Reusing the name "Hook" gives 409 even though the kind differs.
  struct Case {
    std::string body;
    int status;
  } bad[] = {
      {R"({"name":"Mail","kind":"email","config":{"host":"h","port":587,"from":"a@b","to":"c@d"}})", 422},
      {R"({"name":"Mail","kind":"email","config":{"host":"h","port":"587","from":"a@b","to":"c@d\r\nBcc: e@f"}})", 422},
      {R"({"name":"Push2","kind":"push"})", 422},
      {R"({"name":"Hook","kind":"push","config":{}})", 409},
      {R"({"name":"S","kind":"sms","config":{}})", 422},
  };
  for (const Case& c : bad) EXPECT_EQ(call("POST", "/notification-channels", a.admin_token, c.body).status, c.status) << c.body;
  EXPECT_EQ(call("PATCH", "/notification-channels/" + platform::NewUUIDString(), a.admin_token,
                 R"({"name":"x","kind":"push","config":{}})")
                .status,
            404);
  // The id is unknown here as well, yet the answer is 422 and not 404: the missing kind and config
  // are found before the channel is looked up.
  EXPECT_EQ(call("PATCH", "/notification-channels/" + platform::NewUUIDString(), a.admin_token, R"({"name":"x"})").status,
            422);

  auto rule = call("POST", "/notification-rules", a.admin_token, R"({"channel_id":")" + id + R"(","throttle_sec":5})");
  ASSERT_EQ(rule.status, 201) << rule.body;
  // Without an alarm_rule_id the rule stores null, and without an enabled flag it starts disabled.
  EXPECT_EQ(data(rule)["alarm_rule_id"], nullptr);
  EXPECT_EQ(data(rule)["enabled"], false);
  EXPECT_EQ(call("POST", "/notification-rules", a.admin_token, R"({"channel_id":")" + id + R"(","throttle_sec":-1})").status,
            422);
  // The test send above is on the audit trail but left no row among the deliveries.
  EXPECT_EQ(call("GET", "/notification-deliveries?channel_id=" + id, a.admin_token).body,
            R"({"data":{"deliveries":[],"next_cursor":""}})");
  EXPECT_EQ(call("DELETE", "/notification-channels/" + id, a.admin_token).status, 204);
  // Deleting the channel takes its notification rules with it, so the rule made above is gone.
  EXPECT_EQ(call("GET", "/notification-rules/" + std::string(data(rule)["id"]), a.admin_token).status, 404);
}

TEST(CSVField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain", "plain"},         {"", ""},           {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"a\nb", "\"a\nb\""},       {"a\rb", "\"a\rb\""}, {" lead", "\" lead\""}, {"\tlead", "\"\tlead\""},
               {"\\.", "\"\\.\""},         {"\\.x", "\\.x"},   {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
               {"=1+2", "=1+2"},           {"trail ", "trail "}};
  for (const Case& c : cases) {
    // The function appends, so each case needs a fresh string.
    std::string out;
    appendCSVField(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(AlarmAPI, CSVExportsQuoteCapAndScope) {
  const std::string t = a.id;
  // The half second is there to be dropped, since the expected time below has whole seconds only.
  // The payload holds both quotes and a comma, so its field must be quoted with the inner quotes
  // doubled.
  Scalar("INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts, payload) VALUES ('" + t + "', '" +
         cam1 + "', 'motion', 'info', '2026-06-01T10:00:00.5Z', '{\"a\": \"x,y\"}') RETURNING 1");
  Scalar("INSERT INTO events (tenant_id, event_type, severity, event_ts) VALUES ('" + t +
         "', 'access.denied', 'warning', '2026-06-01T11:00:00Z') RETURNING 1");
  auto csv = call("GET", "/events/export?type=motion", a.admin_token);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"events.csv\"");
  EXPECT_EQ(csv.header("Cache-Control"), "private, no-store");
  // header gives an empty string here because an export below the cap does not announce a cut.
  EXPECT_EQ(csv.header("X-LumenWard-Truncated"), "");
  // Formatted in the local zone like the export, so the test does not depend on a fixed offset.
  const std::string ts = platform::FormatRFC3339(*platform::ParseRFC3339("2026-06-01T10:00:00Z"), platform::Zone::kLocal);
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n') + 1), "id,camera_id,event_type,severity,event_ts,payload\n");
  EXPECT_NE(csv.body.find("," + cam1 + ",motion,info," + ts + ",\"{\"\"a\"\": \"\"x,y\"\"}\"\n"), std::string::npos)
      << csv.body;
  EXPECT_EQ(csv.body.find('\r'), std::string::npos);

  // An empty scope gets the header row only.
  auto empty = call("GET", "/alarms/export", emptyToken);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            "id,camera_id,rule_id,state,priority,assigned_to,raised_at,acknowledged_at,cleared_at,triggering_event_id,"
            "event_count\n");

  // The cap (10000 rows) cuts to the newest rows and says so.
  Scalar("INSERT INTO alarms (tenant_id, camera_id, state, raised_at, metadata) SELECT '" + t + "', '" + cam2 +
         "', 'cleared', timestamptz '2026-01-01T00:00:00Z' + n * interval '1 second', '{\"event_count\": 4}' "
         "FROM generate_series(1, 10001) n RETURNING 1");
  auto capped = call("GET", "/alarms/export?state=cleared&camera_id=" + cam2, a.admin_token);
  ASSERT_EQ(capped.status, 200);
  EXPECT_EQ(capped.header("X-LumenWard-Truncated"), "true");
  // 10000 data rows and the header row, each ended by one newline. Counting newlines works because
  // no field in these rows contains one.
  EXPECT_EQ(std::count(capped.body.begin(), capped.body.end(), '\n'), 10001);
  EXPECT_EQ(capped.body.find(platform::FormatRFC3339(*platform::ParseRFC3339("2026-01-01T00:00:01Z"),
                                                     platform::Zone::kLocal)),
            std::string::npos);  // the oldest row is the one cut
  // Reads as state, priority, an empty assigned_to, then the start of raised_at. The insert sets
  // no priority, so 50 is the default.
  EXPECT_NE(capped.body.find(",cleared,50,,"), std::string::npos) << capped.body;
  // The last column is event_count, taken from the alarm's metadata.
  EXPECT_NE(capped.body.find(",4\n"), std::string::npos) << capped.body;
}

}  // namespace
}  // namespace lw::api
