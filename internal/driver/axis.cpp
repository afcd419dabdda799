/*
 * Reads a camera's settings as key=value text from param.cgi and moves it through ptz.cgi, one
 * HTTP GET per step. Match fetches only the brand group and takes a failed request as no match,
 * while Capabilities fetches three groups in turn and gives up at the first failure. Moves and
 * presets become query text for ptzCGI, which judges the answer by its status alone. The parsers
 * are plain functions that report no errors: unusable input gives fewer entries or zero values.
 */
#include "internal/driver/axis.h"

#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::EqualFold;
using lw::platform::Errorf;
using lw::platform::Fail;

namespace {

constexpr std::string_view kBrandPath = "/axis-cgi/param.cgi?action=list&group=root.Brand";
constexpr std::string_view kPropertiesPath = "/axis-cgi/param.cgi?action=list&group=root.Properties";
constexpr std::string_view kImagePath = "/axis-cgi/param.cgi?action=list&group=root.Image";

}  // namespace

std::shared_ptr<Axis> NewAxis(const lw::egress::Policy& pol) { return std::make_shared<Axis>(pol); }

std::vector<std::string> axisCodecs(std::string_view formats) {
  std::vector<std::string> out;
  while (true) {
    // Without a comma this is npos, and substr then takes the whole rest as the last item.
    size_t comma = formats.find(',');
    std::string f = lw::platform::ToLower(lw::platform::TrimSpace(formats.substr(0, comma)));
    if (f == "h264") out.push_back("h264");
    else if (f == "h265" || f == "hevc") out.push_back("h265");
    else if (f == "mjpeg") out.push_back("mjpeg");
    // Must come before the cut below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    formats.remove_prefix(comma + 1);
  }
  return out;
}

std::string bestCodec(const std::vector<std::string>& codecs) {
  // Unknown names rank 0, the same as the empty start value, so the strict comparison never picks
  // one.
  auto rank = [](const std::string& c) { return c == "h265" ? 3 : c == "h264" ? 2 : c == "mjpeg" ? 1 : 0; };
  std::string best;
  for (const auto& c : codecs)
    if (rank(c) > rank(best)) best = c;
  return best;
}

std::vector<StreamProfile> parseAxisImageProfiles(const std::map<std::string, std::string>& kv,
                                                  const std::string& codec) {
  std::vector<StreamProfile> out;
  // The index ties source and kind together: I1 gets profileKinds[1] even when I0 is skipped. All
  // profiles share the one codec passed in.
  for (size_t i = 0; i < profileKinds.size(); ++i) {
    std::string source = "I" + std::to_string(i);
    std::string prefix = "root.Image." + source + ".";
    std::string res = kvValue(kv, prefix + "Appearance.Resolution");
    if (res.empty()) continue;
    // Only an explicit "no", in any case, disables a source; a missing key counts as enabled.
    if (auto it = kv.find(prefix + "Enabled"); it != kv.end() && EqualFold(it->second, "no")) continue;
    auto [w, h] = parseWxH(res);
    out.push_back(StreamProfile{.Kind = std::string(profileKinds[i]),
                                .Codec = codec,
                                .Width = w,
                                .Height = h,
                                .FPS = atoiSafe(kvValue(kv, prefix + "Stream.FPS")),
                                .BitrateKbps = atoiSafe(kvValue(kv, prefix + "RateControl.TargetBitrate")),
                                .Token = source});
  }
  return out;
}

Result<MatchResult> Axis::Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  // A missing host is the only error; whatever goes wrong later is an empty result.
  if (deriveHost(ep).empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  httpResult r = vapixGet(ctx, ep, kBrandPath, creds);
  if (r.err || r.status != 200) return MatchResult{};
  auto kv = parseKVLines(r.body);
  std::string brand = kvValue(kv, "root.Brand.Brand");
  // The case is ignored, but Vendor keeps the device's own spelling, so "axis" is reported as
  // "axis".
  if (!EqualFold(brand, "AXIS")) return MatchResult{};
  return MatchResult{.DriverID = ID(), .Vendor = brand, .Model = kvValue(kv, "root.Brand.ProdNbr"), .Confidence = 10};
}

Result<lw::driver::Capabilities> Axis::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                    const Credentials* creds) {
  struct Group {
    // The name only serves the error text, as in "Properties status 500".
    std::string_view path, name;
    std::map<std::string, std::string> kv;
  };
  Group groups[] = {{kBrandPath, "Brand", {}}, {kPropertiesPath, "Properties", {}}, {kImagePath, "Image", {}}};
  for (auto& g : groups) {
    httpResult r = vapixGet(ctx, ep, g.path, creds);
    if (r.err) return Fail(r.err);
    if (r.status != 200) return Fail(statusErr(g.name, r.status));
    g.kv = parseKVLines(r.body);
  }
  const auto& brand = groups[0].kv;
  const auto& props = groups[1].kv;
  lw::driver::Capabilities caps;
  caps.Codecs = axisCodecs(kvValue(props, "root.Properties.Image.Format"));
  // Needs the codecs first: for mjpeg and h264 every profile is given h264.
  caps.Profiles = parseAxisImageProfiles(groups[2].kv, bestCodec(caps.Codecs));
  caps.PTZ = EqualFold(kvValue(props, "root.Properties.PTZ.PTZ"), "yes");
  caps.Native = {{"manufacturer", kvValue(brand, "root.Brand.Brand")},
                 {"model", kvValue(brand, "root.Brand.ProdNbr")},
                 {"firmware", kvValue(props, "root.Properties.Firmware.Version")},
                 {"serial", kvValue(props, "root.Properties.System.SerialNumber")},
                 {"driver", ID()}};
  return caps;
}

// Puts args into the URL as it stands, so callers must pass text that needs no escaping.
Error Axis::ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, const std::string& args) {
  httpResult r = vapixGet(ctx, ep, "/axis-cgi/com/ptz.cgi?camera=1&" + args, creds);
  if (r.err) return r.err;
  // 204 is success without a body.
  if (r.status != 200 && r.status != 204) return statusErr("ptz", r.status);
  return nullptr;
}

Error Axis::ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                           const PTZVector& v) {
  return ptzCGI(ctx, ep, creds,
                "continuouspantiltmove=" + std::to_string(speed100(v.Pan)) + "," + std::to_string(speed100(v.Tilt)) +
                    "&continuouszoommove=" + std::to_string(speed100(v.Zoom)));
}

Error Axis::Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  // A default vector is zero on all three axes, so pan, tilt and zoom stop in one request.
  return ContinuousMove(ctx, ep, creds, PTZVector{});
}

Error Axis::GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                       const std::string& preset) {
  // Checked before anything is sent; it also keeps characters such as "&" out of the query.
  if (!isNumeric(preset)) return Errorf("%w: invalid preset id", lw::onvif::ErrProtocol);
  return ptzCGI(ctx, ep, creds, "gotoserverpresetno=" + preset);
}

}  // namespace lw::driver
