// The guard on outbound connections to addresses that API callers supply
// (cameras, notification endpoints, access-control devices).
//
// It keeps such connections away from the host itself (loopback and the
// addresses assigned to the host's interfaces, unless loopback is allowed),
// the unspecified address and the rest of 0.0.0.0/8, link-local unicast,
// multicast and the IPv4 limited broadcast; private networks and public
// addresses stay reachable. An IPv4-mapped IPv6 address is judged as the
// IPv4 address it carries; an IPv4-compatible (::a.b.c.d) or NAT64
// (64:ff9b::a.b.c.d) address is judged as itself and as the IPv4 address it
// carries. DialContext connects to the very address that passed the check,
// so a name that resolves differently a second time cannot get past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/net.h"
#include "internal/platform/netaddr.h"

namespace lw::egress {

using lw::platform::Conn;
using lw::platform::Context;
using lw::platform::Error;
using lw::platform::IPAddr;
using lw::platform::Result;

// "egress: blocked": the address is refused, or no resolved address is allowed.
extern const Error ErrBlocked;
// "egress: unreachable": the host name does not resolve.
extern const Error ErrUnreachable;

inline constexpr std::chrono::nanoseconds DefaultDialTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds DefaultRequestTimeout = std::chrono::seconds(5);
inline constexpr int64_t DefaultMaxBodyBytes = 1048576;

// True when ip (IPv4-mapped addresses as the IPv4 address they carry) is
// assigned to one of the host's interfaces now; also true when the list of
// interfaces cannot be read, so that a failure refuses rather than allows.
bool AssignedToHost(const IPAddr& ip);

// The IPv4 address inside an IPv4-compatible (::a.b.c.d, other than :: and
// ::1) or NAT64 well-known-prefix (64:ff9b::a.b.c.d) address; the absent
// address for any other (IPv4-mapped addresses included: Unmap reads those).
IPAddr CarriedIPv4(const IPAddr& ip);

// A plain value; a zero field stays zero (no defaults are applied here).
struct Policy {
  // Loopback addresses may be dialled.
  bool AllowLoopback = false;
  // Limit of one TCP connect in DialContext; zero: only the context limits it.
  std::chrono::nanoseconds DialTimeout{0};
  // For callers: the limit they put on one outbound request.
  std::chrono::nanoseconds RequestTimeout{0};
  // For callers: the most response-body bytes they read.
  int64_t MaxBodyBytes = 0;

  // Nil when ip may be dialled, else ErrBlocked (also for the absent address).
  // The host's own addresses are read anew at each call (they change with
  // DHCP, bridges and tunnels), and only when no other rule has decided.
  Error CheckIP(const IPAddr& ip) const;

  // The rule by which CheckIP refuses ip, empty when it allows it:
  // "no_address", "loopback", "unspecified" (0.0.0.0/8 and ::),
  // "link_local", "multicast", "broadcast" (255.255.255.255) or
  // "host_address" (an address of one of this host's interfaces).
  std::string_view RefusalRule(const IPAddr& ip) const;

  // CheckIP for callers that report the refusal to whoever supplied the
  // address: ErrBlocked wrapped as "egress: blocked: <address> (<rule>)",
  // carrying the client details {"address": <address>, "rule": <rule>}.
  Error CheckIPExplained(const IPAddr& ip) const;

  // The first address that CheckIP allows, in the given order; ErrBlocked
  // (unwrapped) when there is none.
  Result<IPAddr> FirstAllowed(const std::vector<IPAddr>& addrs) const;

  // Connects to address ("host:port", IPv6 literals in brackets) over
  // network "tcp", "tcp4" or "tcp6":
  //   1. split the address (its error is returned unchanged);
  //   2. resolve the host under ctx; failure: "egress: unreachable: resolve
  //      <host>: <cause>" (wraps ErrUnreachable and the cause);
  //   3. take the first allowed address; none: ErrBlocked;
  //   4. dial that address with DialTimeout under ctx; the dial's result is
  //      returned as it is, and no other address is tried.
  Result<Conn> DialContext(const Context& ctx, std::string_view network, std::string_view address) const;
};

}  // namespace lw::egress
