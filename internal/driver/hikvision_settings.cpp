// Device settings of the Hikvision driver: time, imaging, OSD, encoding,
// network and the IR-cut filter, read from the device's ISAPI documents and
// written back by editing those documents in place (the time and the NTP
// server are written as fresh documents).
#include <algorithm>
#include <cmath>

#include "internal/driver/hikvision.h"
#include "internal/driver/vendorxml.h"
#include "internal/onvif/errors.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::Time;

namespace {

// Channel 1 and interface 1 are fixed in these paths, so imaging, overlays, the IR-cut filter and
// the network settings cover just the first channel or port. Encoding is the exception: it appends
// a channel id to kChannelsPath and so reaches every listed channel.
constexpr std::string_view kTimePath = "/ISAPI/System/time";
constexpr std::string_view kNTPPath = "/ISAPI/System/time/ntpServers/1";
constexpr std::string_view kColorPath = "/ISAPI/Image/channels/1/color";
constexpr std::string_view kSharpnessPath = "/ISAPI/Image/channels/1/sharpness";
constexpr std::string_view kOverlaysPath = "/ISAPI/System/Video/inputs/channels/1/overlays";
constexpr std::string_view kDeviceInfoPath = "/ISAPI/System/deviceInfo";
constexpr std::string_view kIRCutPath = "/ISAPI/Image/channels/1/ircutFilter";
constexpr std::string_view kChannelsPath = "/ISAPI/Streaming/channels";
constexpr std::string_view kInterfacePath = "/ISAPI/System/Network/interfaces/1";
constexpr std::string_view kXMLDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Serves both as the option list shown to callers and as the list hikSetIRCut accepts. That
// function's error text spells the three modes out by hand, so a new mode has to be added there
// too.
const std::vector<std::string> hikIRCutModes = {"auto", "day", "night"};

// Wraps ErrProtocol, so a missing element is classed with the other malformed device answers and
// not as a mistake of the caller.
Error notExposed(std::string_view what) {
  return Errorf("%w: device does not expose %s", lw::onvif::ErrProtocol, what);
}

// Sets <tag> to val or fails naming the element.
Error setOrFail(std::string& doc, std::string_view tag, std::string_view val) {
  // setXMLTag hands back an edited copy. The caller's document is replaced after the element was
  // found, so a failed edit leaves it as it was.
  auto [out, found] = setXMLTag(doc, tag, val);
  if (!found) return notExposed("<" + std::string(tag) + ">");
  doc = std::move(out);
  return nullptr;
}

// The answer to a PUT: 200 with a status document whose code is 0 or 1
// (or no readable status document at all) is success.
Error hikCheckPut(const httpResult& r) {
  // A transport error is passed on unwrapped so that its own kind survives; turning it into
  // ErrProtocol would hide, for example, a credentials failure from the caller.
  if (r.err) return r.err;
  if (r.status != 200) return Errorf("%w: isapi put status %d", lw::onvif::ErrProtocol, r.status);
  xmlParsed doc = parseVendorXML(r.body);
  if (doc.err) return nullptr;
  int code = 0;
  // With HTTP 200 already given, a missing or non-numeric statusCode counts as success, and an
  // empty body ends as success too. A readable code of 4 falls through to the error below, which
  // carries the device's statusString.
  if (!xmlInt(doc.root.childText("statusCode"), code)) return nullptr;
  if (code == 0 || code == 1) return nullptr;
  return Errorf("%w: device rejected write (%s)", lw::onvif::ErrProtocol, doc.root.childText("statusString"));
}

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, whole seconds.
std::string hikTimeText(Time t) {
  // Rounds down, so 03:04:05.75Z is written as 03:04:05 and not 03:04:06. The trailing Z is then
  // swapped for a numeric offset of zero.
  std::string s = lw::platform::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

}  // namespace

// ---- request checks ----------------------------------------------------------------

Result<std::string> Hikvision::hikGet200(const Context& ctx, const DeviceEndpoint& ep, std::string_view path,
                                         const Credentials* creds) const {
  // The reads in this file go through here, so a returned body is known to come from a 200 answer.
  // The path is part of the status error because one section may fetch several documents.
  httpResult r = isapiGet(ctx, ep, path, creds);
  if (r.err) return Fail(r.err);
  if (r.status != 200) return Fail(Errorf("%w: %s status %d", lw::onvif::ErrProtocol, path, r.status));
  return std::move(r.body);
}

// Joins isapiPut with hikCheckPut, which puts the writes in this file under one rule for what
// counts as accepted. HTTP 200 alone is not enough, since the body may still carry a refusal.
Error Hikvision::putDoc(const Context& ctx, const DeviceEndpoint& ep, std::string_view path, const std::string& doc,
                        const Credentials* creds) const {
  return hikCheckPut(isapiPut(ctx, ep, path, doc, creds));
}

// ---- time --------------------------------------------------------------------------

Result<Hikvision::timeState> Hikvision::hikGetTime(const Context& ctx, const DeviceEndpoint& ep,
                                                   const Credentials* creds) const {
  LW_TRY(std::string body, hikGet200(ctx, ep, kTimePath, creds));
  xmlParsed doc = parseVendorXML(body);
  if (doc.err) return Fail(Errorf("%w: time parse: %v", lw::onvif::ErrProtocol, doc.err));
  timeState s;
  // The comparison is exact: any other mode, or no timeMode element, reads as NTP off.
  s.NTP = doc.root.childText("timeMode") == "NTP";
  s.TZ = doc.root.childText("timeZone");
  // UTC stays unset when localTime is missing or does not parse, which readTime and applyHikTime
  // both allow for. The offset in the text is honoured: 10:01:30.5+08:00 becomes 02:01:30.5 UTC.
  if (auto t = lw::platform::ParseRFC3339(doc.root.childText("localTime"))) s.UTC = *t;
  return s;
}

Result<std::string> Hikvision::hikGetNTP(const Context& ctx, const DeviceEndpoint& ep,
                                         const Credentials* creds) const {
  LW_TRY(std::string body, hikGet200(ctx, ep, kNTPPath, creds));
  xmlParsed doc = parseVendorXML(body);
  // The host name wins; a server configured by address has an empty hostName, and its ipAddress is
  // returned instead. With neither present the result is an empty string, not an error.
  std::string host = doc.root.childText("hostName");
  return host.empty() ? doc.root.childText("ipAddress") : host;
}

Result<TimeSettings> Hikvision::readTime(const Context& ctx, const DeviceEndpoint& ep,
                                         const Credentials* creds) const {
  LW_TRY(timeState s, hikGetTime(ctx, ep, creds));
  TimeSettings ts;
  if (s.UTC) {
    ts.DeviceTime = *s.UTC;
    // Positive drift means the device is ahead of the clock given to the driver. llround rounds
    // halves away from zero, so 90.5 s becomes 91 and -90.5 s becomes -91.
    double drift = std::chrono::duration<double>(*s.UTC - now_()).count();
    ts.DriftSeconds = static_cast<int64_t>(std::llround(drift));
  }
  ts.Timezone = s.TZ;
  ts.NTPEnabled = s.NTP;
  // The NTP document is optional: if it can't be read the server stays unset, and the clock, zone
  // and mode are still returned.
  if (auto server = hikGetNTP(ctx, ep, creds)) ts.NTPServer = *server;
  return ts;
}

Error Hikvision::hikSetTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const timeSet& s) const {
  std::string tz = s.TZ;
  // The body below is a fresh document, so a zone left out of it would not be sent at all. An
  // empty zone therefore costs one extra read, and if that read fails nothing is written.
  if (tz.empty()) {
    auto cur = hikGetTime(ctx, ep, creds);
    if (!cur) return Errorf("%w: time write needs current timezone: %v", lw::onvif::ErrProtocol, cur.error());
    tz = cur->TZ;
  }
  std::string body = std::string(kXMLDecl) + "<Time><timeMode>" + (s.NTP ? "NTP" : "manual") + "</timeMode>";
  // In NTP mode the clock is left to the server, so s.UTC is ignored and no localTime is sent.
  if (!s.NTP) body += "<localTime>" + hikTimeText(s.UTC) + "</localTime>";
  if (!tz.empty()) body += "<timeZone>" + xmlEscapeDrv(tz) + "</timeZone>";
  body += "</Time>";
  return putDoc(ctx, ep, kTimePath, body, creds);
}

Error Hikvision::hikSetNTP(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const std::string& server) const {
  // Being a fresh document, this sends id 1, the standard NTP port 123 and an interval of 60
  // whatever the device held before. The server name is free text and must be escaped, or an
  // ampersand in it would break the XML.
  std::string body = std::string(kXMLDecl) +
                     "<NTPServer><id>1</id><addressingFormatType>hostname</addressingFormatType><hostName>" +
                     xmlEscapeDrv(server) +
                     "</hostName><portNo>123</portNo><synchronizeInterval>60</synchronizeInterval></NTPServer>";
  return putDoc(ctx, ep, kNTPPath, body, creds);
}

Error Hikvision::applyHikTime(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                              const TimePatch& p) const {
  LW_TRY(timeState cur, hikGetTime(ctx, ep, creds));
  // Starts from the device's present state so that fields absent from the patch are sent back as
  // they were. A patch that changes just the zone of a manual-mode device therefore also sends a
  // clock time: the one just read, or now_() if it was unreadable.
  timeSet s{.NTP = cur.NTP, .TZ = cur.TZ, .UTC = cur.UTC.value_or(now_())};
  if (p.Timezone) s.TZ = *p.Timezone;
  if (p.NTPEnabled) s.NTP = *p.NTPEnabled;
  // Has to come after the NTPEnabled line: a patch holding both a time and NTPEnabled = true must
  // end in manual mode.
  if (p.DeviceTime) {
    s.NTP = false;  // a given device time always means manual mode
    s.UTC = *p.DeviceTime;
  }
  // The server goes first, and a failure here returns before the mode is written, so NTP is not
  // switched on after its server was refused. An empty server name means no change and sends
  // nothing.
  if (p.NTPServer && !p.NTPServer->empty()) LW_CHECK(hikSetNTP(ctx, ep, creds, *p.NTPServer));
  return hikSetTime(ctx, ep, creds, s);
}

// ---- imaging -----------------------------------------------------------------------

Result<ImagingSettings> Hikvision::hikGetImaging(const Context& ctx, const DeviceEndpoint& ep,
                                                 const Credentials* creds) const {
  LW_TRY(std::string color, hikGet200(ctx, ep, kColorPath, creds));
  ImagingSettings s;
  // A level the device leaves out stays unset instead of turning into 0, which would look like a
  // real setting.
  s.Brightness = parseIntTag(color, "brightnessLevel");
  s.Contrast = parseIntTag(color, "contrastLevel");
  s.Saturation = parseIntTag(color, "saturationLevel");
  // Sharpness lives in a document of its own and is optional; failing to read it does not cost the
  // caller the colour values.
  if (auto sharp = hikGet200(ctx, ep, kSharpnessPath, creds)) s.Sharpness = parseIntTag(*sharp, "sharpnessLevel");
  return s;
}

Error Hikvision::hikSetImaging(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                               const ImagingPatch& p) const {
  // The colour levels share one document, so they are edited together in memory and sent in one
  // PUT; if one element is missing, none of them is written. An error here also returns before
  // sharpness is touched, while a later sharpness error leaves the colour change in place.
  if (p.Brightness || p.Contrast || p.Saturation) {
    LW_TRY(std::string doc, hikGet200(ctx, ep, kColorPath, creds));
    // std::pair deduces const char* for the tag names, which gives the three pairs one common
    // type. The braced list needs that to work as a loop range.
    for (auto [tag, v] : {std::pair{"brightnessLevel", p.Brightness}, std::pair{"contrastLevel", p.Contrast},
                          std::pair{"saturationLevel", p.Saturation}})
      if (v) LW_CHECK(setOrFail(doc, tag, std::to_string(*v)));
    LW_CHECK(putDoc(ctx, ep, kColorPath, doc, creds));
  }
  if (p.Sharpness) {
    LW_TRY(std::string doc, hikGet200(ctx, ep, kSharpnessPath, creds));
    LW_CHECK(setOrFail(doc, "sharpnessLevel", std::to_string(*p.Sharpness)));
    LW_CHECK(putDoc(ctx, ep, kSharpnessPath, doc, creds));
  }
  return nullptr;
}

// ---- OSD ---------------------------------------------------------------------------

Result<OSDSettings> Hikvision::hikGetOSD(const Context& ctx, const DeviceEndpoint& ep,
                                         const Credentials* creds) const {
  LW_TRY(std::string doc, hikGet200(ctx, ep, kOverlaysPath, creds));
  OSDSettings s;
  // Several overlays have an element named enabled, so the lookup is confined to the overlay's own
  // section; a plain search would stop at whichever came first.
  s.ShowTimestamp = getXMLTagInSection(doc, "DateTimeOverlay", "enabled") == "true";
  s.ShowName = getXMLTagInSection(doc, "channelNameOverlay", "enabled") == "true";
  s.OverlayText = xmlUnescapeDrv(getXMLTagInSection(doc, "TextOverlay", "displayText"));
  // The device name comes from another document, and failing to read that one leaves the name
  // unset without losing the overlay values.
  if (auto info = hikGet200(ctx, ep, kDeviceInfoPath, creds))
    s.DeviceName = xmlUnescapeDrv(getXMLTag(*info, "deviceName"));
  return s;
}

Error Hikvision::hikSetOSD(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const OSDPatch& p) const {
  if (p.ShowTimestamp || p.ShowName || p.OverlayText) {
    LW_TRY(std::string doc, hikGet200(ctx, ep, kOverlaysPath, creds));
    // Changes one element inside a named section and puts val in as raw XML, so free text must be
    // escaped by the caller. The edits pile up in doc and are sent by the single PUT below, which
    // is not reached if one of them fails.
    auto edit = [&](std::string_view section, std::string_view tag, const std::string& val, Error missing) {
      auto [out, found] = setXMLTagInSection(doc, section, tag, val);
      if (!found) return missing;
      doc = std::move(out);
      // Written as Error() and not nullptr because the lambda's two returns must deduce the same
      // type.
      return Error();
    };
    if (p.ShowTimestamp)
      LW_CHECK(edit("DateTimeOverlay", "enabled", *p.ShowTimestamp ? "true" : "false",
                    notExposed("<DateTimeOverlay> <enabled>")));
    if (p.ShowName)
      LW_CHECK(edit("channelNameOverlay", "enabled", *p.ShowName ? "true" : "false",
                    notExposed("<channelNameOverlay> <enabled>")));
    // Changes the text alone; the slot's own enabled flag and position are left as found. Without
    // a slot there is nowhere to put the text, hence an error of its own.
    if (p.OverlayText)
      LW_CHECK(edit("TextOverlay", "displayText", xmlEscapeDrv(*p.OverlayText),
                    Errorf("%w: device has no on-screen text overlay slot configured", lw::onvif::ErrProtocol)));
    LW_CHECK(putDoc(ctx, ep, kOverlaysPath, doc, creds));
  }
  // This is a second document and a second write, so an error from here on leaves the overlay
  // changes above in place on the device.
  if (p.DeviceName) {
    LW_TRY(std::string doc, hikGet200(ctx, ep, kDeviceInfoPath, creds));
    LW_CHECK(setOrFail(doc, "deviceName", xmlEscapeDrv(*p.DeviceName)));
    LW_CHECK(putDoc(ctx, ep, kDeviceInfoPath, doc, creds));
  }
  return nullptr;
}

// ---- IR-cut filter -----------------------------------------------------------------

Result<std::string> Hikvision::hikGetIRCut(const Context& ctx, const DeviceEndpoint& ep,
                                           const Credentials* creds) const {
  LW_TRY(std::string doc, hikGet200(ctx, ep, kIRCutPath, creds));
  return getXMLTag(doc, "IrcutFilterType");
}

Error Hikvision::hikSetIRCut(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                             const std::string& mode) const {
  // Checked before any request, and by exact case, so "Day" is refused without traffic. Having
  // passed, mode is one of three plain words and can go into the document unescaped.
  if (std::find(hikIRCutModes.begin(), hikIRCutModes.end(), mode) == hikIRCutModes.end())
    return Errorf("invalid ircut mode %q (want one of [auto day night])", mode);
  LW_TRY(std::string doc, hikGet200(ctx, ep, kIRCutPath, creds));
  LW_CHECK(setOrFail(doc, "IrcutFilterType", mode));
  return putDoc(ctx, ep, kIRCutPath, doc, creds);
}

// ---- encoding ----------------------------------------------------------------------

hikEncodingRange hikParseEncodingRange(std::string_view doc) {
  // The limits sit in attributes of the capabilities document, not in element text. A limit that
  // is absent or unreadable is no error: the rest of the result is still filled in.
  hikEncodingRange r;
  // Empty pieces are kept, and an empty input gives one empty piece, so positions in two lists
  // stay comparable. The pieces are views into the argument, which must outlive them.
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
      size_t c = s.find(',');
      out.push_back(lw::platform::TrimSpace(s.substr(0, c)));
      if (c == std::string_view::npos) return out;
      s.remove_prefix(c + 1);
    }
  };
  // A missing element and a missing attribute both come back as an empty string, so callers have
  // one case to test.
  auto attr = [](const std::optional<std::map<std::string, std::string>>& a, const char* k) {
    if (!a) return std::string();
    auto it = a->find(k);
    return it == a->end() ? std::string() : it->second;
  };
  // A decimal integer, not trimmed; nullopt otherwise.
  auto num = [](const std::string& s) -> std::optional<int> {
    std::string_view v = s;
    bool neg = !v.empty() && v.front() == '-';
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
    // Nine digits at most keeps std::stoi in range: 999999999 fits an int, while ten digits might
    // not and would throw.
    if (!isNumeric(v) || v.size() > 9) return std::nullopt;
    int n = std::stoi(std::string(v));
    return neg ? -n : n;
  };
  auto w = hikTagAttrs(doc, "videoResolutionWidth"), h = hikTagAttrs(doc, "videoResolutionHeight");
  if (!attr(w, "opt").empty() && !attr(h, "opt").empty()) {
    // Named strings are needed because split returns views into them; passing the result of attr
    // directly would leave the views dangling.
    std::string wo = attr(w, "opt"), ho = attr(h, "opt");
    auto ws = split(wo), hs = split(ho);
    // Widths and heights are paired by position: "1920,1280" with "1080,720" gives 1920x1080 and
    // 1280x720. Lists of different length can't be paired reliably and yield no resolutions.
    if (ws.size() == hs.size())
      for (size_t i = 0; i < ws.size(); ++i) r.Resolutions.push_back(std::string(ws[i]) + "x" + std::string(hs[i]));
  }
  if (auto fr = hikTagAttrs(doc, "maxFrameRate")) {
    std::string opt = attr(fr, "opt");
    bool any = false;
    int lo = 0, hi = 0;
    // The options may come in any order, so both ends are searched for. The first readable number
    // seeds lo and hi, and unreadable pieces are skipped.
    for (auto piece : split(opt)) {
      auto n = num(std::string(piece));
      if (!n) continue;
      if (!any || *n < lo) lo = *n;
      if (!any || *n > hi) hi = *n;
      any = true;
    }
    if (any) {
      // Rates are in hundredths of a frame per second: "2500,1250,100" gives lo 100 and hi 2500,
      // thus 1 to 25. The division drops fractions, so a lowest rate of 1250 would read as 12.
      r.MinFPS = lo / 100;
      r.MaxFPS = hi / 100;
    }
  }
  if (auto cbr = hikTagAttrs(doc, "constantBitRate")) {
    r.MinBitrate = num(attr(cbr, "min")).value_or(0);
    r.MaxBitrate = num(attr(cbr, "max")).value_or(0);
  }
  // Falls back to the variable-rate cap when the constant rate gave no usable limit. One non-zero
  // end is enough to keep the constant-rate values.
  if (r.MinBitrate == 0 && r.MaxBitrate == 0)
    if (auto vbr = hikTagAttrs(doc, "vbrUpperCap")) {
      if (auto n = num(attr(vbr, "min"))) r.MinBitrate = *n;
      if (auto n = num(attr(vbr, "max"))) r.MaxBitrate = *n;
    }
  if (auto gop = hikTagAttrs(doc, "GovLength")) {
    r.MinGOP = num(attr(gop, "min")).value_or(0);
    r.MaxGOP = num(attr(gop, "max")).value_or(0);
  }
  return r;
}

// Names the element that holds the bitrate in force. hikGetEncoding and hikSetEncoding both ask
// it, so what is read is also what gets written. The mode is compared without regard to case, but
// the cap must appear as a bare start tag; otherwise constantBitRate is used even in VBR mode.
std::string hikBitrateTag(std::string_view doc) {
  if (lw::platform::EqualFold(getXMLTag(doc, "videoQualityControlType"), "VBR") &&
      doc.find("<vbrUpperCap>") != std::string_view::npos)
    return "vbrUpperCap";
  return "constantBitRate";
}

Result<std::vector<EncodingProfile>> Hikvision::hikGetEncoding(const Context& ctx, const DeviceEndpoint& ep,
                                                               const Credentials* creds) const {
  LW_TRY(std::string body, hikGet200(ctx, ep, kChannelsPath, creds));
  xmlParsed list = parseVendorXML(body);
  if (list.err) return Fail(Errorf("%w: channel list parse: %v", lw::onvif::ErrProtocol, list.err));
  std::vector<EncodingProfile> out;
  for (const xmlElem& c : list.root.kids) {
    // The list is used just for its ids; the settings come from each channel's own document. An
    // entry without an id has no path to ask for and is skipped.
    if (c.name != "StreamingChannel") continue;
    std::string id = c.childText("id");
    if (id.empty()) continue;
    std::string path = std::string(kChannelsPath) + "/" + lw::platform::PathEscape(id);
    // A channel whose own document can't be read fails the whole encoding section, unlike missing
    // capabilities below, which merely leave the limits unfilled.
    LW_TRY(std::string doc, hikGet200(ctx, ep, path, creds));
    EncodingProfile p;
    p.Token = id;
    p.Name = xmlUnescapeDrv(getXMLTag(doc, "channelName"));
    p.Codec = normalizeHikCodec(getXMLTag(doc, "videoCodecType"));
    p.Width = parseIntTag(doc, "videoResolutionWidth").value_or(0);
    p.Height = parseIntTag(doc, "videoResolutionHeight").value_or(0);
    // Hundredths again: 2500 becomes 25, and 1250 becomes 12. An absent rate gives 0.
    p.FPS = parseIntTag(doc, "maxFrameRate").value_or(0) / 100;
    p.BitrateKbps = parseIntTag(doc, hikBitrateTag(doc)).value_or(0);
    p.GOP = parseIntTag(doc, "GovLength").value_or(0);
    if (auto capsDoc = hikGet200(ctx, ep, path + "/capabilities", creds)) {
      hikEncodingRange r = hikParseEncodingRange(*capsDoc);
      p.Resolutions = std::move(r.Resolutions);
      p.MinFPS = r.MinFPS;
      p.MaxFPS = r.MaxFPS;
      p.MinBitrate = r.MinBitrate;
      p.MaxBitrate = r.MaxBitrate;
      p.MinGOP = r.MinGOP;
      p.MaxGOP = r.MaxGOP;
    }
    out.push_back(std::move(p));
  }
  return out;
}

Error Hikvision::hikSetEncoding(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                const std::vector<EncodingPatch>& patches) const {
  // Patches run in order with a GET and a PUT each, and the first error ends the loop. Patches
  // before it stay written; there is no rollback.
  for (const EncodingPatch& p : patches) {
    // Any codec value is refused, even the one already in use, and before this patch has sent a
    // request.
    if (p.Codec) return Errorf("%w: codec changes not supported", lw::onvif::ErrProtocol);
    // Escaping keeps the token a single path segment: "1/2?x" can neither reach another resource
    // nor start a query.
    std::string path = std::string(kChannelsPath) + "/" + lw::platform::PathEscape(p.Token);
    LW_TRY(std::string doc, hikGet200(ctx, ep, path, creds));
    if (p.Width) LW_CHECK(setOrFail(doc, "videoResolutionWidth", std::to_string(*p.Width)));
    if (p.Height) LW_CHECK(setOrFail(doc, "videoResolutionHeight", std::to_string(*p.Height)));
    // Widened to 64 bits before scaling back to hundredths, since a large int times 100 would
    // overflow: 30000000 already gives 3000000000.
    if (p.FPS) LW_CHECK(setOrFail(doc, "maxFrameRate", std::to_string(int64_t{*p.FPS} * 100)));
    if (p.BitrateKbps) LW_CHECK(setOrFail(doc, hikBitrateTag(doc), std::to_string(*p.BitrateKbps)));
    if (p.GOP) LW_CHECK(setOrFail(doc, "GovLength", std::to_string(*p.GOP)));
    LW_CHECK(putDoc(ctx, ep, path, doc, creds));
  }
  return nullptr;
}

// ---- network -----------------------------------------------------------------------

Result<NetworkSettings> Hikvision::hikGetNetwork(const Context& ctx, const DeviceEndpoint& ep,
                                                 const Credentials* creds) const {
  LW_TRY(std::string doc, hikGet200(ctx, ep, kInterfacePath, creds));
  NetworkSettings n;
  // Matches ApplyDeviceSettings, which has no handler for the network section.
  n.ReadOnly = true;
  n.DHCP = getXMLTag(doc, "addressingType") == "dynamic";
  // The gateway and DNS blocks have an ipAddress of their own, so the interface's address and mask
  // are looked for just in the text before the first such block. A block that is absent makes find
  // return npos, the largest size_t, and min then keeps the current cut.
  size_t cut = doc.size();
  for (std::string_view s : {"<DefaultGateway>", "<PrimaryDNS>", "<SecondaryDNS>"}) cut = std::min(cut, doc.find(s));
  std::string_view addr = std::string_view(doc).substr(0, cut);
  n.IP = getXMLTag(addr, "ipAddress");
  n.Prefix = maskPrefix(getXMLTag(addr, "subnetMask"));
  n.Gateway = getXMLTagInSection(doc, "DefaultGateway", "ipAddress");
  for (std::string_view s : {"PrimaryDNS", "SecondaryDNS"})
    if (std::string d = getXMLTagInSection(doc, s, "ipAddress"); !d.empty()) n.DNS.push_back(std::move(d));
  // The MAC address is taken from the device info document, and the section is still returned
  // without it.
  if (auto info = hikGet200(ctx, ep, kDeviceInfoPath, creds)) n.MAC = getXMLTag(*info, "macAddress");
  return n;
}

// ---- the provider ------------------------------------------------------------------

Result<DeviceSettings> Hikvision::GetDeviceSettings(const Context& ctx, const DeviceEndpoint& ep,
                                                    const Credentials* creds) {
  // With no host to talk to, the driver reports itself unsupported before sending anything.
  if (deriveHost(ep).empty()) return Fail(ErrUnsupported);
  // The readers capture ctx, ep and creds by reference, so they may run only while this call is
  // active and must not be stored.
  return readSections({
      .time = [&] { return readTime(ctx, ep, creds); },
      .imaging = [&] { return hikGetImaging(ctx, ep, creds); },
      .osd = [&] { return hikGetOSD(ctx, ep, creds); },
      .encoding = [&] { return hikGetEncoding(ctx, ep, creds); },
      .network = [&] { return hikGetNetwork(ctx, ep, creds); },
      .advanced = [&]() -> Result<AdvancedField> {
        LW_TRY(std::string value, hikGetIRCut(ctx, ep, creds));
        return AdvancedField{.Key = "ircut", .Label = "IR-cut filter", .Value = value, .Type = "enum",
                             .Options = hikIRCutModes, .ReadOnly = false};
      },
  });
}

Error Hikvision::ApplyDeviceSettings(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                     const DeviceSettingsPatch& patch) {
  if (deriveHost(ep).empty()) return ErrUnsupported;
  return applySections(
      {
          .time = [&](const TimePatch& p) { return applyHikTime(ctx, ep, creds, p); },
          .imaging = [&](const ImagingPatch& p) { return hikSetImaging(ctx, ep, creds, p); },
          .osd = [&](const OSDPatch& p) { return hikSetOSD(ctx, ep, creds, p); },
          .encoding = [&](const std::vector<EncodingPatch>& p) { return hikSetEncoding(ctx, ep, creds, p); },
          .advanced = [&](const std::string& key, const std::string& value) {
            // Neither this error nor the one for a bad IR-cut mode wraps ErrProtocol: the fault
            // lies in the caller's input, and the message quotes the value that was refused.
            if (key == "ircut") return hikSetIRCut(ctx, ep, creds, value);
            return Errorf("unknown advanced field %q", key);
          },
      },
      patch);
}

}  // namespace lw::driver
