// Execution-provider names.

#include <array>

#include "cmd/lumenward-analyzer/analyzer.h"
#include "internal/platform/strings.h"

namespace lw::analyzer {

namespace {
// Normalises a requested provider name and tests it against a fixed list. The comparison is exact,
// so a name goes through canonicalEP first: " CUDA " becomes "cuda" and matches.
constexpr std::array<std::string_view, 5> kKnownEPs = {"cpu", "cuda", "coreml", "openvino", "tensorrt"};
}

std::string canonicalEP(std::string_view name) {
  std::string ep = platform::ToLower(platform::TrimSpace(name));
  if (ep.empty()) return "cpu";
  return ep;
}

bool isKnownEP(std::string_view canonical) {
  for (auto k : kKnownEPs)
    if (k == canonical) return true;
  return false;
}

}  // namespace lw::analyzer
