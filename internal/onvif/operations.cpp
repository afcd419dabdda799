/*
 * Implements the client's device requests for PTZ, clock, network, media and imaging settings.
 * Each method writes its SOAP body as a string, with caller text passed through xmlEscape, and
 * hands it to call; methods that return data add a lambda that picks values out of the decoded
 * answer by element path. Numbers and booleans go through an xml::Reader that remembers a failed
 * conversion, so a lambda reads its fields first and checks rd.err() once. The methods are const
 * and pass their state through locals. Tokens link them: those read from one answer are arguments
 * of later requests.
 */
#include "internal/onvif/operations.h"

#include <charconv>
#include <cstdint>

#include "internal/onvif/client.h"
#include "internal/onvif/soap.h"
#include "internal/onvif/xmldoc.h"

namespace lw::onvif {

namespace {

// Fixed point with exactly four decimals (0.5 as "0.5000").
std::string fixed4(double v) {
  // The largest double has 309 digits before the point; with sign, point and four decimals that
  // makes 315 characters, so 400 are enough for any finite value.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  if (ec != std::errc()) return "0.0000";
  // to_chars writes no terminating zero, so the end comes from p. It also ignores the locale,
  // which keeps the decimal sign a point as XML needs.
  return std::string(buf, p);
}

// The shortest decimal form that reads back as the same value, without an
// exponent (5 as "5", 4.5 as "4.5").
std::string formatDecimal(double v) {
  // Without an exponent the tiniest doubles need over 320 decimals, so the buffer is far larger
  // than ordinary values require.
  char buf[1100];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

// The spelling XML Schema uses for booleans.
const char* boolText(bool b) { return b ? "true" : "false"; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the year before, which puts the leap day last in its
  // year and keeps it out of the month formula.
  y -= m <= 2;
  // Division rounded down, also for negative years: -1 gives (-1 - 399) / 400 = -1, so yoe is 399
  // and stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of a year that starts in March: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 from 1 March of year 0 to 1970. For
  // 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The UTC instant of the six parts, out-of-range parts carried over by
// calendar arithmetic (month 13 is January of the next year, 30 February is
// 1 March or 2 March).
Result<platform::Time> civilTime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                 int64_t second) {
  int64_t m0 = month - 1;
  // Rounds down for negative months as well. Month 13 has m0 = 12, carry 1 and becomes January;
  // month 0 has m0 = -1, carry -1 and becomes December of the year before.
  int64_t carry = m0 >= 0 ? m0 / 12 : -((-m0 + 11) / 12);
  year += carry;
  m0 -= carry * 12;
  // The day is added to the first of the month instead of being passed in, which is what carries
  // it over: 30 February 2023 is 1 February plus 29 days, so 2 March. Day 0 is the last day of the
  // previous month.
  int64_t days = daysFromCivil(year, m0 + 1, 1) + (day - 1);
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  // platform::Time counts nanoseconds in 64 bits: about 292 years either side
  // of 1970.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  // Must come before the conversion below, which multiplies by a billion and would overflow. The
  // year in the message is the one after the month carry.
  if (secs > kLimit || secs < -kLimit) return platform::Fail(platform::Errorf("date out of range (year %d)", year));
  return platform::Time(std::chrono::seconds(secs));
}

// The UTC calendar parts of t.
struct CivilParts {
  // The order of the members matters: civilParts fills them by position.
  int64_t year, month, day, hour, minute, second;
};
// The way back from civilTime, for dates before 1970 too. Fractions of a second are dropped.
CivilParts civilParts(platform::Time t) {
  using namespace std::chrono;
  // floor and not duration_cast, which would round towards zero: half a second before 1970 has to
  // be second -1.
  auto secs = floor<seconds>(t).time_since_epoch().count();
  // Rounded down so that rem stays within 0..86399. For secs = -1 this gives day -1 and rem 86399,
  // which is 23:59:59 on 31 December 1969.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          rem / 3600,
          rem % 3600 / 60,
          rem % 60};
}

// An absent element gives nullopt, so "no such range" differs from a range of 0 to 0. A bad bound
// is only noted in rd; the caller must check rd.err() before it uses the result.
std::optional<FloatRange> readRange(const xml::Node& parent, std::string_view name, xml::Reader& rd) {
  xml::Node n = parent.At(name);
  if (!n.present()) return std::nullopt;
  return FloatRange{rd.Float(n, "Min"), rd.Float(n, "Max")};
}

// Goes inside the opening tag of each PTZ request, which makes the tptz prefix valid there.
constexpr std::string_view kPTZOpen = "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"";

}  // namespace

// ---- PTZ ----------------------------------------------------------------------

Error HTTPClient::ContinuousMove(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
                                 PTZVelocity vel, const Credentials* creds) const {
  // All three axes are sent, a resting one as "0.0000" and half speed left as "-0.5000". The
  // time-out asks the device to stop by itself after 3 s, so a lost Stop does not leave it moving,
  // and a longer move needs the request repeated.
  std::string body = "<tptz:ContinuousMove " + std::string(kPTZOpen) + "><tptz:ProfileToken>" +
                     xmlEscape(profileToken) +
                     "</tptz:ProfileToken><tptz:Velocity xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
                     "<tt:PanTilt x=\"" +
                     fixed4(vel.Pan) + "\" y=\"" + fixed4(vel.Tilt) + "\"/><tt:Zoom x=\"" + fixed4(vel.Zoom) +
                     "\"/></tptz:Velocity><tptz:Timeout>PT3S</tptz:Timeout></tptz:ContinuousMove>";
  // No lambda: success or failure is all the caller needs from this answer.
  return call(ctx, ptzXAddr, body, creds);
}

Error HTTPClient::Stop(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
                       const Credentials* creds) const {
  // Ends pan, tilt and zoom together, whichever of them is running.
  std::string body = "<tptz:Stop " + std::string(kPTZOpen) + "><tptz:ProfileToken>" + xmlEscape(profileToken) +
                     "</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom></tptz:Stop>";
  return call(ctx, ptzXAddr, body, creds);
}

Error HTTPClient::GotoPreset(const Context& ctx, std::string_view ptzXAddr, std::string_view profileToken,
                             std::string_view presetToken, const Credentials* creds) const {
  // Both tokens are escaped because a device may put characters such as & into them.
  std::string body = "<tptz:GotoPreset " + std::string(kPTZOpen) + "><tptz:ProfileToken>" + xmlEscape(profileToken) +
                     "</tptz:ProfileToken><tptz:PresetToken>" + xmlEscape(presetToken) +
                     "</tptz:PresetToken></tptz:GotoPreset>";
  return call(ctx, ptzXAddr, body, creds);
}

Result<std::vector<Preset>> HTTPClient::GetPresets(const Context& ctx, std::string_view ptzXAddr,
                                                   std::string_view profileToken, const Credentials* creds) const {
  std::string body = "<tptz:GetPresets " + std::string(kPTZOpen) + "><tptz:ProfileToken>" + xmlEscape(profileToken) +
                     "</tptz:ProfileToken></tptz:GetPresets>";
  std::vector<Preset> out;
  // The presets keep the order of the answer. A device without presets gives an empty list and not
  // an error.
  LW_CHECK(call(ctx, ptzXAddr, body, creds, [&](const xml::Node& root) {
    for (const xml::Node& p : root.All("Body>GetPresetsResponse>Preset"))
      out.push_back(Preset{p.Attr("token"), p.At("Name").Text()});
    return Error();
  }));
  return out;
}

Result<std::string> HTTPClient::ResolveProfileToken(const Context& ctx, std::string_view mediaXAddr,
                                                    const Credentials* creds) const {
  std::string token;
  LW_CHECK(call(ctx, mediaXAddr, "<trt:GetProfiles xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>", creds,
                [&](const xml::Node& root) {
                  // Takes the token of one profile and looks at no other. An answer without
                  // profiles is not turned into an error here, so callers should check what they
                  // get.
                  token = root.At("Body>GetProfilesResponse>Profiles").Attr("token");
                  return Error();
                }));
  return token;
}

// ---- clock and time server ----------------------------------------------------------

Result<SystemDateTime> HTTPClient::GetSystemDateAndTime(const Context& ctx, std::string_view deviceURL,
                                                        const Credentials* creds) const {
  SystemDateTime out;
  LW_CHECK(call(ctx, deviceURL, "<tds:GetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                creds, [&](const xml::Node& root) {
                  xml::Reader rd;
                  xml::Node sdt = root.At("Body>GetSystemDateAndTimeResponse>SystemDateAndTime");
                  // Any other type, or none, counts as not using NTP.
                  out.NTP = sdt.At("DateTimeType").Text() == "NTP";
                  out.DST = rd.Bool(sdt, "DaylightSavings");
                  out.TZ = sdt.At("TimeZone>TZ").Text();
                  int hour = rd.Int(sdt, "UTCDateTime>Time>Hour");
                  int minute = rd.Int(sdt, "UTCDateTime>Time>Minute");
                  int second = rd.Int(sdt, "UTCDateTime>Time>Second");
                  int year = rd.Int(sdt, "UTCDateTime>Date>Year");
                  int month = rd.Int(sdt, "UTCDateTime>Date>Month");
                  int day = rd.Int(sdt, "UTCDateTime>Date>Day");
                  // Checked before the date is computed, so that a value that failed to convert
                  // does not end up in a plausible but wrong time.
                  if (rd.err()) return rd.err();
                  // Year 0 is taken as "no date given": UTC keeps its initial value and the
                  // remaining fields are still returned.
                  if (year != 0) {
                    // Parts outside their range are carried over and not refused: second 60
                    // becomes the start of the next minute. An error arises just when the result
                    // does not fit platform::Time, and it then fails the whole request.
                    auto t = civilTime(year, month, day, hour, minute, second);
                    if (!t) return t.error();
                    out.UTC = *t;
                  }
                  return Error();
                }));
  return out;
}

Error HTTPClient::SetSystemDateAndTime(const Context& ctx, std::string_view deviceURL, const Credentials* creds,
                                       const SystemDateTimeSet& s) const {
  std::string body =
      "<tds:SetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tds:DateTimeType>";
  body += s.NTP ? "NTP" : "Manual";
  body += "</tds:DateTimeType><tds:DaylightSavings>";
  body += boolText(s.DaylightSavings);
  body += "</tds:DaylightSavings>";
  // An empty zone is left out of the request instead of being sent as an empty element.
  if (!s.TZ.empty()) body += "<tds:TimeZone><tt:TZ>" + xmlEscape(s.TZ) + "</tt:TZ></tds:TimeZone>";
  // With NTP the device gets its time from the server, so s.UTC is neither read nor sent.
  if (!s.NTP) {
    CivilParts c = civilParts(s.UTC);
    // The numbers carry no leading zeros, since each is an integer element of its own. Time comes
    // before Date, as in the schema.
    body += "<tds:UTCDateTime><tt:Time><tt:Hour>" + std::to_string(c.hour) + "</tt:Hour><tt:Minute>" +
            std::to_string(c.minute) + "</tt:Minute><tt:Second>" + std::to_string(c.second) +
            "</tt:Second></tt:Time><tt:Date><tt:Year>" + std::to_string(c.year) + "</tt:Year><tt:Month>" +
            std::to_string(c.month) + "</tt:Month><tt:Day>" + std::to_string(c.day) +
            "</tt:Day></tt:Date></tds:UTCDateTime>";
  }
  body += "</tds:SetSystemDateAndTime>";
  return call(ctx, deviceURL, body, creds);
}

Result<NTPInfo> HTTPClient::GetNTP(const Context& ctx, std::string_view deviceURL, const Credentials* creds) const {
  NTPInfo out;
  LW_CHECK(call(ctx, deviceURL, "<tds:GetNTP xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>", creds,
                [&](const xml::Node& root) {
                  xml::Reader rd;
                  xml::Node info = root.At("Body>GetNTPResponse>NTPInformation");
                  // Servers that came by DHCP are not read below, so with FromDHCP set Server may
                  // well be empty.
                  out.FromDHCP = rd.Bool(info, "FromDHCP");
                  xml::Node first = info.At("NTPManual");
                  if (first.present()) {
                    out.Server = first.At("DNSname").Text();
                    // The host name wins; the address is used when the entry has no name.
                    if (out.Server.empty()) out.Server = first.At("IPv4Address").Text();
                  }
                  return rd.err();
                }));
  return out;
}

Error HTTPClient::SetNTP(const Context& ctx, std::string_view deviceURL, const Credentials* creds,
                         std::string_view server) const {
  // Switches DHCP off along with setting the server, or the device could go on using the one it
  // was given. The value is sent as DNSname, the field GetNTP looks at first.
  std::string body =
      "<tds:SetNTP xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
      "<tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>" +
      xmlEscape(server) + "</tt:DNSname></tds:NTPManual></tds:SetNTP>";
  return call(ctx, deviceURL, body, creds);
}

// ---- network ------------------------------------------------------------------

Result<NetworkInfo> HTTPClient::GetNetworkInfo(const Context& ctx, std::string_view deviceURL,
                                               const Credentials* creds) const {
  // Three requests in a row. The interfaces must succeed, while the two after them just add to the
  // result.
  NetworkInfo out;
  LW_CHECK(call(ctx, deviceURL, "<tds:GetNetworkInterfaces xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                creds, [&](const xml::Node& root) {
                  xml::Reader rd;
                  bool chosen = false;
                  // Every interface is decoded (a bad value anywhere fails the
                  // answer); the first enabled one is used.
                  for (const xml::Node& iface : root.All("Body>GetNetworkInterfacesResponse>NetworkInterfaces")) {
                    bool enabled = rd.Bool(iface, "Enabled");
                    xml::Node cfg = iface.At("IPv4>Config");
                    bool dhcp = rd.Bool(cfg, "DHCP");
                    std::string dhcpAddr = cfg.At("FromDHCP>Address").Text();
                    // Read even when DHCP is off, so a malformed prefix is noticed in either mode.
                    int dhcpPrefix = rd.Int(cfg, "FromDHCP>PrefixLength");
                    std::vector<xml::Node> manual = cfg.All("Manual");
                    std::string manAddr;
                    int manPrefix = 0;
                    // All prefixes are converted so that a bad one in a later entry still fails
                    // the answer, but the first entry supplies address and prefix.
                    for (size_t i = 0; i < manual.size(); ++i) {
                      int prefix = rd.Int(manual[i], "PrefixLength");
                      // The comma puts both assignments under the if; split into two statements,
                      // the second would run for each entry and the last prefix would win.
                      if (i == 0) manAddr = manual[i].At("Address").Text(), manPrefix = prefix;
                    }
                    // Has to stay below the reads above: skipping earlier would leave the values
                    // of disabled or later interfaces unchecked.
                    if (!enabled || chosen) continue;
                    chosen = true;
                    out.MAC = iface.At("Info>HwAddress").Text();
                    out.DHCP = dhcp;
                    // An interface set to DHCP that has no lease yet falls back to its first
                    // manual address. With neither, IP and Prefix keep their initial values while
                    // MAC and DHCP are still filled in.
                    if (dhcp && !dhcpAddr.empty()) {
                      out.IP = dhcpAddr;
                      out.Prefix = dhcpPrefix;
                    } else if (!manual.empty()) {
                      out.IP = manAddr;
                      out.Prefix = manPrefix;
                    }
                  }
                  return rd.err();
                }));

  // The DNS servers and the gateway are extras: their failures are ignored.
  std::vector<std::string> dns;
  // Collected in a local list and moved to the result on success, so a failed request leaves
  // out.DNS as it was. A cancel at this point is ignored like any other failure, and the interface
  // data is still returned.
  Error dnsErr = call(ctx, deviceURL, "<tds:GetDNS xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>", creds,
                      [&](const xml::Node& root) {
                        xml::Node info = root.At("Body>GetDNSResponse>DNSInformation");
                        // Manual servers come before those from DHCP in the result, whatever their
                        // order in the answer.
                        for (std::string_view kind : {"DNSManual", "DNSFromDHCP"})
                          for (const xml::Node& n : info.All(kind)) {
                            std::string addr = n.At("IPv4Address").Text();
                            // Entries without an IPv4 address, such as IPv6 servers, are left out.
                            if (!addr.empty()) dns.push_back(std::move(addr));
                          }
                        return Error();
                      });
  if (!dnsErr) out.DNS = std::move(dns);

  std::string gateway;
  // Handled like the DNS servers: a failure leaves Gateway at its initial value.
  Error gwErr =
      call(ctx, deviceURL, "<tds:GetNetworkDefaultGateway xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>",
           creds, [&](const xml::Node& root) {
             gateway = root.At("Body>GetNetworkDefaultGatewayResponse>NetworkGateway>IPv4Address").Text();
             return Error();
           });
  if (!gwErr) out.Gateway = std::move(gateway);
  return out;
}

// ---- media --------------------------------------------------------------------

Result<std::vector<std::string>> HTTPClient::GetVideoSources(const Context& ctx, std::string_view mediaXAddr,
                                                             const Credentials* creds) const {
  // These tokens are what the imaging requests below take as the video source.
  std::vector<std::string> out;
  LW_CHECK(call(ctx, mediaXAddr, "<trt:GetVideoSources xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>", creds,
                [&](const xml::Node& root) {
                  for (const xml::Node& n : root.All("Body>GetVideoSourcesResponse>VideoSources"))
                    out.push_back(n.Attr("token"));
                  return Error();
                }));
  return out;
}

Result<std::vector<EncoderConfig>> HTTPClient::GetVideoEncoderConfigurations(const Context& ctx,
                                                                             std::string_view mediaXAddr,
                                                                             const Credentials* creds) const {
  std::vector<EncoderConfig> out;
  LW_CHECK(call(ctx, mediaXAddr,
                "<trt:GetVideoEncoderConfigurations xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>", creds,
                [&](const xml::Node& root) {
                  // One reader serves all configurations, so a single bad number in any of them
                  // fails the whole list rather than dropping that entry.
                  xml::Reader rd;
                  for (const xml::Node& n : root.All("Body>GetVideoEncoderConfigurationsResponse>Configurations")) {
                    EncoderConfig c;
                    c.Token = n.Attr("token");
                    c.Name = n.At("Name").Text();
                    // The fields read here cover all that SetVideoEncoderConfiguration writes. The
                    // write sends a full configuration, so change a value in a copy of what was
                    // read; a field no longer read here would be written back as a default.
                    c.UseCount = rd.Int(n, "UseCount");
                    c.Encoding = n.At("Encoding").Text();
                    c.Width = rd.Int(n, "Resolution>Width");
                    c.Height = rd.Int(n, "Resolution>Height");
                    c.Quality = rd.Float(n, "Quality");
                    c.FPS = rd.Int(n, "RateControl>FrameRateLimit");
                    c.EncodingInterval = rd.Int(n, "RateControl>EncodingInterval");
                    c.BitrateKbps = rd.Int(n, "RateControl>BitrateLimit");
                    // Both H264 values come from a block that belongs to that encoding; other
                    // encodings normally have none.
                    c.GovLength = rd.Int(n, "H264>GovLength");
                    c.H264Profile = n.At("H264>H264Profile").Text();
                    c.Multicast.AddressType = n.At("Multicast>Address>Type").Text();
                    c.Multicast.IPv4 = n.At("Multicast>Address>IPv4Address").Text();
                    c.Multicast.Port = rd.Int(n, "Multicast>Port");
                    c.Multicast.TTL = rd.Int(n, "Multicast>TTL");
                    c.Multicast.AutoStart = rd.Bool(n, "Multicast>AutoStart");
                    c.SessionTimeout = n.At("SessionTimeout").Text();
                    out.push_back(std::move(c));
                  }
                  return rd.err();
                }));
  return out;
}

Result<EncoderOptions> HTTPClient::GetVideoEncoderOptions(const Context& ctx, std::string_view mediaXAddr,
                                                          std::string_view configToken,
                                                          const Credentials* creds) const {
  std::string body =
      "<trt:GetVideoEncoderConfigurationOptions xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\">"
      "<trt:ConfigurationToken>" +
      xmlEscape(configToken) + "</trt:ConfigurationToken></trt:GetVideoEncoderConfigurationOptions>";
  EncoderOptions out;
  LW_CHECK(call(ctx, mediaXAddr, body, creds, [&](const xml::Node& root) {
    xml::Reader rd;
    xml::Node opts = root.At("Body>GetVideoEncoderConfigurationOptionsResponse>Options");
    // The resolutions and ranges are those for H264; options for other encodings in the answer are
    // not read.
    for (const xml::Node& r : opts.All("H264>ResolutionsAvailable"))
      out.Resolutions.push_back(EncoderResolution{rd.Int(r, "Width"), rd.Int(r, "Height")});
    out.MinGOP = rd.Int(opts, "H264>GovLengthRange>Min");
    out.MaxGOP = rd.Int(opts, "H264>GovLengthRange>Max");
    out.MinFPS = rd.Int(opts, "H264>FrameRateRange>Min");
    out.MaxFPS = rd.Int(opts, "H264>FrameRateRange>Max");
    // The bit rate limits sit in the Extension block, apart from the other H264 ranges.
    out.MinBitrate = rd.Int(opts, "Extension>H264>BitrateRange>Min");
    out.MaxBitrate = rd.Int(opts, "Extension>H264>BitrateRange>Max");
    return rd.err();
  }));
  return out;
}

Error HTTPClient::SetVideoEncoderConfiguration(const Context& ctx, std::string_view mediaXAddr,
                                               const Credentials* creds, const EncoderConfig& cfg) const {
  // Refused before anything is sent, so the device's configuration stays untouched.
  if (cfg.Encoding == "MPEG4")
    return platform::Errorf(
        "%w: mpeg4 encoder configuration writes unsupported (full-document echo would drop the Mpeg4 block)",
        ErrProtocol);
  // The defaults from here to ttl fill elements that are written in every request, for
  // configurations where the device left them out. They apply to the request alone; cfg is not
  // changed.
  const std::string addrType = cfg.Multicast.AddressType.empty() ? "IPv4" : cfg.Multicast.AddressType;
  const std::string ipv4 = cfg.Multicast.IPv4.empty() ? "0.0.0.0" : cfg.Multicast.IPv4;
  const std::string session = cfg.SessionTimeout.empty() ? "PT60S" : cfg.SessionTimeout;
  const std::string profile = cfg.H264Profile.empty() ? "Main" : cfg.H264Profile;
  // An interval of 1 encodes every frame; 0 or less would be no usable value.
  const int interval = cfg.EncodingInterval <= 0 ? 1 : cfg.EncodingInterval;
  const int ttl = cfg.Multicast.TTL <= 0 ? 1 : cfg.Multicast.TTL;

  std::string b;
  // Just saves reallocations; longer text still fits because the string grows.
  b.reserve(1400);
  b += "<trt:SetVideoEncoderConfiguration xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
       "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><trt:Configuration token=\"";
  b += xmlEscape(cfg.Token);
  b += "\"><tt:Name>" + xmlEscape(cfg.Name) + "</tt:Name>";
  b += "<tt:UseCount>" + std::to_string(cfg.UseCount) + "</tt:UseCount>";
  b += "<tt:Encoding>" + xmlEscape(cfg.Encoding) + "</tt:Encoding>";
  b += "<tt:Resolution><tt:Width>" + std::to_string(cfg.Width) + "</tt:Width><tt:Height>" + std::to_string(cfg.Height) +
       "</tt:Height></tt:Resolution>";
  // Keeps the quality as it was read, 4.5 as "4.5", where fixed4 would add zeros.
  b += "<tt:Quality>" + formatDecimal(cfg.Quality) + "</tt:Quality>";
  b += "<tt:RateControl><tt:FrameRateLimit>" + std::to_string(cfg.FPS) + "</tt:FrameRateLimit><tt:EncodingInterval>" +
       std::to_string(interval) + "</tt:EncodingInterval><tt:BitrateLimit>" + std::to_string(cfg.BitrateKbps) +
       "</tt:BitrateLimit></tt:RateControl>";
  // With another encoding, GovLength and H264Profile are silently left out, whatever cfg holds.
  if (cfg.Encoding == "H264")
    b += "<tt:H264><tt:GovLength>" + std::to_string(cfg.GovLength) + "</tt:GovLength><tt:H264Profile>" +
         xmlEscape(profile) + "</tt:H264Profile></tt:H264>";
  // Sent even when multicast is not in use, since the request replaces the configuration as a
  // whole.
  b += "<tt:Multicast><tt:Address><tt:Type>" + xmlEscape(addrType) + "</tt:Type><tt:IPv4Address>" + xmlEscape(ipv4) +
       "</tt:IPv4Address></tt:Address><tt:Port>" + std::to_string(cfg.Multicast.Port) + "</tt:Port><tt:TTL>" +
       std::to_string(ttl) + "</tt:TTL><tt:AutoStart>" + boolText(cfg.Multicast.AutoStart) +
       "</tt:AutoStart></tt:Multicast>";
  b += "<tt:SessionTimeout>" + xmlEscape(session) + "</tt:SessionTimeout>";
  // ForcePersistence asks the device to keep the configuration across a restart.
  b += "</trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>";
  return call(ctx, mediaXAddr, b, creds);
}

// ---- imaging ------------------------------------------------------------------

Result<ImagingValues> HTTPClient::GetImagingSettings(const Context& ctx, std::string_view imagingXAddr,
                                                     std::string_view sourceToken, const Credentials* creds) const {
  std::string body =
      "<timg:GetImagingSettings xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>" +
      xmlEscape(sourceToken) + "</timg:VideoSourceToken></timg:GetImagingSettings>";
  ImagingValues out;
  LW_CHECK(call(ctx, imagingXAddr, body, creds, [&](const xml::Node& root) {
    xml::Reader rd;
    xml::Node s = root.At("Body>GetImagingSettingsResponse>ImagingSettings");
    // Read as optional values, so a setting the device does not have stays unset instead of
    // looking like 0. The result can go straight back into SetImagingSettings, which leaves unset
    // values out.
    out.Brightness = rd.OptFloat(s, "Brightness");
    out.Contrast = rd.OptFloat(s, "Contrast");
    out.Saturation = rd.OptFloat(s, "ColorSaturation");
    out.Sharpness = rd.OptFloat(s, "Sharpness");
    return rd.err();
  }));
  return out;
}

Result<ImagingOptions> HTTPClient::GetImagingOptions(const Context& ctx, std::string_view imagingXAddr,
                                                     std::string_view sourceToken, const Credentials* creds) const {
  std::string body = "<timg:GetOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>" +
                     xmlEscape(sourceToken) + "</timg:VideoSourceToken></timg:GetOptions>";
  ImagingOptions out;
  LW_CHECK(call(ctx, imagingXAddr, body, creds, [&](const xml::Node& root) {
    xml::Reader rd;
    xml::Node o = root.At("Body>GetOptionsResponse>ImagingOptions");
    // The four ranges share one reader: a bad bound in any of them fails the request, whereas a
    // missing range just stays unset.
    out.Brightness = readRange(o, "Brightness", rd);
    out.Contrast = readRange(o, "Contrast", rd);
    out.Saturation = readRange(o, "ColorSaturation", rd);
    out.Sharpness = readRange(o, "Sharpness", rd);
    return rd.err();
  }));
  return out;
}

Error HTTPClient::SetImagingSettings(const Context& ctx, std::string_view imagingXAddr, std::string_view sourceToken,
                                     const Credentials* creds, const ImagingValues& v) const {
  // The ONVIF schema's element order.
  std::string settings;
  // Tests whether a value is present, not whether it is zero, so a brightness of 0 is sent. A
  // setting left unset does not appear in the request, which lets a caller change one value alone.
  if (v.Brightness) settings += "<tt:Brightness>" + formatDecimal(*v.Brightness) + "</tt:Brightness>";
  if (v.Saturation) settings += "<tt:ColorSaturation>" + formatDecimal(*v.Saturation) + "</tt:ColorSaturation>";
  if (v.Contrast) settings += "<tt:Contrast>" + formatDecimal(*v.Contrast) + "</tt:Contrast>";
  if (v.Sharpness) settings += "<tt:Sharpness>" + formatDecimal(*v.Sharpness) + "</tt:Sharpness>";
  // With nothing set, this still sends a request, with an empty ImagingSettings element.
  std::string body =
      "<timg:SetImagingSettings xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><timg:VideoSourceToken>" +
      xmlEscape(sourceToken) + "</timg:VideoSourceToken><timg:ImagingSettings>" + settings +
      "</timg:ImagingSettings></timg:SetImagingSettings>";
  return call(ctx, imagingXAddr, body, creds);
}

}  // namespace lw::onvif
