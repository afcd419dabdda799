/*
 * Finds cameras on the local network by sending a WS-Discovery probe out of each usable IPv4
 * interface and collecting answers until a deadline. Discover builds the probe and hands it to
 * ProbeMulticastInterfaces, which opens one socket per interface and gives each its own reader.
 * The readers share one deadline and one mutex, so handler calls take turns and Discover can
 * append to a plain vector. Each datagram is parsed into candidates, and fromSender then keeps
 * just the service addresses that point back at the sender. A socket belongs to its reader once
 * reading starts, and the reader closes it.
 */
#include "internal/onvif/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/onvif/xmldoc.h"
#include "internal/platform/netaddr.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"
#include "internal/platform/uuid.h"

namespace lw::onvif {

using platform::Errorf;
using platform::Fail;

namespace {

// The largest UDP payload; every reader owns one buffer of this size.
constexpr size_t kDatagramBuffer = 65535;

// The group address "a.b.c.d:port" as a socket address.
Result<sockaddr_in> resolveGroup(const std::string& group) {
  LW_TRY(platform::HostPort hp, platform::SplitHostPort(group));
  // ParseIP does no name lookup, so a host name fails the next test. Unmap lets an IPv4 address
  // written in its IPv6-mapped form pass.
  platform::IPAddr ip = platform::ParseIP(hp.host).Unmap();
  if (!ip.Is4()) return Fail(Errorf("address %s: not an IPv4 address", group));
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (hp.port.empty() || ec != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535)
    return Fail(Errorf("address %s: invalid port", group));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port needs converting to network byte order; the four address bytes below are already in
  // that order and are copied unchanged.
  sa.sin_port = htons(static_cast<uint16_t>(port));
  auto b = ip.As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

// A local interface that may carry a probe.
struct multicastIface {
  std::string name;
  unsigned index = 0;
  in_addr addr{};
};

// The usable interfaces (up, multicast, not loopback, with an IPv4 address
// that is not link-local) in the order the system lists them. An interface
// list that cannot be read gives none.
std::vector<multicastIface> multicastInterfaces() {
  std::vector<multicastIface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Ties the system's list to this scope, so each later return frees it. The entries are read
  // through raw pointers until then.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  // Interfaces in the order of their first entry (the per-link entries come
  // first, in index order), each with the flags it carries.
  struct seen {
    std::string name;
    unsigned flags;
    std::optional<in_addr> addr;
  };
  std::vector<seen> ifaces;
  // The returned reference points into ifaces, and a later call may grow the vector and move its
  // elements. It is good only until the next call.
  auto find = [&](const char* name) -> seen& {
    for (auto& s : ifaces)
      if (s.name == name) return s;
    ifaces.push_back({name, 0, std::nullopt});
    return ifaces.back();
  };
  // The system lists one entry per address, so an interface with a link entry, an IPv4 and an IPv6
  // address turns up three times. The entries are merged by name.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    seen& s = find(a->ifa_name);
    s.flags |= a->ifa_flags;
    // The first acceptable address wins. An entry may have no address at all, which is why its
    // flags are merged before this test.
    if (s.addr || !a->ifa_addr) continue;
    std::optional<platform::IPAddr> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      ip = platform::IPAddr::From4(b);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      platform::IPAddr v6 = platform::IPAddr::From16(b);
      if (v6.Is4In6()) ip = v6.Unmap();  // an IPv4 address in its mapped form
    }
    // Skipping leaves s.addr empty, so an interface whose first IPv4 address is link-local can
    // still be used through a later one.
    if (!ip || ip->IsLinkLocalUnicast()) continue;
    in_addr in{};
    auto b4 = ip->As4();
    std::memcpy(&in, b4.data(), 4);
    s.addr = in;
  }
  for (const auto& s : ifaces) {
    // Judged after the loop, when the flags of all entries of an interface have been merged.
    const bool usable = (s.flags & IFF_UP) && (s.flags & IFF_MULTICAST) && !(s.flags & IFF_LOOPBACK);
    if (!usable || !s.addr) continue;
    // if_nametoindex gives 0 when the interface has vanished in the meantime; the probe then
    // selects the interface by its address.
    out.push_back({s.name, ::if_nametoindex(s.name.c_str()), *s.addr});
  }
  return out;
}

// A UDP socket over IPv4 bound to addr with a port the system picks; -1 and
// errno on failure.
int openUDP(in_addr addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // close may overwrite errno, and the caller builds its message from the bind failure.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A UDP datagram is sent whole or not at all, so any result that is not negative means success. A
// call interrupted by a signal is repeated.
bool sendProbe(int fd, const sockaddr_in& group, std::string_view probe) {
  ssize_t n;
  do {
    n = ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  } while (n < 0 && errno == EINTR);
  return n >= 0;
}

// Reads datagrams from fd until the deadline, a read error or a context
// that has ended (looked at between datagrams), handing each to handle under
// mu. Closes fd.
void readDatagrams(const Context& ctx, int fd, platform::Clock::time_point deadline, std::mutex& mu,
                   const DatagramHandler& handle) {
  auto buf = std::make_unique<char[]>(kDatagramBuffer);
  while (!ctx.Done()) {
    // Worked out afresh in each round, so neither a stream of datagrams nor repeated signals can
    // push the end beyond the deadline.
    auto left = deadline - platform::Clock::now();
    if (left <= platform::Nanos::zero()) break;
    // ppoll wants seconds and nanoseconds apart: 2.5 s left becomes 2 and 500,000,000.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
    pollfd p{fd, POLLIN, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;  // the deadline, or a failed wait
    sockaddr_in src{};
    socklen_t srcLen = sizeof src;
    ssize_t n = ::recvfrom(fd, buf.get(), kDatagramBuffer, 0, reinterpret_cast<sockaddr*>(&src), &srcLen);
    if (n < 0) {
      // An interrupted read goes back to the top, where the context and the remaining time are
      // looked at again.
      if (errno == EINTR) continue;
      break;
    }
    if (srcLen < sizeof src || src.sin_family != AF_INET) continue;
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &src.sin_addr, 4);
    platform::IPAddr from = platform::IPAddr::From4(b);
    // The lock is held while the handler runs and released before the next wait. The view handed
    // over points into buf, which the next datagram overwrites, so a handler has to copy what it
    // wants to keep.
    std::lock_guard lk(mu);
    handle(std::string_view(buf.get(), static_cast<size_t>(n)), from);
  }
  ::close(fd);
}

// Splits text at runs of ASCII white space; empty items never appear.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && platform::IsASCIISpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !platform::IsASCIISpace(text[i])) ++i;
    // Trailing white space leaves start and i both at the end of the text; without this test "a b
    // " would give a third, empty item.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

Error ProbeMulticastInterfaces(const Context& ctx, const std::string& group, std::string_view probe,
                               platform::Nanos timeout, const DatagramHandler& handle) {
  LW_TRY(sockaddr_in dst, resolveGroup(group));

  std::vector<int> sockets;
  // A failure on one interface costs only that interface: its socket is closed or was never
  // opened, and the loop goes on.
  for (const multicastIface& iface : multicastInterfaces()) {
    int fd = openUDP(iface.addr);
    if (fd < 0) continue;
    // Linux selects the outgoing interface by the index when it is not zero, and by the address
    // otherwise, so both are filled in.
    ip_mreqn mreq{};
    mreq.imr_address = iface.addr;
    mreq.imr_ifindex = static_cast<int>(iface.index);
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);  // best effort
    if (!sendProbe(fd, dst, probe)) {
      ::close(fd);
      continue;
    }
    sockets.push_back(fd);
  }
  // Also reached when interfaces exist but none of them could send the probe.
  if (sockets.empty()) {
    // No interface of our own: let the routing table pick one.
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    int fd = openUDP(any);
    if (fd < 0) return Errorf("listen udp4 0.0.0.0:0: %s", platform::ErrnoDescription(errno));
    if (!sendProbe(fd, dst, probe)) {
      // The message is built before the socket is closed, because close may change errno.
      Error sendErr = Errorf("write udp4 %s: %s", group, platform::ErrnoDescription(errno));
      ::close(fd);
      return Errorf("onvif: multicast probe send: %w", sendErr);
    }
    sockets.push_back(fd);
  }

  // Taken after the last probe has gone out and shared by all readers, so the whole wait lasts
  // about one timeout however many interfaces there are.
  const auto deadline = platform::Clock::now() + timeout;
  std::mutex mu;
  std::vector<std::thread> readers;
  // sockets holds at least one entry here, so the subtraction cannot wrap. With the space
  // reserved, emplace_back does not have to reallocate while threads are already running.
  readers.reserve(sockets.size() - 1);
  for (size_t i = 1; i < sockets.size(); ++i) {
    try {
      // fd is captured by value because the loop moves on; the rest is captured by reference and
      // stays valid because the threads are joined before this function returns.
      readers.emplace_back([&, fd = sockets[i]] { readDatagrams(ctx, fd, deadline, mu, handle); });
    } catch (const std::system_error&) {
      ::close(sockets[i]);  // no thread to spare: this interface's answers are lost
    }
  }
  // The calling thread serves the first socket itself, so a machine with one usable interface
  // starts no thread.
  readDatagrams(ctx, sockets[0], deadline, mu, handle);
  for (auto& t : readers) t.join();
  return Error();
}

Result<std::vector<Candidate>> MulticastDiscoverer::Discover(const Context& ctx, platform::Nanos timeout) {
  // Each search gets a new message ID. A timeout of zero or less selects the default instead of
  // ending at once.
  const std::string probe = detail::probeMessage(detail::newProbeID());
  if (timeout <= platform::Nanos::zero()) timeout = DefaultDiscoveryTimeout;
  std::vector<Candidate> found;
  // The lambda runs under the reader mutex, and all readers have finished when the call returns,
  // so found needs no lock of its own.
  Error err = ProbeMulticastInterfaces(ctx, "239.255.255.250:3702", probe, timeout,
                                      [&](std::string_view datagram, const platform::IPAddr& from) {
                                        for (Candidate& c : detail::parseProbeMatch(datagram))
                                          found.push_back(detail::fromSender(std::move(c), from));
                                      });
  if (err) return Fail(std::move(err));
  return found;
}

namespace detail {

std::string newProbeID() { return "uuid:" + platform::NewUUIDString(); }

std::string probeMessage(std::string_view messageID) {
  std::string m;
  m.reserve(640);
  m += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  m += R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")";
  m += R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")";
  m += R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")";
  m += R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)";
  m += "<e:Header><w:MessageID>";
  // Inserted without escaping, so the ID must not contain XML special characters; "uuid:" followed
  // by a UUID has none.
  m += messageID;
  m += "</w:MessageID>";
  m += R"(<w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)";
  m += R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)";
  // The dn prefix sits inside element text, where it still refers to the dn namespace declared on
  // the envelope. Renaming one without the other would break the type name.
  m += "</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>";
  return m;
}

std::vector<Candidate> parseProbeMatch(std::string_view datagram) {
  std::vector<Candidate> out;
  auto doc = xml::Doc::Parse(datagram);
  // Other senders can reach the socket too, so a datagram that is not XML just yields no
  // candidates.
  if (!doc) return out;
  // One datagram may carry several matches, and each becomes its own candidate.
  for (const xml::Node& match : (*doc)->Root().All("Body>ProbeMatches>ProbeMatch")) {
    const std::string scopes = match.At("Scopes").Text();
    Candidate c;
    c.XAddrs = fields(match.At("XAddrs").Text());
    c.Scopes = fields(scopes);
    c.Types = fields(match.At("Types").Text());
    c.Name = scopeValue(scopes, "/name/");
    c.Hardware = scopeValue(scopes, "/hardware/");
    out.push_back(std::move(c));
  }
  return out;
}

// Ties a candidate to the host the datagram came from. An address is dropped when it does not
// parse, when it names its host by name and not by IP, or when the IP differs from the sender's. A
// sender at .10 that lists .10 and .20 keeps just .10. The candidate itself survives even if its
// address list ends up empty.
Candidate fromSender(Candidate c, const platform::IPAddr& from) {
  c.From = from.String();
  std::erase_if(c.XAddrs, [&](const std::string& x) {
    auto u = platform::ParseURL(x);
    if (!u) return true;
    platform::IPAddr host = platform::ParseIP(u->Hostname());
    // Both sides are unmapped, so an IPv4 address and its IPv6-mapped form count as the same host.
    return !host.IsValid() || host.Unmap() != from.Unmap();
  });
  return c;
}

// Returns what follows the marker in the first item that contains it: a scope ending in
// /name/Front%20Door gives "Front Door" for the marker /name/. Later matches are ignored, and
// without a match the result is empty.
std::string scopeValue(std::string_view scopes, std::string_view marker) {
  for (const std::string& item : fields(scopes)) {
    size_t at = item.find(marker);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(item).substr(at + marker.size());
    auto decoded = platform::QueryUnescape(rest);
    // A value with a broken percent sequence is still useful as a label, so the raw text is
    // returned instead of nothing.
    return decoded ? std::move(*decoded) : std::string(rest);
  }
  return {};
}

}  // namespace detail

}  // namespace lw::onvif
