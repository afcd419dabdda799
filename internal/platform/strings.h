// Small text helpers shared by every package.
#pragma once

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

}  // namespace lw::platform
