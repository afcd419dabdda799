// Automatic escalation of alarms left "active" too long.
#include "internal/alarm/alarm.h"
#include "internal/platform/duration.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"

namespace lw::alarm {

namespace log = platform::log;

// Moves alarms that stayed "active" past their rule's threshold to "escalated" on a timer. Run
// calls pass at the set interval, pass calls escalateOnce and logs its outcome, and escalateOnce
// selects a batch of due alarms and hands them one by one to escalate. There the state change,
// history, audit record and notifications share one transaction, so an alarm that fails stays
// active and due for a later pass.
std::string durationText(int64_t seconds) {
  return platform::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(seconds)).count());
}

int64_t metadataInt(std::string_view raw, std::string_view key) {
  if (raw.empty()) return 0;
  auto j = platform::ParseJson(raw);
  if (!j || !j->is_object()) return 0;
  auto it = j->find(std::string(key));
  if (it == j->end() || !it->is_number()) return 0;
  // Integers are read directly because a double holds them exactly only up to 2^53.
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(it->get<double>());  // toward zero
}

// A zero or negative interval becomes 30 s and such a batch size becomes 50, so neither the timer
// nor the LIMIT gets a value that is not positive.
Escalator::Escalator(std::shared_ptr<db::Pool> pool, std::shared_ptr<audit::Writer> aud,
                     std::chrono::nanoseconds interval, int batchSize)
    : pool_(std::move(pool)),
      aud_(std::move(aud)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::seconds(30)),
      batch_(batchSize > 0 ? batchSize : 50) {}

std::shared_ptr<Escalator> NewEscalator(std::shared_ptr<db::Pool> pool, std::shared_ptr<audit::Writer> aud,
                                        std::chrono::nanoseconds interval, int batchSize) {
  return std::make_shared<Escalator>(std::move(pool), std::move(aud), interval, batchSize);
}

void Escalator::Run(const Context& ctx) {
  platform::RunEvery(ctx, interval_, [&] { pass(ctx); });
}

void Escalator::pass(const Context& ctx) {
  auto n = escalateOnce(ctx);
  if (!n) {
    // A cancelled or timed-out context is how the loop is stopped, so it is not logged as a
    // failure.
    if (!platform::Is(n.error(), platform::ErrCanceled) && !platform::Is(n.error(), platform::ErrDeadlineExceeded))
      log::Warn("alarm: escalation pass failed", "err", n.error());
    return;
  }
  if (*n > 0) log::Info("alarm: auto-escalated", "count", *n);
}

Result<int> Escalator::escalateOnce(const Context& ctx) {
  // The age must be strictly greater than the threshold. The oldest alarms come first, so when
  // more than batch_ are due, the newer ones wait for a later pass.
  LW_TRY(db::Rows rows,
         pool_->Query(ctx,
                      "SELECT a.id::text, a.tenant_id::text, a.rule_id::text, COALESCE(a.camera_id::text, ''), "
                      "a.priority, a.raised_at, a.metadata::text, r.escalate_after_seconds "
                      "FROM alarms a JOIN alarm_rules r ON r.id = a.rule_id "
                      "WHERE a.state = 'active' AND r.escalate_after_seconds IS NOT NULL "
                      "AND r.escalate_after_seconds > 0 "
                      "AND a.raised_at < now() - make_interval(secs => r.escalate_after_seconds) "
                      "ORDER BY a.raised_at LIMIT $1",
                      batch_));
  std::vector<dueAlarm> due(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    dueAlarm& a = due[i];
    // A row that cannot be read ends the pass here, before any alarm is changed.
    LW_CHECK(rows[i].Scan(a.id, a.tenantID, a.ruleID, a.cameraID, a.priority, a.raisedAt, a.metadata, a.afterSecs));
  }
  int done = 0;
  for (const dueAlarm& a : due) {
    if (Error e = escalate(ctx, a)) {
      log::Warn("alarm: escalate failed", "alarm", a.id, "err", e);
      continue;
    }
    ++done;
  }
  return done;
}

Error Escalator::escalate(const Context& ctx, const dueAlarm& a) {
  LW_TRY(db::Tx tx, pool_->Begin(ctx));  // rolled back on every way out until committed
  // The state is checked again because the alarm may have changed since it was selected. The row
  // count tells whether this transaction made the move, so two escalators cannot both record it.
  LW_TRY(int64_t changed,
         tx.Exec(ctx, "UPDATE alarms SET state = 'escalated' WHERE id = $1 AND state = 'active'", a.id));
  if (changed == 0) return {};  // acknowledged, escalated or cleared meanwhile
  LW_CHECK(tx.Exec(ctx,
                   "INSERT INTO alarm_history (alarm_id, tenant_id, from_state, to_state, actor_user_id, note, "
                   "occurred_at) VALUES ($1, $2, 'active', 'escalated', NULL, $3, clock_timestamp())",
                   a.id, a.tenantID, "auto-escalated after " + durationText(a.afterSecs)));
  audit::Entry entry;
  entry.tenant_id = a.tenantID;
  entry.actor_type = "system";
  entry.action = "alarm.escalate";
  entry.target_type = "alarm";
  entry.target_id = a.id;
  LW_CHECK(aud_->AppendTx(ctx, tx, entry));
  notify::PayloadInput in;
  in.AlarmID = a.id;
  in.TenantID = a.tenantID;
  in.CameraID = a.cameraID;
  in.RuleID = a.ruleID;
  in.State = "escalated";
  in.Trigger = "escalated";
  in.Priority = a.priority;
  in.RaisedAt = a.raisedAt;
  in.EventCount = metadataInt(a.metadata, "event_count");
  in.Metadata = a.metadata;
  // Queued in the open transaction: an error here returns before the commit and undoes the state,
  // history and audit record too.
  LW_CHECK(enqueue(ctx, tx, notify::AlarmEvent{a.tenantID, a.id, a.ruleID, "escalated", notify::BuildPayload(in)}));
  return tx.Commit(ctx);
}

}  // namespace lw::alarm
