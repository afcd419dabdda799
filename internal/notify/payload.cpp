// The alarm JSON body and the e-mail made from it.
#include <fmt/format.h>

#include "internal/notify/notify.h"

namespace lw::notify {

// Turns an alarm into its JSON body and its e-mail, and reads typed values from a channel's stored
// configuration. BuildPayload serialises first and escapes the finished text afterwards. Both
// e-mail builders end in emailWith; the one for stored bodies first rebuilds the alarm fields, so
// the same alarm reads the same either way. That path replaces bad values with defaults, whereas
// DecodeChannelConfig reports bad JSON. DecodeChannelConfig fills the map that cfgString and
// cfgBool look into, so it has to run before them.
const Error errStopRedirect = Error::New("notify: redirects are not followed");
const Error ErrPushNoSubscription = Error::New("notify: push reached no subscription");
const Error ErrPushNotConfigured = Error::New("notify: push not configured");

namespace {

// Writes <, >, & and the line and paragraph separators as \u escapes. In
// compact JSON these characters occur only inside strings, so the text can
// be rewritten as a whole.
std::string escapeHTMLish(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // Both separators are three UTF-8 bytes, E2 80 A8 and E2 80 A9. The loop steps over the
      // other two bytes, while any other character starting with E2 is copied byte by byte.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string BuildPayload(const PayloadInput& in) {
  Json body = Json::object();
  body["alarm_id"] = in.AlarmID;
  body["tenant_id"] = in.TenantID;
  body["camera_id"] = in.CameraID;
  body["rule_id"] = in.RuleID;
  body["state"] = in.State;
  body["trigger"] = in.Trigger;
  body["priority"] = in.Priority;
  body["raised_at"] = platform::FormatRFC3339(in.RaisedAt);
  body["event_count"] = in.EventCount;
  if (!in.Metadata.empty() && in.Metadata != "null") {
    auto meta = platform::ParseJson(in.Metadata);
    // A built body holds at least the fixed keys, so an empty string can only mean that the
    // metadata did not parse.
    if (!meta) return {};
    body["metadata"] = std::move(*meta);
  }
  return escapeHTMLish(platform::DumpJson(body));
}

namespace {

EmailBody emailWith(const PayloadInput& in, std::string_view raisedAt) {
  const char* verb = in.Trigger == "escalated" ? "ESCALATED" : "raised";
  EmailBody m;
  m.Subject = fmt::format("LumenWard alarm {} (priority {})", verb, in.Priority);
  m.Text = fmt::format(
      "An alarm was {}.\n\nAlarm: {}\nCamera: {}\nState: {}\nPriority: {}\nRaised at: {}\nEvent count: {}\n", verb,
      in.AlarmID, in.CameraID, in.State, in.Priority, raisedAt, in.EventCount);
  return m;
}

}  // namespace

EmailBody BuildEmail(const PayloadInput& in) { return emailWith(in, platform::FormatRFC3339(in.RaisedAt)); }

EmailBody BuildEmailFromPayload(std::string_view payload) {
  PayloadInput in;
  bool raisedKnown = false;
  auto j = platform::ParseJson(payload);
  if (j && j->is_object()) {
    // A missing key or a value of another type leaves the field as it was, so one bad value does
    // not spoil the rest of the e-mail.
    auto text = [&](const char* key, std::string& out) {
      auto it = j->find(key);
      if (it != j->end() && it->is_string()) out = it->get<std::string>();
    };
    auto integer = [&](const char* key, int64_t& out) {
      auto it = j->find(key);
      if (it == j->end()) return;
      // Only JSON integers count: 50 is taken, while "50" and 50.0 leave the field at 0.
      if (it->is_number_integer()) out = it->get<int64_t>();
    };
    text("alarm_id", in.AlarmID);
    text("camera_id", in.CameraID);
    text("state", in.State);
    text("trigger", in.Trigger);
    integer("priority", in.Priority);
    integer("event_count", in.EventCount);
    std::string raised;
    text("raised_at", raised);
    if (auto t = platform::ParseRFC3339(raised)) {
      in.RaisedAt = *t;
      raisedKnown = true;
    }
  }
  // A missing or unreadable time prints as the zero time.
  if (!raisedKnown) return emailWith(in, "0001-01-01T00:00:00Z");
  return BuildEmail(in);
}

std::string cfgString(const Channel& ch, std::string_view key) {
  auto it = ch.Config.find(std::string(key));
  // A value of another type reads like a missing key, so {"url": 5} gives "".
  if (it == ch.Config.end() || !it->second.is_string()) return {};
  return it->second.get<std::string>();
}

bool cfgBool(const Channel& ch, std::string_view key) {
  auto it = ch.Config.find(std::string(key));
  return it != ch.Config.end() && it->second.is_boolean() && it->second.get<bool>();
}

Error DecodeChannelConfig(std::string_view raw, Channel& ch) {
  // Clearing first means that a reused channel keeps no old keys, and that Config is empty after
  // an error. Empty text and null are valid and mean no settings.
  ch.Config.clear();
  if (raw.empty()) return {};
  auto j = platform::ParseJson(raw);
  if (!j) return j.error();
  if (j->is_null()) return {};
  if (!j->is_object()) return Error::New("json: cannot unmarshal " + std::string(j->type_name()) + " into map");
  for (auto it = j->begin(); it != j->end(); ++it) ch.Config[it.key()] = it.value();
  return {};
}

}  // namespace lw::notify
