/*
 * Converts device settings and patches to and from JSON, and turns apply errors into text. Small
 * Read and Put helpers hold the rules for absent, null and empty values, and the to_json and
 * from_json pairs are built from them, section by section. A document drops empty texts and some
 * zero numbers, whereas a patch keeps every field that is set, since an absent key there means
 * "leave as it is". Input of the wrong type or out of range is reported by throwing the JSON
 * library's exceptions.
 */
#include "internal/driver/settings.h"

#include "internal/driver/driver.h"
#include "internal/egress/egress.h"
#include "internal/onvif/errors.h"
#include "internal/platform/json.h"

namespace lw::driver {

using lw::platform::Json;
using lw::platform::Time;

namespace {

// The zero time of a device that reported no clock.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A missing clock is written as the zero time rather than left out; ParseTime turns that text back
// into nullopt.
std::string TimeText(const std::optional<Time>& t) {
  return t ? lw::platform::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

// Reads a time; nullopt for the zero time. Years outside what the clock
// type holds are refused rather than wrapped around.
std::optional<Time> ParseTime(const Json& v) {
  std::string text = v.get<std::string>();
  // Has to come before the range check, which would refuse year 1.
  if (text == kZeroTime) return std::nullopt;
  int year = 0;
  // Builds the year from the first four characters: "2024-05-01T00:00:00Z" goes 2, 20, 202, 2024.
  // The bounds 1678 and 2261 are themselves accepted.
  for (size_t i = 0; i < 4 && i < text.size(); ++i) year = year * 10 + (text[i] - '0');
  if (text.size() < 4 || year < 1678 || year > 2261)
    throw Json::other_error::create(501, "time " + text + " out of range", &v);
  auto t = lw::platform::ParseRFC3339(text);
  if (!t) throw Json::other_error::create(501, t.error().message(), &v);
  return *t;
}

// The value under key when present and not null.
const Json* Field(const Json& j, const char* key) {
  // find gives end() on a value that is not an object, so a scalar looks like an object without
  // keys. The pointer refers into j and lives no longer than it does.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null key leaves out untouched, so the default set by the caller's struct stands. A
// value of the wrong type throws.
template <class T>
void Read(const Json& j, const char* key, T& out) {
  if (const Json* v = Field(j, key)) v->get_to(out);
}

// Overload resolution prefers this more specialised form for optional fields. An absent key leaves
// them unset, which stays distinct from a sent false, 0 or "".
template <class T>
void Read(const Json& j, const char* key, std::optional<T>& out) {
  if (const Json* v = Field(j, key)) out = v->get<T>();
}

// Leaves out empty text; PutInt and PutList do the same for 0 and for an empty list.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int v) {
  if (v != 0) j[key] = v;
}
void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// Goes by presence, not by content: an overlay_text set to "" is written here, so a patch can
// clear a text, where PutText would drop it.
template <class T>
void PutOpt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// The OSD and imaging sections have the same keys in a document and in a
// patch; the field types (plain or optional) decide what an absent key
// leaves behind.
template <class OSD>
OSD ReadOSD(const Json& o) {
  OSD os;
  Read(o, "device_name", os.DeviceName);
  Read(o, "overlay_text", os.OverlayText);
  Read(o, "show_timestamp", os.ShowTimestamp);
  Read(o, "show_name", os.ShowName);
  return os;
}

template <class Imaging>
Imaging ReadImaging(const Json& im) {
  Imaging is;
  Read(im, "brightness", is.Brightness);
  Read(im, "contrast", is.Contrast);
  Read(im, "saturation", is.Saturation);
  Read(im, "sharpness", is.Sharpness);
  return is;
}

// Serves both the document and the patch, since the fields are optional in both; with none set the
// result is {}.
template <class Imaging>
Json ImagingJson(const Imaging& is) {
  Json im = Json::object();
  PutOpt(im, "brightness", is.Brightness);
  PutOpt(im, "contrast", is.Contrast);
  PutOpt(im, "saturation", is.Saturation);
  PutOpt(im, "sharpness", is.Sharpness);
  return im;
}

}  // namespace

// ---- DeviceSettings ------------------------------------------------------------

void to_json(Json& j, const DeviceSettings& s) {
  // Starts from an object so that settings with nothing filled in become {} and not null.
  j = Json::object();
  PutText(j, "driver", s.Driver);
  if (s.Time) {
    // Drift and the NTP flag are written even when 0 or false, so a reader can rely on these keys
    // whenever the section exists.
    Json t = Json::object();
    t["device_time"] = TimeText(s.Time->DeviceTime);
    t["drift_seconds"] = s.Time->DriftSeconds;
    PutText(t, "timezone", s.Time->Timezone);
    t["ntp_enabled"] = s.Time->NTPEnabled;
    PutText(t, "ntp_server", s.Time->NTPServer);
    j["time"] = std::move(t);
  }
  if (s.OSD) {
    Json o = Json::object();
    PutText(o, "device_name", s.OSD->DeviceName);
    PutText(o, "overlay_text", s.OSD->OverlayText);
    o["show_timestamp"] = s.OSD->ShowTimestamp;
    o["show_name"] = s.OSD->ShowName;
    j["osd"] = std::move(o);
  }
  if (s.Imaging) j["imaging"] = ImagingJson(*s.Imaging);
  // An empty list leaves the key out, and reading such a document gives an empty list again.
  if (!s.Encoding.empty()) {
    Json list = Json::array();
    for (const auto& e : s.Encoding) {
      Json p = Json::object();
      p["token"] = e.Token;
      PutText(p, "name", e.Name);
      p["codec"] = e.Codec;
      p["width"] = e.Width;
      p["height"] = e.Height;
      p["fps"] = e.FPS;
      p["bitrate_kbps"] = e.BitrateKbps;
      p["gop"] = e.GOP;
      PutList(p, "resolutions", e.Resolutions);
      // A limit of 0 is left out, unlike the current values above, which are written even when 0.
      PutInt(p, "min_fps", e.MinFPS);
      PutInt(p, "max_fps", e.MaxFPS);
      PutInt(p, "min_bitrate", e.MinBitrate);
      PutInt(p, "max_bitrate", e.MaxBitrate);
      PutInt(p, "min_gop", e.MinGOP);
      PutInt(p, "max_gop", e.MaxGOP);
      list.push_back(std::move(p));
    }
    j["encoding"] = std::move(list);
  }
  if (s.Network) {
    Json n = Json::object();
    n["dhcp"] = s.Network->DHCP;
    PutText(n, "ip", s.Network->IP);
    PutInt(n, "prefix", s.Network->Prefix);
    PutText(n, "gateway", s.Network->Gateway);
    PutList(n, "dns", s.Network->DNS);
    PutText(n, "mac", s.Network->MAC);
    n["read_only"] = s.Network->ReadOnly;
    j["network"] = std::move(n);
  }
  if (!s.Advanced.empty()) {
    Json list = Json::array();
    for (const auto& a : s.Advanced) {
      Json f = Json::object();
      f["key"] = a.Key;
      f["label"] = a.Label;
      f["value"] = a.Value;
      f["type"] = a.Type;
      PutList(f, "options", a.Options);
      // Written only when true, whereas the network section above always carries its read_only
      // key.
      if (a.ReadOnly) f["read_only"] = true;
      list.push_back(std::move(f));
    }
    j["advanced"] = std::move(list);
  }
}

void from_json(const Json& j, DeviceSettings& s) {
  // Clears what s held before, so keys absent from j cannot leave old values behind.
  s = DeviceSettings{};
  Read(j, "driver", s.Driver);
  if (const Json* t = Field(j, "time")) {
    TimeSettings ts;
    if (const Json* v = Field(*t, "device_time")) ts.DeviceTime = ParseTime(*v);
    Read(*t, "drift_seconds", ts.DriftSeconds);
    Read(*t, "timezone", ts.Timezone);
    Read(*t, "ntp_enabled", ts.NTPEnabled);
    Read(*t, "ntp_server", ts.NTPServer);
    s.Time = std::move(ts);
  }
  if (const Json* o = Field(j, "osd")) s.OSD = ReadOSD<OSDSettings>(*o);
  if (const Json* im = Field(j, "imaging")) s.Imaging = ReadImaging<ImagingSettings>(*im);
  if (const Json* list = Field(j, "encoding")) {
    // get_ref throws when the value is not an array, so a malformed list is refused rather than
    // read as empty.
    for (const auto& p : list->get_ref<const Json::array_t&>()) {
      EncodingProfile e;
      Read(p, "token", e.Token);
      Read(p, "name", e.Name);
      Read(p, "codec", e.Codec);
      Read(p, "width", e.Width);
      Read(p, "height", e.Height);
      Read(p, "fps", e.FPS);
      Read(p, "bitrate_kbps", e.BitrateKbps);
      Read(p, "gop", e.GOP);
      Read(p, "resolutions", e.Resolutions);
      Read(p, "min_fps", e.MinFPS);
      Read(p, "max_fps", e.MaxFPS);
      Read(p, "min_bitrate", e.MinBitrate);
      Read(p, "max_bitrate", e.MaxBitrate);
      Read(p, "min_gop", e.MinGOP);
      Read(p, "max_gop", e.MaxGOP);
      s.Encoding.push_back(std::move(e));
    }
  }
  if (const Json* n = Field(j, "network")) {
    NetworkSettings ns;
    Read(*n, "dhcp", ns.DHCP);
    Read(*n, "ip", ns.IP);
    Read(*n, "prefix", ns.Prefix);
    Read(*n, "gateway", ns.Gateway);
    Read(*n, "dns", ns.DNS);
    Read(*n, "mac", ns.MAC);
    // An absent read_only means false here, whatever default the struct carries.
    ns.ReadOnly = false;
    Read(*n, "read_only", ns.ReadOnly);
    s.Network = std::move(ns);
  }
  if (const Json* list = Field(j, "advanced")) {
    for (const auto& f : list->get_ref<const Json::array_t&>()) {
      AdvancedField a;
      Read(f, "key", a.Key);
      Read(f, "label", a.Label);
      Read(f, "value", a.Value);
      Read(f, "type", a.Type);
      Read(f, "options", a.Options);
      Read(f, "read_only", a.ReadOnly);
      s.Advanced.push_back(std::move(a));
    }
  }
}

// ---- DeviceSettingsPatch ---------------------------------------------------

bool DeviceSettingsPatch::Empty() const {
  // Looks at sections, not at their fields: a patch read from {"osd":{}} has an OSD section with
  // nothing set, and so is not empty.
  return !Time && !OSD && !Imaging && Encoding.empty() && Advanced.empty();
}

void to_json(Json& j, const DeviceSettingsPatch& p) {
  j = Json::object();
  if (p.Time) {
    Json t = Json::object();
    // Guarded because TimeText would write the zero time for an unset clock, and from_json below
    // refuses that in a patch.
    if (p.Time->DeviceTime) t["device_time"] = TimeText(p.Time->DeviceTime);
    PutOpt(t, "timezone", p.Time->Timezone);
    PutOpt(t, "ntp_enabled", p.Time->NTPEnabled);
    PutOpt(t, "ntp_server", p.Time->NTPServer);
    j["time"] = std::move(t);
  }
  if (p.OSD) {
    Json o = Json::object();
    PutOpt(o, "device_name", p.OSD->DeviceName);
    PutOpt(o, "overlay_text", p.OSD->OverlayText);
    PutOpt(o, "show_timestamp", p.OSD->ShowTimestamp);
    PutOpt(o, "show_name", p.OSD->ShowName);
    j["osd"] = std::move(o);
  }
  if (p.Imaging) j["imaging"] = ImagingJson(*p.Imaging);
  if (!p.Encoding.empty()) {
    Json list = Json::array();
    for (const auto& e : p.Encoding) {
      Json x = Json::object();
      x["token"] = e.Token;
      PutOpt(x, "codec", e.Codec);
      PutOpt(x, "width", e.Width);
      PutOpt(x, "height", e.Height);
      PutOpt(x, "fps", e.FPS);
      PutOpt(x, "bitrate_kbps", e.BitrateKbps);
      PutOpt(x, "gop", e.GOP);
      list.push_back(std::move(x));
    }
    j["encoding"] = std::move(list);
  }
  if (!p.Advanced.empty()) {
    // An object from key to value, while the document lists advanced fields as an array with
    // label, type and options.
    Json a = Json::object();
    for (const auto& [k, v] : p.Advanced) a[k] = v;
    j["advanced"] = std::move(a);
  }
}

void from_json(const Json& j, DeviceSettingsPatch& p) {
  p = DeviceSettingsPatch{};
  // Needed because Field finds no keys in an array or a number, so such input would otherwise pass
  // as an empty patch.
  if (!j.is_object()) throw Json::type_error::create(302, "device settings patch must be an object", &j);
  if (const Json* t = Field(j, "time")) {
    TimePatch tp;
    if (const Json* v = Field(*t, "device_time")) {
      tp.DeviceTime = ParseTime(*v);
      // ParseTime gives nullopt for the zero time; without this check the request to set it would
      // silently look like no request at all.
      if (!tp.DeviceTime) throw Json::other_error::create(501, "device_time must not be the zero time", v);
    }
    Read(*t, "timezone", tp.Timezone);
    Read(*t, "ntp_enabled", tp.NTPEnabled);
    Read(*t, "ntp_server", tp.NTPServer);
    p.Time = std::move(tp);
  }
  if (const Json* o = Field(j, "osd")) p.OSD = ReadOSD<OSDPatch>(*o);
  if (const Json* im = Field(j, "imaging")) p.Imaging = ReadImaging<ImagingPatch>(*im);
  if (const Json* list = Field(j, "encoding")) {
    for (const auto& x : list->get_ref<const Json::array_t&>()) {
      EncodingPatch e;
      // The one required key: at throws when it is missing, since the token is what ties the
      // changes to a profile.
      e.Token = x.at("token").get<std::string>();
      Read(x, "codec", e.Codec);
      Read(x, "width", e.Width);
      Read(x, "height", e.Height);
      Read(x, "fps", e.FPS);
      Read(x, "bitrate_kbps", e.BitrateKbps);
      Read(x, "gop", e.GOP);
      p.Encoding.push_back(std::move(e));
    }
  }
  if (const Json* a = Field(j, "advanced")) {
    // Values must be strings: {"mode":"2"} is accepted, {"mode":2} and a null value throw.
    for (const auto& [k, v] : a->get_ref<const Json::object_t&>()) p.Advanced[k] = v.get<std::string>();
  }
}

// ---- SectionErrors ---------------------------------------------------------

std::string SectionErrors::Error() const {
  // Joins the sections in the order Sections yields them. An osd entry "timeout" followed by a
  // time entry "refused" gives "device settings apply failed: osd: timeout; time: refused".
  std::string s = "device settings apply failed: ";
  bool first = true;
  for (const auto& [name, msg] : Sections) {
    if (!first) s += "; ";
    first = false;
    s += name;
    s += ": ";
    s += msg;
  }
  return s;
}

lw::platform::Error SectionErrors::ToError() const {
  // With no failed section the result is an empty Error, which means success, so a caller can
  // return it without checking first.
  if (Sections.empty()) return {};
  return lw::platform::Error::WithDetail(*this, Error());
}

// The first match wins, so an error that fits several kinds gets the earlier text. Anything
// unrecognised keeps its own message, which then reaches the reader unshortened.
std::string summarizeSectionErr(const lw::platform::Error& err) {
  using lw::platform::Is;
  if (Is(err, lw::onvif::ErrAuth)) return "the device rejected the credentials";
  if (Is(err, lw::egress::ErrUnreachable)) return "could not reach the device";
  if (Is(err, lw::egress::ErrBlocked)) return "device endpoint resolves to a blocked address";
  if (Is(err, lw::onvif::ErrProtocol)) return "unexpected response from the device";
  if (Is(err, ErrUnsupported)) return "not supported by the device";
  return err.message();
}

}  // namespace lw::driver
