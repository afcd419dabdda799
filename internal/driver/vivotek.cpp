/*
 * Recognises a camera by its key=value answers over HTTP, reads its identity and stream profiles,
 * and turns movement vectors into CGI queries. Match, Capabilities and the movement calls all go
 * through cgiGet, the movement calls by way of ptzCGI, which reduces an answer to an error or nil.
 * Answers pass through parseVivotekKV first, so that later lookups see one key spelling and values
 * without quotes. The parsing and scaling functions send nothing and work on their arguments
 * alone.
 */
#include "internal/driver/vivotek.h"

#include <algorithm>
#include <cmath>

#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;

namespace {

constexpr std::string_view kIdentityPath =
    "/cgi-bin/viewer/getparam.cgi?system_info_modelname&system_info_firmwareversion&system_info_serialnumber";
// Asks for identity, the PTZ mask and the stream count at once, so Capabilities needs just one
// more request, the one for the video settings.
constexpr std::string_view kCapabilitiesPath =
    "/cgi-bin/viewer/getparam.cgi?system_info_modelname&system_info_firmwareversion&system_info_serialnumber"
    "&capability_ptzenabled&capability_nmediastream";
constexpr std::string_view kVideoInPath = "/cgi-bin/viewer/getparam.cgi?videoin_c0";
constexpr std::string_view kCamCtrl = "/cgi-bin/viewer/camctrl.cgi";
constexpr std::string_view kRecall = "/cgi-bin/viewer/recall.cgi";
constexpr size_t kMaxPresetName = 30;

// Upper-casing first lets "fd9391-vvtk-0102a" count as well as "FD9391-VVTK-0102a".
bool isVivotekFirmware(std::string_view fw) { return lw::platform::ToUpper(fw).find("VVTK") != std::string::npos; }

}  // namespace

std::shared_ptr<Vivotek> NewVivotek(const lw::egress::Policy& pol) { return std::make_shared<Vivotek>(pol); }

std::map<std::string, std::string> parseVivotekKV(std::string_view body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parseKVLines(body)) {
    if (k.find(' ') != std::string::npos) continue;
    std::string key = k, val = v;
    // The size check keeps a lone quote as it is: there the first and last character are the same
    // one, and a length of size minus 2 would wrap around.
    if (val.size() >= 2 && val.front() == '\'' && val.back() == '\'') val = val.substr(1, val.size() - 2);
    std::replace(key.begin(), key.end(), '.', '_');
    // Keys that become equal once dots are replaced ("a.b" and "a_b") share one entry, and the one
    // met last wins.
    out[key] = std::move(val);
  }
  return out;
}

void parseVivotekProfiles(const std::map<std::string, std::string>& kv, int nStreams,
                          std::vector<StreamProfile>& profiles, std::vector<std::string>& codecs) {
  // The bound also protects the profileKinds lookup below: a count of 7 or 0 falls back to the
  // table's size instead of running past its end or yielding nothing.
  int n = nStreams <= 0 || nStreams > static_cast<int>(profileKinds.size()) ? static_cast<int>(profileKinds.size())
                                                                             : nStreams;
  for (int i = 0; i < n; ++i) {
    std::string prefix = "videoin_c0_s" + std::to_string(i) + "_";
    std::string codec = lw::platform::ToLower(kvValue(kv, prefix + "codectype"));
    std::string res = kvValue(kv, prefix + "resolution");
    // A stream with neither codec nor resolution is skipped, but the numbering goes on, so a gap
    // does not hide the streams after it.
    if (codec.empty() && res.empty()) continue;
    auto [w, h] = parseWxH(res);
    if (!codec.empty()) codecs.push_back(codec);
    // Kind follows the position among the kept profiles, Token the camera's own stream number: if
    // only stream 1 is configured it becomes "main" with token "1". This needs profiles to be
    // empty on entry. The frame rate and bit rate keys contain the lower-cased codec, as in
    // videoin_c0_s0_h264_bitrate; integer division turns 4000000 into 4000 and 999 into 0.
    profiles.push_back(StreamProfile{.Kind = std::string(profileKinds[profiles.size()]),
                                     .Codec = codec,
                                     .Width = w,
                                     .Height = h,
                                     .FPS = atoiSafe(kvValue(kv, prefix + codec + "_maxframe")),
                                     .BitrateKbps = atoiSafe(kvValue(kv, prefix + codec + "_bitrate")) / 1000,
                                     .Token = std::to_string(i)});
  }
}

bool vivotekPTZEnabled(std::string_view s) {
  int n = atoiSafe(s);
  // 28 is 4 + 8 + 16, the mask of bits 2 to 4. So 5 (1 + 4) and 29 pass, while 1 has none of the
  // three and 28 lacks bit 0.
  return (n & 1) != 0 && (n & 28) != 0;
}

int vivAxis(double v, int limit) {
  // NaN would pass through clamp unchanged, and converting it to int is undefined. Clamping before
  // the cast likewise keeps huge or infinite values within what an int can hold.
  if (std::isnan(v)) return 0;
  double r = std::round(v * limit);  // halves away from zero
  return static_cast<int>(std::clamp(r, -static_cast<double>(limit), static_cast<double>(limit)));
}

Result<MatchResult> Vivotek::Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  if (deriveHost(ep).empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  httpResult r = cgiGet(ctx, ep, kIdentityPath, creds);
  // A failed request or another status means "not recognised", returned as an empty result; only
  // an endpoint without a host is an error.
  if (r.err || r.status != 200) return MatchResult{};
  auto kv = parseVivotekKV(r.body);
  std::string model = kvValue(kv, "system_info_modelname"), fw = kvValue(kv, "system_info_firmwareversion");
  if (model.empty() || fw.empty()) return MatchResult{};
  // A model and a firmware version are enough for a match; the brand mark in the firmware raises
  // the confidence from 8 to 10.
  return MatchResult{
      .DriverID = ID(), .Vendor = "Vivotek", .Model = model, .Confidence = isVivotekFirmware(fw) ? 10 : 8};
}

Result<lw::driver::Capabilities> Vivotek::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                       const Credentials* creds) {
  httpResult info = cgiGet(ctx, ep, kCapabilitiesPath, creds);
  if (info.err) return Fail(info.err);
  if (info.status != 200) return Fail(statusErr("system info", info.status));
  httpResult video = cgiGet(ctx, ep, kVideoInPath, creds);
  if (video.err) return Fail(video.err);
  if (video.status != 200) return Fail(statusErr("videoin", video.status));

  auto kv = parseVivotekKV(info.body);
  lw::driver::Capabilities caps;
  parseVivotekProfiles(parseVivotekKV(video.body), atoiSafe(kvValue(kv, "capability_nmediastream")), caps.Profiles,
                       caps.Codecs);
  caps.PTZ = vivotekPTZEnabled(kvValue(kv, "capability_ptzenabled"));
  std::string fw = kvValue(kv, "system_info_firmwareversion");
  caps.Native = {{"manufacturer", isVivotekFirmware(fw) ? "VIVOTEK" : ""},
                 {"model", kvValue(kv, "system_info_modelname")},
                 {"firmware", fw},
                 {"serial", kvValue(kv, "system_info_serialnumber")},
                 {"driver", ID()}};
  return caps;
}

Error Vivotek::ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, std::string_view path,
                      const std::string& query) {
  httpResult r = cgiGet(ctx, ep, std::string(path) + "?" + query, creds);
  if (r.err) return r.err;
  if (r.status != 200 && r.status != 204) return statusErr("ptz", r.status);
  return nullptr;
}

Error Vivotek::ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                              const PTZVector& v) {
  int vx = vivAxis(v.Pan, 100), vy = vivAxis(v.Tilt, 100), zs = vivAxis(std::fabs(v.Zoom), 8);
  // Tested after rounding, so a vector too small to give one step, such as pan 0.004 (0.4 of a
  // step), stops the camera.
  if (vx == 0 && vy == 0 && zs == 0) return Stop(ctx, ep, creds);
  if (vx != 0 || vy != 0) {
    // One speed serves both axes and follows the larger deflection: pan 0.5 with tilt -0.25 gives
    // 63.5, rounded to 64.
    int vs = std::max(1, vivAxis(std::max(std::fabs(v.Pan), std::fabs(v.Tilt)), 127));
    if (Error e = ptzCGI(ctx, ep, creds, kCamCtrl,
                         "channel=0&vx=" + std::to_string(vx) + "&vy=" + std::to_string(vy) +
                             "&vs=" + std::to_string(vs)))
      return e;
  }
  if (zs == 0) return nullptr;
  // The direction is in the word and zs holds the magnitude alone: zoom -1 becomes "wide" with
  // zs=8.
  return ptzCGI(ctx, ep, creds, kCamCtrl,
                std::string("channel=0&zooming=") + (v.Zoom < 0 ? "wide" : "tele") + "&zs=" + std::to_string(zs));
}

Error Vivotek::Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  // Movement and zoom are stopped by separate requests. Both are sent whatever the first returns,
  // so that a failure of one does not leave the other running; the first error is the one
  // reported.
  Error first = ptzCGI(ctx, ep, creds, kCamCtrl, "channel=0&auto=stop");
  Error second = ptzCGI(ctx, ep, creds, kCamCtrl, "channel=0&zoom=stop");
  return first ? first : second;
}

Error Vivotek::GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                          const std::string& preset) {
  // The limit counts bytes before escaping, and a refused name sends no request. Escaping keeps
  // "&" in a name from starting a new query parameter.
  if (preset.empty() || preset.size() > kMaxPresetName) return Errorf("%w: invalid preset name", lw::onvif::ErrProtocol);
  return ptzCGI(ctx, ep, creds, kRecall, "channel=0&recall=" + lw::platform::QueryEscape(preset));
}

}  // namespace lw::driver
