#include "internal/platform/duration.h"

#include <array>

namespace lw::platform {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Quotes text the way the duration errors do: every byte outside printable
// ASCII (control characters and every byte of a non-ASCII character) is
// written as \xHH; '"' and '\' are escaped with a backslash.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteDurationText(orig));
}

// The value of one unit in nanoseconds, or 0 for an unknown unit.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" /* U+00B5 */ || u == "\xCE\xBCs" /* U+03BC */) return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Consumes leading digits; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Precision stops growing once more
// digits would overflow; the rest are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return Fail(Invalid(orig));

  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));

    // Whole part.
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(Invalid(orig));
    bool pre = before != s.size();

    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(Invalid(orig));

    // Unit: everything up to the next digit or period.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Fail(Error::New("time: missing unit in duration " + QuoteDurationText(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(u);
    if (unit == 0)
      return Fail(Error::New("time: unknown unit " + QuoteDurationText(u) + " in duration " +
                             QuoteDurationText(orig)));

    if (v > kTwo63 / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double holds the fraction's contribution to the nanosecond: it is
      // at most one hour (3.6e12 ns).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return Fail(Invalid(orig));
    }
    d += v;
    if (d > kTwo63) return Fail(Invalid(orig));
  }
  if (neg) return static_cast<int64_t>(0 - d);  // two's complement: 1<<63 gives the minimum
  if (d > kTwo63 - 1) return Fail(Invalid(orig));
  return static_cast<int64_t>(d);
}

namespace {

// Writes the fraction of v/10^prec (".123") before position w, without
// trailing zeros and without the period when the fraction is zero. Returns
// the new start and v/10^prec.
size_t FormatFrac(std::array<char, 32>& buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf;
  size_t w = buf.size();
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  if (neg) u = 0 - u;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace lw::platform
