/*
 * Recognises Hikvision devices, lists their streaming channels and moves them, using XML
 * documents. Match and Capabilities read the same device information; Match answers an unsuitable
 * document with an empty result, while Capabilities goes on with blank identity fields.
 * Capabilities then turns the channel list into profiles, with stream addresses built on
 * hikRTSPBase and codec names from normalizeHikCodec. Moves and preset calls are PUTs that count
 * as done only on status 200.
 */
#include "internal/driver/hikvision.h"

#include "internal/driver/vendorxml.h"
#include "internal/onvif/errors.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;

namespace {

constexpr std::string_view kDeviceInfoPath = "/ISAPI/System/deviceInfo";
constexpr std::string_view kChannelsPath = "/ISAPI/Streaming/channels";

}  // namespace

std::shared_ptr<Hikvision> NewHikvision(const lw::egress::Policy& pol) { return std::make_shared<Hikvision>(pol); }

std::string normalizeHikCodec(std::string_view s) {
  std::string u;
  // "H.265" becomes "H265" and matches, but "H.264+" becomes "H264+", which none of the
  // comparisons accepts, so it reads as unknown.
  for (char c : s)
    if (c != '.') u += lw::platform::ToUpperASCII(c);
  if (u == "H264") return "h264";
  if (u == "H265" || u == "HEVC") return "h265";
  if (u == "MJPEG") return "mjpeg";
  return "";
}

std::string hikRTSPBase(const DeviceEndpoint& ep) {
  // The streams are addressed like the camera itself, not like the ISAPI
  // host override, which may point at a forwarded HTTP port.
  DeviceEndpoint addr = ep;
  addr.Host.clear();
  std::string h = stripPort(deriveHost(addr));
  if (h.empty()) return "";
  std::string port = "554";
  if (std::string rtsp = hostFromURL(ep.RTSPURL); !rtsp.empty())
    if (auto hp = lw::platform::SplitHostPort(rtsp); hp && !hp->port.empty()) port = hp->port;
  // An IPv6 literal has colons of its own and needs brackets to keep the port apart; one already
  // in brackets is left alone.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return "rtsp://" + h + ":" + port;
}

Result<MatchResult> Hikvision::Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  if (deriveHost(ep).empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  httpResult r = isapiGet(ctx, ep, kDeviceInfoPath, creds);
  // A failed request means no match; only a missing host is reported as an error.
  if (r.err || r.status != 200) return MatchResult{};
  xmlParsed doc = parseVendorXML(r.body);
  if (doc.err || doc.root.name != "DeviceInfo") return MatchResult{};
  std::string maker = doc.root.childText("manufacturer");
  // The brand may stand anywhere in the name and in any case; Vendor then repeats the device's own
  // spelling.
  if (lw::platform::ToLower(maker).find("hikvision") == std::string::npos) return MatchResult{};
  return MatchResult{.DriverID = ID(), .Vendor = maker, .Model = doc.root.childText("model"), .Confidence = 10};
}

Result<lw::driver::Capabilities> Hikvision::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                         const Credentials* creds) {
  httpResult info = isapiGet(ctx, ep, kDeviceInfoPath, creds);
  if (info.err) return Fail(info.err);
  if (info.status != 200) return Fail(statusErr("deviceInfo", info.status));
  xmlParsed dev = parseVendorXML(info.body);
  // A document with another root reads as empty.
  const xmlElem empty;
  const xmlElem& d = dev.present && dev.root.name == "DeviceInfo" ? dev.root : empty;

  httpResult ch = isapiGet(ctx, ep, kChannelsPath, creds);
  if (ch.err) return Fail(ch.err);
  if (ch.status != 200) return Fail(statusErr("channels", ch.status));
  xmlParsed list = parseVendorXML(ch.body);

  lw::driver::Capabilities caps;
  std::string base = hikRTSPBase(ep);
  for (const xmlElem& c : list.root.kids) {
    if (c.name != "StreamingChannel") continue;
    StreamProfile p;
    std::string id = c.childText("id");
    // The index counts only channels already accepted. Those past the last kind are still listed,
    // with Kind left unset.
    size_t i = caps.Profiles.size();
    if (i < profileKinds.size()) p.Kind = std::string(profileKinds[i]);
    bool ok = true;
    // A channel without a Video element is still listed, with its video fields left at their
    // defaults.
    if (const xmlElem* v = c.child("Video")) {
      p.Codec = normalizeHikCodec(v->childText("videoCodecType"));
      int fps = 0;
      ok = xmlInt(v->childText("videoResolutionWidth"), p.Width) &&
           xmlInt(v->childText("videoResolutionHeight"), p.Height) && xmlInt(v->childText("maxFrameRate"), fps) &&
           xmlInt(v->childText("constantBitRate"), p.BitrateKbps);
      // The rate comes in hundredths of a frame per second: 2500 gives 25, and 1250 is cut to 12.
      p.FPS = fps / 100;
    }
    // Channels added before it stay, and the call still succeeds with them.
    if (!ok) break;  // a value that does not read ends the list there
    // Without a base or an id the address stays unset, but the profile is kept.
    if (!base.empty() && !id.empty()) p.RTSPURI = base + "/Streaming/Channels/" + id;
    p.Token = id;
    // Has to come before the move below, which takes the codec string out of p.
    if (!p.Codec.empty()) caps.Codecs.push_back(p.Codec);
    caps.Profiles.push_back(std::move(p));
  }
  caps.Native = {{"manufacturer", d.childText("manufacturer")},
                 {"model", d.childText("model")},
                 {"firmware", d.childText("firmwareVersion")},
                 {"serial", d.childText("serialNumber")},
                 {"driver", ID()}};
  return caps;
}

Error Hikvision::ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                                const PTZVector& v) {
  std::string body = "<PTZData><pan>" + std::to_string(speed100(v.Pan)) + "</pan><tilt>" +
                     std::to_string(speed100(v.Tilt)) + "</tilt><zoom>" + std::to_string(speed100(v.Zoom)) +
                     "</zoom></PTZData>";
  httpResult r = isapiPut(ctx, ep, "/ISAPI/PTZCtrl/channels/1/continuous", body, creds);
  if (r.err) return r.err;
  if (r.status != 200) return statusErr("continuous", r.status);
  return nullptr;
}

Error Hikvision::Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  // Zero speed on all three axes is what halts the camera.
  return ContinuousMove(ctx, ep, creds, PTZVector{});
}

Error Hikvision::GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const std::string& preset) {
  // The text becomes a path segment, where a "/" would address another resource, so it is refused
  // before any request.
  if (!isNumeric(preset)) return Errorf("%w: invalid preset id", lw::onvif::ErrProtocol);
  httpResult r = isapiPut(ctx, ep, "/ISAPI/PTZCtrl/channels/1/presets/" + preset + "/goto", "<PTZPreset/>", creds);
  if (r.err) return r.err;
  if (r.status != 200) return statusErr("goto preset", r.status);
  return nullptr;
}

}  // namespace lw::driver
