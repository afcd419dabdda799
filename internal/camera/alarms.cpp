// The event list, the alarm queue (list, detail, summary and the manual
// actions) and the CSV exports of both.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/notify/notify.h"

namespace lw::camera {

namespace {

// A limit outside 1 to 200 falls back to the default instead of being clamped: 0 and 201 both give
// 50, while 200 stays 200. The result is therefore at least 1, which the list methods rely on when
// they take the last row of a full page.
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 200;

int64_t pageSize(int64_t limit) { return limit >= 1 && limit <= kMaxPage ? limit : kDefaultPage; }

// A statement's WHERE conditions with their numbered parameters.
struct conditions {
  // sql and args grow in step: the highest $n in the finished text must equal args.size(). Text
  // that needs a number takes it from next() first, and its value is pushed afterwards.
  std::string sql;
  std::vector<db::Param> args;

  // Names the value that will be pushed next without reserving the number. With only the tenant in
  // args it returns "$2", and it keeps returning "$2" until something is pushed.
  std::string next() const {
    std::string n = std::to_string(args.size() + 1);
    n.insert(n.begin(), '$');
    return n;
  }
  // Appends " AND <left><$n><right>" with the value as $n.
  void add(std::string_view left, db::Param p, std::string_view right = {}) {
    // With the tenant already in args, add("camera_id = ", id, "::uuid") appends " AND camera_id =
    // $2::uuid". The leading AND works because the column constants end in a WHERE condition of
    // their own.
    sql += " AND ";
    sql += left;
    sql += next();
    sql += right;
    args.push_back(std::move(p));
  }
};

// The text stops inside the WHERE clause so that conditions, ORDER BY and LIMIT can be appended.
// The column order is shared with the Scan calls in scanEvents and csvSource<Event>, so a change
// here has to be made in both of them.
constexpr std::string_view kEventColumns =
    "SELECT id::text, camera_id::text, event_type, severity, event_ts, payload::text FROM events WHERE tenant_id = $1";

conditions eventConditions(std::string_view tenantID, const EventFilter& f) {
  conditions c;
  // The tenant goes in as the first parameter without any text, because the column constant
  // already spells out tenant_id = $1. Pushing something ahead of it would shift the numbering and
  // compare the wrong value with the tenant.
  c.args.push_back(db::ToParam(tenantID));
  if (!f.CameraID.empty()) c.add("camera_id = ", db::ToParam(f.CameraID), "::uuid");
  if (!f.EventType.empty()) c.add("event_type = ", db::ToParam(f.EventType));
  if (!f.Severity.empty()) c.add("severity = ", db::ToParam(f.Severity));
  // The range includes From and excludes To, so two adjoining ranges that share a boundary return
  // an event on that boundary once.
  if (auto t = nullableTime(f.From)) c.add("event_ts >= ", db::ToParam(*t));
  if (auto t = nullableTime(f.To)) c.add("event_ts < ", db::ToParam(*t));
  // An empty list adds no condition and so means every camera of the tenant, not none. A caller
  // has to handle a user without any cameras before building the filter.
  if (!f.RestrictCameras.empty()) c.add("camera_id = ANY(", db::ToParam(f.RestrictCameras), "::uuid[])");
  return c;
}

Result<std::vector<Event>> scanEvents(const db::Rows& rows, size_t keep) {
  // Callers fetch one row more than they keep. With keep 50 and 51 rows, 50 events come back, and
  // the caller sees from rows.size() that another page exists.
  std::vector<Event> out(std::min(keep, rows.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    Event& e = out[i];
    LW_CHECK(rows[i].Scan(e.ID, e.CameraID, e.EventType, e.Severity, e.EventTS, e.Payload));
  }
  return out;
}

// scanAlarm reads these columns by position, for the list, the detail and the CSV export alike.
// Only $1 is taken here, so GetAlarm can append its own condition on $2.
constexpr std::string_view kAlarmColumns =
    "SELECT id::text, camera_id::text, rule_id::text, triggering_event_id::text, state, priority, assigned_to::text, "
    "raised_at, acknowledged_at, cleared_at, metadata::text FROM alarms WHERE tenant_id = $1";

conditions alarmConditions(std::string_view tenantID, const AlarmFilter& f) {
  conditions c;
  c.args.push_back(db::ToParam(tenantID));
  // "open" is not a stored state but shorthand for the three states an alarm can have before it is
  // cleared. AlarmSummaryOf spells out the same three, so the two lists have to change together.
  // Other non-empty text is compared with the column as it stands.
  if (f.State == "open") {
    c.sql += " AND state IN ('active', 'acknowledged', 'escalated')";
  } else if (!f.State.empty()) {
    c.add("state = ", db::ToParam(f.State));
  }
  if (!f.CameraID.empty()) c.add("camera_id = ", db::ToParam(f.CameraID), "::uuid");
  if (!f.AssignedTo.empty()) c.add("assigned_to = ", db::ToParam(f.AssignedTo), "::uuid");
  if (auto t = nullableTime(f.From)) c.add("raised_at >= ", db::ToParam(*t));
  if (auto t = nullableTime(f.To)) c.add("raised_at < ", db::ToParam(*t));
  if (!f.RestrictCameras.empty()) c.add("camera_id = ANY(", db::ToParam(f.RestrictCameras), "::uuid[])");
  return c;
}

Error scanAlarm(const db::Row& row, Alarm& a) {
  return row.Scan(a.ID, a.CameraID, a.RuleID, a.TriggeringEventID, a.State, a.Priority, a.AssignedTo, a.RaisedAt,
                  a.AcknowledgedAt, a.ClearedAt, a.Metadata);
}

Result<std::vector<Alarm>> scanAlarms(const db::Rows& rows, size_t keep) {
  std::vector<Alarm> out(std::min(keep, rows.size()));
  for (size_t i = 0; i < out.size(); ++i) LW_CHECK(scanAlarm(rows[i], out[i]));
  return out;
}

// Appends the keyset condition "(timeColumn, id) < (ts, id)": the rows
// after that one in the order newest first, ties by id descending.
void keysetAfter(conditions& c, std::string_view timeColumn, platform::Time ts, const std::string& id) {
  // With only the tenant in args and event_ts as the column, the result is " AND (event_ts, id) <
  // ($2, $3::uuid)". The row comparison looks at the id only when the times are equal, so rows
  // sharing a timestamp are neither skipped nor repeated at a page boundary.
  std::string left = "(";
  left += timeColumn;
  left += ", id) < (";
  c.add(left, db::ToParam(ts));
  c.sql += ", ";
  // add() has already pushed the time, so next() now gives the number of the id. The id must be
  // pushed after this call, or the placeholder would point one past it.
  c.sql += c.next();
  c.sql += "::uuid)";
  c.args.push_back(db::Param::Text(id));
}

// Appends the keyset condition of a cursor over (timeColumn, id).
Error afterCursor(conditions& c, std::string_view cursor, std::string_view timeColumn) {
  // An empty cursor asks for the first page and leaves the conditions untouched. A cursor that
  // does not decode is reported as ErrInvalidCursor instead of silently starting over.
  if (cursor.empty()) return {};
  auto after = decodeCursor(cursor);
  if (!after) return ErrInvalidCursor;
  keysetAfter(c, timeColumn, after->first, after->second);
  return {};
}

// Where the CSV exports read their rows.
template <class Row>
struct csvSource;

template <>
struct csvSource<Event> {
  static constexpr std::string_view columns = kEventColumns;
  // timeColumn and at() must refer to the same value: streamCSV sorts by the column and continues
  // after at() of the last row. If they differed, batches would overlap or leave gaps.
  static constexpr std::string_view timeColumn = "event_ts";
  static conditions where(std::string_view tenantID, const EventFilter& f) { return eventConditions(tenantID, f); }
  static Error scan(const db::Row& row, Event& e) {
    return row.Scan(e.ID, e.CameraID, e.EventType, e.Severity, e.EventTS, e.Payload);
  }
  static platform::Time at(const Event& e) { return e.EventTS; }
};

template <>
struct csvSource<Alarm> {
  static constexpr std::string_view columns = kAlarmColumns;
  static constexpr std::string_view timeColumn = "raised_at";
  static conditions where(std::string_view tenantID, const AlarmFilter& f) { return alarmConditions(tenantID, f); }
  static Error scan(const db::Row& row, Alarm& a) { return scanAlarm(row, a); }
  static platform::Time at(const Alarm& a) { return a.RaisedAt; }
};

// Rows a CSV export reads at once: what a held answer costs besides its
// output buffers.
constexpr int64_t kCSVBatch = 256;

struct transitionSpec {
  // The states the alarm may be in beforehand. transitionTx checks the current state against this
  // set before it opens a transaction.
  const nameSet* allowedFrom;
  std::string_view toState;
  std::string_view action;
  bool setAck;
  bool setClear;
  // An empty trigger means that the transition queues no notification.
  std::string_view notifyTrigger;
};

// Acknowledging and clearing each stamp their own column. Escalating stamps neither, and it is the
// only one of the three with a notification trigger. Clearing leaves acknowledged_at as it was, so
// a cleared alarm still shows whether and when it was acknowledged.
const transitionSpec ackSpec{&alarmAcknowledgeFrom, "acknowledged", "alarm.acknowledge", true, false, ""};
const transitionSpec escalateSpec{&alarmEscalateFrom, "escalated", "alarm.escalate", false, false, "escalated"};
const transitionSpec clearSpec{&alarmClearFrom, "cleared", "alarm.clear", false, true, ""};

// One history row, stamped when written: after the alarm's row lock was
// taken, so the rows of one alarm follow the order of its transitions.
Error appendAlarmHistory(const Context& ctx, db::Tx& tx, std::string_view tenantID, std::string_view alarmID,
                         std::optional<std::string> from, std::string_view to, const Actor& actor,
                         std::string_view note) {
  // now() would not do here: PostgreSQL keeps it fixed at the start of the transaction, so one
  // that began first but got the row lock second would stamp its row too early. clock_timestamp()
  // reads the clock at the time of the insert.
  auto r = tx.Exec(ctx,
                   "INSERT INTO alarm_history (alarm_id, tenant_id, from_state, to_state, actor_user_id, note, "
                   "occurred_at) VALUES ($1, $2, $3, $4, $5::uuid, $6, clock_timestamp())",
                   alarmID, tenantID, from, to, nullableText(actor.user_id), nullableText(note));
  return r ? Error() : r.error();
}

Result<std::string> currentState(const Context& ctx, db::Pool& pool, std::string_view tenantID,
                                 std::string_view alarmID) {
  // This read takes no lock and runs outside the caller's transaction, so the state may be out of
  // date by the time it is used. Callers repeat it in the WHERE clause of their UPDATE to catch
  // that. An alarm of another tenant is reported as not found.
  LW_TRY(auto row, pool.QueryRow(ctx, "SELECT state FROM alarms WHERE id = $1 AND tenant_id = $2", alarmID, tenantID));
  if (!row) return Fail(ErrAlarmNotFound);
  return row->Get<std::string>(0);
}

}  // namespace

int64_t EventCount(std::string_view metadata) {
  // Text that does not parse, a value that is not an object, and a missing or non-numeric
  // event_count all count as 0, so odd metadata does not stop an escalation.
  auto j = platform::ParseJson(metadata);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("event_count");
  if (it == j->end() || !it->is_number()) return 0;
  // Integers are read directly because a double cannot hold every whole number above 2^53. A
  // fractional value is cut towards zero below, so 2.9 gives 2.
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(it->get<double>());
}

Error Store::appendAudit(const Context& ctx, std::string_view tenantID, const Actor& actor,
                         const auditRecord& rec) const {
  // A store without an audit writer returns an error here, so a CSV export fails before its first
  // row instead of running unrecorded.
  if (!opt_.audit) return Error::New("camera: no audit writer configured");
  return opt_.audit->Append(ctx, userAuditEntry(tenantID, actor, rec));
}

Error Store::appendOutcome(const Context& ctx, std::string_view tenantID, const Actor& actor, auditRecord rec,
                           std::string_view outcome, std::string_view reason) const {
  // rec is a copy, so the caller's record keeps its own metadata. Whatever the copy held is
  // replaced by the outcome.
  rec.metadata = outcomeMetadata(outcome, reason);
  return appendAudit(ctx, tenantID, actor, rec);
}

// ---- Events ----------------------------------------------------------------------

Result<std::pair<std::vector<Event>, std::string>> Store::ListEvents(const Context& ctx, std::string_view tenantID,
                                                                    const EventFilter& f, const Actor&) {
  const int64_t limit = pageSize(f.Limit);
  conditions c = eventConditions(tenantID, f);
  LW_CHECK(afterCursor(c, f.Cursor, "event_ts"));
  // The number for LIMIT is taken after the filter and cursor conditions have pushed their values,
  // because it depends on how many there are. Its value is pushed right after.
  std::string sql = std::string(kEventColumns) + c.sql + " ORDER BY event_ts DESC, id DESC LIMIT " + c.next();
  // One row beyond the page shows whether more follow, without a separate count query.
  c.args.push_back(db::ToParam(limit + 1));
  LW_TRY(db::Rows rows, opt_.pool->Run(ctx, sql, c.args));
  LW_TRY(std::vector<Event> events, scanEvents(rows, static_cast<size_t>(limit)));
  std::string next;
  // The cursor names the last event returned, not the extra one, because the next page starts
  // strictly after it. With limit 50 and 51 rows it points at the 50th, and the 51st opens the
  // next page. With 50 rows or fewer it stays empty.
  if (rows.size() > events.size()) next = encodeCursor(events.back().EventTS, events.back().ID);
  return std::pair{std::move(events), std::move(next)};
}

Error Store::StreamEventsCSV(const Context& ctx, std::string_view tenantID, const EventFilter& f,
                             const Actor& actor, const CSVBegin& begin,
                             const std::function<Error(const Event&)>& row) {
  // The export uses the filter's conditions but neither its Limit nor its Cursor: it starts at the
  // newest event and runs up to the configured cap.
  return streamCSV<Event>(ctx, tenantID, f, actor, "events.export", begin, row);
}

// ---- CSV exports ---------------------------------------------------------------------

Result<std::shared_ptr<void>> Store::takeCSVExport(std::string_view tenantID, std::string_view userID) {
  std::pair<std::string, std::string> key{std::string(tenantID), std::string(userID)};
  {
    std::lock_guard lk(csv_mu_);
    // A user seen for the first time gets an entry of 0. Check and increment happen under one
    // lock, so two requests arriving together cannot both take the last place. With
    // csv_exports_per_user at 2, the third export running at once is refused.
    int& n = csv_running_[key];
    if (n >= opt_.csv_exports_per_user) return Fail(ErrTooManyCSVExports);
    ++n;
  }
  // The pointer is null and serves only to carry the deleter, which shared_ptr runs even for a
  // null pointer once the last copy is gone. That gives the place back however the export ends.
  // The deleter uses this, so the store must outlive the handle.
  return std::shared_ptr<void>(nullptr, [this, key = std::move(key)](void*) {
    std::lock_guard lk(csv_mu_);
    // The entry is removed with the user's last export, so the map does not keep growing with
    // users who once ran one.
    if (--csv_running_[key] <= 0) csv_running_.erase(key);
  });
}

template <class Row, class Filter>
Error Store::streamCSV(const Context& ctx, std::string_view tenantID, const Filter& f, const Actor& actor,
                       std::string_view action, const CSVBegin& begin, const std::function<Error(const Row&)>& row) {
  using src = csvSource<Row>;
  // The handle has to stay in a named local variable: its lifetime is what holds the user's place
  // until the function returns, errors included.
  LW_TRY(std::shared_ptr<void> place, takeCSVExport(tenantID, actor.user_id));
  const int64_t cap = opt_.csv_export_max_rows;
  const std::string order =
      " ORDER BY " + std::string(src::timeColumn) + " DESC, id DESC";
  // The cap cuts the export short when a row lies beyond it.
  conditions beyond = src::where(tenantID, f);
  // Skips as many rows as the cap allows and looks for one more. With a cap of 1000 a row comes
  // back only if a 1001st matches. The sort order is the same as that of the batches below.
  std::string sql = "SELECT 1 FROM (" + std::string(src::columns) + beyond.sql + order + " OFFSET " + beyond.next() +
                    " LIMIT 1) beyond";
  beyond.args.push_back(db::ToParam(cap));
  LW_TRY(db::Rows past, opt_.pool->Run(ctx, sql, beyond.args));
  // The audit record is written before begin() and before any row is handed over, so a failed
  // write stops the export while nothing has been sent. The record therefore stands for an export
  // that was started, even if it breaks off later.
  LW_CHECK(appendAudit(ctx, tenantID, actor, {std::string(action), "tenant", std::string(tenantID)}));
  // Tells the caller before the first row whether the cap will cut the export short, since this
  // can no longer be put ahead of the rows later.
  LW_CHECK(begin(!past.empty()));

  // Then a batch at a time, each after the last row handed over.
  int64_t sent = 0;
  std::optional<std::pair<platform::Time, std::string>> last;
  while (sent < cap) {
    // The conditions are rebuilt for each batch because the keyset and LIMIT values differ.
    // Reusing the old object would pile up conditions and parameters.
    conditions c = src::where(tenantID, f);
    // Continuing after a row rather than at an offset keeps the batches aligned while new rows
    // arrive: a newer row sorts ahead of the last one sent and shifts nothing.
    if (last) keysetAfter(c, src::timeColumn, last->first, last->second);
    // The last batch shrinks to what the cap leaves. A cap of 600 gives batches of 256, 256 and
    // 88.
    const int64_t want = std::min(kCSVBatch, cap - sent);
    std::string batchSQL = std::string(src::columns) + c.sql + order + " LIMIT " + c.next();
    c.args.push_back(db::ToParam(want));
    LW_TRY(db::Rows rows, opt_.pool->Run(ctx, batchSQL, c.args));
    for (const db::Row& dbRow : rows) {
      Row r{};
      LW_CHECK(src::scan(dbRow, r));
      LW_CHECK(row(r));
      ++sent;
      // Copies the key out of the row, because r and rows are gone when the next batch is built.
      last.emplace(src::at(r), r.ID);
    }
    // A short batch means that nothing is left. When the matches end exactly on a batch boundary,
    // say 512 rows under a larger cap, a third query returns no rows and ends the loop here.
    if (static_cast<int64_t>(rows.size()) < want) break;
  }
  return {};
}

// ---- Alarms ----------------------------------------------------------------------

Error Store::StreamAlarmsCSV(const Context& ctx, std::string_view tenantID, const AlarmFilter& f,
                             const Actor& actor, const CSVBegin& begin,
                             const std::function<Error(const Alarm&)>& row) {
  return streamCSV<Alarm>(ctx, tenantID, f, actor, "alarms.export", begin, row);
}

Result<std::pair<std::vector<Alarm>, std::string>> Store::ListAlarms(const Context& ctx, std::string_view tenantID,
                                                                    const AlarmFilter& f, const Actor&) {
  const int64_t limit = pageSize(f.Limit);
  conditions c = alarmConditions(tenantID, f);
  LW_CHECK(afterCursor(c, f.Cursor, "raised_at"));
  // raised_at is not written by the transitions or the assignment below, so an alarm keeps its
  // place in this order while people work on it, and cursors already handed out still fit.
  std::string sql = std::string(kAlarmColumns) + c.sql + " ORDER BY raised_at DESC, id DESC LIMIT " + c.next();
  c.args.push_back(db::ToParam(limit + 1));
  LW_TRY(db::Rows rows, opt_.pool->Run(ctx, sql, c.args));
  LW_TRY(std::vector<Alarm> alarms, scanAlarms(rows, static_cast<size_t>(limit)));
  std::string next;
  if (rows.size() > alarms.size()) next = encodeCursor(alarms.back().RaisedAt, alarms.back().ID);
  return std::pair{std::move(alarms), std::move(next)};
}

Result<std::pair<Alarm, std::vector<AlarmHistoryEntry>>> Store::GetAlarm(const Context& ctx,
                                                                        std::string_view tenantID,
                                                                        std::string_view alarmID, const Actor&) {
  LW_TRY(auto row, opt_.pool->QueryRow(ctx, std::string(kAlarmColumns) + " AND id = $2", tenantID, alarmID));
  if (!row) return Fail(ErrAlarmNotFound);
  Alarm a;
  LW_CHECK(scanAlarm(*row, a));
  // The id settles the order of entries with the same time, so repeated reads list them alike.
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         "SELECT from_state, to_state, actor_user_id::text, note, occurred_at "
                                         "FROM alarm_history WHERE alarm_id = $1 AND tenant_id = $2 "
                                         "ORDER BY occurred_at, id",
                                         alarmID, tenantID));
  std::vector<AlarmHistoryEntry> history(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    AlarmHistoryEntry& h = history[i];
    LW_CHECK(rows[i].Scan(h.FromState, h.ToState, h.ActorUserID, h.Note, h.OccurredAt));
  }
  return std::pair{std::move(a), std::move(history)};
}

Result<AlarmSummary> Store::AlarmSummaryOf(const Context& ctx, std::string_view tenantID,
                                           const std::vector<std::string>& restrictCameras, const Actor&) {
  // The SQL text stays the same with or without a camera restriction. For an empty list $2 is sent
  // as NULL, and the IS NULL test then lets every camera of the tenant through.
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx,
                                         "SELECT state, count(*) FROM alarms WHERE tenant_id = $1 "
                                         "AND state IN ('active', 'acknowledged', 'escalated') "
                                         "AND ($2::uuid[] IS NULL OR camera_id = ANY($2::uuid[])) GROUP BY state",
                                         tenantID,
                                         restrictCameras.empty() ? db::Param() : db::ToParam(restrictCameras)));
  AlarmSummary s;
  // GROUP BY returns no row for a state without alarms, so its field keeps the value it was given
  // when s was created.
  for (const db::Row& row : rows) {
    std::string state;
    int64_t n = 0;
    LW_CHECK(row.Scan(state, n));
    if (state == "active") s.Active = n;
    if (state == "acknowledged") s.Acknowledged = n;
    if (state == "escalated") s.Escalated = n;
  }
  return s;
}

namespace {

// The manual transitions share one routine: read the state, check it,
// change it only while it is still that state, and write history, audit
// and (for an escalation) the notifications in the same transaction.
template <class AuditFn>
Error transitionTx(const Context& ctx, db::Pool& pool, std::string_view tenantID, std::string_view alarmID,
                   const Actor& actor, const transitionSpec& spec, std::string_view note, AuditFn&& audit) {
  LW_TRY(std::string from, currentState(ctx, pool, tenantID, alarmID));
  // Rejects a transition that is plainly not allowed before a transaction is opened. The UPDATE
  // below makes the binding check.
  if (!spec.allowedFrom->contains(from)) return ErrInvalidTransition;
  LW_TRY(db::Tx tx, pool.Begin(ctx));  // rolled back on every way out until committed
  // Stamped when the row is changed, not when the transaction began: a
  // transition that waited for another one's lock comes after it in time.
  std::string set = "state = $4";
  if (spec.setAck) set += ", acknowledged_at = clock_timestamp()";
  if (spec.setClear) set += ", cleared_at = clock_timestamp()";
  // The state read earlier is part of the condition. If two users acknowledge the same active
  // alarm, the second UPDATE waits for the first one's row lock, then finds the state no longer
  // 'active' and changes no row.
  LW_TRY(int64_t n, tx.Exec(ctx, "UPDATE alarms SET " + set + " WHERE id = $1 AND tenant_id = $2 AND state = $3",
                            alarmID, tenantID, from, spec.toState));
  // No row changed means that another transition got in first or the alarm is gone. Returning here
  // drops the transaction, so no history or audit record is left for a change that did not happen.
  if (n == 0) return ErrInvalidTransition;
  // This must follow the UPDATE, whose row lock makes the history times of one alarm run in the
  // order of its transitions.
  LW_CHECK(appendAlarmHistory(ctx, tx, tenantID, alarmID, from, spec.toState, actor, note));
  // An error from the audit callback ends the function before the commit and so undoes the state
  // change as well.
  LW_CHECK(audit(tx, auditRecord{std::string(spec.action), "alarm", std::string(alarmID)}));
  if (!spec.notifyTrigger.empty()) {
    // Read through tx, so the payload describes the row that this transaction has locked. COALESCE
    // turns a missing rule or camera into an empty string for the Scan below.
    LW_TRY(auto row, tx.QueryRow(ctx,
                                 "SELECT COALESCE(rule_id::text, ''), COALESCE(camera_id::text, ''), priority, "
                                 "raised_at, metadata::text FROM alarms WHERE id = $1 AND tenant_id = $2",
                                 alarmID, tenantID));
    if (!row) return ErrAlarmNotFound;
    notify::PayloadInput in;
    LW_CHECK(row->Scan(in.RuleID, in.CameraID, in.Priority, in.RaisedAt, in.Metadata));
    in.AlarmID = std::string(alarmID);
    in.TenantID = std::string(tenantID);
    in.State = std::string(spec.toState);
    in.Trigger = std::string(spec.notifyTrigger);
    in.EventCount = EventCount(in.Metadata);
    LW_CHECK(notify::Enqueue(ctx, tx,
                             notify::AlarmEvent{in.TenantID, in.AlarmID, in.RuleID, in.Trigger,
                                                notify::BuildPayload(in)}));
  }
  return tx.Commit(ctx);
}

}  // namespace

Result<Alarm> Store::AcknowledgeAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                                      const Actor& actor, std::string_view note) {
  return transition(ctx, tenantID, alarmID, actor, 0, note);
}
Result<Alarm> Store::EscalateAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                                   const Actor& actor, std::string_view note) {
  return transition(ctx, tenantID, alarmID, actor, 1, note);
}
Result<Alarm> Store::ClearAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                                const Actor& actor, std::string_view note) {
  return transition(ctx, tenantID, alarmID, actor, 2, note);
}

Result<Alarm> Store::transition(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                                const Actor& actor, int which, std::string_view note) {
  // 0 selects acknowledge, 1 escalate, and any other number clear. The three public methods above
  // pass exactly these numbers.
  const transitionSpec& spec = which == 0 ? ackSpec : which == 1 ? escalateSpec : clearSpec;
  LW_CHECK(transitionTx(ctx, *opt_.pool, tenantID, alarmID, actor, spec, note,
                        [&](db::Tx& tx, const auditRecord& rec) { return appendAuditTx(ctx, tx, tenantID, actor, rec); }));
  // The alarm is read again after the commit, so the result carries the stamps set by the
  // database. An error from this read does not undo the transition.
  LW_TRY(auto got, GetAlarm(ctx, tenantID, alarmID, actor));
  return std::move(got.first);
}

Result<Alarm> Store::AssignAlarm(const Context& ctx, std::string_view tenantID, std::string_view alarmID,
                                 const Actor& actor, const std::optional<std::string>& assignee,
                                 std::string_view note) {
  LW_TRY(std::string state, currentState(ctx, *opt_.pool, tenantID, alarmID));
  // A cleared alarm can no longer be assigned. The three other states are accepted, and assigning
  // does not change them.
  if (state == "cleared") return Fail(ErrInvalidTransition);
  // Without an assignee the check is skipped and the UPDATE writes NULL, which takes the
  // assignment away.
  if (assignee) {
    // The user has to belong to the same tenant. An unknown id and a user of another tenant both
    // give ErrInvalidAssignee, so the caller cannot tell them apart.
    LW_TRY(auto u, opt_.pool->QueryRow(ctx, "SELECT 1 FROM users WHERE id = $1 AND tenant_id = $2", *assignee,
                                       tenantID));
    if (!u) return Fail(ErrInvalidAssignee);
  }
  LW_CHECK(runAudited(ctx, tenantID, actor, {"alarm.assign", "alarm", std::string(alarmID)},
                      std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                        // The state must still be the one read above, because the history row
                        // below records it. If the alarm is escalated in between, the assignment
                        // fails with ErrInvalidTransition, although an escalated alarm could be
                        // assigned on a new attempt.
                        LW_TRY(int64_t n, tx.Exec(ctx,
                                                  "UPDATE alarms SET assigned_to = $4::uuid WHERE id = $1 AND "
                                                  "tenant_id = $2 AND state = $3 AND state <> 'cleared'",
                                                  alarmID, tenantID, state, assignee));
                        if (n == 0) return ErrInvalidTransition;
                        // The same state as from and to marks an entry that is not a transition.
                        // The history row does not hold the assignee, only the actor and the note.
                        return appendAlarmHistory(ctx, tx, tenantID, alarmID, state, state, actor, note);
                      })));
  LW_TRY(auto got, GetAlarm(ctx, tenantID, alarmID, actor));
  return std::move(got.first);
}

}  // namespace lw::camera
