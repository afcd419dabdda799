// Alarm generation and escalation against a real database.
#include <gtest/gtest.h>

#include <thread>

#include "internal/alarm/alarm.h"
#include "internal/testing/pgtest.h"

namespace lw::alarm {
namespace {

using namespace std::chrono_literals;
using platform::Time;

// Checks rule matching and the small helpers as plain functions, then runs the generator and the
// escalator against real rows. The AlarmDBTest fixture makes a new tenant, site and camera for
// each test, and its helpers add rules, channels and events under that tenant, so counts narrowed
// to the tenant or to ids made under it do not see other tests' rows. The database tests drive
// OnEvent, escalateOnce or Run and read the outcome back through SQL; an acknowledged or cleared
// state is set with a direct UPDATE.
Time at(const char* text) { return *platform::ParseRFC3339(text); }

// The table pins that a rule without event types matches nothing, that event types compare with
// letter case, and that an empty camera list means every camera.
TEST(RuleMatches, Conditions) {
  const std::string cam = "0b6f1f3e-5f55-4c39-9b0e-1a2b3c4d5e6f";
  EventInfo motion{.CameraID = cam, .EventType = "motion", .Severity = "info"};
  EventInfo warning{.CameraID = cam, .EventType = "motion", .Severity = "warning"};
  EventInfo critical{.CameraID = cam, .EventType = "motion", .Severity = "critical"};
  // Severities compare by rank: a minimum of "critical" is 2 and a warning event is 1, so the rule
  // does not match. The minimum "Warning" is not a known word and ranks 0, so even an info event,
  // also 0, passes.
  struct Case {
    const char* conditions;
    const EventInfo* ev;
    bool want;
  } cases[] = {
      {"{}", &critical, false},
      {R"({"min_severity":"info"})", &critical, false},
      {R"({"event_types":["count.zone_enter"]})", &motion, false},
      {R"({"event_types":["motion"]})", &motion, true},
      {R"({"event_types":["Motion"]})", &motion, false},
      {R"({"event_types":["motion"],"min_severity":"warning"})", &motion, false},
      {R"({"event_types":["motion"],"min_severity":"warning"})", &warning, true},
      {R"({"event_types":["motion"],"min_severity":"warning"})", &critical, true},
      {R"({"event_types":["motion"],"min_severity":"critical"})", &warning, false},
      {R"({"event_types":["motion"],"min_severity":"info"})", &motion, true},
      {R"({"event_types":["motion"],"min_severity":"Warning"})", &motion, true},  // ranks 0
      {R"({"event_types":["motion"],"camera_ids":[]})", &motion, true},
      {R"({"event_types":["motion"],"camera_ids":["11111111-1111-1111-1111-111111111111"]})", &motion, false},
      {R"({"event_types":["motion"],"camera_ids":["0B6F1F3E-5F55-4C39-9B0E-1A2B3C4D5E6F"]})", &motion, true},
      {R"({"event_types":["motion"],"camera_ids":["{0b6f1f3e-5f55-4c39-9b0e-1a2b3c4d5e6f}"]})", &motion, true},
      {R"({"event_types":["motion"],"camera_ids":["urn:uuid:0b6f1f3e-5f55-4c39-9b0e-1a2b3c4d5e6f"]})", &motion, true},
      {R"({"event_types":["motion"],"camera_ids":["0b6f1f3e5f554c399b0e1a2b3c4d5e6f"]})", &motion, true},
  };
  for (const Case& c : cases) {
    auto cond = decodeConditions(c.conditions);
    ASSERT_TRUE(cond) << c.conditions;
    EXPECT_EQ(ruleMatches(*cond, *c.ev), c.want) << c.conditions << " severity " << c.ev->Severity;
  }
  // A known member of the wrong type, or a document that is not an object, fails to decode instead
  // of counting as absent.
  EXPECT_FALSE(decodeConditions(R"({"event_types":"motion"})"));
  EXPECT_FALSE(decodeConditions(R"([1])"));
  EXPECT_FALSE(decodeConditions(R"({"min_severity":3})"));
}

// Hours are the largest unit, so 86400 s reads "24h0m0s" and not as a day. Fractions are cut
// toward zero, so -2.7 gives -2, and a quoted "3" is not a number and gives 0.
TEST(Helpers, DurationTextAndMetadataInt) {
  EXPECT_EQ(durationText(45), "45s");
  EXPECT_EQ(durationText(300), "5m0s");
  EXPECT_EQ(durationText(5400), "1h30m0s");
  EXPECT_EQ(durationText(86400), "24h0m0s");
  EXPECT_EQ(metadataInt(R"({"event_count":3})", "event_count"), 3);
  EXPECT_EQ(metadataInt(R"({"event_count":-2.7})", "event_count"), -2);
  EXPECT_EQ(metadataInt(R"({"event_count":"3"})", "event_count"), 0);
  EXPECT_EQ(metadataInt("[]", "event_count"), 0);
  EXPECT_EQ(metadataInt("", "event_count"), 0);
}

class AlarmDBTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't" + platform::NewUUIDString() +
                    "') RETURNING id::text");
    // The order is fixed by the ids: the site needs the tenant's, and newCamera needs both.
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
    cam = newCamera("c1");
  }
  std::string newCamera(const std::string& name) {
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site + "', '" +
                  name + "') RETURNING id::text");
  }
  // The threshold is a string because it goes into the statement as SQL text: "NULL" leaves the
  // rule without one, "2" means two seconds. The name and conditions are placed between single
  // quotes as they are, so they must not contain one. The priority is fixed at 60, which the tests
  // expect to find on the alarm.
  std::string newRule(const std::string& name, const std::string& conditions, int cooldown = 0,
                      std::string escalate = "NULL") {
    return Scalar("INSERT INTO alarm_rules (tenant_id, name, conditions, priority, cooldown_sec, "
                  "escalate_after_seconds) VALUES ('" +
                  tenant + "', '" + name + "', '" + conditions + "', 60, " + std::to_string(cooldown) + ", " +
                  escalate + ") RETURNING id::text");
  }
  // An empty ruleID stores NULL, which ties the channel to no single rule; the cooldown test
  // relies on such a channel getting the delivery of its rule.
  std::string newChannel(const std::string& name, const std::string& ruleID = "") {
    std::string ch = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + tenant +
                            "', '" + name + "', 'webhook', '{\"url\":\"http://x\"}') RETURNING id::text");
    Scalar("INSERT INTO notification_rules (tenant_id, channel_id, alarm_rule_id) VALUES ('" + tenant + "', '" + ch +
           "', " + (ruleID.empty() ? std::string("NULL") : "'" + ruleID + "'") + ") RETURNING id::text");
    return ch;
  }
  // The initialiser is positional, so it must follow the field order of EventInfo. Every event
  // gets a new id, which lets a test tell which event an alarm was last merged with.
  EventInfo event(Time t, std::string type = "motion", std::string severity = "info") {
    return EventInfo{tenant, cam, platform::NewUUIDString(), std::move(type), std::move(severity), t};
  }
  // The argument is what follows FROM: a table and its WHERE clause. The result is text, hence the
  // comparisons with "1" and not 1.
  std::string count(const std::string& sqlTail) { return Scalar("SELECT count(*) FROM " + sqlTail); }

  std::string tenant, site, cam;
};

// Follows one camera and rule with a 300 s cooldown through fixed event times: raised at 10:00:00,
// merged at 10:01:00, held back at 10:04:00 and raised anew at 10:05:00.
TEST_F(AlarmDBTest, RaisesMergesAndHonoursTheCooldownFromTheRaiseTime) {
  const std::string rule = newRule("r", R"({"event_types":["motion"]})", 300);
  const std::string ch = newChannel("hook");
  Generator g(Options{.Pool = SharedPool(), .Enqueue = notify::Enqueue});

  g.OnEvent(event(at("2026-06-01T10:00:00Z")));
  ASSERT_EQ(count("alarms WHERE tenant_id = '" + tenant + "'"), "1");
  const std::string alarm = Scalar("SELECT id::text FROM alarms WHERE tenant_id = '" + tenant + "'");
  EXPECT_EQ(Scalar("SELECT state || ' ' || priority || ' ' || (metadata->>'event_count') || ' ' || "
                   "(metadata->>'source') FROM alarms WHERE id = '" + alarm + "'"),
            "active 60 1 motion");
  EXPECT_EQ(Scalar("SELECT raised_at = '2026-06-01T10:00:00Z' FROM alarms WHERE id = '" + alarm + "'"), "t");
  // The first history record has no from_state, and in SQL joining NULL with || makes the whole
  // text NULL, so coalesce is needed to see the other parts.
  EXPECT_EQ(Scalar("SELECT coalesce(from_state, 'NULL') || ' ' || to_state || ' ' || note FROM alarm_history "
                   "WHERE alarm_id = '" + alarm + "'"),
            "NULL active generated");
  // One raised delivery whose body has no metadata key.
  EXPECT_EQ(count("notification_deliveries WHERE alarm_id = '" + alarm + "' AND trigger = 'raised' AND channel_id = '" +
                  ch + "'"),
            "1");
  // The ? operator asks whether the key exists, so a metadata member holding null would fail this
  // check too.
  EXPECT_EQ(Scalar("SELECT (payload ? 'metadata')::text || ' ' || (payload->>'raised_at') || ' ' || "
                   "(payload->>'event_count') || ' ' || (payload->>'state') FROM notification_deliveries "
                   "WHERE alarm_id = '" + alarm + "'"),
            "false 2026-06-01T10:00:00Z 1 active");

  // Acknowledged, it still absorbs: state kept, count 2, no new delivery.
  Scalar("UPDATE alarms SET state = 'acknowledged' WHERE id = '" + alarm + "' RETURNING 1");
  EventInfo second = event(at("2026-06-01T10:01:00Z"));
  g.OnEvent(second);
  // The merge also moves triggering_event_id to the newest event.
  EXPECT_EQ(Scalar("SELECT state || ' ' || (metadata->>'event_count') || ' ' || triggering_event_id::text FROM alarms "
                   "WHERE id = '" + alarm + "'"),
            "acknowledged 2 " + second.EventID);
  EXPECT_EQ(count("notification_deliveries WHERE tenant_id = '" + tenant + "'"), "1");

  // Cleared at 10:02: 10:04 is inside the cooldown from the raise, 10:05:01 is not.
  Scalar("UPDATE alarms SET state = 'cleared' WHERE id = '" + alarm + "' RETURNING 1");
  // The cooldown counts from raised_at, not from the clearing: 10:04:00 is 240 s after the raise,
  // under 300, so no alarm is raised.
  g.OnEvent(event(at("2026-06-01T10:04:00Z")));
  EXPECT_EQ(count("alarms WHERE tenant_id = '" + tenant + "'"), "1");
  g.OnEvent(event(at("2026-06-01T10:05:00Z")));  // exactly 300 s: not strictly later, so not held back
  EXPECT_EQ(count("alarms WHERE tenant_id = '" + tenant + "'"), "2");
}

// Of five rules only a and b may raise: c names another camera, "off" is disabled, and the
// conditions of "bad" do not decode, which must not keep the others from being applied.
TEST_F(AlarmDBTest, TwoRulesDisabledRulesAndMissingEventCount) {
  const std::string a = newRule("a", R"({"event_types":["motion"]})");
  const std::string b = newRule("b", R"({"event_types":["motion"],"camera_ids":[")" + cam + R"("]})");
  newRule("c", R"({"event_types":["motion"],"camera_ids":["11111111-1111-1111-1111-111111111111"]})");
  const std::string off = newRule("off", R"({"event_types":["motion"]})");
  Scalar("UPDATE alarm_rules SET enabled = false WHERE id = '" + off + "' RETURNING 1");
  newRule("bad", R"({"event_types":"motion"})");
  Generator g(Options{.Pool = SharedPool()});

  g.OnEvent(event(at("2026-06-01T11:00:00Z")));
  EXPECT_EQ(count("alarms WHERE tenant_id = '" + tenant + "'"), "2");
  // The count before shows that no other rule raised anything; this one shows that the two alarms
  // belong to a and b.
  EXPECT_EQ(count("alarms WHERE rule_id IN ('" + a + "', '" + b + "')"), "2");

  // A merge into metadata without event_count sets it to 1.
  Scalar("UPDATE alarms SET metadata = '{\"source\":\"motion\"}' WHERE rule_id = '" + a + "' RETURNING 1");
  g.OnEvent(event(at("2026-06-01T11:00:05Z")));
  EXPECT_EQ(Scalar("SELECT metadata->>'event_count' FROM alarms WHERE rule_id = '" + a + "'"), "1");
  // Rule b's metadata was left alone, so its count goes from 1 to 2 on the same event.
  EXPECT_EQ(Scalar("SELECT metadata->>'event_count' FROM alarms WHERE rule_id = '" + b + "'"), "2");
}

// The queueing step shares the transaction of the alarm and its history record, so its error
// undoes both. OnEvent returns nothing, so the empty tables are the evidence.
TEST_F(AlarmDBTest, AFailingQueueingStepLeavesNothing) {
  newRule("r", R"({"event_types":["motion"]})");
  Generator g(Options{.Pool = SharedPool(), .Enqueue = [](const platform::Context&, db::Tx&, const notify::AlarmEvent&) {
                        return Error::New("queue down");
                      }});
  g.OnEvent(event(at("2026-06-01T12:00:00Z")));
  EXPECT_EQ(count("alarms WHERE tenant_id = '" + tenant + "'"), "0");
  EXPECT_EQ(count("alarm_history WHERE tenant_id = '" + tenant + "'"), "0");
}

TEST_F(AlarmDBTest, TheLoserOfAConcurrentRaiseMergesIntoTheWinner) {
  const std::string rule = newRule("r", R"({"event_types":["motion"]})");
  Generator g(Options{.Pool = SharedPool()});

  // The winner's raise is in flight: its open alarm is inserted but not
  // yet committed when the second event arrives.
  auto tx = Pool().Begin(Ctx());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(Ctx(),
                       "INSERT INTO alarms (tenant_id, camera_id, rule_id, state, priority, raised_at, metadata) "
                       "VALUES ($1, $2, $3, 'active', 60, now(), '{\"event_count\":1}')",
                       tenant, cam, rule));
  EventInfo loser = event(platform::Now());
  // The event needs its own thread: its insert waits for the transaction held open here, so a
  // direct call would block the very commit it waits for until its 5 s deadline ended it.
  std::thread t([&] { g.OnEvent(loser); });
  std::this_thread::sleep_for(300ms);  // the loser's insert now waits on the unique index
  // Commit returns an Error, which is true on failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(tx->Commit(Ctx()));
  t.join();
  EXPECT_EQ(count("alarms WHERE tenant_id = '" + tenant + "'"), "1");
  // The winner's row was inserted with a count of 1; a count of 2 with the loser's event id shows
  // that the loser merged and did not drop its event.
  EXPECT_EQ(Scalar("SELECT (metadata->>'event_count') || ' ' || triggering_event_id::text FROM alarms WHERE tenant_id = '" +
                   tenant + "'"),
            "2 " + loser.EventID);
}

// Two cameras under two rules give four alarms, and only the one of cam under r may escalate: r
// has a 2 s threshold, while the 0 of "never" switches escalation off.
TEST_F(AlarmDBTest, EscalatesActiveAlarmsAfterTheirThreshold) {
  const std::string rule = newRule("r", R"({"event_types":["motion"]})", 0, "2");
  const std::string never = newRule("never", R"({"event_types":["motion"]})", 0, "0");
  const std::string ch = newChannel("hook", rule);
  Generator g(Options{.Pool = SharedPool(), .Enqueue = notify::Enqueue});
  g.OnEvent(event(platform::Now()));
  const std::string cam2 = newCamera("c2");
  EventInfo other = event(platform::Now());
  other.CameraID = cam2;
  g.OnEvent(other);
  // The alarm of cam2 under rule r is acknowledged: never escalated automatically.
  const std::string acked = Scalar("SELECT id::text FROM alarms WHERE camera_id = '" + cam2 + "' AND rule_id = '" +
                                   rule + "'");
  Scalar("UPDATE alarms SET state = 'acknowledged' WHERE id = '" + acked + "' RETURNING 1");
  const std::string target = Scalar("SELECT id::text FROM alarms WHERE camera_id = '" + cam + "' AND rule_id = '" +
                                    rule + "'");

  // A batch size of 0 selects the default of 50, and the 200 ms interval lets passes come soon
  // after the threshold is reached.
  auto esc = NewEscalator(SharedPool(), std::make_shared<audit::Writer>(SharedPool()), 200ms, 0);
  EXPECT_EQ(esc->batchSize(), 50);
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  std::thread loop([&, ctx = ctx] { esc->Run(ctx); });
  // Polls up to 50 times with 100 ms between, about 5 s, which leaves room beyond the 2 s
  // threshold. Running out does not fail here; the state check after the join does.
  for (int i = 0; i < 50 && Scalar("SELECT state FROM alarms WHERE id = '" + target + "'") != "escalated"; ++i)
    std::this_thread::sleep_for(100ms);
  // The loop runs until its context ends, so cancelling has to come before the join or the join
  // would not return.
  cancel();
  loop.join();

  EXPECT_EQ(Scalar("SELECT state FROM alarms WHERE id = '" + target + "'"), "escalated");
  EXPECT_EQ(Scalar("SELECT note FROM alarm_history WHERE alarm_id = '" + target + "' AND to_state = 'escalated'"),
            "auto-escalated after 2s");
  // The tenant is new to this test, so its one audit row is the escalation's; 'none' shows that no
  // user is recorded for the system's action.
  EXPECT_EQ(Scalar("SELECT actor_type || ' ' || coalesce(actor_user_id::text, 'none') || ' ' || action || ' ' || "
                   "target_type || ' ' || target_id::text FROM audit_log WHERE tenant_id = '" + tenant + "'"),
            "system none alarm.escalate alarm " + target);
  EXPECT_EQ(count("notification_deliveries WHERE alarm_id = '" + target + "' AND trigger = 'escalated'"), "1");
  // Unlike the payload of a raised alarm, this one carries the alarm's metadata.
  EXPECT_EQ(Scalar("SELECT (payload->>'state') || ' ' || (payload->>'trigger') || ' ' || (payload->>'event_count') || "
                   "' ' || (payload->'metadata'->>'source') FROM notification_deliveries WHERE alarm_id = '" + target +
                   "' AND trigger = 'escalated'"),
            "escalated escalated 1 motion");
  EXPECT_EQ(Scalar("SELECT state FROM alarms WHERE id = '" + acked + "'"), "acknowledged");
  // Two alarms are expected because the rule raised one for each camera.
  EXPECT_EQ(count("alarms WHERE rule_id = '" + never + "' AND state = 'active'"), "2");
}

// The event is dated 5 s back against a threshold of 1 s, so the alarm is due at once and a single
// direct pass is enough.
TEST_F(AlarmDBTest, AFailedEscalationLeavesTheAlarmActive) {
  const std::string rule = newRule("r", R"({"event_types":["motion"]})", 0, "1");
  Generator g(Options{.Pool = SharedPool()});
  g.OnEvent(event(platform::Now() - 5s));
  auto esc = NewEscalator(SharedPool(), std::make_shared<audit::Writer>(SharedPool()), 1s, 10);
  esc->enqueue = [](const platform::Context&, db::Tx&, const notify::AlarmEvent&) { return Error::New("queue down"); };
  auto n = esc->escalateOnce(Ctx());
  // An alarm that fails to escalate does not fail the pass: the result holds a value, and the
  // count is 0.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Scalar("SELECT state FROM alarms WHERE rule_id = '" + rule + "'"), "active");
  // The audit and history records are written before the queueing step fails, so their absence
  // shows the rollback.
  EXPECT_EQ(count("audit_log WHERE tenant_id = '" + tenant + "'"), "0");
  EXPECT_EQ(count("alarm_history WHERE tenant_id = '" + tenant + "' AND to_state = 'escalated'"), "0");
}

}  // namespace
}  // namespace lw::alarm
