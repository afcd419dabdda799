/*
 * Opens the camera's alert stream and turns its parts into events. Subscribe hands openEventStream
 * the path, the clock and parseHikAlert, which cuts a part after its alert, parses it and fills
 * the event. The event is written only after every check has passed.
 */
#include "internal/driver/eventstream.h"
#include "internal/driver/hikvision.h"
#include "internal/driver/vendorxml.h"
#include "internal/platform/strings.h"

namespace lw::driver {

std::string normalizeHikEventType(std::string_view t) {
  std::string l = lw::platform::ToLower(t);
  if (l == "vmd" || l == "motiondetection") return "motion";
  if (l == "shelteralarm" || l == "tamperdetection") return "tamper";
  return l;
}

namespace {

// The part up to the end of its first closing alert tag ("</...EventNotificationAlert>"),
// so that whatever follows a complete alert (the cut end of an oversized part)
// does not spoil it.
std::string_view cutAfterAlert(std::string_view part) {
  constexpr std::string_view name = "EventNotificationAlert>";
  for (size_t at = part.find(name); at != std::string_view::npos; at = part.find(name, at + 1)) {
    size_t open = part.rfind("</", at);
    // An opening tag at the start of the part has no "</" before it, so the search moves on to the
    // next occurrence.
    if (open == std::string_view::npos) continue;
    // For "</ns:EventNotificationAlert>" the prefix is "ns:" and passes; one holding markup
    // characters shows that the "</" belongs to another tag.
    std::string_view prefix = part.substr(open + 2, at - open - 2);
    if (prefix.empty() || (prefix.back() == ':' && prefix.find_first_of("<> /") == std::string_view::npos))
      return part.substr(0, at + name.size());
  }
  return part;
}

}  // namespace

bool parseHikAlert(std::string_view part, Event& ev) {
  part = cutAfterAlert(part);
  xmlParsed doc = parseVendorXML(part);
  if (doc.err || doc.root.name != "EventNotificationAlert") return false;
  std::string type = doc.root.childText("eventType");
  if (type.empty()) return false;
  std::string state = doc.root.childText("eventState");
  ev.Kind = normalizeHikEventType(type);
  // Any state other than "active", even a missing one, makes the event inactive.
  ev.Active = lw::platform::EqualFold(state, "active");
  ev.Raw = {{"eventType", type}, {"eventState", state}};
  return true;
}

Result<EventStream> Hikvision::Subscribe(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  return openEventStream(conn_, ctx, ep, creds, "/ISAPI/Event/notification/alertStream", parseHikAlert, now_);
}

}  // namespace lw::driver
