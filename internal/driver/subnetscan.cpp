/*
 * Finds cameras by trying the addresses of IPv4 networks, both configured ones and, if enabled,
 * the private networks of the host's own interfaces. Discover turns the targets into one list
 * without duplicates and lets a group of threads work through it under a shared time limit. For
 * each address scanHost asks the egress policy first, then tries the ports, and identifies web
 * ports by an ISAPI request and, failing that, an ONVIF one. The threads share the address list,
 * an atomic index into it and a result list behind a mutex.
 */
#include "internal/driver/subnetscan.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "internal/driver/vendorhttp.h"
#include "internal/driver/vendorxml.h"
#include "internal/platform/strings.h"

namespace lw::driver {

using lw::platform::Errorf;
using lw::platform::Fail;
using lw::platform::IPAddr;
using lw::platform::Nanos;
using lw::platform::TrimSpace;

// A SOAP 1.2 request for the device's clock, sent without a security header. ONVIF lets clients
// read the clock before logging in, so a camera can be recognised without its password.
const std::string_view kONVIFClockProbe =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)"
    R"(<tds:GetSystemDateAndTime xmlns:tds="http://www.onvif.org/ver10/device/wsdl"/>)"
    R"(</s:Body></s:Envelope>)";

namespace {

constexpr std::string_view kRTSPProbeTail = "/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: lumenward-discovery\r\n\r\n";
constexpr size_t kRTSPStatusMax = 64;

uint32_t toU32(const IPAddr& ip) {
  auto b = ip.Unmap().As4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

IPAddr fromU32(uint32_t v) {
  return IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v));
}

bool isPrivate4(const IPAddr& ip) { return ip.Unmap().Is4() && ip.IsPrivate(); }

// Appends the trimmed, non-empty texts of src that out does not hold yet.
void addUnique(std::vector<std::string>& out, const std::vector<std::string>& src) {
  for (const std::string& s : src) {
    std::string t(TrimSpace(s));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
}

std::string hostPort(const std::string& ip, int port) { return lw::platform::JoinHostPort(ip, std::to_string(port)); }

std::string_view schemeOf(const scanPort& p) { return p.kind == "https" ? "https" : "http"; }

}  // namespace

// The order matters to the web probes: port 80 is asked before 443, and the first answer that
// identifies a camera ends that probe.
const std::vector<scanPort>& defaultScanPorts() {
  static const std::vector<scanPort> ports = {{554, "rtsp"}, {80, "http"}, {443, "https"}};
  return ports;
}

// ---- networks --------------------------------------------------------------------

Result<std::vector<IPAddr>> hostsInCIDR(std::string_view cidr, uint32_t max) {
  auto parsed = lw::platform::ParseCIDR(cidr);
  if (!parsed) return Fail(Errorf("subnetscan: invalid cidr %q: %w", cidr, parsed.error()));
  const IPAddr& net = parsed->Addr();
  int hostBits;
  if (net.Is4()) {
    hostBits = 32 - parsed->Bits();
  } else if (net.Is4In6()) {
    hostBits = 128 - parsed->Bits();
  } else {
    return Fail(Errorf("subnetscan: only IPv4 CIDRs are supported, got %q", cidr));
  }
  uint32_t size = hostBits < 32 ? (uint32_t{1} << hostBits) : 0;
  uint32_t base = toU32(net);
  uint32_t first, last;
  // A /32 is the single host itself and a /31 has two usable ends. Larger networks lose their
  // network and broadcast addresses, so a /30 also yields two hosts.
  if (size == 1) {
    first = last = base;
  } else if (size == 2) {
    first = base;
    last = base + 1;
  } else {
    first = base + 1;
    last = base + size - 2;  // wraps for a /0
  }
  uint32_t count = last - first + 1;
  // The cap is checked before the list is reserved, so a wide network costs no memory.
  if (count == 0 || count > max)  // count 0: all 2^32 addresses
    return Fail(Errorf("subnetscan: cidr %q spans %d hosts, exceeds cap %d", cidr,
                       count == 0 ? uint64_t{1} << 32 : uint64_t{count}, max));
  std::vector<IPAddr> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(fromU32(first + i));
  return out;
}

// Runs the same expansion and cap as Discover and throws the list away, so a network that passes
// here is not skipped later for its form or size.
Error ValidateScanCIDR(std::string_view cidr) {
  auto hosts = hostsInCIDR(TrimSpace(cidr), MaxSubnetScanHosts);
  return hosts ? Error{} : hosts.error();
}

std::vector<std::string> privateNetworksFromAddrs(const std::vector<ifaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const ifaceAddr& a : addrs) {
    if (!isPrivate4(a.ip)) continue;
    IPAddr mask = a.mask.Unmap();
    if (!mask.Is4()) continue;
    uint32_t m = toU32(mask);
    // Leading ones; 0 when the ones are not contiguous.
    int ones = std::countl_one(m);
    int prefix = (ones == 32 || (m << ones) == 0) ? ones : 0;
    std::string text = fromU32(toU32(a.ip) & m).String() + "/" + std::to_string(prefix);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

Result<std::vector<std::string>> localPrivateCIDRs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Errorf("subnetscan: list interface addresses: %s", platform::ErrnoDescription(errno)));
  std::vector<ifaceAddr> addrs;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address or netmask, and the casts below hold only for AF_INET
    // entries.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    std::array<uint8_t, 4> ip{}, mask{};
    // sin_addr is in network byte order, so its bytes are already the octets from left to right
    // and need no swapping.
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    addrs.push_back({IPAddr::From4(ip), IPAddr::From4(mask)});
  }
  ::freeifaddrs(list);
  return privateNetworksFromAddrs(addrs);
}

// ---- the provider ------------------------------------------------------------------

SubnetScanProvider::SubnetScanProvider(std::vector<std::string> cidrs_, bool scanConnected_,
                                       const lw::egress::Policy& pol_)
    : cidrs(std::move(cidrs_)),
      scanConnected(scanConnected_),
      pol(pol_),
      dc(newDigestClient(pol_)),
      ports(defaultScanPorts()),
      localCIDRs(localPrivateCIDRs) {}

std::shared_ptr<SubnetScanProvider> NewSubnetScanProvider(std::vector<std::string> cidrs, bool scanConnected,
                                                          const lw::egress::Policy& pol) {
  return std::make_shared<SubnetScanProvider>(std::move(cidrs), scanConnected, pol);
}

// Configured networks come first. If the interfaces can't be listed, the error is dropped and the
// configured networks are still scanned. The lookup runs on each call, so a changed interface
// shows up in the next scan.
std::vector<std::string> SubnetScanProvider::targets() const {
  std::vector<std::string> out;
  addUnique(out, cidrs);
  if (scanConnected && localCIDRs) {
    if (auto local = localCIDRs()) addUnique(out, *local);
  }
  return out;
}

// Running out of time is not an error: the cameras found so far are returned, in the order their
// checks finished rather than by address. A timeout of zero or less selects the default.
Result<std::vector<Candidate>> SubnetScanProvider::Discover(const Context& ctx, Nanos timeout) {
  std::vector<Candidate> hits;
  // Every host address once, in target order; a target that does not parse
  // or is too large is skipped as a whole.
  std::vector<IPAddr> hosts;
  std::unordered_set<uint32_t> seen;
  for (const std::string& t : targets()) {
    auto addrs = hostsInCIDR(t, MaxSubnetScanHosts);
    if (!addrs) continue;
    for (const IPAddr& ip : *addrs)
      if (seen.insert(toU32(ip)).second) hosts.push_back(ip);
  }
  if (hosts.empty()) return hits;

  auto [sctx, cancel] = lw::platform::WithTimeout(ctx, timeout > Nanos::zero() ? timeout : DefaultSubnetScanTimeout);
  // At most `concurrency` hosts in progress: as many workers, each taking
  // the next address until none is left or the scan's time is up.
  std::mutex mu;
  std::atomic<size_t> next{0};
  // The context is captured by copy, the other locals by reference, so every started thread must
  // be joined before this function returns.
  auto work = [&, sctx = sctx] {
    for (;;) {
      if (sctx.Done()) return;
      // fetch_add gives each index to exactly one worker, so hosts needs no lock; it is not
      // changed once the threads run.
      size_t i = next.fetch_add(1);
      if (i >= hosts.size()) return;
      if (auto c = scanHost(sctx, hosts[i])) {
        std::lock_guard lk(mu);
        hits.push_back(std::move(*c));
      }
    }
  };
  // Never more workers than hosts, and at least one even when concurrency is zero or negative: 3
  // hosts with a concurrency of 32 start 3 threads.
  size_t workers = std::min(hosts.size(), static_cast<size_t>(std::max(concurrency, 1)));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  Error startErr;
  for (size_t i = 0; i < workers; ++i) {
    try {
      pool.push_back(startThread ? startThread(work) : std::thread(work));
    } catch (const std::system_error& e) {
      // No thread to be had: this scan fails, the process goes on.
      startErr = Errorf("subnetscan: start a worker: %s", e.what());
      // Makes the workers already started stop taking addresses, so the join below does not wait
      // for the full scan.
      cancel();
      break;
    }
  }
  for (auto& t : pool) t.join();
  cancel();
  if (startErr) return Fail(startErr);
  return hits;
}

// An open web port alone does not make a camera; RTSP, ISAPI or ONVIF has to answer. ISAPI is
// asked even after RTSP has answered, because only it supplies vendor, model and name.
std::optional<Candidate> SubnetScanProvider::scanHost(const Context& ctx, const IPAddr& ip) const {
  if (pol.CheckIP(ip)) return std::nullopt;  // refused: nothing is sent
  const std::string ipText = ip.String();
  bool camera = false;
  std::vector<scanPort> web;
  for (const scanPort& p : ports) {
    if (p.kind == "rtsp") {
      if (rtspSpeaks(ctx, hostPort(ipText, p.num))) camera = true;
    } else if (p.kind == "http" || p.kind == "https") {
      if (dialOpen(ctx, hostPort(ipText, p.num))) web.push_back(p);
    }
  }
  Candidate c{.IP = ipText, .Source = "scan"};
  if (!web.empty()) {
    if (auto id = isapiProbe(ctx, ipText, web)) {
      camera = true;
      c.Vendor = std::move(id->vendor);
      c.Model = std::move(id->model);
      c.Name = std::move(id->name);
    } else if (onvifSpeaks(ctx, ipText, web)) {
      camera = true;
    }
  }
  if (!camera) return std::nullopt;
  return c;
}

// A completed connection is all this tests; nothing is written. The dial has its own limit inside
// the scan's, so one silent address can't use up the whole scan.
bool SubnetScanProvider::dialOpen(const Context& ctx, const std::string& hostport) const {
  auto [dctx, cancel] = lw::platform::WithTimeout(ctx, dialTimeout);
  auto conn = pol.DialContext(dctx, "tcp", hostport);
  cancel();
  return conn.has_value();  // closed at once with the Conn
}

bool SubnetScanProvider::rtspSpeaks(const Context& ctx, const std::string& hostport) const {
  lw::platform::Conn conn;
  {
    auto [dctx, cancel] = lw::platform::WithTimeout(ctx, dialTimeout);
    auto c = pol.DialContext(dctx, "tcp", hostport);
    cancel();
    if (!c) return false;
    conn = std::move(*c);
  }
  // The exchange has a deadline of its own.
  auto [ictx, cancel] = lw::platform::WithTimeout(ctx, dialTimeout);
  std::string req = "OPTIONS rtsp://" + hostport + std::string(kRTSPProbeTail);
  if (conn.Write(ictx, req)) return false;
  std::string got;
  char buf[kRTSPStatusMax];
  // TCP may deliver the status line in pieces, so reading goes on until a newline, 64 bytes, an
  // error or the end of the stream. Whatever has arrived is then judged.
  while (got.size() < kRTSPStatusMax && got.find('\n') == std::string::npos) {
    auto n = conn.Read(ictx, buf, kRTSPStatusMax - got.size());
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  cancel();
  // Only the protocol name counts, not the status, so a server answering 401 is still recognised.
  return got.starts_with("RTSP/");
}

// A hit needs status 200, a DeviceInfo root and a manufacturer containing "hikvision" in any
// letter case. A device speaking ISAPI under another manufacturer name gives no hit here and is
// left to the ONVIF probe. The model also serves as the name.
std::optional<SubnetScanProvider::isapiHit> SubnetScanProvider::isapiProbe(
    const Context& ctx, const std::string& ip, const std::vector<scanPort>& httpPorts) const {
  for (const scanPort& p : httpPorts) {
    if (ctx.Done()) break;
    std::string url = std::string(schemeOf(p)) + "://" + hostPort(ip, p.num) + "/ISAPI/System/deviceInfo";
    httpResult r = dc->do_(ctx, "GET", url, {}, std::nullopt, nullptr);
    if (r.err || r.status != 200) continue;
    xmlParsed doc = parseVendorXML(r.body);
    if (doc.err || !doc.present || doc.root.name != "DeviceInfo") continue;
    std::string manufacturer = doc.root.childText("manufacturer");
    if (lw::platform::ToLower(manufacturer).find("hikvision") == std::string::npos) continue;
    std::string model = doc.root.childText("model");
    return isapiHit{.vendor = manufacturer, .model = model, .name = model};
  }
  return std::nullopt;
}

bool SubnetScanProvider::onvifSpeaks(const Context& ctx, const std::string& ip,
                                     const std::vector<scanPort>& httpPorts) const {
  for (const scanPort& p : httpPorts) {
    if (ctx.Done()) break;
    std::string url = std::string(schemeOf(p)) + "://" + hostPort(ip, p.num) + "/onvif/device_service";
    httpResult r = dc->do_(ctx, "POST", url, "application/soap+xml; charset=utf-8", std::string(kONVIFClockProbe),
                           nullptr);
    // Searching for the bare element name works whatever namespace prefix the device puts before
    // it.
    if (!r.err && r.status == 200 && r.body.find("GetSystemDateAndTimeResponse") != std::string::npos) return true;
  }
  return false;
}

}  // namespace lw::driver
