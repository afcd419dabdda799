// Alarm generation: matching stored events against the tenant's rules,
// merging into the open alarm or raising a new one.
#include "internal/alarm/alarm.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/uuid.h"

namespace lw::alarm {

namespace log = platform::log;
using platform::Json;

namespace {

// The deadline of one OnEvent call, covering all of the event's rules.
constexpr auto kGenTimeout = std::chrono::seconds(5);

// Appends the strings of one array member to out. An absent or null member leaves out as it was,
// so the caller can't tell it from an empty array. A bad element fails the call after earlier ones
// were already appended, which is harmless because decodeConditions drops its result on error.
Error stringList(const Json& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return platform::Errorf("conditions: %s must be an array of strings", key);
  for (const Json& v : *it) {
    if (!v.is_string()) return platform::Errorf("conditions: %s must be an array of strings", key);
    out.push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

// JSON null decodes to empty conditions, and since ruleMatches needs the event's type in
// EventTypes, such a rule matches no event. Other non-object values are errors. Members with
// unfamiliar names are passed over here; unknownConditionMember is what reports them.
Result<ruleConditions> decodeConditions(std::string_view raw) {
  LW_TRY(Json j, platform::ParseJson(raw));
  ruleConditions c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(Error::New("conditions: not a JSON object"));
  LW_CHECK(stringList(j, "event_types", c.EventTypes));
  LW_CHECK(stringList(j, "camera_ids", c.CameraIDs));
  if (auto it = j.find("min_severity"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error::New("conditions: min_severity must be a string"));
    c.MinSeverity = it->get<std::string>();
  }
  return c;
}

// Gives the name of a member that decodeConditions would ignore. No value means either that the
// names are all known or that the text isn't a JSON object, so a caller who needs to tell these
// apart must also decode it.
std::optional<std::string> unknownConditionMember(std::string_view raw) {
  auto j = platform::ParseJson(raw);
  if (!j || !j->is_object()) return std::nullopt;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& key = it.key();
    if (key != "event_types" && key != "min_severity" && key != "camera_ids") return key;
  }
  return std::nullopt;
}

// Puts severities in order so they can be compared: critical is 2, warning is 1, and anything
// else, including info and the empty string, is 0. A rule without min_severity therefore has
// threshold 0 and lets every severity through.
int severityRank(std::string_view s) {
  if (s == "warning") return 1;
  if (s == "critical") return 2;
  return 0;
}

// All three conditions must hold, and an empty list means opposite things: no event types matches
// nothing, while no camera ids matches every camera. For example, a warning event (1) fails a rule
// whose minimum is critical (2) but passes one with no minimum (0).
bool ruleMatches(const ruleConditions& c, const EventInfo& ev) {
  if (std::find(c.EventTypes.begin(), c.EventTypes.end(), ev.EventType) == c.EventTypes.end()) return false;
  if (severityRank(ev.Severity) < severityRank(c.MinSeverity)) return false;
  if (c.CameraIDs.empty()) return true;
  // Compared as UUID values: the rule may name a camera in capitals or in
  // braces, forms its validation accepts.
  auto cam = platform::ParseUUIDAnyForm(ev.CameraID);
  // An event whose camera id doesn't parse can't equal a listed camera. An unparsable id in the
  // rule is merely skipped, so the others in its list still count.
  if (!cam) return false;
  for (const std::string& id : c.CameraIDs) {
    auto u = platform::ParseUUIDAnyForm(id);
    if (u && *u == *cam) return true;
  }
  return false;
}

Generator::Generator(Options opt)
    : pool_(std::move(opt.Pool)), base_(Context::Background()), enqueue_(std::move(opt.Enqueue)) {}

std::shared_ptr<Generator> NewGenerator(Options opt) { return std::make_shared<Generator>(std::move(opt)); }

// Reads the tenant's enabled rules, keeps those that match, then applies them one by one, each in
// its own transaction. Nothing is returned to the event writer: failures end in the log. The rules
// share one deadline, so a slow one leaves less time for those after it.
void Generator::OnEvent(const EventInfo& ev) {
  auto [ctx, cancel] = platform::WithTimeout(base_, kGenTimeout);
  auto rows = pool_->Query(ctx,
                           "SELECT id::text, priority, cooldown_sec, conditions::text FROM alarm_rules "
                           "WHERE tenant_id = $1 AND enabled",
                           ev.TenantID);
  std::vector<matchedRule> matched;
  Error loadErr = rows ? Error() : rows.error();
  if (rows) {
    for (const db::Row& row : *rows) {
      matchedRule r;
      std::string conditions;
      // A row that can't be read gives up the whole event, since the matched list would be
      // incomplete. Undecodable conditions, below, cost just that one rule.
      if (Error e = row.Scan(r.id, r.priority, r.cooldown, conditions)) {
        loadErr = e;
        break;
      }
      auto c = decodeConditions(conditions);
      if (!c) {
        log::Warn("alarm: bad rule conditions json", "rule", r.id, "err", c.error());
        continue;
      }
      if (ruleMatches(*c, ev)) matched.push_back(std::move(r));
    }
  }
  if (loadErr) {
    log::Error("alarm: load rules failed", "tenant", ev.TenantID, "err", loadErr);
    cancel();
    return;
  }
  for (const matchedRule& r : matched) {
    // A failure here has rolled back this rule's transaction alone, so the loop goes on to the
    // next rule.
    if (Error e = applyRule(ctx, ev, r)) log::Error("alarm: generate failed", "tenant", ev.TenantID, "rule", r.id, "err", e);
  }
  cancel();
}

namespace {

// Merges the event into the open alarm of its camera and rule; gives
// whether one absorbed it.
Result<bool> mergeOpen(const Context& ctx, db::Tx& tx, const EventInfo& ev, std::string_view ruleID) {
  // Counts the event in a single UPDATE, so concurrent events can't lose each other's increments.
  // A stored event_count of 4 becomes 5 and 4.7 is cut to 4 and becomes 5; a missing or
  // non-numeric one counts as 0 and becomes 1. RETURNING yields a row when an open alarm was
  // found, which is what the result reports.
  LW_TRY(db::Rows rows,
         tx.Query(ctx,
                  "UPDATE alarms SET triggering_event_id = $4::uuid, "
                  "metadata = jsonb_set(jsonb_set(metadata, '{event_count}', to_jsonb("
                  "  (CASE WHEN jsonb_typeof(metadata->'event_count') = 'number' "
                  "   THEN trunc((metadata->>'event_count')::numeric)::bigint ELSE 0 END) + 1)), "
                  "  '{last_event_ts}', to_jsonb($5::timestamptz)) "
                  "WHERE tenant_id = $1 AND camera_id = $2::uuid AND rule_id = $3::uuid "
                  "AND state IN ('active', 'acknowledged', 'escalated') RETURNING id",
                  ev.TenantID, ev.CameraID, ruleID, ev.EventID, ev.At));
  return !rows.empty();
}

}  // namespace

// Ends in one of three ways: the event joins the open alarm, it is held back by the cooldown, or
// it raises a new alarm with its history row and queued notifications. Merging comes first because
// an open alarm absorbs events whatever its cooldown.
Error Generator::applyRule(const Context& ctx, const EventInfo& ev, const matchedRule& rule) {
  LW_TRY(db::Tx tx, pool_->Begin(ctx));  // rolled back on every way out until committed
  LW_TRY(bool merged, mergeOpen(ctx, tx, ev, rule.id));
  if (merged) return tx.Commit(ctx);

  // The cooldown looks back from the event's own time and counts alarms in any state, closed ones
  // too. With a cooldown of 60 and an event at 12:05:00, an alarm raised after 12:04:00 blocks the
  // insert. ON CONFLICT covers the race in which two events both find no open alarm: one inserts,
  // the other gets no row back.
  LW_TRY(auto inserted,
         tx.QueryRow(ctx,
                     "INSERT INTO alarms (tenant_id, camera_id, rule_id, triggering_event_id, state, priority, "
                     "raised_at, metadata) "
                     "SELECT $1, $2::uuid, $3::uuid, $4::uuid, 'active', $5, $6::timestamptz, "
                     "jsonb_build_object('source', $7::text, 'event_count', 1, 'first_event_ts', $6::timestamptz, "
                     "'last_event_ts', $6::timestamptz) "
                     "WHERE NOT EXISTS (SELECT 1 FROM alarms WHERE tenant_id = $1 AND camera_id = $2::uuid "
                     "AND rule_id = $3::uuid AND raised_at > $6::timestamptz - make_interval(secs => $8)) "
                     "ON CONFLICT (tenant_id, camera_id, rule_id) "
                     "WHERE state IN ('active', 'acknowledged', 'escalated') DO NOTHING RETURNING id::text",
                     ev.TenantID, ev.CameraID, rule.id, ev.EventID, rule.priority, ev.At, ev.EventType,
                     rule.cooldown));
  if (!inserted) {
    // Either the cooldown holds, or another event raised the open alarm
    // first and the insert waited for it: then this event merges into that
    // alarm (the statement sees the other transaction's commit).
    LW_TRY(bool mergedLate, mergeOpen(ctx, tx, ev, rule.id));
    (void)mergedLate;
    // Under a cooldown with no open alarm nothing was written, so this commits an empty
    // transaction and reports success.
    return tx.Commit(ctx);
  }
  LW_TRY(std::string alarmID, inserted->Get<std::string>(0));
  // The history row shares the alarm's transaction, so neither can exist without the other. The
  // from_state is NULL because the alarm had no state before.
  LW_CHECK(tx.Exec(ctx,
                   "INSERT INTO alarm_history (alarm_id, tenant_id, from_state, to_state, actor_user_id, note, "
                   "occurred_at) VALUES ($1, $2, NULL, 'active', NULL, 'generated', clock_timestamp())",
                   alarmID, ev.TenantID));
  // Reached on a raise and not on a merge, so further events on an open alarm queue nothing from
  // here. The queueing runs on the same transaction: if it fails, the alarm and its history row
  // are rolled back too, and no delivery can refer to an alarm that was never committed.
  if (enqueue_) {
    notify::PayloadInput in;
    in.AlarmID = alarmID;
    in.TenantID = ev.TenantID;
    in.CameraID = ev.CameraID;
    in.RuleID = rule.id;
    in.State = "active";
    in.Trigger = "raised";
    in.Priority = rule.priority;
    in.RaisedAt = ev.At;
    in.EventCount = 1;
    notify::AlarmEvent ae{ev.TenantID, alarmID, rule.id, "raised", notify::BuildPayload(in)};
    LW_CHECK(enqueue_(ctx, tx, ae));
  }
  return tx.Commit(ctx);
}

}  // namespace lw::alarm
