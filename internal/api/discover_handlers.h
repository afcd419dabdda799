// POST /cameras/discover: looks for devices on the network through every
// discovery path and, when the body names one, a subnet scan of an IPv4
// network; 200 with one candidate per device address.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "internal/api/server.h"
#include "internal/camera/store.h"

namespace lw::api {

// The listening time of a discovery request: absent or 0 is 4 s, a
// negative value 1 s, 1 to 10 s as given, more than 10 is 10 s.
std::chrono::seconds discoveryListenTime(std::optional<long long> timeoutSeconds);

// Registers "cameraHandlers.discover".
void addDiscoverHandlers(handlerSet& h, const std::shared_ptr<camera::Store>& store);

}  // namespace lw::api
