/*
 * Turns loose device values such as speeds, sizes, codec names and netmasks into fixed forms, and
 * runs a driver's settings callbacks section by section. Reads and writes both carry on past a
 * failing section. They differ in what they report: a read returns one error, and only when it has
 * nothing to show, while a write returns the failures keyed by section. Nothing is remembered
 * between calls.
 */
#include "internal/driver/vendorutil.h"

#include <algorithm>
#include <cmath>

#include "internal/onvif/errors.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"

namespace lw::driver {

int speed100(double v) {
  // NaN would pass through the clamp, and converting it to int is undefined.
  if (std::isnan(v)) return 0;
  double s = std::trunc(v * 100);
  // Clamping comes before the cast because a double outside int's range can't be converted: 3
  // becomes 300, then 100.
  return static_cast<int>(std::clamp(s, -100.0, 100.0));
}

bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::pair<int, int> parseWxH(std::string_view s) {
  size_t x = s.find('x');
  if (x == std::string_view::npos || x == 0) return {0, 0};
  // With nothing after the x, substr starts at the very end, which is allowed and gives an empty
  // view.
  return {atoiSafe(s.substr(0, x)), atoiSafe(s.substr(x + 1))};
}

std::string normalizeCodec(std::string_view s) {
  std::string u;
  for (char c : s)
    if (c != '.') u += lw::platform::ToUpperASCII(c);
  if (u == "H264") return "h264";
  if (u == "H265" || u == "HEVC") return "h265";
  if (u == "MJPEG" || u == "MJPG") return "mjpeg";
  return "";
}

int maskPrefix(std::string_view mask) {
  if (mask.empty()) return 0;
  lw::platform::IPAddr ip = lw::platform::ParseIP(mask).Unmap();
  if (!ip.Is4()) return 0;
  auto b = ip.As4();
  uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  int ones = 0;
  while (ones < 32 && (v & (0x80000000u >> ones))) ones++;
  if (ones < 32 && (v << ones) != 0) return 0;
  return ones;
}

std::string kvValue(const std::map<std::string, std::string>& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

Error statusErr(std::string_view what, int status) {
  return lw::platform::Errorf("%w: %s status %d", lw::onvif::ErrProtocol, what, status);
}

// All six readers are called unconditionally, so each must be set; an empty std::function throws.
Result<DeviceSettings> readSections(const sectionReaders& r) {
  DeviceSettings doc;
  Error first;
  auto take = [&](auto result, auto& into) {
    if (result) into = std::move(*result);
    else if (!first) first = result.error();
  };
  take(r.time(), doc.Time);
  take(r.imaging(), doc.Imaging);
  take(r.osd(), doc.OSD);
  take(r.encoding(), doc.Encoding);
  take(r.network(), doc.Network);
  if (auto adv = r.advanced()) doc.Advanced.push_back(std::move(*adv));
  else if (!first) first = adv.error();
  // An encoding list that was read but is empty doesn't count, so an earlier failure is then
  // returned instead.
  if (doc.Time || doc.Imaging || doc.OSD || doc.Network || !doc.Encoding.empty() || !doc.Advanced.empty()) return doc;
  return lw::platform::Fail(first ? first : ErrUnsupported);
}

Error applySections(const sectionWriters& w, const DeviceSettingsPatch& patch) {
  SectionErrors errs;
  auto record = [&](const char* section, const Error& e) {
    // Only failures are stored, so a later advanced entry that succeeds doesn't clear an earlier
    // one's error.
    if (e) errs.Sections[section] = summarizeSectionErr(e);
  };
  if (patch.Time) record(kSectionTime, w.time(*patch.Time));
  if (patch.Imaging) record(kSectionImaging, w.imaging(*patch.Imaging));
  if (patch.OSD) record(kSectionOSD, w.osd(*patch.OSD));
  if (!patch.Encoding.empty()) record(kSectionEncoding, w.encoding(patch.Encoding));
  for (const auto& [key, value] : patch.Advanced) record(kSectionAdvanced, w.advanced(key, value));
  return errs.ToError();
}

}  // namespace lw::driver
