/*
 * Defines the version string; the header's extern declaration gives it external linkage.
 */
#include "internal/version/version.h"

namespace lw::version {

constexpr std::string_view Version = "0.7.0";

}  // namespace lw::version
