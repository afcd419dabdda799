/*
 * Recognises Hanwha cameras, reads their identity and profiles and moves them, each time with a
 * GET whose path carries the whole command. Match and Capabilities both start from the device
 * information answer; Match turns a failed request into an empty result, while Capabilities passes
 * it on as an error. Capabilities then hands the profile answer to parseHanwhaProfiles. Stop goes
 * through ContinuousMove, which like GotoPreset builds a query for ptzCGI, where the answer's
 * status is judged.
 */
#include "internal/driver/hanwha.h"

#include <algorithm>

#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;

namespace {

constexpr std::string_view kDeviceInfoPath = "/stw-cgi/system.cgi?msubmenu=deviceinfo&action=view";
constexpr std::string_view kVideoProfilePath = "/stw-cgi/media.cgi?msubmenu=videoprofile&action=view";

// The profile number of a "Profile.<n>.EncodingType" key, or 0.
int profileNumber(std::string_view key) {
  constexpr std::string_view head = "Profile.", tail = ".EncodingType";
  // The size test also stops "Profile.EncodingType", where head and tail share a dot: its 20
  // characters less 21 would wrap around in the unsigned subtraction below.
  if (!key.starts_with(head) || !key.ends_with(tail) || key.size() <= head.size() + tail.size()) return 0;
  std::string_view digits = key.substr(head.size(), key.size() - head.size() - tail.size());
  // Nine digits fit a 32-bit int, so std::stoi cannot throw for a number out of range.
  if (!isNumeric(digits) || digits.size() > 9) return 0;
  return std::stoi(std::string(digits));
}

}  // namespace

std::shared_ptr<Hanwha> NewHanwha(const lw::egress::Policy& pol) { return std::make_shared<Hanwha>(pol); }

void parseHanwhaProfiles(std::string_view body, std::vector<StreamProfile>& profiles,
                         std::vector<std::string>& codecs) {
  std::map<std::string, std::string> kv;
  for (auto& [k, v] : parseKVLines(body)) {
    std::string_view key = k;
    // Both spellings end up under one key, so "Channel.0.Profile.3.Resolution" is found as
    // "Profile.3.Resolution". Keys of other channels keep their prefix and do not count as
    // profiles.
    if (key.starts_with("Channel.0.")) key.remove_prefix(10);
    kv[std::string(key)] = v;
  }
  std::vector<int> numbers;
  for (const auto& [k, v] : kv)
    if (int n = profileNumber(k); n >= 1) numbers.push_back(n);
  // The map orders keys as text, with "Profile.10." before "Profile.2.", so the numbers are sorted
  // again by value; std::unique also needs equal ones side by side.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // The loop picks the kind from profileKinds by position, so no more numbers may remain than
  // there are kinds.
  if (numbers.size() > profileKinds.size()) numbers.resize(profileKinds.size());
  for (size_t j = 0; j < numbers.size(); ++j) {
    std::string prefix = "Profile." + std::to_string(numbers[j]) + ".";
    auto [w, h] = parseWxH(kvValue(kv, prefix + "Resolution"));
    std::string codec = normalizeCodec(kvValue(kv, prefix + "EncodingType"));
    if (!codec.empty()) codecs.push_back(codec);
    // The kind follows the position, the token the device's own number: profiles 1, 3 and 5 become
    // main, sub and tertiary with tokens 1, 3 and 5.
    profiles.push_back(StreamProfile{.Kind = std::string(profileKinds[j]),
                                     .Codec = codec,
                                     .Width = w,
                                     .Height = h,
                                     .FPS = atoiSafe(kvValue(kv, prefix + "FrameRate")),
                                     .BitrateKbps = atoiSafe(kvValue(kv, prefix + "Bitrate")),
                                     .Token = std::to_string(numbers[j])});
  }
}

Result<MatchResult> Hanwha::Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  if (deriveHost(ep).empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  httpResult r = sunapiGet(ctx, ep, kDeviceInfoPath, creds);
  // Only a missing host is an error; a device that gives no good answer here is simply not a
  // match.
  if (r.err || r.status != 200) return MatchResult{};
  auto kv = parseKVLines(r.body);
  std::string model = kvValue(kv, "Model");
  if (model.empty() || kvValue(kv, "FirmwareVersion").empty()) return MatchResult{};
  int confidence = 8;
  // Only values are searched, in lower case, so "Description=WiseNet camera" raises 8 to 10 while
  // "Wisenet=yes" does not.
  for (const auto& [k, v] : kv) {
    std::string l = lw::platform::ToLower(v);
    if (l.find("hanwha") != std::string::npos || l.find("wisenet") != std::string::npos ||
        l.find("samsung") != std::string::npos)
      confidence = 10;
  }
  return MatchResult{.DriverID = ID(), .Vendor = "Hanwha", .Model = model, .Confidence = confidence};
}

Result<lw::driver::Capabilities> Hanwha::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                      const Credentials* creds) {
  httpResult info = sunapiGet(ctx, ep, kDeviceInfoPath, creds);
  if (info.err) return Fail(info.err);
  if (info.status != 200) return Fail(statusErr("deviceinfo", info.status));
  httpResult prof = sunapiGet(ctx, ep, kVideoProfilePath, creds);
  if (prof.err) return Fail(prof.err);
  if (prof.status != 200) return Fail(statusErr("videoprofile", prof.status));

  auto kv = parseKVLines(info.body);
  lw::driver::Capabilities caps;
  parseHanwhaProfiles(prof.body, caps.Profiles, caps.Codecs);
  caps.Native = {{"manufacturer", "Hanwha"},
                 {"model", kvValue(kv, "Model")},
                 {"firmware", kvValue(kv, "FirmwareVersion")},
                 {"serial", kvValue(kv, "SerialNumber")},
                 {"driver", ID()}};
  return caps;
}

Error Hanwha::ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                     const std::string& query) {
  httpResult r = sunapiGet(ctx, ep, "/stw-cgi/ptzcontrol.cgi?" + query, creds);
  if (r.err) return r.err;
  if (r.status != 200 && r.status != 204) return statusErr("ptz", r.status);
  return nullptr;
}

Error Hanwha::ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                             const PTZVector& v) {
  // Speeds become whole percentages cut toward zero: 0.5 gives 50 and -0.999 gives -99.
  return ptzCGI(ctx, ep, creds,
                "msubmenu=continuous&action=control&Channel=0&NormalizedSpeed=True&Pan=" +
                    std::to_string(speed100(v.Pan)) + "&Tilt=" + std::to_string(speed100(v.Tilt)) +
                    "&Zoom=" + std::to_string(speed100(v.Zoom)));
}

Error Hanwha::Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  return ContinuousMove(ctx, ep, creds, PTZVector{});
}

Error Hanwha::GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                         const std::string& preset) {
  // Checked before the text joins the query, where an "&" would begin another parameter.
  if (!isNumeric(preset)) return Errorf("%w: invalid preset id", lw::onvif::ErrProtocol);
  return ptzCGI(ctx, ep, creds, "msubmenu=preset&action=control&Channel=0&PresetNo=" + preset);
}

}  // namespace lw::driver
