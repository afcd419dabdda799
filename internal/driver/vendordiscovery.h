// The camera makers' own discovery protocols: a Hikvision SADP inquiry and a
// Dahua DHIP search, each sent by UDP multicast from every usable local
// interface (onvif::ProbeMulticastInterfaces). Every answer that names an
// IPv4 address becomes one Candidate, listed at the address the answer came
// from; nothing is merged here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/driver.h"

namespace lw::driver {

// The listening time of a request given a time-out of zero or less.
inline constexpr lw::platform::Nanos DefaultSADPTimeout = std::chrono::seconds(4);
inline constexpr lw::platform::Nanos DefaultDHIPTimeout = std::chrono::seconds(4);

// Hikvision SADP: an inquiry to 239.255.255.250:37020.
class SADPProvider : public DiscoveryProvider {
 public:
  Result<std::vector<Candidate>> Discover(const Context& ctx, lw::platform::Nanos timeout) override;
};

// Dahua DHIP: a search to 239.255.255.251:37810.
class DHIPProvider : public DiscoveryProvider {
 public:
  Result<std::vector<Candidate>> Discover(const Context& ctx, lw::platform::Nanos timeout) override;
};

// The SADP inquiry with a new random UUID.
std::string sadpProbe();
// The DHIP datagram around body: a 32-byte header that carries the body's
// length, then the body.
std::string dhipFrame(std::string_view body);
// The body of the DHIP search.
inline constexpr std::string_view dhipSearchBody = R"({"method":"DHDiscover.search","params":{"mac":"","uni":1}})";

// The device one answer datagram names; nothing when the datagram is not
// such an answer or names no IPv4 address.
std::optional<Candidate> parseSADPResponse(std::string_view datagram);
std::optional<Candidate> parseDHIPResponse(std::string_view datagram);

}  // namespace lw::driver
