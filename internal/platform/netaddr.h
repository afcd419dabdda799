// IP addresses, CIDR prefixes and "host:port" text.
//
// IPAddr is a small value: an IPv4 or IPv6 address in 16 bytes of storage
// (IPv4 kept in the IPv4-mapped layout ::ffff:a.b.c.d) plus its family. An
// IPv6 address that happens to be IPv4-mapped stays IPv6 (Is4In6) until
// Unmap() turns it into the IPv4 address it carries. The classifiers look at
// the address an IPv4-mapped address carries, so ::ffff:127.0.0.1 is a
// loopback address like 127.0.0.1.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

class IPAddr {
 public:
  // The absent address: IsValid() is false and it prints as "<nil>".
  IPAddr() = default;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr From4(const std::array<uint8_t, 4>& b);
  static IPAddr From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return family_ != Family::kNone; }
  explicit operator bool() const { return IsValid(); }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address an IPv4-mapped address carries; any other address is
  // returned unchanged.
  IPAddr Unmap() const;

  // The four bytes of an IPv4 address (Is4() after Unmap()); zeros otherwise.
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form (IPv4 addresses in their mapped layout).
  const std::array<uint8_t, 16>& As16() const { return b_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  // Not unspecified, loopback, multicast, link-local unicast or the IPv4
  // limited broadcast.
  bool IsGlobalUnicast() const;
  // 255.255.255.255, also IPv4-mapped.
  bool IsLimitedBroadcast() const;

  // Dotted decimal for IPv4 and for IPv4-mapped IPv6; RFC 5952 text for other
  // IPv6 (lower case, the longest run of two or more zero groups as "::").
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Family : uint8_t { kNone, kV4, kV6 };
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> b_{};
};

// Found by Errorf/Sprintf for %s and %v.
inline std::string ToText(const IPAddr& ip) { return ip.String(); }

// Parses dotted-decimal IPv4 ("192.168.1.10"; no leading zeros) or IPv6 text
// ("fe80::1", "::ffff:10.0.0.1", "2001:db8::1.2.3.4"). No zone, brackets or
// white space. The absent address when the text is not an address.
IPAddr ParseIP(std::string_view text);

// An address prefix such as 192.168.0.0/16 or fd00::/8.
class CIDR {
 public:
  CIDR() = default;
  // The network address (host bits cleared) and the prefix length.
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // An IPv4 prefix holds IPv4 addresses, IPv4-mapped ones included; an IPv6
  // prefix compares the 16-byte form of the address (so ::ffff:0:0/96 holds
  // every IPv4 address).
  bool Contains(const IPAddr& ip) const;
  // "192.168.0.0/16".
  std::string String() const;

  friend bool operator==(const CIDR&, const CIDR&) = default;

 private:
  friend Result<CIDR> ParseCIDR(std::string_view text);
  IPAddr addr_;
  int bits_ = 0;
};

inline std::string ToText(const CIDR& c) { return c.String(); }

// Parses "address/bits" (bits 0..32 for IPv4 text, 0..128 for IPv6 text, no
// leading zeros). Host bits are allowed and cleared.
// Error: invalid CIDR address: <text>
Result<CIDR> ParseCIDR(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" into host (without
// brackets) and port. Errors, as "address <text>: <reason>": missing port in
// address, too many colons in address, missing ']' in address, unexpected
// '[' in address, unexpected ']' in address.
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace lw::platform
