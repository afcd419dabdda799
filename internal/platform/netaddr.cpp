/*
 * Parses, classifies and prints IP addresses, CIDR prefixes and host:port strings. Every address
 * built here lies in one 16-byte array with a family tag, and IPv4 sits in the last four bytes
 * behind the ::ffff prefix. Switching a mapped address to IPv4 therefore changes just the tag, and
 * a prefix match can run over the same array for both families. The parsers report bad input
 * through an invalid IPAddr or an error Result, and text that is printed again comes out in one
 * normal form.
 */
#include "internal/platform/netaddr.h"

#include <charconv>

#include "internal/platform/strings.h"

namespace lw::platform {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i)
    if (b[i] != kV4InV6Prefix[i]) return false;
  return true;
}

// Parses a decimal number of at most `max`, no sign, no leading zeros.
bool ParseDecimal(std::string_view s, unsigned max, unsigned& out) {
  // The limit of three digits keeps v at 999 or less, so it cannot overflow. "0" passes, "01" does
  // not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool Parse4(std::string_view s, std::array<uint8_t, 4>& out) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    // The first three parts end at a dot and the last takes all that remains, so extra parts fail
    // there: in "1.2.3.4.5" the last part is "4.5", which is not a number.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return false;
    unsigned v;
    if (!ParseDecimal(part, 255, v)) return false;
    out[i] = static_cast<uint8_t>(v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// Groups are written from the left as they are read, and those after "::" are moved to the end
// afterwards. For "fe80::1", fe80 fills bytes 0 and 1, ellipsis becomes 2, and the group 1 lands
// in bytes 2 and 3. With i at 4 the tail is 2 and the gap 12, so the group moves to bytes 14 and
// 15 and bytes 2 to 13 become zero.
bool Parse6(std::string_view s, std::array<uint8_t, 16>& out) {
  out = {};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;       // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    // One group of 1..4 hex digits, or a trailing dotted IPv4 address.
    size_t n = 0;
    unsigned v = 0;
    // Reads up to five digits so that a group that is too long shows up as n == 5 and is refused
    // below.
    while (n < s.size() && n < 5 && HexDigitValue(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexDigitValue(s[n]));
      ++n;
    }
    // The digits just read were the start of a decimal part. s has not been advanced, so Parse4
    // reads them again from the beginning.
    if (n < s.size() && s[n] == '.') {
      // Without "::" the dotted part has to fill exactly the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      std::array<uint8_t, 4> v4;
      if (!Parse4(s, v4)) return false;
      for (int k = 0; k < 4; ++k) out[i + k] = v4[k];
      i += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A lone colon at the end is an error. Ruling it out here also guarantees that s[0] exists
    // after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when eight groups are filled and more follow, as in nine groups.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // Move the groups after "::" to the end and zero the gap.
    size_t tail = i - static_cast<size_t>(ellipsis);
    size_t gap = 16 - i;
    // Runs from the last byte down, because source and target can overlap and the target lies
    // higher.
    for (size_t k = tail; k-- > 0;) out[ellipsis + gap + k] = out[ellipsis + k];
    for (size_t k = 0; k < gap; ++k) out[ellipsis + k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }

// The prefix is stored for IPv4 too; Unmap and CIDR::Contains depend on this layout.
IPAddr IPAddr::From4(const std::array<uint8_t, 4>& b) {
  IPAddr ip;
  ip.family_ = Family::kV4;
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) ip.b_[i] = kV4InV6Prefix[i];
  for (int i = 0; i < 4; ++i) ip.b_[12 + i] = b[i];
  return ip;
}

// A mapped address keeps the IPv6 tag here. Callers that want it treated as IPv4 must call Unmap.
IPAddr IPAddr::From16(const std::array<uint8_t, 16>& b) {
  IPAddr ip;
  ip.family_ = Family::kV6;
  ip.b_ = b;
  return ip;
}

bool IPAddr::Is4In6() const { return family_ == Family::kV6 && HasV4Prefix(b_); }

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IPAddr ip = *this;
  ip.family_ = Family::kV4;
  return ip;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  if (family_ != Family::kV4) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

// The classifiers work on the unmapped address: u.Is4() covers both forms.
bool IPAddr::IsUnspecified() const {
  IPAddr u = Unmap();
  // An empty address is not "unspecified", whatever its bytes hold.
  if (!u.IsValid()) return false;
  if (u.Is4()) return u.As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  return u.b_ == std::array<uint8_t, 16>{};
}

bool IPAddr::IsLoopback() const {
  IPAddr u = Unmap();
  if (u.Is4()) return u.b_[12] == 127;
  if (!u.Is6()) return false;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return u.b_ == one;
}

bool IPAddr::IsPrivate() const {
  IPAddr u = Unmap();
  if (u.Is4()) {
    auto a = u.As4();
    // The middle range is 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does
    // not.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // The mask drops the lowest bit, so both fc and fd as first byte match.
  return u.Is6() && (u.b_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsMulticast() const {
  IPAddr u = Unmap();
  // The top four bits 1110 cover first bytes 224 to 239.
  if (u.Is4()) return (u.b_[12] & 0xf0) == 0xe0;
  return u.Is6() && u.b_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr u = Unmap();
  if (u.Is4()) return u.b_[12] == 169 && u.b_[13] == 254;
  // A ten-bit prefix: the second byte may run from 0x80 to 0xbf.
  return u.Is6() && u.b_[0] == 0xfe && (u.b_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr u = Unmap();
  if (u.Is4()) return u.b_[12] == 224 && u.b_[13] == 0 && u.b_[14] == 0;
  // The low half of the second byte is the scope; the flags in the high half are ignored, so
  // ff12:: matches as well as ff02::.
  return u.Is6() && u.b_[0] == 0xff && (u.b_[1] & 0x0f) == 0x02;
}

bool IPAddr::IsInterfaceLocalMulticast() const {
  IPAddr u = Unmap();
  return u.Is6() && u.b_[0] == 0xff && (u.b_[1] & 0x0f) == 0x01;
}

bool IPAddr::IsLimitedBroadcast() const {
  IPAddr u = Unmap();
  return u.Is4() && u.As4() == std::array<uint8_t, 4>{255, 255, 255, 255};
}

bool IPAddr::IsGlobalUnicast() const {
  return IsValid() && !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast() &&
         !IsLimitedBroadcast();
}

// IPv4 and mapped addresses print as dotted decimal. Others print as lower-case hex groups, with
// one run of zeros shortened: 2001:db8:0:1:0:0:0:1 has its longest run at group 4 with length 3
// and gives "2001:db8:0:1::1".
std::string IPAddr::String() const {
  if (!IsValid()) return "<nil>";
  IPAddr u = Unmap();
  std::string out;
  if (u.Is4()) {
    out.reserve(15);
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      out += std::to_string(u.b_[i]);
    }
    return out;
  }
  // The longest run of zero groups (two or more; the first on a tie).
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && b_[2 * g] == 0 && b_[2 * g + 1] == 0) ++g;
      if (g - start > best_len) {
        best = start;
        best_len = g - start;
      }
    } else {
      ++g;
    }
  }
  // A single zero group is written as 0, not as "::".
  if (best_len < 2) best = -1;
  out.reserve(39);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // The loop's own ++g adds the last step, so the whole run is skipped.
      g += best_len - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already supplies it.
    if (g > 0 && g != best + best_len) out += ':';
    unsigned v = (unsigned(b_[2 * g]) << 8) | b_[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      // Leading zeros are dropped, but the last digit is written even if it is zero: 0x0a01 gives
      // "a01" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out += kDigits[d];
        started = true;
      }
    }
  }
  return out;
}

// One colon anywhere selects the IPv6 parser. Failure returns an empty address, which tests false.
IPAddr ParseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    std::array<uint8_t, 16> b;
    if (!Parse6(text, b)) return IPAddr();
    return IPAddr::From16(b);
  }
  std::array<uint8_t, 4> b;
  if (!Parse4(text, b)) return IPAddr();
  return IPAddr::From4(b);
}

bool CIDR::Contains(const IPAddr& ip) const {
  if (!addr_.IsValid() || !ip.IsValid()) return false;
  const std::array<uint8_t, 16>* want = &addr_.As16();
  std::array<uint8_t, 16> have = ip.As16();
  int offset = 0;  // the bit where the prefix starts within the 16 bytes
  if (addr_.Is4()) {
    IPAddr u = ip.Unmap();
    if (!u.Is4()) return false;
    have = u.As16();
    offset = 96;
  }
  int bits = offset + bits_;
  int full = bits / 8;
  for (int i = offset / 8; i < full; ++i)
    if (have[i] != (*want)[i]) return false;
  int rest = bits % 8;
  // Besides saving work, this keeps a full-length prefix from indexing byte 16, one past the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (have[full] & mask) == ((*want)[full] & mask);
}

std::string CIDR::String() const {
  if (!addr_.IsValid()) return "<nil>";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<CIDR> ParseCIDR(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("invalid CIDR address: %s", text)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  IPAddr ip = ParseIP(text.substr(0, slash));
  if (!ip.IsValid()) return bad();
  unsigned bits;
  unsigned max = ip.Is4() ? 32 : 128;
  // The length follows the rules of ParseDecimal, so "/08", "/+8" and an empty length are refused.
  if (!ParseDecimal(text.substr(slash + 1), max, bits)) return bad();
  std::array<uint8_t, 16> b = ip.As16();
  int first = ip.Is4() ? 96 + static_cast<int>(bits) : static_cast<int>(bits);
  for (int bit = first; bit < 128; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  CIDR c;
  c.addr_ = ip.Is4() ? IPAddr::From4({b[12], b[13], b[14], b[15]}) : IPAddr::From16(b);
  c.bits_ = static_cast<int>(bits);
  return c;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) { return Fail(Errorf("address %s: %s", hostport, why)); };
  // The last colon separates the port. For "[::1]" it lies inside the brackets, which the checks
  // on end below catch.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Also ensures that hostport[end + 1] exists for the checks that follow.
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      // Something other than ":port" follows the bracket.
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    host = hostport.substr(0, colon);
    // An IPv6 address without brackets ends here: "::1" splits at its second colon and leaves ":"
    // as host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked to be a number, and it may be empty, as in "host:".
  return HostPort{std::string(host), std::string(port)};
}

// Brackets are added when the host contains a colon, so "::1" and "80" give "[::1]:80". Pass the
// host without brackets, or they will be doubled.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace lw::platform
