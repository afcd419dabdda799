// Device settings of the Dahua driver through its configuration tables: a
// read fetches one table as key=value lines; a write sends only the changed
// keys, sorted and escaped, in the query of one GET. The clock has a CGI of
// its own.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "internal/driver/dahua.h"
#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::Time;

namespace {

const std::vector<std::string> dahuaDayNightModes = {"Color", "Auto", "BlackWhite"};

constexpr std::string_view kBrightness = "VideoColor[0][0].Brightness";
constexpr std::string_view kContrast = "VideoColor[0][0].Contrast";
constexpr std::string_view kSaturation = "VideoColor[0][0].Saturation";
constexpr std::string_view kChannelTitle = "VideoWidget[0].ChannelTitle.EncodeBlend";
constexpr std::string_view kTimeTitle = "VideoWidget[0].TimeTitle.EncodeBlend";
constexpr std::string_view kCustomTitle = "VideoWidget[0].CustomTitle[0].Text";
constexpr std::string_view kDayNight = "VideoInDayNight[0][0].Mode";

std::string table(std::string_view key) { return "table." + std::string(key); }

// "YYYY-MM-DD hh:mm:ss" of a time's calendar fields (UTC arithmetic).
std::string clockText(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The clock text read as if it were UTC; nullopt when it does not read.
std::optional<Time> parseClock(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  std::string iso(s);
  iso[10] = 'T';
  auto t = lw::platform::ParseRFC3339(iso + "Z");
  if (!t) return std::nullopt;
  return *t;
}

std::optional<int> parseSignedInt(std::string_view v) {
  v = lw::platform::TrimSpace(v);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (!isNumeric(v) || v.size() > 9) return std::nullopt;
  int n = std::stoi(std::string(v));
  return neg ? -n : n;
}

// The format row of an encoding token ("main", "sub", "tertiary"), or -1.
int formatRow(std::string_view token) {
  for (size_t i = 0; i < profileKinds.size(); ++i)
    if (profileKinds[i] == token) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string dahuaEscape(std::string_view s) {
  std::string q = lw::platform::QueryEscape(s), out;
  for (char c : q) {
    if (c == '+') out += "%20";
    else out += c;
  }
  return out;
}

std::optional<int> dhParseIntKV(const std::map<std::string, std::string>& kv, const std::string& key) {
  auto it = kv.find(key);
  if (it == kv.end()) return std::nullopt;
  return parseSignedInt(it->second);
}

// ---- configuration access ----------------------------------------------------------

Result<Dahua::kv> Dahua::dhGetConfig(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                     std::string_view name) const {
  httpResult r = cgiGet(ctx, ep, "/cgi-bin/configManager.cgi?action=getConfig&name=" + std::string(name), creds);
  if (r.err) return Fail(r.err);
  if (r.status != 200) return Fail(Errorf("%w: getConfig %s status %d", lw::onvif::ErrProtocol, name, r.status));
  kv out = parseKVLines(r.body);
  bool hasTable = std::any_of(out.begin(), out.end(), [](const auto& e) { return e.first.starts_with("table."); });
  if (!hasTable && r.body.find("Error") != std::string::npos)
    return Fail(Errorf("%w: getConfig %s rejected: %s", lw::onvif::ErrProtocol, name,
                       std::string(lw::platform::TrimSpace(r.body))));
  return out;
}

Error Dahua::dhSetConfig(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                         const kv& pairs) const {
  if (pairs.empty()) return nullptr;
  std::string path = "/cgi-bin/configManager.cgi?action=setConfig";
  for (const auto& [k, v] : pairs) path += "&" + k + "=" + dahuaEscape(v);  // a std::map is in byte order
  httpResult r = cgiGet(ctx, ep, path, creds);
  if (r.err) return r.err;
  if (r.status != 200) return statusErr("setConfig", r.status);
  if (r.body.find("OK") == std::string::npos)
    return Errorf("%w: device rejected write: %s", lw::onvif::ErrProtocol, std::string(lw::platform::TrimSpace(r.body)));
  return nullptr;
}

// ---- time --------------------------------------------------------------------------

Result<Dahua::timeState> Dahua::dhGetTime(const Context& ctx, const DeviceEndpoint& ep,
                                          const Credentials* creds) const {
  httpResult r = cgiGet(ctx, ep, "/cgi-bin/global.cgi?action=getCurrentTime", creds);
  if (r.err) return Fail(r.err);
  if (r.status != 200) return Fail(statusErr("getCurrentTime", r.status));
  std::string clock = kvValue(parseKVLines(r.body), "result");
  timeState s;
  if (auto loc = dhGetConfig(ctx, ep, creds, "Locales")) s.TZRaw = kvValue(*loc, "table.Locales.TimeZone");
  if (auto ntp = dhGetConfig(ctx, ep, creds, "NTP")) s.NTP = kvValue(*ntp, "table.NTP.Enable") == "true";
  auto local = parseClock(clock);
  auto tz = parseSignedInt(s.TZRaw);
  if (local && tz && s.TZRaw == lw::platform::TrimSpace(s.TZRaw)) s.UTC = *local - std::chrono::hours(*tz);
  return s;
}

Result<std::pair<std::string, bool>> Dahua::dhGetNTP(const Context& ctx, const DeviceEndpoint& ep,
                                                     const Credentials* creds) const {
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "NTP"));
  return std::pair{kvValue(t, "table.NTP.Address"), kvValue(t, "table.NTP.Enable") == "true"};
}

Result<TimeSettings> Dahua::readTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const {
  LW_TRY(timeState s, dhGetTime(ctx, ep, creds));
  TimeSettings ts;
  if (s.UTC) {
    ts.DeviceTime = *s.UTC;
    ts.DriftSeconds = static_cast<int64_t>(std::llround(std::chrono::duration<double>(*s.UTC - now_()).count()));
  }
  ts.Timezone = s.TZRaw;
  ts.NTPEnabled = s.NTP;
  if (auto ntp = dhGetNTP(ctx, ep, creds)) ts.NTPServer = ntp->first;
  return ts;
}

Error Dahua::dhSetTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, Time utc,
                       int tzHours, bool tzKnown) const {
  Time local = tzKnown ? utc + std::chrono::hours(tzHours) : utc;
  httpResult r =
      cgiGet(ctx, ep, "/cgi-bin/global.cgi?action=setCurrentTime&time=" + dahuaEscape(clockText(local)), creds);
  if (r.err) return r.err;
  if (r.status != 200) return statusErr("setCurrentTime", r.status);
  if (r.body.find("OK") == std::string::npos)
    return Errorf("%w: device rejected time write: %s", lw::onvif::ErrProtocol,
                  std::string(lw::platform::TrimSpace(r.body)));
  return nullptr;
}

Error Dahua::applyDahuaTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const TimePatch& p) const {
  if (p.Timezone) return Error::New("timezone editing not supported on dahua yet");
  LW_TRY(timeState cur, dhGetTime(ctx, ep, creds));
  if (p.NTPServer || p.NTPEnabled) {
    LW_TRY(auto ntp, dhGetNTP(ctx, ep, creds));
    std::string server = p.NTPServer ? *p.NTPServer : ntp.first;
    bool enable = p.NTPEnabled ? *p.NTPEnabled : ntp.second;
    LW_CHECK(dhSetConfig(ctx, ep, creds, {{"NTP.Address", server}, {"NTP.Enable", enable ? "true" : "false"}}));
  }
  if (p.DeviceTime) {
    auto tz = parseSignedInt(cur.TZRaw);
    LW_CHECK(dhSetTime(ctx, ep, creds, *p.DeviceTime, tz.value_or(0), tz.has_value()));
  }
  return nullptr;
}

// ---- imaging, OSD, day/night ---------------------------------------------------------

Result<ImagingSettings> Dahua::dhGetImaging(const Context& ctx, const DeviceEndpoint& ep,
                                            const Credentials* creds) const {
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "VideoColor"));
  ImagingSettings s;
  s.Brightness = dhParseIntKV(t, table(kBrightness));
  s.Contrast = dhParseIntKV(t, table(kContrast));
  s.Saturation = dhParseIntKV(t, table(kSaturation));
  return s;
}

Error Dahua::dhSetImaging(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                          const ImagingPatch& p) const {
  if (p.Sharpness) return Errorf("%w: sharpness is not supported on dahua", ErrUnsupported);
  if (!p.Brightness && !p.Contrast && !p.Saturation) return nullptr;
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "VideoColor"));
  kv pairs;
  for (auto [key, name, v] : {std::tuple{kBrightness, "Brightness", p.Brightness},
                              std::tuple{kContrast, "Contrast", p.Contrast},
                              std::tuple{kSaturation, "Saturation", p.Saturation}}) {
    if (!v) continue;
    if (!t.count(table(key))) return Errorf("%w: device does not expose %s", lw::onvif::ErrProtocol, name);
    pairs[std::string(key)] = std::to_string(*v);
  }
  return dhSetConfig(ctx, ep, creds, pairs);
}

Result<OSDSettings> Dahua::dhGetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) const {
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "VideoWidget"));
  OSDSettings s;
  s.ShowName = kvValue(t, table(kChannelTitle)) == "true";
  s.ShowTimestamp = kvValue(t, table(kTimeTitle)) == "true";
  s.OverlayText = kvValue(t, table(kCustomTitle));
  if (auto g = dhGetConfig(ctx, ep, creds, "General")) s.DeviceName = kvValue(*g, "table.General.MachineName");
  return s;
}

Error Dahua::dhSetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                      const OSDPatch& p) const {
  if (p.ShowName || p.ShowTimestamp || p.OverlayText) {
    LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "VideoWidget"));
    kv pairs;
    if (p.ShowName) pairs[std::string(kChannelTitle)] = *p.ShowName ? "true" : "false";
    if (p.ShowTimestamp) pairs[std::string(kTimeTitle)] = *p.ShowTimestamp ? "true" : "false";
    if (p.OverlayText) {
      if (!t.count(table(kCustomTitle)))
        return Errorf("%w: device has no on-screen text overlay slot configured", lw::onvif::ErrProtocol);
      pairs[std::string(kCustomTitle)] = *p.OverlayText;
    }
    LW_CHECK(dhSetConfig(ctx, ep, creds, pairs));
  }
  if (p.DeviceName) LW_CHECK(dhSetConfig(ctx, ep, creds, {{"General.MachineName", *p.DeviceName}}));
  return nullptr;
}

Result<std::string> Dahua::dhGetDayNight(const Context& ctx, const DeviceEndpoint& ep,
                                         const Credentials* creds) const {
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "VideoInDayNight"));
  return kvValue(t, table(kDayNight));
}

Error Dahua::dhSetDayNight(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const std::string& mode) const {
  if (std::find(dahuaDayNightModes.begin(), dahuaDayNightModes.end(), mode) == dahuaDayNightModes.end())
    return Errorf("invalid day/night mode %q (want one of [Color Auto BlackWhite])", mode);
  return dhSetConfig(ctx, ep, creds, {{std::string(kDayNight), mode}});
}

// ---- encoding and network ------------------------------------------------------------

Result<std::vector<EncodingProfile>> Dahua::dhGetEncoding(const Context& ctx, const DeviceEndpoint& ep,
                                                          const Credentials* creds) const {
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "Encode"));
  std::vector<EncodingProfile> out;
  for (size_t i = 0; i < dahuaFormatPrefixes.size(); ++i) {
    std::string p(dahuaFormatPrefixes[i].prefix);
    auto comp = t.find(p + "Compression");
    if (comp == t.end()) continue;
    EncodingProfile e;
    e.Token = e.Name = std::string(profileKinds[i]);
    e.Codec = normalizeDahuaCodec(comp->second);
    e.Width = atoiSafe(kvValue(t, p + "Width"));
    e.Height = atoiSafe(kvValue(t, p + "Height"));
    if (std::string res = kvValue(t, p + "resolution"); e.Width == 0 && res.find('x') != std::string::npos &&
                                                        res.find('x') > 0)
      std::tie(e.Width, e.Height) = parseWxH(res);
    e.FPS = atoiSafe(kvValue(t, p + "FPS"));
    e.BitrateKbps = atoiSafe(kvValue(t, p + "BitRate"));
    e.GOP = atoiSafe(kvValue(t, p + "GOP"));
    out.push_back(std::move(e));
  }
  return out;
}

Error Dahua::dhSetEncoding(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const std::vector<EncodingPatch>& patches) const {
  if (patches.empty()) return nullptr;
  for (const EncodingPatch& p : patches)
    if (p.Codec) return Errorf("%w: codec changes not supported", ErrUnsupported);
  LW_TRY(kv cur, dhGetConfig(ctx, ep, creds, "Encode"));
  kv pairs;
  for (const EncodingPatch& p : patches) {
    int row = formatRow(p.Token);
    if (row < 0) return Errorf("%w: unknown encoding token %q", lw::onvif::ErrProtocol, p.Token);
    std::string P(dahuaFormatPrefixes[row].prefix);
    std::string W = P.substr(6);  // without "table."
    if (!cur.count(P + "Compression"))
      return Errorf("%w: device does not expose format %q", lw::onvif::ErrProtocol, p.Token);
    if (p.Width || p.Height) {
      bool hasWidthKey = cur.count(P + "Width") > 0;
      int width = atoiSafe(kvValue(cur, P + "Width")), height = atoiSafe(kvValue(cur, P + "Height"));
      if (std::string res = kvValue(cur, P + "resolution");
          !hasWidthKey && res.find('x') != std::string::npos && res.find('x') > 0)
        std::tie(width, height) = parseWxH(res);
      if (p.Width) width = *p.Width;
      if (p.Height) height = *p.Height;
      if (hasWidthKey) {
        pairs[W + "Width"] = std::to_string(width);
        pairs[W + "Height"] = std::to_string(height);
      } else {
        pairs[W + "resolution"] = std::to_string(width) + "x" + std::to_string(height);
      }
    }
    if (p.FPS) pairs[W + "FPS"] = std::to_string(*p.FPS);
    if (p.BitrateKbps) pairs[W + "BitRate"] = std::to_string(*p.BitrateKbps);
    if (p.GOP) pairs[W + "GOP"] = std::to_string(*p.GOP);
  }
  return dhSetConfig(ctx, ep, creds, pairs);
}

Result<NetworkSettings> Dahua::dhGetNetwork(const Context& ctx, const DeviceEndpoint& ep,
                                            const Credentials* creds) const {
  LW_TRY(kv t, dhGetConfig(ctx, ep, creds, "Network"));
  std::string iface = kvValue(t, "table.Network.DefaultInterface");
  if (iface.empty()) iface = "eth0";
  std::string N = "table.Network." + iface + ".";
  NetworkSettings n;
  n.ReadOnly = true;
  n.IP = kvValue(t, N + "IPAddress");
  n.Gateway = kvValue(t, N + "DefaultGateway");
  n.MAC = kvValue(t, N + "PhysicalAddress");
  n.DHCP = kvValue(t, N + "DhcpEnable") == "true";
  n.Prefix = maskPrefix(kvValue(t, N + "SubnetMask"));
  for (const char* k : {"DnsServers[0]", "DnsServers[1]"})
    if (std::string d = kvValue(t, N + k); !d.empty()) n.DNS.push_back(std::move(d));
  return n;
}

// ---- the provider ------------------------------------------------------------------

Result<DeviceSettings> Dahua::GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                                const Credentials* creds) {
  if (deriveHost(ep).empty()) return Fail(ErrUnsupported);
  return readSections({
      .time = [&] { return readTime(ctx, ep, creds); },
      .imaging = [&] { return dhGetImaging(ctx, ep, creds); },
      .osd = [&] { return dhGetOSD(ctx, ep, creds); },
      .encoding = [&] { return dhGetEncoding(ctx, ep, creds); },
      .network = [&] { return dhGetNetwork(ctx, ep, creds); },
      .advanced = [&]() -> Result<AdvancedField> {
        LW_TRY(std::string value, dhGetDayNight(ctx, ep, creds));
        return AdvancedField{.Key = "daynight", .Label = "Day/Night mode", .Value = value, .Type = "enum",
                             .Options = dahuaDayNightModes, .ReadOnly = false};
      },
  });
}

Error Dahua::ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                 const DeviceSettingsPatch& patch) {
  if (deriveHost(ep).empty()) return ErrUnsupported;
  return applySections(
      {
          .time = [&](const TimePatch& p) { return applyDahuaTime(ctx, ep, creds, p); },
          .imaging = [&](const ImagingPatch& p) { return dhSetImaging(ctx, ep, creds, p); },
          .osd = [&](const OSDPatch& p) { return dhSetOSD(ctx, ep, creds, p); },
          .encoding = [&](const std::vector<EncodingPatch>& p) { return dhSetEncoding(ctx, ep, creds, p); },
          .advanced = [&](const std::string& key, const std::string& value) {
            if (key == "daynight") return dhSetDayNight(ctx, ep, creds, value);
            return Errorf("unknown advanced field %q", key);
          },
      },
      patch);
}

}  // namespace lw::driver
