/*
 * Serves the HTTP side of camera events, alarms, alarm rules, notification channels, notification
 * rules and deliveries, turning requests into camera::Store calls and results into JSON or CSV. A
 * typical handler parses its parameters or body, takes the principal from the request context,
 * calls the store with the tenant and an actor, and writes either the record or the answer found
 * in an error table. Helpers that fail a check write the response themselves, so the caller must
 * return at once and write nothing more. Writes to rules first work out which cameras the rule
 * covers and compare that with the caller's scope. The handler objects keep no state but the
 * shared store.
 */
#include "internal/api/alarm_handlers.h"

#include "internal/api/authz.h"
#include "internal/api/decode.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/alarm/alarm.h"
#include "internal/camera/errors.h"
#include "internal/egress/egress.h"
#include "internal/platform/log.h"

namespace lw::api {

namespace {

using platform::Zone;

// JSON times go through the nanosecond formatter, in local time; the CSV exports use csvTime,
// which takes the plain RFC3339 formatter instead.
Json timeJSON(platform::Time t) { return platform::FormatRFC3339Nano(t, Zone::kLocal); }
// An unset time is written as an explicit null, so the key is present in the object whether or not
// the moment has come.
Json optTimeJSON(const std::optional<platform::Time>& t) { return t ? timeJSON(*t) : Json(nullptr); }

// When scopeRestriction gives no value the filter receives an empty list, so the store calls below
// can take a plain vector instead of an optional.
std::vector<std::string> restriction(const http::Request& r) {
  return scopeRestriction(r.Ctx()).value_or(std::vector<std::string>{});
}

Json eventJSON(const camera::Event& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["camera_id"] = optJSON(e.CameraID);
  j["type"] = e.EventType;
  j["severity"] = e.Severity;
  j["event_ts"] = timeJSON(e.EventTS);
  j["payload"] = storedJSON(e.Payload);
  return j;
}

// Shared by the list, the single read and the answers to transitions, so a key added here shows up
// in all of them. Optional columns become null instead of being left out.
Json alarmJSON(const camera::Alarm& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["camera_id"] = optJSON(a.CameraID);
  j["rule_id"] = optJSON(a.RuleID);
  j["triggering_event_id"] = optJSON(a.TriggeringEventID);
  j["state"] = a.State;
  j["priority"] = a.Priority;
  j["assigned_to"] = optJSON(a.AssignedTo);
  j["raised_at"] = timeJSON(a.RaisedAt);
  j["acknowledged_at"] = optTimeJSON(a.AcknowledgedAt);
  j["cleared_at"] = optTimeJSON(a.ClearedAt);
  j["metadata"] = storedJSON(a.Metadata);
  return j;
}

Json alarmRuleJSON(const camera::AlarmRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["enabled"] = r.Enabled;
  j["conditions"] = storedJSON(r.Conditions);
  j["priority"] = r.Priority;
  j["cooldown_sec"] = r.CooldownSec;
  // A rule without an escalation delay shows null here, which is not the same as a delay of 0.
  j["escalate_after_seconds"] = optJSON(r.EscalateAfterSeconds);
  j["created_at"] = timeJSON(r.CreatedAt);
  return j;
}

Json channelJSON(const camera::NotificationChannel& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["kind"] = c.Kind;
  j["config"] = storedJSON(c.Config);
  j["enabled"] = c.Enabled;
  // Tells only whether a secret is stored. The secret itself is not part of this object, so a
  // client that must send it again cannot read it back from here.
  j["has_secret"] = c.HasSecret;
  return j;
}

Json notificationRuleJSON(const camera::NotificationRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["channel_id"] = r.ChannelID;
  // Null means the rule is bound to no alarm rule, which notifiedReach below counts as covering
  // every camera.
  j["alarm_rule_id"] = optJSON(r.AlarmRuleID);
  j["throttle_sec"] = r.ThrottleSec;
  j["enabled"] = r.Enabled;
  return j;
}

Json deliveryJSON(const camera::NotificationDelivery& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["alarm_id"] = d.AlarmID;
  j["channel_id"] = d.ChannelID;
  j["trigger"] = d.Trigger;
  j["status"] = d.Status;
  j["attempts"] = d.Attempts;
  j["last_error"] = optJSON(d.LastError);
  j["created_at"] = timeJSON(d.CreatedAt);
  j["sent_at"] = optTimeJSON(d.SentAt);
  return j;
}

// ---- Request records ---------------------------------------------------------------

struct alarmNoteRequest {
  // Stays empty when the body is empty or has no such key; the transition then passes an empty
  // note to the store.
  std::string note;
  // Maps JSON keys to members for the decoder. The table is a function-local static, so it is
  // built once on first use, and C++ guarantees that this first build is safe between threads.
  static const FieldTable<alarmNoteRequest>& jsonFields() {
    static const FieldTable<alarmNoteRequest> t{Field("note", &alarmNoteRequest::note)};
    return t;
  }
};

struct alarmAssignRequest {
  // Unset when the body leaves it out, and handed to AssignAlarm unset; assign checks the text
  // only when it is there.
  std::optional<std::string> assignee_user_id;
  std::string note;
  static const FieldTable<alarmAssignRequest>& jsonFields() {
    static const FieldTable<alarmAssignRequest> t{Field("assignee_user_id", &alarmAssignRequest::assignee_user_id),
                                                  Field("note", &alarmAssignRequest::note)};
    return t;
  }
};

struct alarmRuleRequest {
  std::string name;
  bool enabled = false;
  Json conditions;  // absent stays null, which the store refuses
  int64_t priority = 0;
  int64_t cooldown_sec = 0;
  // Kept optional so that a rule without escalation differs from one whose delay is 0.
  std::optional<int64_t> escalate_after_seconds;
  static const FieldTable<alarmRuleRequest>& jsonFields() {
    static const FieldTable<alarmRuleRequest> t{
        Field("name", &alarmRuleRequest::name),
        Field("enabled", &alarmRuleRequest::enabled),
        Field("conditions", &alarmRuleRequest::conditions),
        Field("priority", &alarmRuleRequest::priority),
        Field("cooldown_sec", &alarmRuleRequest::cooldown_sec),
        Field("escalate_after_seconds", &alarmRuleRequest::escalate_after_seconds)};
    return t;
  }
  // Turns the decoded conditions back into text. That text feeds both conditionsReach and the
  // store, so the scope check and the write judge the same conditions. Absent conditions come out
  // as the text "null".
  camera::AlarmRuleInput toInput() const {
    return camera::AlarmRuleInput{name, enabled, platform::DumpJson(conditions), priority, cooldown_sec,
                                  escalate_after_seconds};
  }
};

struct channelRequest {
  std::string name;
  std::string kind;
  // Three cases stay apart until toInput: unset when the key is absent, the text "null" for an
  // explicit null, and the dumped JSON for anything else.
  std::optional<std::string> config;  // the raw text; absent: none (refused)
  bool enabled = false;
  // An absent secret and an empty one look the same here: both reach the store as empty text.
  std::string secret;
  // The config entry has its own setter in place of Field, because the value is kept as JSON text
  // and not decoded into a typed member.
  static const FieldTable<channelRequest>& jsonFields() {
    static const FieldTable<channelRequest> t{
        Field("name", &channelRequest::name),
        Field("kind", &channelRequest::kind),
        FieldDef<channelRequest>{"config",
                                 [](const Json& j, channelRequest& r) -> Error {
                                   r.config = platform::DumpJson(j);  // null stays "null"
                                   return {};
                                 }},
        Field("enabled", &channelRequest::enabled),
        Field("secret", &channelRequest::secret)};
    return t;
  }
  // An absent config becomes empty text, which is not valid JSON and so cannot be confused with a
  // config the client did send, such as {} or null.
  camera::NotificationChannelInput toInput() const {
    return camera::NotificationChannelInput{name, kind, config.value_or(""), enabled, secret};
  }
};

struct ruleRequest {
  // Empty when the client sent none; toInput keeps that case apart from text that is not an id.
  std::string channel_id;
  std::optional<std::string> alarm_rule_id;
  int64_t throttle_sec = 0;
  bool enabled = false;
  static const FieldTable<ruleRequest>& jsonFields() {
    static const FieldTable<ruleRequest> t{Field("channel_id", &ruleRequest::channel_id),
                                           Field("alarm_rule_id", &ruleRequest::alarm_rule_id),
                                           Field("throttle_sec", &ruleRequest::throttle_sec),
                                           Field("enabled", &ruleRequest::enabled)};
    return t;
  }
  // Ids in their canonical form; text that is no id names nothing.
  camera::NotificationRuleInput toInput() const {
    // Left unset when the body names no alarm rule. Text that is no id still produces a set value,
    // so a mistyped id is not taken for "bound to no alarm rule", which would widen the rule to
    // every camera.
    std::optional<std::string> alarmRule;
    if (alarm_rule_id) alarmRule = idOrNil(*alarm_rule_id);
    // A missing channel id stays empty instead of passing through idOrNil, so the store can tell
    // it from an id that names nothing.
    return camera::NotificationRuleInput{channel_id.empty() ? std::string() : idOrNil(channel_id), alarmRule,
                                         throttle_sec, enabled};
  }
};

// A body that may be empty: an empty body leaves dst as it is. False when
// the request has been answered.
template <class R>
bool readOptionalBody(http::Response& w, http::Request& r, R& dst) {
  // The decoder reports an empty body as errEmptyBody, and that one error is let through with dst
  // keeping its defaults. Any other decode error, such as malformed JSON, is answered here.
  Error err = decodeJSONBody(w, r, dst);
  if (err && !platform::Is(err, errEmptyBody)) {
    writeDecodeError(w, err);
    return false;
  }
  return true;
}

// ---- Error tables ---------------------------------------------------------------------------

const errorAnswer alarmNotFound{&camera::ErrAlarmNotFound, 404, "alarm_not_found", "alarm not found"};
// Each row ties a store error to a status, a code and a message. Errors without a row get
// internalErrorAnswer from the callers below. Rows hold the address of the error object and not
// its value, so the tables do not depend on those objects being initialised first. The single row
// alarmNotFound is copied in and must therefore be defined above.
const errorAnswer transitionAnswers[] = {
    alarmNotFound,
    {&camera::ErrInvalidTransition, 409, "invalid_transition", "alarm not in a state that allows this action"},
    {&camera::ErrInvalidAssignee, 422, "invalid_assignee", "assignee is not a user in this tenant"},
};
// Used for reads as well as writes of alarm rules. Writes go through writeRuleWriteError, which
// looks for a more exact message before it falls back to this table.
const errorAnswer ruleAnswers[] = {
    {&camera::ErrAlarmRuleNotFound, 404, "alarm_rule_not_found", "alarm rule not found"},
    {&camera::ErrInvalidAlarmRule, 422, "invalid_alarm_rule", "invalid alarm rule"},
    {&camera::ErrDuplicateRuleName, 409, "duplicate_rule_name", "an alarm rule with this name already exists"},
};
const errorAnswer channelNotFound{&camera::ErrChannelNotFound, 404, "channel_not_found",
                                  "notification channel not found"};
// Two rows share the code invalid_channel and differ only in their message, so a client that must
// tell a missing secret from other bad input has to read the text.
const errorAnswer channelAnswers[] = {
    channelNotFound,
    {&camera::ErrInvalidChannel, 422, "invalid_channel", "invalid notification channel"},
    {&camera::ErrDuplicateChannelName, 409, "duplicate_channel_name",
     "a notification channel with this name already exists"},
    {&camera::ErrChannelSecretRequired, 422, "invalid_channel",
     "secret must be sent again when the kind, scheme, host, port or use_tls changes"},
};
// Has no row for a duplicate name, since notification rules carry none.
const errorAnswer notificationRuleAnswers[] = {
    {&camera::ErrNotificationRuleNotFound, 404, "notification_rule_not_found", "notification rule not found"},
    {&camera::ErrInvalidNotificationRule, 422, "invalid_notification_rule", "invalid notification rule"},
};
// A separate table because testing a channel can fail on the egress policy, an error the other
// channel handlers do not map.
const errorAnswer testAnswers[] = {
    channelNotFound,
    {&egress::ErrBlocked, 422, "channel_url_blocked", "channel target blocked by egress policy"},
};

// ---- Camera reach of rules --------------------------------------------------------------------

// The cameras an alarm rule's conditions cover: those of "camera_ids", every
// camera without one. Conditions that do not decode reach nothing here: the
// store's validation refuses them.
cameraReach conditionsReach(std::string_view conditions) {
  // Works on conditions from a request and on those read from the store alike, so both sides of an
  // update are measured by the same rule.
  auto c = alarm::decodeConditions(conditions);
  if (!c) return {};
  // This test must come before the list is used: no ids means every camera, not none. Two ids in
  // the list give a reach of exactly those two cameras, an empty list gives the widest reach there
  // is.
  if (c->CameraIDs.empty()) return cameraReach::everyCamera();
  return cameraReach::of(std::move(c->CameraIDs));
}

// The cameras the stored alarm rule `id` covers; nothing when there is no
// such rule (the store answers that).
platform::Result<cameraReach> storedRuleReach(camera::Store& store, http::Request& r, std::string_view tenantID,
                                              std::string_view id) {
  // The read runs under the caller's own actor, like the write that follows it.
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto rule = store.GetAlarmRule(r.Ctx(), tenantID, id, actorFrom(r, p));
  if (!rule) {
    if (platform::Is(rule.error(), camera::ErrAlarmRuleNotFound)) return cameraReach{};
    // Other store errors are passed on, so that a failed read is not mistaken for a rule that
    // covers nothing.
    return platform::Fail(rule.error());
  }
  return conditionsReach(rule->Conditions);
}

// The cameras whose alarms a notification rule reports: those of its alarm
// rule, or every camera for a rule bound to no alarm rule.
platform::Result<cameraReach> notifiedReach(camera::Store& store, http::Request& r, std::string_view tenantID,
                                            const std::optional<std::string>& alarmRuleID) {
  // The id being unset is what decides here. A set id that names no alarm rule goes on to the
  // lookup and yields an empty reach instead of every camera.
  if (!alarmRuleID) return cameraReach::everyCamera();
  return storedRuleReach(store, r, tenantID, *alarmRuleID);
}

// The same for the stored notification rule `id`.
platform::Result<cameraReach> storedNotificationReach(camera::Store& store, http::Request& r,
                                                      std::string_view tenantID, std::string_view id) {
  // Takes two lookups: the notification rule first, then the alarm rule it is bound to. Update and
  // delete use it to learn what the rule covers before they change it.
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto rule = store.GetNotificationRule(r.Ctx(), tenantID, id, actorFrom(r, p));
  if (!rule) {
    if (platform::Is(rule.error(), camera::ErrNotificationRuleNotFound)) return cameraReach{};
    return platform::Fail(rule.error());
  }
  return notifiedReach(store, r, tenantID, rule->AlarmRuleID);
}

// The answer to an error of a rule write: a refusal that names its field
// gives that text.
void writeRuleWriteError(http::Response& w, const Error& err) {
  // Must be tried before the table, which would answer the same status and code but with the
  // general text "invalid alarm rule" in place of the field's own message.
  if (const auto* f = platform::As<camera::InvalidField>(err))
    return WriteError(w, 422, "invalid_alarm_rule", f->message);
  writeMappedError(w, err, ruleAnswers, internalErrorAnswer);
}

// Reads the alarm and checks that its camera is in the caller's scope;
// false when the request has been answered.
bool checkAlarm(const alarmHandlers& h, http::Request& r, http::Response& w, const auth::Principal& p) {
  // The result pairs the alarm with its history; only the alarm is needed for the check. Callers
  // run this before the write, so an alarm out of scope is refused without being changed.
  auto got = h.store->GetAlarm(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!got) {
    // The span of length 1 presents the single row as a table, so that a failed read maps
    // not-found to 404 and all else to the internal error.
    writeMappedError(w, got.error(), std::span(&alarmNotFound, 1), internalErrorAnswer);
    return false;
  }
  // An alarm without a camera belongs to no scope and passes. An unknown id has already been
  // answered with 404 by now, so 403 means that the alarm exists but its camera is out of reach.
  if (got->first.CameraID && !cameraInScope(r.Ctx(), *got->first.CameraID)) {
    WriteError(w, 403, "forbidden", "camera out of scope");
    return false;
  }
  return true;
}

// Common ending of the three note-only transitions and of assign. An alarm in the wrong state
// gives 409, and success returns the alarm as the store handed it back.
void writeTransition(http::Response& w, const platform::Result<camera::Alarm>& a) {
  if (!a) return writeMappedError(w, a.error(), transitionAnswers, internalErrorAnswer);
  WriteJSON(w, 200, alarmJSON(*a));
}

using transitionFn = platform::Result<camera::Alarm> (camera::Store::*)(const platform::Context&, std::string_view,
                                                                          std::string_view, const camera::Actor&,
                                                                          std::string_view);

// Runs any transition that needs only a note; the caller chooses it by passing a Store member
// function of the type above. The body is read first, so a malformed one is answered before the
// store is touched, and the scope check comes before the change.
void doTransition(const alarmHandlers& h, http::Request& r, http::Response& w, transitionFn fn) {
  alarmNoteRequest body;
  if (!readOptionalBody(w, r, body)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!checkAlarm(h, r, w, p)) return;
  // The store is dereferenced before the member pointer is applied because shared_ptr has no ->*
  // operator.
  writeTransition(w, ((*h.store).*fn)(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), body.note));
}

// ---- CSV -----------------------------------------------------------------------------------------

bool leadingSpace(std::string_view s) {
  // Decides, for appendCSVField, whether a field must be quoted so that a reader which trims
  // leading space does not lose it. Only the first character counts.
  if (s.empty()) return false;
  // Plain char may be signed, in which case a byte such as 0xC2 would be negative and the
  // comparisons below would not match.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  // The Unicode white space that may start a field: U+0085, U+00A0,
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // The tests from here on compare raw UTF-8 bytes. U+00A0, for example, is C2 A0. The helper
  // above yields 0 past the end, so a field of one or two bytes is not read beyond its length.
  if (c == 0xC2) return at(1) == 0x85 || at(1) == 0xA0;
  if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80;
  // U+2003 is E2 80 83, and 83 is not above 8A, so it matches the first range. No lower bound is
  // needed, as continuation bytes in valid UTF-8 start at 80.
  if (c == 0xE2 && at(1) == 0x80) return at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF;
  // U+205F is E2 81 9F; it needs its own line because its second byte differs from the range
  // above.
  if (c == 0xE2 && at(1) == 0x81) return at(2) == 0x9F;
  if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80;
  return false;
}

// The CSV body streamed through a 4096-byte buffer.
class csvWriter {
 public:
  // The size is tested only after a whole record has been added, so the buffer can run past its
  // limit. The extra 512 bytes let a record of ordinary length do that without a reallocation.
  explicit csvWriter(http::Response& w) : w_(w) { buf_.reserve(kBuffer + 512); }
  // The fields are views, often of temporaries made in the call itself. They stay valid because
  // those live until the call's full expression ends, and everything is copied into the buffer
  // before this returns.
  void record(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) buf_ += ',';
      first = false;
      appendCSVField(buf_, f);
    }
    buf_ += '\n';
    // Flushing happens between records, never inside one. With 4000 bytes held, a record of 200
    // brings the buffer to 4200 and all 4200 go out in one write.
    if (buf_.size() >= kBuffer) flush();
  }
  // Also has to be called once at the end, by finishCSV, since the last records rarely fill the
  // buffer.
  void flush() {
    if (buf_.empty()) return;
    // Only the first write error is kept. The buffer is emptied even after a failure, so it does
    // not grow while a failing export winds down.
    if (Error e = w_.Write(buf_); e && !err_) err_ = e;
    buf_.clear();
  }
  // A failed write shows up only after a flush, so an export may add several records to the buffer
  // before this reports anything.
  const Error& err() const { return err_; }

 private:
  static constexpr size_t kBuffer = 4096;
  // Held by reference: the response must outlive the writer.
  http::Response& w_;
  std::string buf_;
  Error err_;
};

// Starts the answer. Once this has run the status is fixed at 200, and a later failure can only
// cut the body short, not change the answer to an error.
void csvHeaders(http::Response& w, std::string_view file, bool truncated) {
  w.Headers().Set("Content-Type", "text/csv; charset=utf-8");
  // The name goes between the quotes without escaping, so it must be a plain one; both callers
  // pass a literal.
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + std::string(file) + "\"");
  w.Headers().Set("Cache-Control", "private, no-store");
  // Truncation has to be known before the first row, because a header cannot follow the body. That
  // is why the store passes it to the header callback.
  if (truncated) w.Headers().Set("X-LumenWard-Truncated", "true");
  w.WriteHeader(200);
}

// Ends a CSV export. Before its header went out a failure is answered in
// the error envelope: 429 for a user already running as many exports as
// one may, 500 otherwise. Afterwards the answer is flushed; a write that
// failed (a client that went away) or a read that failed mid-way is logged,
// and the client sees a body cut short.
void finishCSV(http::Response& w, std::optional<csvWriter>& out, const Error& err) {
  // An empty writer proves that the header callback did not run, so the response is still unused
  // and can carry a proper error.
  if (!out) {
    if (platform::Is(err, camera::ErrTooManyCSVExports))
      return WriteError(w, 429, "too_many_exports", "too many exports in progress; try again later");
    return writeMappedError(w, err, {}, internalErrorAnswer);
  }
  // Sends what is left below the buffer limit. It must come before the error test, since this last
  // write can itself be the one that fails.
  out->flush();
  // Write errors are looked at first. The row callbacks return them to the store, so the same
  // failure may come back in err and would otherwise be logged as a failed read.
  if (out->err()) platform::log::Error("csv export write failed", "err", out->err());
  else if (err) platform::log::Error("csv export read failed", "err", err);
}

// CSV has no null, so an unset time becomes an empty cell. A plain Time also fits the parameter
// through the implicit conversion to optional.
std::string csvTime(const std::optional<platform::Time>& t) {
  return t ? platform::FormatRFC3339(*t, Zone::kLocal) : std::string();
}

}  // namespace

// Used by csvWriter above for each cell. A field is quoted when it holds a comma, quote or line
// break, starts with white space, or is exactly backslash-dot, which some bulk loaders read as the
// end of the data. An empty field is written as nothing at all.
void appendCSVField(std::string& out, std::string_view field) {
  const bool quote = field == "\\." || field.find_first_of(",\"\r\n") != std::string_view::npos || leadingSpace(field);
  if (!quote) {
    out += field;
    return;
  }
  // Inside the quotes each quote mark is doubled and everything else, line breaks included, is
  // copied as it is. The field a"b becomes "a""b".
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// ---- Events ----------------------------------------------------------------------------------

void eventHandlers::listEvents(http::Request& r, http::Response& w) const {
  // The parameters are checked one after another, and each helper that returns nothing has already
  // answered, so the client hears of the first bad one only.
  camera::EventFilter f;
  auto ids = uuidParams(w, r, {"camera_id"});
  if (!ids) return;
  if (!windowParams(w, r, f.From, f.To)) return;
  auto limit = parseLimit(w, r);
  if (!limit) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The ids come back in the order in which their names were asked for, so index 0 is camera_id.
  f.CameraID = (*ids)[0];
  f.EventType = std::string(r.QueryValue("type"));
  f.Severity = std::string(r.QueryValue("severity"));
  f.Limit = *limit;
  f.Cursor = std::string(r.QueryValue("after"));
  // The scope goes into the filter and is applied by the store, so nothing has to be removed from
  // the page afterwards.
  f.RestrictCameras = restriction(r);
  auto page = store->ListEvents(r.Ctx(), p.tenant_id, f, actorFrom(r, p));
  if (!page) {
    // The cursor is text sent by the client, so a bad one is the client's error and not an
    // internal failure.
    if (platform::Is(page.error(), camera::ErrInvalidCursor)) return invalidCursor(w);
    return writeMappedError(w, page.error(), {}, internalErrorAnswer);
  }
  Json out = Json::object();
  out["events"] = listJSON(page->first, eventJSON);
  // To be sent back as the "after" parameter to fetch the following page.
  out["next_cursor"] = page->second;
  WriteJSON(w, 200, out);
}

// Takes the same filters as listEvents but reads no limit or cursor, as the result is streamed
// instead of paged.
void eventHandlers::exportEventsCSV(http::Request& r, http::Response& w) const {
  auto ids = uuidParams(w, r, {"camera_id"});
  if (!ids) return;
  timeParam from = parseTimeParam(r.QueryValue("from"));
  timeParam to = parseTimeParam(r.QueryValue("to"));
  if (!from.ok || !to.ok) return WriteError(w, 400, "invalid_argument", "from/to must be RFC3339");
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  camera::EventFilter f;
  f.CameraID = (*ids)[0];
  f.EventType = std::string(r.QueryValue("type"));
  f.Severity = std::string(r.QueryValue("severity"));
  // A bound can parse as ok and still hold no time; the filter's own default then stands for that
  // side of the window.
  if (from.time) f.From = *from.time;
  if (to.time) f.To = *to.time;
  f.RestrictCameras = restriction(r);
  // Created only by the header callback. Until then its emptiness tells finishCSV that nothing has
  // been sent.
  std::optional<csvWriter> out;
  Error err = store->StreamEventsCSV(
      r.Ctx(), p.tenant_id, f, actorFrom(r, p),
      [&](bool truncated) {
        // The headers go out before the writer exists, and the row callback uses the writer
        // without a test, so the header callback has to run before the first row.
        csvHeaders(w, "events.csv", truncated);
        out.emplace(w);
        out->record({"id", "camera_id", "event_type", "severity", "event_ts", "payload"});
        return out->err();
      },
      [&](const camera::Event& e) {
        // The order of the cells must follow the header record above; nothing checks that the two
        // agree.
        out->record({e.ID, e.CameraID.value_or(""), e.EventType, e.Severity, csvTime(e.EventTS), e.Payload});
        // Handing the error back tells the store that the client can no longer be written to.
        return out->err();
      });
  finishCSV(w, out, err);
}

// Works like exportEventsCSV, with the same late creation of the writer and the same ending, over
// alarms and with two id parameters.
void eventHandlers::exportAlarmsCSV(http::Request& r, http::Response& w) const {
  auto ids = uuidParams(w, r, {"camera_id", "assigned_to"});
  if (!ids) return;
  timeParam from = parseTimeParam(r.QueryValue("from"));
  timeParam to = parseTimeParam(r.QueryValue("to"));
  if (!from.ok || !to.ok) return WriteError(w, 400, "invalid_argument", "from/to must be RFC3339");
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  camera::AlarmFilter f;
  f.State = std::string(r.QueryValue("state"));
  f.CameraID = (*ids)[0];
  f.AssignedTo = (*ids)[1];
  if (from.time) f.From = *from.time;
  if (to.time) f.To = *to.time;
  f.RestrictCameras = restriction(r);
  std::optional<csvWriter> out;
  Error err = store->StreamAlarmsCSV(
      r.Ctx(), p.tenant_id, f, actorFrom(r, p),
      [&](bool truncated) {
        csvHeaders(w, "alarms.csv", truncated);
        out.emplace(w);
        // Eleven columns, matched by position with the eleven cells of the row below. A new column
        // has to be added to both lists at the same place.
        out->record({"id", "camera_id", "rule_id", "state", "priority", "assigned_to", "raised_at", "acknowledged_at",
                     "cleared_at", "triggering_event_id", "event_count"});
        return out->err();
      },
      [&](const camera::Alarm& a) {
        // Optional ids become empty cells. The last cell, event_count, is not a field of the alarm
        // but is worked out from its metadata.
        out->record({a.ID, a.CameraID.value_or(""), a.RuleID.value_or(""), a.State, std::to_string(a.Priority),
                     a.AssignedTo.value_or(""), csvTime(a.RaisedAt), csvTime(a.AcknowledgedAt), csvTime(a.ClearedAt),
                     a.TriggeringEventID.value_or(""), std::to_string(camera::EventCount(a.Metadata))});
        return out->err();
      });
  finishCSV(w, out, err);
}

// ---- Alarms ----------------------------------------------------------------------------------

void alarmHandlers::list(http::Request& r, http::Response& w) const {
  camera::AlarmFilter f;
  // The order of these names fixes the indexes used further down: 0 is the camera, 1 the assignee.
  auto ids = uuidParams(w, r, {"camera_id", "assigned_to"});
  if (!ids) return;
  if (!windowParams(w, r, f.From, f.To)) return;
  auto limit = parseLimit(w, r);
  if (!limit) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  f.State = std::string(r.QueryValue("state"));
  f.CameraID = (*ids)[0];
  f.AssignedTo = (*ids)[1];
  f.Limit = *limit;
  f.Cursor = std::string(r.QueryValue("after"));
  // Limits the list to the caller's cameras, where get and the transitions test the single alarm's
  // camera instead.
  f.RestrictCameras = restriction(r);
  auto page = store->ListAlarms(r.Ctx(), p.tenant_id, f, actorFrom(r, p));
  if (!page) {
    if (platform::Is(page.error(), camera::ErrInvalidCursor)) return invalidCursor(w);
    return writeMappedError(w, page.error(), {}, internalErrorAnswer);
  }
  Json out = Json::object();
  out["alarms"] = listJSON(page->first, alarmJSON);
  out["next_cursor"] = page->second;
  WriteJSON(w, 200, out);
}

// The counts cover only the cameras the caller is restricted to, so two users of one tenant may
// see different totals.
void alarmHandlers::summary(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto s = store->AlarmSummaryOf(r.Ctx(), p.tenant_id, restriction(r), actorFrom(r, p));
  if (!s) return writeMappedError(w, s.error(), {}, internalErrorAnswer);
  Json out = Json::object();  // keys in sorted order
  out["acknowledged"] = s->Acknowledged;
  out["active"] = s->Active;
  out["escalated"] = s->Escalated;
  WriteJSON(w, 200, out);
}

// Repeats the test of checkAlarm instead of calling it, because it needs the alarm and its
// history, which checkAlarm reads and discards.
void alarmHandlers::get(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto got = store->GetAlarm(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!got) return writeMappedError(w, got.error(), std::span(&alarmNotFound, 1), internalErrorAnswer);
  if (got->first.CameraID && !cameraInScope(r.Ctx(), *got->first.CameraID))
    return WriteError(w, 403, "forbidden", "camera out of scope");
  Json out = alarmJSON(got->first);
  // The history is added to the single alarm only; the list and the transition answers use
  // alarmJSON without it.
  out["history"] = listJSON(got->second, [](const camera::AlarmHistoryEntry& h) {
    Json j = Json::object();
    // Null when the entry records no earlier state.
    j["from_state"] = optJSON(h.FromState);
    j["to_state"] = h.ToState;
    j["actor_user_id"] = optJSON(h.ActorUserID);
    j["note"] = optJSON(h.Note);
    j["occurred_at"] = timeJSON(h.OccurredAt);
    return j;
  });
  WriteJSON(w, 200, out);
}

// This and the next two differ only in the store method they pass; the body, the scope check and
// the answers are those of doTransition.
void alarmHandlers::acknowledge(http::Request& r, http::Response& w) const {
  doTransition(*this, r, w, &camera::Store::AcknowledgeAlarm);
}
void alarmHandlers::escalate(http::Request& r, http::Response& w) const {
  doTransition(*this, r, w, &camera::Store::EscalateAlarm);
}
void alarmHandlers::clear(http::Request& r, http::Response& w) const {
  doTransition(*this, r, w, &camera::Store::ClearAlarm);
}

// Follows the steps of doTransition but stands alone, because AssignAlarm takes an assignee as
// well as a note and so does not fit the transitionFn type.
void alarmHandlers::assign(http::Request& r, http::Response& w) const {
  alarmAssignRequest body;
  if (!readOptionalBody(w, r, body)) return;
  // Tested before idOrNil is applied, so that malformed text is refused with a clear message. What
  // reaches the next line is a valid uuid, and the call there only brings it into canonical form.
  if (body.assignee_user_id && !isUUIDText(*body.assignee_user_id))
    return WriteError(w, 422, "invalid_assignee", "assignee_user_id must be a uuid");
  if (body.assignee_user_id) *body.assignee_user_id = idOrNil(*body.assignee_user_id);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!checkAlarm(*this, r, w, p)) return;
  writeTransition(w, store->AssignAlarm(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p),
                                        body.assignee_user_id, body.note));
}

// Reading rules makes no reach check in these handlers; creating, updating and deleting them do.
void alarmHandlers::listRules(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto rules = store->ListAlarmRules(r.Ctx(), p.tenant_id, actorFrom(r, p));
  if (!rules) return writeMappedError(w, rules.error(), ruleAnswers, internalErrorAnswer);
  Json out = Json::object();
  out["rules"] = listJSON(*rules, alarmRuleJSON);
  WriteJSON(w, 200, out);
}

// Passes the path text to the store as it is, where the notification handlers parse their path id
// as a uuid first.
void alarmHandlers::getRule(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto rule = store->GetAlarmRule(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!rule) return writeMappedError(w, rule.error(), ruleAnswers, internalErrorAnswer);
  WriteJSON(w, 200, alarmRuleJSON(*rule));
}

void alarmHandlers::createRule(http::Request& r, http::Response& w) const {
  alarmRuleRequest body;
  if (!readJSONBody(w, r, body)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Built once and used for both the check and the write, so the conditions that were checked are
  // the ones stored.
  const camera::AlarmRuleInput in = body.toInput();
  // The return type is spelled out because conditionsReach gives a plain cameraReach and the check
  // expects a Result. On false the refusal has already been written.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> { return conditionsReach(in.Conditions); }))
    return;
  auto rule = store->CreateAlarmRule(r.Ctx(), p.tenant_id, in, actorFrom(r, p));
  if (!rule) return writeRuleWriteError(w, rule.error());
  WriteJSON(w, 201, alarmRuleJSON(*rule));
}

// The caller must be allowed both what the rule covers now and what it will cover. If the stored
// rule covers camera A and the body names camera B, the reach is A and B. Checking B alone would
// let a user with scope B take over a rule for A.
void alarmHandlers::updateRule(http::Request& r, http::Response& w) const {
  alarmRuleRequest body;
  if (!readJSONBody(w, r, body)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  const camera::AlarmRuleInput in = body.toInput();
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> {
        // A failed read ends the lambda here with its error, so the new conditions are not judged
        // alone.
        LW_TRY(cameraReach reach, storedRuleReach(*store, r, p.tenant_id, r.PathValue("id")));
        return reach.add(conditionsReach(in.Conditions));
      }))
    return;
  auto rule = store->UpdateAlarmRule(r.Ctx(), p.tenant_id, r.PathValue("id"), in, actorFrom(r, p));
  if (!rule) return writeRuleWriteError(w, rule.error());
  WriteJSON(w, 200, alarmRuleJSON(*rule));
}

// There is no new content to judge, so only the stored rule's cameras count. An unknown id gives
// an empty reach, and the store's delete then answers it.
void alarmHandlers::deleteRule(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!requireReachInScope(r, w, [&]() { return storedRuleReach(*store, r, p.tenant_id, r.PathValue("id")); })) return;
  if (Error err = store->DeleteAlarmRule(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p)))
    return writeMappedError(w, err, ruleAnswers, internalErrorAnswer);
  w.WriteHeader(204);
}

// ---- Notifications ----------------------------------------------------------------------------

void notificationHandlers::listChannels(http::Request& r, http::Response& w) const {
  // Channels name no camera, so none of the channel handlers makes a reach check.
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto list = store->ListNotificationChannels(r.Ctx(), p.tenant_id, actorFrom(r, p));
  if (!list) return writeMappedError(w, list.error(), channelAnswers, internalErrorAnswer);
  Json out = Json::object();
  out["channels"] = listJSON(*list, channelJSON);
  WriteJSON(w, 200, out);
}

void notificationHandlers::getChannel(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto ch = store->GetNotificationChannel(r.Ctx(), p.tenant_id, *id, actorFrom(r, p));
  if (!ch) return writeMappedError(w, ch.error(), channelAnswers, internalErrorAnswer);
  WriteJSON(w, 200, channelJSON(*ch));
}

void notificationHandlers::createChannel(http::Request& r, http::Response& w) const {
  channelRequest body;
  if (!readJSONBody(w, r, body)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The input may be refused for its content or for a name already in use; channelAnswers maps
  // these to 422 and 409.
  auto ch = store->CreateNotificationChannel(r.Ctx(), p.tenant_id, body.toInput(), actorFrom(r, p));
  if (!ch) return writeMappedError(w, ch.error(), channelAnswers, internalErrorAnswer);
  WriteJSON(w, 201, channelJSON(*ch));
}

// The body is read before the path id, so when both are bad the answer is about the body.
void notificationHandlers::updateChannel(http::Request& r, http::Response& w) const {
  channelRequest body;
  if (!readJSONBody(w, r, body)) return;
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // A change of kind, scheme, host, port or use_tls without the secret is refused with 422, as
  // listed in channelAnswers.
  auto ch = store->UpdateNotificationChannel(r.Ctx(), p.tenant_id, *id, body.toInput(), actorFrom(r, p));
  if (!ch) return writeMappedError(w, ch.error(), channelAnswers, internalErrorAnswer);
  WriteJSON(w, 200, channelJSON(*ch));
}

void notificationHandlers::delChannel(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (Error err = store->DeleteNotificationChannel(r.Ctx(), p.tenant_id, *id, actorFrom(r, p)))
    return writeMappedError(w, err, channelAnswers, internalErrorAnswer);
  w.WriteHeader(204);
}

// A test that ran but did not succeed is still answered with 200, and the client must look at
// "ok". Error statuses are kept for a test that could not be made, such as an unknown channel or a
// blocked target.
void notificationHandlers::test(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto res = store->TestChannel(r.Ctx(), p.tenant_id, *id, actorFrom(r, p));
  if (!res) return writeMappedError(w, res.error(), testAnswers, internalErrorAnswer);
  Json out = Json::object();
  // The key is left out when there is no error text, unlike the null used for empty values in the
  // other answers.
  if (!res->Error.empty()) out["error"] = res->Error;
  out["http_status"] = res->HTTPStatus;
  out["ok"] = res->OK;
  WriteJSON(w, 200, out);
}

void notificationHandlers::listRules(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto list = store->ListNotificationRules(r.Ctx(), p.tenant_id, actorFrom(r, p));
  if (!list) return writeMappedError(w, list.error(), notificationRuleAnswers, internalErrorAnswer);
  Json out = Json::object();
  out["rules"] = listJSON(*list, notificationRuleJSON);
  WriteJSON(w, 200, out);
}

void notificationHandlers::getRule(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto rule = store->GetNotificationRule(r.Ctx(), p.tenant_id, *id, actorFrom(r, p));
  if (!rule) return writeMappedError(w, rule.error(), notificationRuleAnswers, internalErrorAnswer);
  WriteJSON(w, 200, notificationRuleJSON(*rule));
}

// The most seconds a throttle may hold (the column's 32-bit range); false
// when a larger one has been answered.
bool throttleInRange(http::Response& w, const ruleRequest& body) {
  // Only the upper end is tested here. 2147483647 passes and 2147483648 is answered with 422,
  // before the 64-bit value from the body can meet the narrower column.
  if (body.throttle_sec <= 2147483647) return true;
  WriteError(w, 422, "invalid_notification_rule", "throttle_sec must be at most 2147483647");
  return false;
}

void notificationHandlers::createRule(http::Request& r, http::Response& w) const {
  ruleRequest body;
  // The order matters: the throttle is looked at only once the body has been decoded, and each of
  // the two tests answers its own failure.
  if (!readJSONBody(w, r, body) || !throttleInRange(w, body)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  const camera::NotificationRuleInput in = body.toInput();
  // A rule bound to an alarm rule is measured by that rule's cameras; one bound to none is
  // measured as every camera. An alarm rule id that names nothing gives an empty reach and leaves
  // the refusal to the store.
  if (!requireReachInScope(r, w, [&]() { return notifiedReach(*store, r, p.tenant_id, in.AlarmRuleID); })) return;
  auto rule = store->CreateNotificationRule(r.Ctx(), p.tenant_id, in, actorFrom(r, p));
  if (!rule) return writeMappedError(w, rule.error(), notificationRuleAnswers, internalErrorAnswer);
  WriteJSON(w, 201, notificationRuleJSON(*rule));
}

// As with alarm rules, the cameras before and after the change are joined before the check. Taking
// the alarm rule away widens the reach to every camera, even when the stored rule covered just
// one.
void notificationHandlers::updateRule(http::Request& r, http::Response& w) const {
  ruleRequest body;
  if (!readJSONBody(w, r, body) || !throttleInRange(w, body)) return;
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  const camera::NotificationRuleInput in = body.toInput();
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> {
        // What the stored rule reports now, found through the alarm rule it is bound to.
        LW_TRY(cameraReach reach, storedNotificationReach(*store, r, p.tenant_id, idOrNil(*id)));
        // What it will report once the body is applied. Either lookup failing ends the check with
        // that error.
        LW_TRY(cameraReach next, notifiedReach(*store, r, p.tenant_id, in.AlarmRuleID));
        return reach.add(next);
      }))
    return;
  auto rule = store->UpdateNotificationRule(r.Ctx(), p.tenant_id, *id, in, actorFrom(r, p));
  if (!rule) return writeMappedError(w, rule.error(), notificationRuleAnswers, internalErrorAnswer);
  WriteJSON(w, 200, notificationRuleJSON(*rule));
}

void notificationHandlers::delRule(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Deleting needs only the present reach. A rule that does not exist yields an empty one, so the
  // delete below gets to report it.
  if (!requireReachInScope(r, w, [&]() { return storedNotificationReach(*store, r, p.tenant_id, idOrNil(*id)); }))
    return;
  if (Error err = store->DeleteNotificationRule(r.Ctx(), p.tenant_id, *id, actorFrom(r, p)))
    return writeMappedError(w, err, notificationRuleAnswers, internalErrorAnswer);
  w.WriteHeader(204);
}

void notificationHandlers::listDeliveries(http::Request& r, http::Response& w) const {
  // Each of the three parsed parameters answers its own failure, so the store is called only when
  // all of them are good.
  auto limit = parseLimit(w, r);
  if (!limit) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto channel = queryID(w, r, "channel_id");
  if (!channel) return;
  auto alarm = queryID(w, r, "alarm_id");
  if (!alarm) return;
  // The filter is filled by position, so these values must keep the order of its members. The
  // cursor parameter is called "cursor" here, while the event and alarm lists read it from
  // "after".
  camera::DeliveryFilter f{std::move(*channel), std::move(*alarm), std::string(r.QueryValue("status")), *limit,
                           std::string(r.QueryValue("cursor"))};
  auto page = store->ListDeliveries(r.Ctx(), p.tenant_id, f, actorFrom(r, p));
  if (!page) {
    if (platform::Is(page.error(), camera::ErrInvalidCursor)) return invalidCursor(w);
    return writeMappedError(w, page.error(), {}, internalErrorAnswer);
  }
  Json out = Json::object();
  out["deliveries"] = listJSON(page->first, deliveryJSON);
  out["next_cursor"] = page->second;
  WriteJSON(w, 200, out);
}

// Registers the handlers under fixed text keys. One object per group is shared by all of its
// methods, and all three objects share the one store. They are held by shared_ptr because the
// bound handlers are used after this function has returned.
void addAlarmHandlers(handlerSet& h, const std::shared_ptr<camera::Store>& store) {
  auto eh = std::make_shared<eventHandlers>(eventHandlers{.store = store});
  auto ah = std::make_shared<alarmHandlers>(alarmHandlers{.store = store});
  auto nh = std::make_shared<notificationHandlers>(notificationHandlers{.store = store});
  // These three keys start with cameraHandlers although the methods belong to eventHandlers, so a
  // key cannot be derived from the class name.
  h.emplace("cameraHandlers.listEvents", bindMethod(eh, &eventHandlers::listEvents));
  h.emplace("cameraHandlers.exportEventsCSV", bindMethod(eh, &eventHandlers::exportEventsCSV));
  h.emplace("cameraHandlers.exportAlarmsCSV", bindMethod(eh, &eventHandlers::exportAlarmsCSV));
  h.emplace("alarmHandlers.list", bindMethod(ah, &alarmHandlers::list));
  h.emplace("alarmHandlers.summary", bindMethod(ah, &alarmHandlers::summary));
  h.emplace("alarmHandlers.get", bindMethod(ah, &alarmHandlers::get));
  h.emplace("alarmHandlers.acknowledge", bindMethod(ah, &alarmHandlers::acknowledge));
  h.emplace("alarmHandlers.escalate", bindMethod(ah, &alarmHandlers::escalate));
  h.emplace("alarmHandlers.clear", bindMethod(ah, &alarmHandlers::clear));
  h.emplace("alarmHandlers.assign", bindMethod(ah, &alarmHandlers::assign));
  h.emplace("alarmHandlers.listRules", bindMethod(ah, &alarmHandlers::listRules));
  h.emplace("alarmHandlers.createRule", bindMethod(ah, &alarmHandlers::createRule));
  h.emplace("alarmHandlers.getRule", bindMethod(ah, &alarmHandlers::getRule));
  h.emplace("alarmHandlers.updateRule", bindMethod(ah, &alarmHandlers::updateRule));
  h.emplace("alarmHandlers.deleteRule", bindMethod(ah, &alarmHandlers::deleteRule));
  h.emplace("notificationHandlers.listChannels", bindMethod(nh, &notificationHandlers::listChannels));
  h.emplace("notificationHandlers.createChannel", bindMethod(nh, &notificationHandlers::createChannel));
  h.emplace("notificationHandlers.getChannel", bindMethod(nh, &notificationHandlers::getChannel));
  h.emplace("notificationHandlers.updateChannel", bindMethod(nh, &notificationHandlers::updateChannel));
  h.emplace("notificationHandlers.delChannel", bindMethod(nh, &notificationHandlers::delChannel));
  h.emplace("notificationHandlers.test", bindMethod(nh, &notificationHandlers::test));
  h.emplace("notificationHandlers.listRules", bindMethod(nh, &notificationHandlers::listRules));
  h.emplace("notificationHandlers.createRule", bindMethod(nh, &notificationHandlers::createRule));
  h.emplace("notificationHandlers.getRule", bindMethod(nh, &notificationHandlers::getRule));
  h.emplace("notificationHandlers.updateRule", bindMethod(nh, &notificationHandlers::updateRule));
  h.emplace("notificationHandlers.delRule", bindMethod(nh, &notificationHandlers::delRule));
  h.emplace("notificationHandlers.listDeliveries", bindMethod(nh, &notificationHandlers::listDeliveries));
}

}  // namespace lw::api
