// The store's events, alarms, alarm rules and notification resources on a
// real database.
#include <gtest/gtest.h>

#include <thread>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"

namespace lw::camera {
namespace {

using platform::Time;

// Runs validateAlarmRule over a table without touching the database.
TEST(Validation, AlarmRules) {
  // Supplies a valid name and a priority of 50, so that in the rows built with it the conditions
  // or the given priority alone decide the outcome.
  auto in = [](std::string conditions, int64_t priority = 50) {
    return AlarmRuleInput{.Name = "r", .Conditions = std::move(conditions), .Priority = priority};
  };
  // The last four rows build the input directly to reach the name, cooldown and escalation. A name
  // of one space passes: the final row uses it and is valid, so the two rows before it fail for
  // their -1 and not for the name.
  struct Case {
    AlarmRuleInput input;
    bool ok;
  } cases[] = {
      {in(R"({"event_types":["motion"]})"), true},
      {in(R"({"event_types":["motion"]})", 0), true},
      {in(R"({"event_types":["motion"]})", 100), true},
      {in(R"({"event_types":["motion"]})", -1), false},
      {in(R"({"event_types":["motion"]})", 101), false},
      {in("{}"), false},
      {in("null"), false},
      {in(""), false},
      {in(R"({"event_types":[]})"), false},
      {in(R"({"event_types":[""]})"), false},
      {in(R"({"event_types":"motion"})"), false},
      {in(R"({"event_types":["motion"],"min_severity":"Warning"})"), false},
      {in(R"({"event_types":["motion"],"min_severity":"critical"})"), true},
      // Generation ignores members it does not know: a misspelt one would
      // silently change what the rule covers.
      {in(R"({"event_types":["motion"],"min_severity":"critical","extra":1})"), false},
      {in(R"({"event_types":["motion"],"camera_id":"0b6f1f3e-5f55-4c39-9b0e-1a2b3c4d5e6f"})"), false},
      {in(R"({"event_types":["motion"],"camera_ids":["{0B6F1F3E-5F55-4C39-9B0E-1A2B3C4D5E6F}"]})"), true},
      {in(R"({"event_types":["motion"],"camera_ids":["cam-1"]})"), false},
      {AlarmRuleInput{.Conditions = R"({"event_types":["motion"]})"}, false},  // no name
      {AlarmRuleInput{.Name = " ", .Conditions = R"({"event_types":["motion"]})", .CooldownSec = -1}, false},
      {AlarmRuleInput{.Name = " ", .Conditions = R"({"event_types":["motion"]})", .EscalateAfterSeconds = -1}, false},
      {AlarmRuleInput{.Name = " ", .Conditions = R"({"event_types":["motion"]})", .EscalateAfterSeconds = 0}, true},
  };
  for (const Case& c : cases) {
    Error err = validateAlarmRule(c.input);
    EXPECT_EQ(!err, c.ok) << c.input.Conditions << " priority " << c.input.Priority;
    if (err) {
      // Matched with Is and not by equality, since some refusals are wrapped with a message of
      // their own.
      EXPECT_TRUE(platform::Is(err, ErrInvalidAlarmRule));
    }
  }
}

// Runs validateChannel over the kinds email, webhook and push, and over kinds it has to refuse.
TEST(Validation, Channels) {
  const std::string mail = R"({"host":"smtp.example.com","port":"587","from":"a@b","to":"c@d"})";
  // The refused email rows have one defect each: a port given as a number, a missing recipient, a
  // line break in an address or host, or a NUL. The escapes sit in raw strings, so the JSON
  // decoder is what turns them into control characters. For push, null is accepted like {}, but
  // empty text and an array are not. Kinds are case-sensitive, and a name of blanks passes where
  // an empty one fails.
  struct Case {
    NotificationChannelInput in;
    bool ok;
  } cases[] = {
      {{"n", "email", mail}, true},
      {{"n", "email", R"({"host":"h","port":587,"from":"a@b","to":"c@d"})"}, false},
      {{"n", "email", R"({"host":"h","port":"587","from":"a@b"})"}, false},
      {{"n", "email", R"({"host":"h","port":"587","from":"a@b","to":"c@d\r\nBcc: x@y"})"}, false},
      {{"n", "email", R"({"host":"h\n","port":"587","from":"a@b","to":"c@d"})"}, false},
      {{"n", "email", R"({"host":"h","port":"587","from":"a@b\u0000","to":"c@d"})"}, false},
      {{"n", "webhook", R"({"url":"https://hooks.example/a?b=c"})"}, true},
      {{"n", "webhook", R"({"url":"not a url"})"}, false},
      {{"n", "webhook", R"({"url":"file:///etc/passwd"})"}, false},
      {{"n", "webhook", R"({"url":"http://u:p@hooks.example/"})"}, false},
      {{"n", "webhook", R"({"url":"http://hooks.example/
X: y"})"}, false},
      {{"n", "webhook", R"({"url":""})"}, false},
      {{"n", "push", "{}"}, true},
      {{"n", "push", "null"}, true},
      {{"n", "push", ""}, false},
      {{"n", "push", "[]"}, false},
      {{"n", "Push", "{}"}, false},
      {{"n", "sms", "{}"}, false},
      {{"   ", "push", "{}"}, true},
      {{"", "push", "{}"}, false},
  };
  for (const Case& c : cases) {
    Error err = validateChannel(c.in);
    EXPECT_EQ(!err, c.ok) << c.in.Kind << " " << c.in.Config;
  }
}

// Gives each test a new tenant with one site, one camera and one user, and a store on the shared
// pool. Rows the tests need are written with plain SQL, so the store's own methods are exercised
// just where a test calls them.
class AlarmStore : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The random slug keeps tenants of different tests from colliding when they share a database.
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't" + platform::NewUUIDString() + "') RETURNING id::text");
    site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'S') RETURNING id::text");
    cam = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                 "', 'c') RETURNING id::text");
    user = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                  "', 'u@x', 'U') RETURNING id::text");
    actor = Actor{user, "10.0.0.1"};
    auto writer = std::make_shared<audit::Writer>(SharedPool());
    box = std::make_shared<const secret::Box>(*secret::New(std::string(32, 'k'), 3));
    // The low export cap of 3 lets a handful of rows reach and exceed it; the CSV checks below
    // depend on this number.
    store = NewStore(Options{.pool = SharedPool(), .box = box, .audit = writer, .csv_export_max_rows = 3});
  }
  // Inserts an alarm directly, so a test can pick its state and time. No history row is written,
  // and the metadata's event_count of 2 shows up later in the notification payload.
  std::string alarm(const std::string& state, const std::string& raised, const std::string& camera = "",
                    const std::string& rule = "") {
    // Turns an empty argument into an unquoted NULL, because an empty quoted string is not a valid
    // UUID.
    auto q = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    return Scalar("INSERT INTO alarms (tenant_id, camera_id, rule_id, state, raised_at, metadata) VALUES ('" + tenant +
                  "', " + q(camera) + ", " + q(rule) + ", '" + state + "', '" + raised +
                  "', '{\"event_count\": 2}') RETURNING id::text");
  }
  // The tail is everything after FROM, including the WHERE clause. The count comes back as text,
  // hence comparisons with "0" or "1" in quotes.
  std::string count(const std::string& tail) { return Scalar("SELECT count(*) FROM " + tail); }

  std::string tenant, site, cam, user;
  Actor actor;
  std::shared_ptr<const secret::Box> box;
  std::shared_ptr<Store> store;
};

// Takes one alarm from active through acknowledged and escalated to cleared, and tries a refused
// move at several stops on the way. The history and audit checks at the end rely on those refusals
// leaving nothing behind.
TEST_F(AlarmStore, TransitionsFollowTheStateTableAndOnlyEscalateQueues) {
  const std::string rule = Scalar("INSERT INTO alarm_rules (tenant_id, name) VALUES ('" + tenant + "', 'r') RETURNING id::text");
  const std::string ch = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + tenant +
                                "', 'hook', 'webhook', '{\"url\":\"http://x\"}') RETURNING id::text");
  // The rule names no alarm rule, yet it has to match an alarm that has one. RETURNING 1 gives
  // Scalar a value to read.
  Scalar("INSERT INTO notification_rules (tenant_id, channel_id) VALUES ('" + tenant + "', '" + ch + "') RETURNING 1");
  const std::string a = alarm("active", "2026-06-01T10:00:00Z", cam, rule);

  auto acked = store->AcknowledgeAlarm(Ctx(), tenant, a, actor, "seen");
  ASSERT_TRUE(acked) << acked.error().message();
  EXPECT_EQ(acked->State, "acknowledged");
  EXPECT_TRUE(acked->AcknowledgedAt);
  EXPECT_TRUE(platform::Is(store->AcknowledgeAlarm(Ctx(), tenant, a, actor, "").error(), ErrInvalidTransition));
  // A notification rule is already in place, so zero deliveries shows that acknowledging queues
  // nothing, not that there was nobody to notify.
  EXPECT_EQ(count("notification_deliveries WHERE alarm_id = '" + a + "'"), "0");

  auto esc = store->EscalateAlarm(Ctx(), tenant, a, actor, "");
  ASSERT_TRUE(esc) << esc.error().message();
  EXPECT_EQ(esc->State, "escalated");
  // The payload carries the state after the move, and the 2 comes from the metadata set by the
  // fixture's alarm().
  EXPECT_EQ(Scalar("SELECT trigger || ' ' || (payload->>'state') || ' ' || (payload->>'event_count') || ' ' || "
                   "(payload->>'rule_id') FROM notification_deliveries WHERE alarm_id = '" + a + "'"),
            "escalated escalated 2 " + rule);
  EXPECT_TRUE(platform::Is(store->EscalateAlarm(Ctx(), tenant, a, actor, "").error(), ErrInvalidTransition));

  // Assigning keeps the state and records from = to.
  auto assigned = store->AssignAlarm(Ctx(), tenant, a, actor, user, "yours");
  ASSERT_TRUE(assigned) << assigned.error().message();
  EXPECT_EQ(assigned->AssignedTo.value_or(""), user);
  // A random id belongs to no user. The refusal must leave no history entry, which the list of
  // steps below confirms.
  EXPECT_TRUE(platform::Is(store->AssignAlarm(Ctx(), tenant, a, actor, platform::NewUUIDString(), "").error(),
                           ErrInvalidAssignee));

  ASSERT_TRUE(store->ClearAlarm(Ctx(), tenant, a, actor, ""));
  // Cleared is final: acknowledging, escalating and clearing again are all refused.
  for (int which = 0; which < 3; ++which) {
    auto r = which == 0 ? store->AcknowledgeAlarm(Ctx(), tenant, a, actor, "")
             : which == 1 ? store->EscalateAlarm(Ctx(), tenant, a, actor, "")
                          : store->ClearAlarm(Ctx(), tenant, a, actor, "");
    EXPECT_TRUE(platform::Is(r.error(), ErrInvalidTransition));
  }
  // Even removing the assignee is refused once the alarm is cleared.
  EXPECT_TRUE(platform::Is(store->AssignAlarm(Ctx(), tenant, a, actor, std::nullopt, "").error(), ErrInvalidTransition));
  // An unknown id is reported as not found, distinct from a move the state doesn't allow.
  EXPECT_TRUE(platform::Is(store->ClearAlarm(Ctx(), tenant, platform::NewUUIDString(), actor, "").error(),
                           ErrAlarmNotFound));

  auto detail = store->GetAlarm(Ctx(), tenant, a, actor);
  ASSERT_TRUE(detail);
  std::vector<std::string> steps;
  // Each step reads from>to:note, with a dash for an absent value. The empty notes passed above
  // are expected back as absent.
  for (const auto& h : detail->second)
    steps.push_back(h.FromState.value_or("-") + ">" + h.ToState + ":" + h.Note.value_or("-"));
  EXPECT_EQ(steps, (std::vector<std::string>{"active>acknowledged:seen", "acknowledged>escalated:-",
                                             "escalated>escalated:yours", "escalated>cleared:-"}));
  // Four entries for the four successful calls; the refused ones are not audited.
  EXPECT_EQ(count("audit_log WHERE tenant_id = '" + tenant + "' AND target_id = '" + a + "'"), "4");
}

// In PostgreSQL now() is fixed at the start of the transaction. The clear begins first but gets
// the row last, so a stamp from now() would place it before changes that were committed ahead of
// it. The test requires a time taken after the wait.
TEST_F(AlarmStore, ATransitionThatWaitedForAnotherIsStampedAfterIt) {
  const std::string a = alarm("escalated", "2026-06-01T10:00:00Z", cam);
  // Another session holds the alarm: the clear starts its transaction and
  // waits at its update.
  auto lock = Pool().Begin(Ctx());
  ASSERT_TRUE(lock) << lock.error().message();
  // The row lock lasts until this transaction commits, which holds the clear at its UPDATE for as
  // long as the test needs.
  ASSERT_TRUE(lock->Exec(Ctx(), "SELECT 1 FROM alarms WHERE id = $1 FOR UPDATE", a));
  std::thread clear([&] { ASSERT_TRUE(store->ClearAlarm(Ctx(), tenant, a, actor, "done")); });
  // The pattern follows the text of the store's clearing statement, so rewording that statement
  // makes this wait run out. The query doesn't count itself, since its own text begins with
  // SELECT.
  const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
                              "AND "
                              "query LIKE 'UPDATE alarms SET state%cleared_at%'";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Goes on only when one session is seen waiting. Without this the changes below could be
  // committed before the clear had begun, and the test would pass without proving anything.
  while (Scalar(waiting) != "1") {
    if (std::chrono::steady_clock::now() > giveUp) {
      // Let the clear through so that the thread ends, then fail.
      EXPECT_FALSE(lock->Commit(Ctx()));
      // Destroying a std::thread that is still joinable ends the whole process, so it is joined
      // before FAIL returns.
      clear.join();
      FAIL() << "the clear never waited for the alarm's row";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Meanwhile the alarm is acknowledged and escalated again.
  ASSERT_TRUE(lock->Exec(Ctx(), "UPDATE alarms SET acknowledged_at = clock_timestamp() WHERE id = $1", a));
  // Two clock readings in one statement can fall in the same microsecond; the added one keeps
  // "again" after "ack" when the history is sorted by time.
  ASSERT_TRUE(lock->Exec(Ctx(),
                         "INSERT INTO alarm_history (alarm_id, tenant_id, from_state, to_state, note, occurred_at) "
                         "VALUES ($1, $2, 'escalated', 'acknowledged', 'ack', clock_timestamp()), "
                         "($1, $2, 'acknowledged', 'escalated', 'again', clock_timestamp() + interval '1 microsecond')",
                         a, tenant));
  // The commit releases the row, and the waiting clear then continues from the new values.
  ASSERT_FALSE(lock->Commit(Ctx()));
  clear.join();

  // Equal is enough here, as both stamps may fall in the same microsecond.
  EXPECT_EQ(Scalar("SELECT cleared_at >= acknowledged_at FROM alarms WHERE id = '" + a + "'"), "t");
  auto detail = store->GetAlarm(Ctx(), tenant, a, actor);
  ASSERT_TRUE(detail);
  std::vector<std::string> notes;
  for (const auto& h : detail->second) notes.push_back(h.Note.value_or("-"));
  // The clear has to come last, although its transaction was the first of the two to attempt a
  // change of state.
  EXPECT_EQ(notes, (std::vector<std::string>{"ack", "again", "done"}));
}

// Escalates an alarm whose camera and rule are both NULL; a notification rule without an alarm
// rule must still queue a delivery for it.
TEST_F(AlarmStore, EscalatingAnAlarmWithoutRuleOrCameraQueuesForRulelessNotificationRules) {
  const std::string ch = Scalar("INSERT INTO notification_channels (tenant_id, name, kind, config) VALUES ('" + tenant +
                                "', 'hook2', 'webhook', '{\"url\":\"http://x\"}') RETURNING id::text");
  Scalar("INSERT INTO notification_rules (tenant_id, channel_id) VALUES ('" + tenant + "', '" + ch + "') RETURNING 1");
  const std::string a = alarm("active", "2026-06-01T10:00:00Z");
  // Stores the count as a JSON string where the fixture uses a number. The payload is expected to
  // show 0, not 3, and the escalation must not fail on it.
  Scalar("UPDATE alarms SET metadata = '{\"event_count\":\"3\"}' WHERE id = '" + a + "' RETURNING 1");
  ASSERT_TRUE(store->EscalateAlarm(Ctx(), tenant, a, actor, ""));
  // In SQL, joining with NULL gives NULL, so the expected "||0" also proves that camera_id and
  // rule_id are present as empty strings and not as JSON null.
  EXPECT_EQ(Scalar("SELECT (payload->>'camera_id') || '|' || (payload->>'rule_id') || '|' || (payload->>'event_count') "
                   "FROM notification_deliveries WHERE alarm_id = '" + a + "'"),
            "||0");
}

TEST_F(AlarmStore, ListsPageByTimeAndIdWithFiltersAndScope) {
  const std::string cam2 = Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant + "', '" + site +
                                  "', 'c2') RETURNING id::text");
  // Two alarms share a time, so the order can't come from the time alone. The last one has no
  // camera, which matters for the scoped checks below.
  std::vector<std::string> ids{alarm("active", "2026-06-01T10:00:00Z", cam), alarm("cleared", "2026-06-01T10:00:00Z", cam),
                               alarm("escalated", "2026-06-01T09:00:00Z", cam2), alarm("active", "2026-06-01T08:00:00Z")};
  AlarmFilter f{.Limit = 2};
  auto page1 = store->ListAlarms(Ctx(), tenant, f, actor);
  ASSERT_TRUE(page1);
  ASSERT_EQ(page1->first.size(), 2u);
  ASSERT_FALSE(page1->second.empty());
  f.Cursor = page1->second;
  auto page2 = store->ListAlarms(Ctx(), tenant, f, actor);
  ASSERT_TRUE(page2);
  ASSERT_EQ(page2->first.size(), 2u);
  // The second page is full, with two rows, yet returns no cursor: a full page alone must not
  // announce another one.
  EXPECT_TRUE(page2->second.empty());
  std::set<std::string> seen;
  for (auto* p : {&page1->first, &page2->first})
    for (const Alarm& a : *p) seen.insert(a.ID);
  // Two pages of two rows give four distinct ids, so no alarm was repeated or skipped.
  EXPECT_EQ(seen.size(), 4u);
  // The oldest alarm, raised at 08:00, comes last because the list runs from newest to oldest.
  EXPECT_EQ(page2->first.back().ID, ids[3]);

  auto open = store->ListAlarms(Ctx(), tenant, AlarmFilter{.State = "open"}, actor);
  // The cleared alarm is left out. The limit is unset here, and 0 doesn't mean an empty page.
  EXPECT_EQ(open->first.size(), 3u);
  auto scoped = store->ListAlarms(Ctx(), tenant, AlarmFilter{.RestrictCameras = {cam2}}, actor);
  // Restricting to cam2 also hides the alarm without a camera, so one of the four remains.
  ASSERT_EQ(scoped->first.size(), 1u);
  EXPECT_EQ(scoped->first[0].ID, ids[2]);
  EXPECT_TRUE(platform::Is(store->ListAlarms(Ctx(), tenant, AlarmFilter{.Cursor = "!!"}, actor).error(), ErrInvalidCursor));

  // An empty camera list means the whole tenant: two active, one escalated, and the cleared one
  // counted nowhere.
  auto sum = store->AlarmSummaryOf(Ctx(), tenant, {}, actor);
  EXPECT_EQ(sum->Active, 2);
  EXPECT_EQ(sum->Escalated, 1);
  EXPECT_EQ(sum->Acknowledged, 0);
  // Of the two active alarms one has no camera and drops out once the summary is restricted to
  // cam.
  EXPECT_EQ(store->AlarmSummaryOf(Ctx(), tenant, {cam}, actor)->Active, 1);

  // CSV export: capped at 3, flagged, audited.
  auto exportAlarms = [&](AlarmFilter f) {
    // Holds the exported rows first and the truncated flag second. The store reports the flag
    // through one callback and the rows through another.
    std::pair<std::vector<Alarm>, bool> out;
    Error err = store->StreamAlarmsCSV(
        Ctx(), tenant, f, actor,
        [&](bool truncated) {
          out.second = truncated;
          return Error();
        },
        [&](const Alarm& a) {
          out.first.push_back(a);
          return Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  };
  auto csv = exportAlarms(AlarmFilter{});
  // Four alarms match and the cap is 3, so one is cut off and the flag must be set.
  EXPECT_EQ(csv.first.size(), 3u);
  EXPECT_TRUE(csv.second);
  // Counted before the second export, which goes through the same audited call.
  EXPECT_EQ(count("audit_log WHERE tenant_id = '" + tenant + "' AND action = 'alarms.export'"), "1");
  // Exactly three alarms are open. Reaching the cap without exceeding it is not a truncation.
  auto exact = exportAlarms(AlarmFilter{.State = "open"});
  EXPECT_FALSE(exact.second);
}

// With one row per page, page breaks fall between events of the same time. A cursor made of the
// time alone would repeat or skip some of them; the id has to take part.
TEST_F(AlarmStore, EventsPageBetweenEqualTimestamps) {
  for (int i = 0; i < 3; ++i)
    Scalar("INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts) VALUES ('" + tenant + "', '" + cam +
           "', 'motion', 'info', '2026-06-01T10:00:00Z') RETURNING 1");
  Scalar("INSERT INTO events (tenant_id, event_type, severity, event_ts) VALUES ('" + tenant +
         "', 'access.denied', 'warning', '2026-06-01T11:00:00Z') RETURNING 1");
  std::set<std::string> seen;
  EventFilter f{.Limit = 1};
  // Four pages are enough. The bound makes a cursor that doesn't advance end in a failed count and
  // not in an endless loop.
  for (int i = 0; i < 10; ++i) {
    auto page = store->ListEvents(Ctx(), tenant, f, actor);
    ASSERT_TRUE(page) << page.error().message();
    for (const Event& e : page->first) seen.insert(e.ID);
    if (page->second.empty()) break;
    f.Cursor = page->second;
  }
  EXPECT_EQ(seen.size(), 4u);
  auto scoped = store->ListEvents(Ctx(), tenant, EventFilter{.RestrictCameras = {cam}}, actor);
  // The access event has no camera, so the restriction leaves the three motion events.
  EXPECT_EQ(scoped->first.size(), 3u);
  auto typed = store->ListEvents(Ctx(), tenant, EventFilter{.EventType = "access.denied"}, actor);
  ASSERT_EQ(typed->first.size(), 1u);
  EXPECT_FALSE(typed->first[0].CameraID);
  size_t rows = 0;
  // Starts as true so that the final check for false also proves that the callback was called.
  bool truncated = true;
  Error err = store->StreamEventsCSV(
      Ctx(), tenant, EventFilter{.Severity = "info"}, actor,
      [&](bool t) {
        truncated = t;
        return Error();
      },
      [&](const Event&) {
        ++rows;
        return Error();
      });
  ASSERT_FALSE(err) << err.message();
  // Three info events match, the same number as the cap, so all are written and the flag stays
  // false.
  EXPECT_EQ(rows, 3u);
  EXPECT_FALSE(truncated);
}

// Follows one channel from creation through a change of kind to deletion, and uses it to test the
// rules that refer to it.
TEST_F(AlarmStore, ChannelsKeepTheirSecretSealedAndRulesCheckReferences) {
  auto made = store->CreateNotificationChannel(
      Ctx(), tenant, {"mail", "email", R"({"host":"h","port":"25","from":"a@b","to":"c@d"})", true, "pw"}, actor);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->HasSecret);
  // The escape encoding leaves printable bytes readable, so a position of 0, meaning not found,
  // shows that the password is not stored as plain text.
  EXPECT_EQ(Scalar("SELECT position('pw' in encode(secret_enc, 'escape')) FROM notification_channels WHERE id = '" +
                   made->ID + "'"),
            "0");
  // The name alone has to be unique in the tenant: a channel of another kind with the same name is
  // still a duplicate.
  EXPECT_TRUE(platform::Is(
      store->CreateNotificationChannel(Ctx(), tenant, {"mail", "push", "{}", true, ""}, actor).error(),
      ErrDuplicateChannelName));
  // The mail password does not become a webhook's signing key: turning it
  // into a webhook needs a key of its own.
  EXPECT_TRUE(platform::Is(store->UpdateNotificationChannel(Ctx(), tenant, made->ID,
                                                            {"mail", "webhook", R"({"url":"http://u.example/"})", false, ""},
                                                            actor)
                               .error(),
                           ErrChannelSecretRequired));
  // The same change as before passes once it brings its own key.
  auto updated = store->UpdateNotificationChannel(Ctx(), tenant, made->ID,
                                                  {"mail", "webhook", R"({"url":"http://u.example/"})", false, "k3y"}, actor);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(updated->HasSecret);
  EXPECT_FALSE(updated->Enabled);
  // The space after the colon was not in the input. It comes from the way PostgreSQL prints jsonb,
  // so the config is compared in its stored form.
  EXPECT_EQ(updated->Config, R"({"url": "http://u.example/"})");
  EXPECT_TRUE(platform::Is(store->UpdateNotificationChannel(Ctx(), tenant, platform::NewUUIDString(),
                                                            {"x", "push", "{}", true, ""}, actor)
                               .error(),
                           ErrChannelNotFound));

  // A missing channel makes the rule itself invalid here; the error is not ErrChannelNotFound.
  EXPECT_TRUE(platform::Is(
      store->CreateNotificationRule(Ctx(), tenant, {platform::NewUUIDString(), std::nullopt, 0, true}, actor).error(),
      ErrInvalidNotificationRule));
  // The channel exists this time, so the throttle of -1 is what gets refused.
  EXPECT_TRUE(platform::Is(store->CreateNotificationRule(Ctx(), tenant, {made->ID, std::nullopt, -1, true}, actor).error(),
                           ErrInvalidNotificationRule));
  auto rule = store->CreateNotificationRule(Ctx(), tenant, {made->ID, std::nullopt, 60, true}, actor);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_FALSE(rule->AlarmRuleID);
  ASSERT_FALSE(store->DeleteNotificationChannel(Ctx(), tenant, made->ID, actor));
  // Deleting the channel takes its notification rules with it, so the rule can no longer be read.
  EXPECT_TRUE(platform::Is(store->GetNotificationRule(Ctx(), tenant, rule->ID, actor).error(), ErrNotificationRuleNotFound));
  EXPECT_TRUE(platform::Is(store->DeleteNotificationChannel(Ctx(), tenant, made->ID, actor), ErrChannelNotFound));

  // The test of a push channel without push settings is a result, not an error.
  auto push = store->CreateNotificationChannel(Ctx(), tenant, {"p", "push", "{}", true, ""}, actor);
  auto result = store->TestChannel(Ctx(), tenant, push->ID, actor);
  // The call succeeds and the reason for the failed test travels in the result's Error field.
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->OK);
  EXPECT_EQ(result->Error, "push is not configured on this server");
}

// Covers two separate ways a user loses access, with one user and one subscription for each.
TEST_F(AlarmStore, DisablingOrDeletingAUserDropsTheirPushSubscriptions) {
  const std::string admin = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                                   "', 'admin@x', 'A') RETURNING id::text");
  // Picks the built-in admin role, the one with no tenant. The disabling and deleting below are
  // done by this admin, not by the users concerned.
  Scalar("INSERT INTO user_roles (user_id, role_id) SELECT '" + admin +
         "', id FROM roles WHERE tenant_id IS NULL AND name = 'admin' RETURNING 1");
  const std::string other = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                                   "', 'o@x', 'O') RETURNING id::text");
  ASSERT_FALSE(store->SubscribePush(Ctx(), tenant, user, {"https://push.example/1", "k", "a", ""}));
  ASSERT_FALSE(store->SubscribePush(Ctx(), tenant, other, {"https://push.example/2", "k", "a", ""}));
  // Sets nothing but the status; the subscription has to go as a side effect of the update.
  ASSERT_TRUE(store->UpdateUser(Ctx(), tenant, user, UserInput{.status = "disabled"}, Actor{admin, ""}));
  EXPECT_EQ(count("push_subscriptions WHERE user_id = '" + user + "'"), "0");
  ASSERT_FALSE(store->DeleteUser(Ctx(), tenant, other, admin, Actor{admin, ""}));
  // The first user's row was gone already, so this count tests the deletion path on its own.
  EXPECT_EQ(count("push_subscriptions WHERE user_id = '" + other + "'"), "0");
}

}  // namespace
}  // namespace lw::camera
