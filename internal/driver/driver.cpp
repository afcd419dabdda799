/*
 * Converts discovery candidates to and from JSON and works out which host a driver should talk to.
 * deriveHost walks through the endpoint's fields and returns the first one that yields text, with
 * hostFromURL cutting the authority out of a URL and stripPort dropping a port. The functions keep
 * no state between calls.
 */
#include "internal/driver/driver.h"

#include <charconv>
#include <limits>

#include "internal/platform/json.h"
#include "internal/platform/netaddr.h"

namespace lw::driver {

using lw::platform::Json;

const Error ErrUnsupported = Error::New("driver: capability unsupported");

void to_json(Json& j, const Candidate& c) {
  j = Json::object();
  j["ip"] = c.IP;
  j["name"] = c.Name;
  j["vendor"] = c.Vendor;
  j["model"] = c.Model;
  j["xaddrs"] = c.XAddrs;
  j["source"] = c.Source;
}

void from_json(const Json& j, Candidate& c) {
  // Clears the target first, so an absent or null key leaves an empty field instead of an old
  // value.
  c = Candidate{};
  auto read = [&](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
  };
  read("ip", c.IP);
  read("name", c.Name);
  read("vendor", c.Vendor);
  read("model", c.Model);
  read("xaddrs", c.XAddrs);
  read("source", c.Source);
}

int atoiSafe(std::string_view text) {
  if (text.empty()) return 0;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is refused here because from_chars accepts a minus itself: "--5" would reach it
  // as "-5" and be negated to 5.
  if (text.empty() || text.front() == '-' || text.front() == '+') return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (neg) v = -v;
  // 99999999999 fits in 64 bits, so this check, not from_chars, turns it into 0.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v);
}

std::string hostFromURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  // A login written into the URL is not part of the host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::string stripPort(std::string_view hostport) {
  auto hp = lw::platform::SplitHostPort(hostport);
  if (!hp) return std::string(hostport);
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

std::string deriveHost(const DeviceEndpoint& ep) {
  if (!ep.Host.empty()) return ep.Host;
  if (std::string h = hostFromURL(ep.ONVIFURL); !h.empty()) return h;
  // The port in this URL belongs to the RTSP service, so it must not reach the HTTP requests.
  if (std::string h = hostFromURL(ep.RTSPURL); !h.empty()) return stripPort(h);
  return ep.IP;
}

}  // namespace lw::driver
