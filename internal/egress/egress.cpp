#include "internal/egress/egress.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

}  // namespace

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
  IPAddr u = ip.Unmap();
  if (u.IsLoopback()) return AllowLoopback ? "" : "loopback";
  if (u.IsUnspecified() || inThisNetwork(u)) return "unspecified";
  if (u.IsLinkLocalUnicast()) return "link_local";
  if (u.IsMulticast()) return "multicast";
  if (u.IsLimitedBroadcast()) return "broadcast";
  // The host's own addresses reach the same services as loopback does.
  if (!AllowLoopback && AssignedToHost(u)) return "host_address";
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
