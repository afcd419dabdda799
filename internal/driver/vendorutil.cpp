#include "internal/driver/vendorutil.h"

#include <algorithm>
#include <cmath>

#include "internal/onvif/errors.h"
#include "internal/platform/strings.h"

namespace lw::driver {

int speed100(double v) {
  if (std::isnan(v)) return 0;
  double s = std::trunc(v * 100);
  return static_cast<int>(std::clamp(s, -100.0, 100.0));
}

bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::pair<int, int> parseWxH(std::string_view s) {
  size_t x = s.find('x');
  if (x == std::string_view::npos || x == 0) return {0, 0};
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

std::string kvValue(const std::map<std::string, std::string>& kv, const std::string& key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

Error statusErr(std::string_view what, int status) {
  return lw::platform::Errorf("%w: %s status %d", lw::onvif::ErrProtocol, what, status);
}

}  // namespace lw::driver
