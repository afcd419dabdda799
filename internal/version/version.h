// The daemon's build version.
#pragma once

#include <string_view>

namespace lw::version {

// The running release, "0.7.0". The update manager compares the update
// feed's releases with it, and the API reports it to the caller.
extern const std::string_view Version;

}  // namespace lw::version
