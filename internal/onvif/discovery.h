// Multicast probing and the WS-Discovery client.
//
// ProbeMulticastInterfaces sends one datagram to a multicast group from every
// usable local interface and hands every datagram that comes back within the
// listening time to a handler. MulticastDiscoverer uses it to ask the local
// networks for ONVIF video transmitters; the SADP and DHIP providers of the
// driver package use it for their own protocols.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::onvif {

using platform::Context;
using platform::Error;
using platform::Result;

// One answer of one device (not the driver package's Candidate).
struct Candidate {
  std::vector<std::string> XAddrs;  // "xaddrs"
  std::vector<std::string> Scopes;  // "scopes"
  std::vector<std::string> Types;   // "types"
  std::string Name;                 // "name": the name scope, decoded
  std::string Hardware;             // "hardware": the hardware scope, decoded
  // The address the answer came from (dotted decimal); XAddrs keeps only
  // the service addresses on that host.
  std::string From;
};

// The listening time of a WS-Discovery call given a time-out of zero or less.
inline constexpr platform::Nanos DefaultDiscoveryTimeout = std::chrono::seconds(4);

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual Result<std::vector<Candidate>> Discover(const Context& ctx, platform::Nanos timeout) = 0;
};

// Receives the bytes of one datagram and the address it came from; the view
// is valid only during the call.
using DatagramHandler = std::function<void(std::string_view datagram, const platform::IPAddr& from)>;

// Sends probe once to group ("a.b.c.d:port", IPv4) from every usable
// interface, listens for timeout after the last send and calls handle once
// per datagram received, with the IPv4 address it came from (calls are
// serialised). Returns after every socket has been closed.
Error ProbeMulticastInterfaces(const Context& ctx, const std::string& group, std::string_view probe,
                               platform::Nanos timeout, const DatagramHandler& handle);

// The WS-Discovery client: one Probe for NetworkVideoTransmitter devices.
class MulticastDiscoverer : public Discoverer {
 public:
  Result<std::vector<Candidate>> Discover(const Context& ctx, platform::Nanos timeout) override;
};

// The pieces of the WS-Discovery client, visible for its tests.
namespace detail {

// "uuid:" and a new random (version 4) UUID in lower case.
std::string newProbeID();
// The Probe for NetworkVideoTransmitter devices with the given message id, as
// one line of XML.
std::string probeMessage(std::string_view messageID);
// The candidates of one answer datagram, one per ProbeMatch in document
// order; none for a datagram that is not XML or holds no ProbeMatch.
std::vector<Candidate> parseProbeMatch(std::string_view datagram);
// c as answered from the address from: From set to it, and only the
// service addresses whose host is that very address kept.
Candidate fromSender(Candidate c, const platform::IPAddr& from);
// The value after marker in the first white-space separated item of scopes
// that contains it, decoded as a URL query component (left as written when
// it does not decode); empty when no item contains the marker.
std::string scopeValue(std::string_view scopes, std::string_view marker);

}  // namespace detail

}  // namespace lw::onvif
