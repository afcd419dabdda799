// The subnet scan: the network arithmetic, the choice of targets, and
// scans over a /24 inside a test namespace with fake hosts on the real
// camera ports.
#include "internal/driver/subnetscan.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "internal/driver/scanfake_testing.h"
#include "internal/testing/testing.h"

namespace lw::driver {
namespace {

using namespace std::chrono_literals;
using lw::platform::Context;
using lw::platform::IPAddr;
using lw::platform::ParseIP;
using scanfake::Speaks;

const lw::egress::Policy kScanPolicy{false, 5s, 5s, 1048576};

std::vector<std::string> texts(const std::vector<IPAddr>& ips) {
  std::vector<std::string> out;
  for (const IPAddr& ip : ips) out.push_back(ip.String());
  return out;
}

TEST(SubnetScan, HostsOfANetwork) {
  struct Case {
    std::string cidr;
    size_t count;
    std::string first, last;
  };
  // A prefix of n bits spans 2^(32-n) addresses, less the network and broadcast ones: the /16
  // gives 65536 - 2 = 65534 and the /30 gives 4 - 2 = 2. A /31 and a /32 would have nothing left
  // after that subtraction, so they keep all their addresses. The mapped /120 counts the 96
  // leading bits of the IPv6 form, so it is a /24 in IPv4 terms.
  const Case cases[] = {
      {"192.168.0.0/16", 65534, "192.168.0.1", "192.168.255.254"},
      {"192.168.1.7/32", 1, "192.168.1.7", "192.168.1.7"},
      {"192.168.1.6/31", 2, "192.168.1.6", "192.168.1.7"},
      {"192.168.1.4/30", 2, "192.168.1.5", "192.168.1.6"},
      {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},  // host bits set
      {"::ffff:10.1.2.0/120", 254, "10.1.2.1", "10.1.2.254"},    // the IPv4-mapped form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto hosts = hostsInCIDR(c.cidr, MaxSubnetScanHosts);
    ASSERT_TRUE(hosts) << hosts.error().message();
    // The count, both ends and the order stand in for comparing up to 65534 addresses one by one.
    // This is an ASSERT because front and back below need a non-empty list.
    ASSERT_EQ(hosts->size(), c.count);
    EXPECT_EQ(hosts->front().String(), c.first);
    EXPECT_EQ(hosts->back().String(), c.last);
    EXPECT_TRUE(std::is_sorted(hosts->begin(), hosts->end()));
    // The network written in mapped form must also give addresses that count as IPv4.
    EXPECT_TRUE(hosts->front().Is4());
  }
  // One small network is compared in full, under a cap other than the default: its 2 hosts are
  // within 10.
  EXPECT_EQ(texts(*hostsInCIDR("10.0.0.4/30", 10)), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
}

TEST(SubnetScan, ValidateScanCIDR) {
  struct Case {
    std::string cidr;
    std::string err;  // empty: accepted
  };
  // The /16 and the /15 lie on either side of the cap: 65534 hosts pass, 2^17 - 2 = 131070 do not.
  // The /0 has the largest count, 2^32 - 2 = 4294967294, which must be printed without wrapping.
  // The IPv6 /120 is small enough for the cap, so it is refused for its family and not its size.
  // Messages quote the trimmed text with escapes, while the inner error repeats it raw, as the
  // case with the quotation mark shows.
  const Case cases[] = {
      {"192.168.0.0/16", ""},
      {"  10.1.2.0/24\t", ""},
      {"10.0.0.0/8", R"(subnetscan: cidr "10.0.0.0/8" spans 16777214 hosts, exceeds cap 65536)"},
      {"10.0.0.0/15", R"(subnetscan: cidr "10.0.0.0/15" spans 131070 hosts, exceeds cap 65536)"},
      {" 0.0.0.0/0 ", R"(subnetscan: cidr "0.0.0.0/0" spans 4294967294 hosts, exceeds cap 65536)"},
      {"2001:db8::/120", R"(subnetscan: only IPv4 CIDRs are supported, got "2001:db8::/120")"},
      {"", R"(subnetscan: invalid cidr "": invalid CIDR address: )"},
      {"10.0.0.0", R"(subnetscan: invalid cidr "10.0.0.0": invalid CIDR address: 10.0.0.0)"},
      {"10.0.0.0/33", R"(subnetscan: invalid cidr "10.0.0.0/33": invalid CIDR address: 10.0.0.0/33)"},
      {"cam\"era/24", R"(subnetscan: invalid cidr "cam\"era/24": invalid CIDR address: cam"era/24)"},
  };
  for (const Case& c : cases) {
    Error err = ValidateScanCIDR(c.cidr);
    // An accepted network gives a nil error, whose message is empty, so one comparison covers both
    // outcomes.
    EXPECT_EQ(err.message(), c.err) << c.cidr;
  }
}

TEST(SubnetScan, LocalPrivateNetworks) {
  auto v4 = [](const char* ip, const char* mask) { return ifaceAddr{ParseIP(ip), ParseIP(mask)}; };
  std::vector<ifaceAddr> addrs = {
      v4("192.168.1.23", "255.255.255.0"),  v4("192.168.1.99", "255.255.255.0"),  // the same network once
      v4("127.0.0.1", "255.0.0.0"),         v4("203.0.113.5", "255.255.255.0"),   // loopback, public
      v4("10.9.8.7", "255.0.0.0"),          v4("172.16.5.4", "255.255.0.255"),    // /8; mask with a gap
      {ParseIP("fd00::1"), ParseIP("ffff:ffff::")},                                // IPv6
      {ParseIP("::ffff:192.168.7.1"), ParseIP("255.255.255.128")},                // mapped
  };
  EXPECT_EQ(privateNetworksFromAddrs(addrs),
            (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8", "172.16.0.4/0", "192.168.7.0/25"}));
}

TEST(SubnetScan, Targets) {
  // The second entry equals the first only once trimmed, so trimming has to come before the check
  // for duplicates.
  auto p = NewSubnetScanProvider({"10.1.0.0/24", " 10.1.0.0/24 ", "", "10.2.0.0/24"}, true, kScanPolicy);
  // The local source repeats a configured network and adds one with a trailing space; the same
  // trimming and duplicate check must cover both sources.
  p->localCIDRs = [] { return Result<std::vector<std::string>>({"10.2.0.0/24", "192.168.5.0/24 "}); };
  EXPECT_EQ(p->targets(), (std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24", "192.168.5.0/24"}));
  // A failing local source is not an error of the scan: the configured networks are still
  // returned.
  p->localCIDRs = [] { return Result<std::vector<std::string>>(lw::platform::Fail(Error::New("no interfaces"))); };
  EXPECT_EQ(p->targets(), (std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24"}));
  p->scanConnected = false;
  // The source would now give a new network, so its absence from the result shows that the switch
  // is obeyed.
  p->localCIDRs = [] { return Result<std::vector<std::string>>({"192.168.5.0/24"}); };
  EXPECT_EQ(p->targets(), (std::vector<std::string>{"10.1.0.0/24", "10.2.0.0/24"}));
}

TEST(SubnetScan, NothingToScanOrRefusedByThePolicy) {
  // No networks at all: an empty list at once.
  auto none = NewSubnetScanProvider({}, false, kScanPolicy);
  auto start = std::chrono::steady_clock::now();
  auto got = none->Discover(Context::Background(), 0s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // A time-out of zero stands for 4 s, so returning within 100 ms shows that an empty target list
  // does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  // A loopback RTSP port behind a policy that refuses loopback is never
  // contacted; invalid and oversized targets are skipped whole.
  lw::testing::LoopbackListener l = lw::testing::ListenLoopback(8);
  auto p = NewSubnetScanProvider({"127.0.0.1/32", "10.0.0.0/8", "bogus"}, false, kScanPolicy);
  // The listener's own port is probed, so that a dial slipping past the policy would land on it
  // and be noticed.
  p->ports = {{l.port, "rtsp"}};
  got = p->Discover(Context::Background(), 1s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // The kernel completes connections into the backlog without an accept, so one made during the
  // scan would still be queued here. Non-blocking mode makes accept fail at once when the queue is
  // empty, where it would otherwise hang the test.
  int flags = ::fcntl(l.fd, F_GETFL);
  ::fcntl(l.fd, F_SETFL, flags | O_NONBLOCK);
  EXPECT_LT(::accept(l.fd, nullptr, nullptr), 0) << "the refused address was dialled";
  ::close(l.fd);
}

TEST(SubnetScan, FakeHostsOnTheRealPorts) {
  auto net = scanfake::Net::Create();
  ASSERT_TRUE(net) << net.error().message();
  scanfake::Net& n = **net;
  n.Serve(10, 554, Speaks::rtsp401);  // RTSP with a login: a camera
  n.Serve(11, 80, Speaks::isapi);     // Hikvision on 80, TLS port open
  n.Serve(11, 443, Speaks::closeAtOnce);
  n.Serve(12, 80, Speaks::onvifClock);  // ONVIF only, no RTSP
  n.Serve(13, 80, Speaks::webPage);     // an ordinary web server
  n.Serve(14, 554, Speaks::notRTSP);    // 554 answering something else
  n.Serve(15, 80, Speaks::isapiOther);  // device information of another maker, no ONVIF

  // The /24, a /29 inside it and the /24 again: every address once.
  auto p = NewSubnetScanProvider({n.cidr(), " " + n.addr(8) + "/29", n.cidr()}, false, kScanPolicy);
  auto start = std::chrono::steady_clock::now();
  auto got = p->Discover(Context::Background(), 10s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  // The default of 256 concurrent hosts covers the 254 of the /24, so they can all be probed side
  // by side. Staying far below the 10 s time-out shows that the scan ended because it was
  // complete.
  EXPECT_LT(took, 5s);

  // Hits arrive in the order found, which can differ from run to run, so they are looked up by
  // address. A second hit for an address makes emplace report false.
  std::map<std::string, Candidate> byIP;
  for (const Candidate& c : *got) {
    EXPECT_TRUE(byIP.emplace(c.IP, c).second) << "found twice: " << c.IP;
    EXPECT_EQ(c.Source, "scan");
    EXPECT_TRUE(c.XAddrs.empty());
  }
  // The three are hosts 10, 11 and 12. Hosts 13, 14 and 15 have an open port too, but none gives
  // an answer that marks a camera.
  ASSERT_EQ(byIP.size(), 3u) << ::testing::PrintToString(*got);
  // An RTSP or ONVIF answer tells only that a camera is there, so the identity fields stay empty.
  for (int host : {10, 12}) {
    const Candidate& c = byIP[n.addr(host)];
    EXPECT_EQ(c.Vendor + c.Model + c.Name, "") << host;
  }
  const Candidate& hik = byIP[n.addr(11)];
  EXPECT_EQ(hik.Vendor, "Hikvision");
  EXPECT_EQ(hik.Model, scanfake::kHikModel);
  EXPECT_EQ(hik.Name, scanfake::kHikModel);

  // The probes as sent.
  const std::string rtspHost = n.addr(10) + ":554";
  // The 401 alone settles the matter: exactly one request is sent, and no login is tried after it.
  EXPECT_EQ(n.received(rtspHost), (std::vector<std::string>{"OPTIONS rtsp://" + rtspHost +
                                                             "/ RTSP/1.0\r\nCSeq: 1\r\n"
                                                             "User-Agent: lumenward-discovery\r\n\r\n"}));
  // The comparison of the body below uses the same constant and would not notice an edit to it;
  // the fixed length gives a second check.
  EXPECT_EQ(kONVIFClockProbe.size(), 208u);
  std::vector<std::string> onvif = n.received(n.addr(12) + ":80");
  ASSERT_EQ(onvif.size(), 2u);  // the device-information request first
  EXPECT_TRUE(onvif[0].starts_with("GET /ISAPI/System/deviceInfo HTTP/1.1\r\n")) << onvif[0];
  EXPECT_TRUE(onvif[1].starts_with("POST /onvif/device_service HTTP/1.1\r\n")) << onvif[1];
  EXPECT_NE(onvif[1].find("Content-Type: application/soap+xml; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(onvif[1].ends_with("\r\n\r\n" + std::string(kONVIFClockProbe)));
  EXPECT_EQ(onvif[1].find("Authorization"), std::string::npos);
  // Identified by ISAPI: no ONVIF request follows.
  EXPECT_EQ(n.received(n.addr(11) + ":80").size(), 1u);
}

TEST(SubnetScan, TheTimeOutEndsTheScanWithTheHitsSoFar) {
  auto net = scanfake::Net::Create();
  ASSERT_TRUE(net) << net.error().message();
  scanfake::Net& n = **net;
  n.Serve(10, 554, Speaks::rtsp401);
  for (int host : {20, 21, 22}) n.Serve(host, 554, Speaks::rtspSilent);
  n.Serve(30, 554, Speaks::rtsp401);

  auto p = NewSubnetScanProvider({n.addr(10) + "/32", n.addr(20) + "/32", n.addr(21) + "/32", n.addr(22) + "/32",
                                  n.addr(30) + "/32"},
                                 false, kScanPolicy);
  // With one worker the hosts are taken in list order. Host 10 answers quickly, then each silent
  // host holds the worker for about the 1 s dial time-out. At 1.5 s the worker is therefore on
  // host 21, and hosts 22 and 30 have not been started.
  p->concurrency = 1;
  auto start = std::chrono::steady_clock::now();
  auto got = p->Discover(Context::Background(), 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().IP, n.addr(10));
  EXPECT_GE(took, 1400ms);
  // The margin leaves room for a slow machine.
  EXPECT_LT(took, 2500ms) << "the host in progress did not end with the time-out";
  EXPECT_TRUE(n.received(n.addr(22) + ":554").empty());
  EXPECT_TRUE(n.received(n.addr(30) + ":554").empty()) << "a host was started after the time-out";

  // A time-out of zero scans for 4 s: a host that would hold the scan for
  // 10 s is cut off then.
  auto slow = NewSubnetScanProvider({n.addr(20) + "/32"}, false, kScanPolicy);
  slow->dialTimeout = 10s;
  start = std::chrono::steady_clock::now();
  got = slow->Discover(Context::Background(), 0s);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 5s);
}

TEST(SubnetScan, AWorkerThatCannotStartFailsTheScanAndTheNextOneRuns) {
  auto net = scanfake::Net::Create();
  ASSERT_TRUE(net) << net.error().message();
  scanfake::Net& n = **net;
  n.Serve(10, 554, Speaks::rtspSilent);
  n.Serve(11, 554, Speaks::rtsp401);

  auto p = NewSubnetScanProvider({n.addr(10) + "/32", n.addr(11) + "/32"}, false, kScanPolicy);
  p->ports = {{554, "rtsp"}};
  p->concurrency = 2;
  p->dialTimeout = 30s;  // the silent host holds its worker until the scan is ended
  int starts = 0;
  // The first worker really starts and takes the silent host; the second start fails the way the
  // system reports a lack of threads.
  p->startThread = [&](std::function<void()> fn) {
    if (++starts == 2) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(fn));
  };
  auto start = std::chrono::steady_clock::now();
  auto got = p->Discover(Context::Background(), 60s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("subnetscan: start a worker"), std::string::npos) << got.error().message();
  // The bound lies below both the 30 s dial time-out and the 60 s scan time, so only stopping the
  // first worker can meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the worker already started was not stopped";

  // The same provider is used again, now with the default thread start, to show that a failed scan
  // leaves nothing behind that blocks the next. The silent host is cut off at 1.5 s and only host
  // 11 is found.
  p->startThread = nullptr;
  got = p->Discover(Context::Background(), 1500ms);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().IP, n.addr(11));
}

}  // namespace
}  // namespace lw::driver
