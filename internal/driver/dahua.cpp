#include "internal/driver/dahua.h"

#include <algorithm>
#include <cmath>

#include "internal/driver/eventstream.h"
#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;

std::shared_ptr<Dahua> NewDahua(const lw::egress::Policy& pol) { return std::make_shared<Dahua>(pol); }

void parseDahuaEncode(std::string_view body, std::vector<StreamProfile>& profiles,
                      std::vector<std::string>& codecs) {
  auto kv = parseKVLines(body);
  for (size_t i = 0; i < dahuaFormatPrefixes.size(); ++i) {
    std::string p(dahuaFormatPrefixes[i].prefix);
    auto comp = kv.find(p + "Compression");
    if (comp == kv.end()) continue;
    int w = atoiSafe(kvValue(kv, p + "Width")), h = atoiSafe(kvValue(kv, p + "Height"));
    if (std::string res = kvValue(kv, p + "resolution"); w == 0 && res.find('x') != std::string::npos &&
                                                          res.find('x') > 0)
      std::tie(w, h) = parseWxH(res);
    std::string codec = normalizeDahuaCodec(comp->second);
    if (!codec.empty()) codecs.push_back(codec);
    profiles.push_back(StreamProfile{.Kind = std::string(profileKinds[i]),
                                     .Codec = codec,
                                     .Width = w,
                                     .Height = h,
                                     .FPS = atoiSafe(kvValue(kv, p + "FPS")),
                                     .BitrateKbps = atoiSafe(kvValue(kv, p + "BitRate")),
                                     .Token = std::string(dahuaFormatPrefixes[i].token)});
  }
}

int dahuaSpeed(double v) {
  if (std::isnan(v)) return 1;
  double s = std::round(8 * std::fabs(v));
  return static_cast<int>(std::clamp(s, 1.0, 8.0));
}

std::vector<std::string> dahuaMoveOps(const PTZVector& v) {
  auto dead = [](double x) { return std::isnan(x) || std::fabs(x) < 0.05 ? 0.0 : x; };
  double pan = dead(v.Pan), tilt = dead(v.Tilt), zoom = dead(v.Zoom);
  std::vector<std::string> ops;
  if (pan != 0 || tilt != 0) {
    std::string code;
    int a1 = 0, a2 = 0;
    if (pan != 0 && tilt != 0) {
      code = std::string(pan < 0 ? "Left" : "Right") + (tilt > 0 ? "Up" : "Down");
      a1 = dahuaSpeed(tilt);
      a2 = dahuaSpeed(pan);
    } else if (pan != 0) {
      code = pan < 0 ? "Left" : "Right";
      a2 = dahuaSpeed(pan);
    } else {
      code = tilt > 0 ? "Up" : "Down";
      a2 = dahuaSpeed(tilt);
    }
    ops.push_back("code=" + code + "&arg1=" + std::to_string(a1) + "&arg2=" + std::to_string(a2) + "&arg3=0");
  }
  if (zoom > 0) ops.push_back("code=ZoomTele&arg1=0&arg2=0&arg3=0");
  if (zoom < 0) ops.push_back("code=ZoomWide&arg1=0&arg2=0&arg3=0");
  return ops;
}

std::string codeOf(std::string_view op) {
  if (op.size() < 5) return "";
  op.remove_prefix(5);
  return std::string(op.substr(0, op.find('&')));
}

Result<MatchResult> Dahua::Match(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  if (deriveHost(ep).empty()) return Fail(Errorf("%w: no host", lw::onvif::ErrProtocol));
  httpResult r = cgiGet(ctx, ep, "/cgi-bin/magicBox.cgi?action=getVendor", creds);
  if (r.err || r.status != 200) return MatchResult{};
  std::string vendor = kvValue(parseKVLines(r.body), "vendor");
  int confidence = 0;
  if (lw::platform::ToLower(vendor).find("dahua") != std::string::npos) confidence = 10;
  else if (lw::platform::EqualFold(vendor, "General")) confidence = 8;
  else return MatchResult{};
  std::string model;
  if (httpResult t = cgiGet(ctx, ep, "/cgi-bin/magicBox.cgi?action=getDeviceType", creds); !t.err && t.status == 200)
    model = kvValue(parseKVLines(t.body), "type");
  return MatchResult{.DriverID = ID(), .Vendor = vendor, .Model = model, .Confidence = confidence};
}

Result<lw::driver::Capabilities> Dahua::Capabilities(const Context& ctx, const DeviceEndpoint& ep,
                                                     const Credentials* creds) {
  httpResult sys = cgiGet(ctx, ep, "/cgi-bin/magicBox.cgi?action=getSystemInfo", creds);
  if (sys.err) return Fail(sys.err);
  if (sys.status != 200) return Fail(statusErr("getSystemInfo", sys.status));
  httpResult enc = cgiGet(ctx, ep, "/cgi-bin/configManager.cgi?action=getConfig&name=Encode", creds);
  if (enc.err) return Fail(enc.err);
  if (enc.status != 200) return Fail(statusErr("Encode config", enc.status));
  lw::driver::Capabilities caps;
  parseDahuaEncode(enc.body, caps.Profiles, caps.Codecs);
  std::string firmware;
  if (httpResult v = cgiGet(ctx, ep, "/cgi-bin/magicBox.cgi?action=getSoftwareVersion", creds);
      !v.err && v.status == 200)
    firmware = kvValue(parseKVLines(v.body), "version");
  auto info = parseKVLines(sys.body);
  caps.Native = {{"manufacturer", "Dahua"},
                 {"model", kvValue(info, "deviceType")},
                 {"firmware", firmware},
                 {"serial", kvValue(info, "serialNumber")},
                 {"driver", ID()}};
  return caps;
}

// ---- PTZ ---------------------------------------------------------------------------

Error Dahua::ptzCGI(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds, std::string_view action,
                    const std::string& args) const {
  httpResult r = cgiGet(ctx, ep, "/cgi-bin/ptz.cgi?action=" + std::string(action) + "&channel=1&" + args, creds);
  if (r.err) return r.err;
  if (r.status != 200) return Errorf("%w: ptz %s status %d", lw::onvif::ErrProtocol, action, r.status);
  return nullptr;
}

void Dahua::noteStarted(const std::string& host, const std::string& code) {
  std::lock_guard lk(startedMu_);
  started_[host].insert(code);
}

std::vector<std::string> Dahua::snapshotStarted(const std::string& host) const {
  std::vector<std::string> codes;
  {
    std::lock_guard lk(startedMu_);
    if (auto it = started_.find(host); it != started_.end()) codes.assign(it->second.begin(), it->second.end());
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

void Dahua::clearStarted(const std::string& host, const std::string& code) {
  std::lock_guard lk(startedMu_);
  if (auto it = started_.find(host); it != started_.end()) it->second.erase(code);
}

Error Dahua::ContinuousMove(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                            const PTZVector& v) {
  std::vector<std::string> ops = dahuaMoveOps(v);
  if (ops.empty()) return Stop(ctx, ep, creds);
  std::string host = deriveHost(ep);
  for (const std::string& op : ops) {
    LW_CHECK(ptzCGI(ctx, ep, creds, "start", op));
    noteStarted(host, codeOf(op));
  }
  return nullptr;
}

Error Dahua::Stop(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  std::string host = deriveHost(ep);
  std::vector<std::string> codes = snapshotStarted(host);
  // Nothing remembered (also after a restart): a stop must name some move.
  if (codes.empty()) codes.push_back("Up");
  for (const std::string& code : codes) {
    LW_CHECK(ptzCGI(ctx, ep, creds, "stop", "code=" + code + "&arg1=0&arg2=0&arg3=0"));
    clearStarted(host, code);
  }
  return nullptr;
}

Error Dahua::GotoPreset(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds,
                        const std::string& preset) {
  if (!isNumeric(preset)) return Errorf("%w: invalid preset id", lw::onvif::ErrProtocol);
  return ptzCGI(ctx, ep, creds, "start", "code=GotoPreset&arg1=0&arg2=" + preset + "&arg3=0");
}

// ---- events ------------------------------------------------------------------------

std::string normalizeDahuaEventCode(std::string_view c) {
  std::string l = lw::platform::ToLower(c);
  if (l == "videomotion") return "motion";
  if (l == "videoblind") return "tamper";
  return l;
}

bool parseDahuaEvent(std::string_view part, Event& ev) {
  std::string_view text = lw::platform::TrimSpace(part);
  std::map<std::string, std::string> kv;
  while (true) {
    size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    if (size_t eq = piece.find('='); eq != std::string_view::npos)
      kv[std::string(lw::platform::TrimSpace(piece.substr(0, eq)))] =
          std::string(lw::platform::TrimSpace(piece.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  std::string code = kvValue(kv, "Code");
  if (code.empty()) return false;
  std::string action = kvValue(kv, "action");
  ev.Kind = normalizeDahuaEventCode(code);
  ev.Active = lw::platform::EqualFold(action, "Start") || lw::platform::EqualFold(action, "Pulse");
  ev.Raw = {{"code", code}, {"action", action}, {"index", kvValue(kv, "index")}};
  return true;
}

Result<EventStream> Dahua::Subscribe(const Context& ctx, const DeviceEndpoint& ep, const Credentials* creds) {
  return openEventStream(conn_, ctx, ep, creds, "/cgi-bin/eventManager.cgi?action=attach&codes=[VideoMotion,VideoBlind]",
                         parseDahuaEvent, now_);
}

}  // namespace lw::driver
