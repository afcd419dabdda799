// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace lw::platform {

// True for the ASCII white-space bytes: space, tab, line feed, carriage
// return, vertical tab and form feed.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit of either case (0..15), or -1 for any
// other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` with an ASCII capital letter turned into its small letter; every other
// byte unchanged.
constexpr char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// `c` with an ASCII small letter turned into its capital letter; every other
// byte unchanged.
constexpr char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// `s` with its ASCII letters in small letters, resp. capital letters; other
// bytes unchanged.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}
inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

// True when `a` and `b` are equal but for the case of ASCII letters (header
// names, tokens and schemes on the wire).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

}  // namespace lw::platform
