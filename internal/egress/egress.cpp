#include "internal/egress/egress.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "internal/platform/clientdetails.h"

namespace lw::egress {

using lw::platform::Errorf;
using lw::platform::Fail;

const Error ErrBlocked = Error::New("egress: blocked");
const Error ErrUnreachable = Error::New("egress: unreachable");

namespace {

// 0.0.0.0/8: "this network"; a connect to any of it reaches the host itself.
bool inThisNetwork(const IPAddr& u) { return u.Is4() && u.As4()[0] == 0; }

// The rule, of those that need no look at the host's interfaces, that
// refuses u (unmapped); empty when none does.
std::string_view refusingRule(const IPAddr& u, bool allow_loopback) {
  if (u.IsLoopback()) return allow_loopback ? "" : "loopback";
  if (u.IsUnspecified() || inThisNetwork(u)) return "unspecified";
  if (u.IsLinkLocalUnicast()) return "link_local";
  if (u.IsMulticast()) return "multicast";
  if (u.IsLimitedBroadcast()) return "broadcast";
  return "";
}

}  // namespace

IPAddr CarriedIPv4(const IPAddr& ip) {
  if (!ip.Is6() || ip.Is4In6()) return {};
  const auto& b = ip.As16();
  static constexpr std::array<uint8_t, 12> kCompatible{};
  static constexpr std::array<uint8_t, 12> kNAT64{0x00, 0x64, 0xff, 0x9b};
  const bool compatible = std::equal(kCompatible.begin(), kCompatible.end(), b.begin());
  // :: and ::1 are the IPv6 unspecified and loopback addresses, judged as such.
  if (compatible && ip.IsUnspecified()) return {};
  if (compatible && ip.IsLoopback()) return {};
  if (!compatible && !std::equal(kNAT64.begin(), kNAT64.end(), b.begin())) return {};
  return IPAddr::V4(b[12], b[13], b[14], b[15]);
}

bool AssignedToHost(const IPAddr& ip) {
  const IPAddr want = ip.Unmap();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, b.size());
      found = IPAddr::From4(b) == want;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, b.size());
      found = IPAddr::From16(b).Unmap() == want;
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::string_view Policy::RefusalRule(const IPAddr& ip) const {
  if (!ip.IsValid()) return "no_address";
  // Every rule sees the IPv4 address inside an IPv4-mapped one, so that
  // ::ffff:127.0.0.1 cannot pass as a non-loopback IPv6 address.
  const IPAddr u = ip.Unmap();
  if (auto rule = refusingRule(u, AllowLoopback); !rule.empty()) return rule;
  // The IPv4 address inside an IPv4-compatible or NAT64 address is what a
  // tunnel or a translator on the way connects to: it must pass as well.
  const IPAddr carried = CarriedIPv4(u);
  if (carried.IsValid()) {
    if (auto rule = refusingRule(carried, AllowLoopback); !rule.empty()) return rule;
  }
  // The host's own addresses reach the same services as loopback does.
  if (!AllowLoopback && (AssignedToHost(u) || (carried.IsValid() && AssignedToHost(carried)))) return "host_address";
  return "";
}

Error Policy::CheckIP(const IPAddr& ip) const { return RefusalRule(ip).empty() ? Error() : ErrBlocked; }

Error Policy::CheckIPExplained(const IPAddr& ip) const {
  const std::string_view rule = RefusalRule(ip);
  if (rule.empty()) return {};
  const std::string address = ip.IsValid() ? ip.String() : std::string();
  return Error::WithDetail(
      lw::platform::ClientDetails{lw::platform::Json{{"address", address}, {"rule", rule}}},
      lw::platform::Sprintf("%s: %s (%s)", ErrBlocked.message(), address.empty() ? "no address" : address, rule),
      {ErrBlocked});
}

Result<IPAddr> Policy::FirstAllowed(const std::vector<IPAddr>& addrs) const {
  for (const auto& ip : addrs)
    if (!CheckIP(ip)) return ip;
  return Fail(ErrBlocked);
}

Result<Conn> Policy::DialContext(const Context& ctx, std::string_view network, std::string_view address) const {
  LW_TRY(auto hp, lw::platform::SplitHostPort(address));

  enum { kAny, kOnly4, kOnly6 } family;
  if (network == "tcp") family = kAny;
  else if (network == "tcp4") family = kOnly4;
  else if (network == "tcp6") family = kOnly6;
  else return Fail(Errorf("dial %s: unknown network %s", network, network));

  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || ec != std::errc() || end != hp.port.data() + hp.port.size())
    return Fail(Errorf("dial %s: address %s: invalid port", network, hp.port));

  auto resolved = lw::platform::LookupIP(ctx, hp.host);
  if (!resolved.has_value())
    return Fail(Errorf("%w: resolve %s: %w", ErrUnreachable, hp.host, resolved.error()));
  std::vector<IPAddr> addrs = std::move(*resolved);
  if (family != kAny) {
    std::erase_if(addrs, [&](const IPAddr& ip) { return ip.Unmap().Is4() != (family == kOnly4); });
    if (addrs.empty())
      return Fail(Errorf("%w: resolve %s: no suitable address found", ErrUnreachable, hp.host));
  }

  LW_TRY(IPAddr ip, FirstAllowed(addrs));
  return lw::platform::DialTCP(ctx, ip, port, DialTimeout);
}

}  // namespace lw::egress
