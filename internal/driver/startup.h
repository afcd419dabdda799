// The driver registry as the daemon builds it at start-up.
#pragma once

#include <memory>

#include "internal/driver/registry.h"
#include "internal/egress/egress.h"
#include "internal/onvif/client.h"

namespace lw::driver {

// How long detection waits for each vendor's Match.
inline constexpr lw::platform::Nanos kStartupMatchTimeout = std::chrono::seconds(20);

// The generic driver over the shared ONVIF client, then the Hikvision,
// Dahua, Axis, Hanwha, Uniview and Vivotek drivers (the tie-break order of
// detection), each with a digest client of its own over pol; the match time
// limit set to 20 s.
std::shared_ptr<Registry> NewStartupRegistry(std::shared_ptr<const onvif::HTTPClient> onvifClient,
                                             const lw::egress::Policy& pol);

}  // namespace lw::driver
