// Subnet scan discovery: every host address of a set of IPv4 networks is
// probed for a camera. A host is a camera when its RTSP port answers in
// RTSP (any status line, 401 included), or when one of its web ports
// answers the Hikvision ISAPI device-information request or the ONVIF
// clock request.
//
// Every address is first put to the egress policy and every connection is
// dialled through it; the web requests go through the vendor drivers'
// digest client over the same policy, without credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/egress/egress.h"
#include "internal/platform/netaddr.h"

namespace lw::driver {

class digestClient;

// The most hosts probed at the same time.
inline constexpr int DefaultSubnetScanConcurrency = 256;
// The most host addresses that one network may give.
inline constexpr uint32_t MaxSubnetScanHosts = 65536;
// The limit of every TCP connection attempt and of the RTSP exchange.
inline constexpr lw::platform::Nanos defaultScanDialTimeout = std::chrono::seconds(1);
// The scan time of a call given a time-out of zero or less.
inline constexpr lw::platform::Nanos DefaultSubnetScanTimeout = std::chrono::seconds(4);

// One port probed on every host: kind "rtsp", "http" or "https".
struct scanPort {
  int num = 0;
  std::string kind;
};

// 554 "rtsp", 80 "http", 443 "https", probed in this order.
const std::vector<scanPort>& defaultScanPorts();

// An address of a local interface with its network mask.
struct ifaceAddr {
  lw::platform::IPAddr ip;
  lw::platform::IPAddr mask;
};

class SubnetScanProvider : public DiscoveryProvider {
 public:
  SubnetScanProvider(std::vector<std::string> cidrs, bool scanConnected, const lw::egress::Policy& pol);

  // The cameras found within the time-out (4 s when it is zero or less),
  // in the order they were found. When the time-out ends, no further host
  // is started and the hits so far are returned. The one error: a worker
  // thread that cannot be started, which ends the scan (the workers
  // already started stop and are waited for).
  Result<std::vector<Candidate>> Discover(const Context& ctx, lw::platform::Nanos timeout) override;

  // The networks of one scan: the configured ones (trimmed, non-empty, each
  // once), then, when scanning connected networks, the local ones.
  std::vector<std::string> targets() const;
  // One host: a Candidate with Source "scan" when it is a camera.
  std::optional<Candidate> scanHost(const Context& ctx, const lw::platform::IPAddr& ip) const;

  // Settings; NewSubnetScanProvider fills in the defaults.
  std::vector<std::string> cidrs;
  bool scanConnected = false;
  lw::egress::Policy pol;
  std::shared_ptr<digestClient> dc;
  int concurrency = DefaultSubnetScanConcurrency;
  std::vector<scanPort> ports;
  lw::platform::Nanos dialTimeout = defaultScanDialTimeout;
  // Where the local networks come from; null: none.
  std::function<Result<std::vector<std::string>>()> localCIDRs;
  // Starts one worker thread; throws std::system_error when none can be
  // had (EAGAIN under a process or memory limit). Null: std::thread.
  std::function<std::thread(std::function<void()>)> startThread;

 private:
  bool dialOpen(const Context& ctx, const std::string& hostport) const;
  bool rtspSpeaks(const Context& ctx, const std::string& hostport) const;
  struct isapiHit {
    std::string vendor, model, name;
  };
  std::optional<isapiHit> isapiProbe(const Context& ctx, const std::string& ip,
                                     const std::vector<scanPort>& httpPorts) const;
  bool onvifSpeaks(const Context& ctx, const std::string& ip, const std::vector<scanPort>& httpPorts) const;
};

// A provider over the given networks and egress policy, with a digest
// client of its own over the same policy and the default concurrency,
// ports, dial time-out and local-network source.
std::shared_ptr<SubnetScanProvider> NewSubnetScanProvider(std::vector<std::string> cidrs, bool scanConnected,
                                                          const lw::egress::Policy& pol);

// Nil when cidr, trimmed, names an IPv4 network of at most
// MaxSubnetScanHosts host addresses; otherwise the error of hostsInCIDR.
Error ValidateScanCIDR(std::string_view cidr);

// The host addresses of a network in ascending order: a /32 its one
// address, a /31 both, any larger network all but its network and
// broadcast addresses. Errors: "subnetscan: invalid cidr %q: %w",
// "subnetscan: only IPv4 CIDRs are supported, got %q" and "subnetscan:
// cidr %q spans %d hosts, exceeds cap %d".
Result<std::vector<lw::platform::IPAddr>> hostsInCIDR(std::string_view cidr, uint32_t max);

// The private IPv4 networks of the host's interfaces ("192.168.1.0/24").
Result<std::vector<std::string>> localPrivateCIDRs();
// The private IPv4 networks that the addresses belong to, each once, in
// order; other addresses are skipped.
std::vector<std::string> privateNetworksFromAddrs(const std::vector<ifaceAddr>& addrs);

// The fixed body of the ONVIF clock request.
extern const std::string_view kONVIFClockProbe;

}  // namespace lw::driver
