#include "internal/egress/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/clientdetails.h"
#include "internal/testing/netns.h"
#include "internal/testing/testing.h"

namespace lw::egress {
namespace {

using namespace std::chrono_literals;
using lw::platform::ErrCanceled;
using lw::platform::ErrTimeout;
using lw::platform::Is;
using lw::platform::ParseIP;

const Policy kDaemon{false, DefaultDialTimeout, DefaultRequestTimeout, DefaultMaxBodyBytes};
const Policy kLoopbackOK{true, DefaultDialTimeout, DefaultRequestTimeout, DefaultMaxBodyBytes};

// A TCP listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    lw::testing::LoopbackListener l = lw::testing::ListenLoopback(backlog);
    fd = l.fd;
    port = l.port;
  }
  ~Listener() { close(fd); }
  // True when a connection is waiting to be accepted.
  bool Pending() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 50) == 1;
  }
  std::string Addr(const char* host = "127.0.0.1") const { return std::string(host) + ":" + std::to_string(port); }
};

TEST(Policy, DaemonDefaults) {
  EXPECT_EQ(DefaultDialTimeout, 5s);
  EXPECT_EQ(DefaultRequestTimeout, 5s);
  EXPECT_EQ(DefaultMaxBodyBytes, 1048576);
  Policy zero;
  EXPECT_FALSE(zero.AllowLoopback);
  EXPECT_EQ(zero.DialTimeout, 0s);
  EXPECT_EQ(zero.MaxBodyBytes, 0);
}

TEST(Policy, CheckIP) {
  struct Case {
    const char* ip;
    bool allowed;           // with the daemon's policy
    bool allowed_loopback;  // with AllowLoopback
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},
      {"127.8.9.10", false, true},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"::ffff:0.0.0.0", false, false},
      {"0.0.0.1", false, false},
      {"0.255.255.255", false, false},
      {"::ffff:0.1.2.3", false, false},
      {"169.254.1.1", false, false},
      {"169.254.169.254", false, false},
      {"::ffff:169.254.1.1", false, false},
      {"fe80::1", false, false},
      {"febf::1", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"::ffff:224.0.0.1", false, false},
      {"ff02::1", false, false},
      {"ff01::1", false, false},
      {"ff0e::1", false, false},
      {"255.255.255.255", false, false},
      {"::ffff:255.255.255.255", false, false},
      {"10.0.0.5", true, true},
      {"172.16.0.1", true, true},
      {"192.168.1.10", true, true},
      {"192.168.1.255", true, true},
      {"::ffff:192.168.1.10", true, true},
      {"fc00::1", true, true},
      {"fd12:3456::1", true, true},
      {"8.8.8.8", true, true},
      {"2001:db8::1", true, true},
      {"fec0::1", true, true},
      // An IPv4-compatible (::a.b.c.d) or NAT64 (64:ff9b::a.b.c.d) address is
      // also judged as the IPv4 address it carries.
      {"::127.0.0.1", false, true},
      {"::7f00:1", false, true},
      {"64:ff9b::127.0.0.1", false, true},
      {"64:ff9b::7f00:1", false, true},
      {"::0.1.2.3", false, false},
      {"64:ff9b::0.0.0.0", false, false},
      {"::169.254.169.254", false, false},
      {"64:ff9b::a9fe:a9fe", false, false},
      {"::224.0.0.1", false, false},
      {"64:ff9b::255.255.255.255", false, false},
      {"::10.0.0.5", true, true},
      {"64:ff9b::10.0.0.5", true, true},
      {"::8.8.8.8", true, true},
      {"64:ff9b::808:808", true, true},
      // Only the well-known /96 is NAT64; a neighbour prefix is plain IPv6.
      {"64:ff9b:0:0:1::7f00:1", true, true},
  };
  for (const auto& c : cases) {
    IPAddr ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.IsValid()) << c.ip;
    Error d = kDaemon.CheckIP(ip);
    Error l = kLoopbackOK.CheckIP(ip);
    EXPECT_EQ(!d, c.allowed) << c.ip;
    EXPECT_EQ(!l, c.allowed_loopback) << c.ip;
    EXPECT_TRUE(!d || d == ErrBlocked) << c.ip;
    EXPECT_TRUE(!l || l == ErrBlocked) << c.ip;
  }
  EXPECT_EQ(kLoopbackOK.CheckIP(IPAddr()), ErrBlocked);
}

// A refusal that is reported names the rule and the address, in its text
// and in the details the API shows; it is still ErrBlocked.
TEST(Policy, ExplainedRefusalNamesTheRuleAndTheAddress) {
  struct Case {
    const char* ip;
    const char* rule;  // with the daemon's policy
    const char* address;  // as reported
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback", "127.0.0.1"},
      {"::ffff:127.0.0.1", "loopback", "127.0.0.1"},
      {"0.1.2.3", "unspecified", "0.1.2.3"},
      {"fe80::1", "link_local", "fe80::1"},
      {"239.255.255.250", "multicast", "239.255.255.250"},
      {"255.255.255.255", "broadcast", "255.255.255.255"},
      {"10.0.0.5", "", ""},
  };
  for (const auto& c : cases) {
    const IPAddr ip = ParseIP(c.ip);
    EXPECT_EQ(kDaemon.RefusalRule(ip), c.rule) << c.ip;
    Error err = kDaemon.CheckIPExplained(ip);
    EXPECT_EQ(!err, !kDaemon.CheckIP(ip)) << c.ip;
    if (!err) continue;
    EXPECT_TRUE(Is(err, ErrBlocked)) << c.ip;
    EXPECT_EQ(err.message(), std::string("egress: blocked: ") + c.address + " (" + c.rule + ")") << c.ip;
    EXPECT_EQ(lw::platform::ClientDetailsOf(err), (lw::platform::Json{{"address", c.address}, {"rule", c.rule}}))
        << c.ip;
  }
  EXPECT_EQ(kLoopbackOK.RefusalRule(ParseIP("127.0.0.1")), "");
  EXPECT_EQ(kLoopbackOK.CheckIPExplained(IPAddr()).message(), "egress: blocked: no address (no_address)");
}

// An address of one of the host's own interfaces reaches every service that
// listens on all of the host's addresses, as loopback does: it is refused as
// loopback is, judged on the interfaces the host has when the check runs.
TEST(Policy, TheHostsOwnAddressesAreRefusedAsLoopbackIs) {
  // A listener on every address of the host.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::string port = std::to_string(ntohs(any.sin_port));

  // A link the host did not have a moment ago: its root end is the host's.
  auto ns = lw::testing::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();
  const std::string own_text = (*ns)->HostAddr();
  const IPAddr own = ParseIP(own_text);
  EXPECT_EQ(kDaemon.CheckIP(own), ErrBlocked);
  EXPECT_EQ(kDaemon.CheckIP(ParseIP("::ffff:" + own_text)), ErrBlocked);
  EXPECT_EQ(kDaemon.CheckIP(ParseIP("64:ff9b::" + own_text)), ErrBlocked);
  EXPECT_EQ(kDaemon.CheckIP(ParseIP("::" + own_text)), ErrBlocked);
  EXPECT_TRUE(AssignedToHost(own));
  EXPECT_EQ(kDaemon.RefusalRule(own), "host_address");
  EXPECT_FALSE(kDaemon.CheckIP(ParseIP((*ns)->PeerAddr())));  // the far end is another host
  EXPECT_FALSE(kLoopbackOK.CheckIP(own));

  auto c = kDaemon.DialContext(Context::Background(), "tcp", own_text + ":" + port);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), ErrBlocked) << c.error().message();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0) << "a refused dial reached the listener";
  close(fd);

  // The address taken off the link, it is no longer the host's. The link
  // stays meanwhile: it is this test's claim on the subnet, which another
  // test process could otherwise take, address and all, at once.
  ASSERT_FALSE(lw::testing::RunIP({"addr", "del", own_text + "/30", "dev", (*ns)->HostLink()}));
  EXPECT_FALSE(AssignedToHost(own));
  EXPECT_FALSE(kDaemon.CheckIP(own));
  EXPECT_FALSE(kDaemon.CheckIP(ParseIP("64:ff9b::" + own_text)));
}

TEST(Policy, FirstAllowedWalksInOrder) {
  std::vector<IPAddr> addrs{ParseIP("127.0.0.1"), ParseIP("fe80::1"), ParseIP("192.168.1.10"), ParseIP("10.0.0.1")};
  EXPECT_EQ(kDaemon.FirstAllowed(addrs).value(), ParseIP("192.168.1.10"));
  EXPECT_EQ(kLoopbackOK.FirstAllowed(addrs).value(), ParseIP("127.0.0.1"));
  auto none = kDaemon.FirstAllowed({ParseIP("127.0.0.1"), ParseIP("::1")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrBlocked);  // the sentinel itself, not wrapped
  EXPECT_EQ(kDaemon.FirstAllowed({}).error(), ErrBlocked);
}

TEST(Policy, LoopbackDialRefusedWithoutConnectUnlessAllowed) {
  Listener l;
  auto ctx = Context::Background();
  for (const std::string& addr : {l.Addr(), l.Addr("localhost"), l.Addr("[::ffff:127.0.0.1]")}) {
    auto c = kDaemon.DialContext(ctx, "tcp", addr);
    ASSERT_FALSE(c.has_value()) << addr;
    EXPECT_EQ(c.error(), ErrBlocked) << addr << ": " << c.error().message();
  }
  EXPECT_FALSE(l.Pending()) << "a refused dial reached the listener";

  for (const std::string& addr : {l.Addr(), l.Addr("localhost"), l.Addr("[::ffff:127.0.0.1]")}) {
    auto c = kLoopbackOK.DialContext(ctx, "tcp", addr);
    ASSERT_TRUE(c.has_value()) << addr << ": " << c.error().message();
    EXPECT_EQ(c->RemoteAddr(), l.Addr()) << addr;
  }
  EXPECT_TRUE(kLoopbackOK.DialContext(ctx, "tcp4", l.Addr()).has_value());
}

TEST(Policy, RefusedDestinationsNeverDial) {
  for (const char* addr : {"[fe80::1]:80", "224.0.0.1:80", "0.0.0.0:80", "255.255.255.255:80", "[::]:80",
                           "[::ffff:169.254.1.1]:80", "169.254.169.254:80", "[ff02::1]:80",
                           "[64:ff9b::a9fe:a9fe]:80", "[::169.254.169.254]:80"}) {
    auto c = kLoopbackOK.DialContext(Context::Background(), "tcp", addr);
    ASSERT_FALSE(c.has_value()) << addr;
    EXPECT_EQ(c.error(), ErrBlocked) << addr << ": " << c.error().message();
  }
}

TEST(Policy, UnresolvableHostIsUnreachableAndNamed) {
  auto c = kDaemon.DialContext(Context::Background(), "tcp", "nosuchhost.invalid:554");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrUnreachable));
  EXPECT_FALSE(Is(c.error(), ErrBlocked));
  EXPECT_EQ(c.error().message().rfind("egress: unreachable: resolve nosuchhost.invalid: lookup nosuchhost.invalid: ", 0),
            0u)
      << c.error().message();
}

TEST(Policy, MalformedAddressGivesTheSplitError) {
  struct Case {
    const char* address;
    const char* message;
  };
  const Case cases[] = {
      {"10.0.0.5", "address 10.0.0.5: missing port in address"},
      {"fe80::1:80", "address fe80::1:80: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = kDaemon.DialContext(Context::Background(), "tcp", c.address);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(Is(r.error(), ErrBlocked) || Is(r.error(), ErrUnreachable)) << c.address;
  }
  for (const char* bad_port : {"10.0.0.5:", "10.0.0.5:http", "10.0.0.5:65536", "10.0.0.5:-1"}) {
    auto r = kDaemon.DialContext(Context::Background(), "tcp", bad_port);
    ASSERT_FALSE(r.has_value()) << bad_port;
    EXPECT_FALSE(Is(r.error(), ErrBlocked) || Is(r.error(), ErrUnreachable)) << bad_port;
  }
  auto udp = kDaemon.DialContext(Context::Background(), "udp", "10.0.0.5:554");
  ASSERT_FALSE(udp.has_value());
  EXPECT_EQ(udp.error().message(), "dial udp: unknown network udp");
}

TEST(Policy, NetworkFamilyFiltersAddresses) {
  Listener l;
  auto c = kLoopbackOK.DialContext(Context::Background(), "tcp6", l.Addr());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrUnreachable)) << c.error().message();
}

TEST(Policy, DialTimeoutAndContextApply) {
  // A listener whose accept queue is full leaves the next connect hanging.
  Listener l(0);
  std::vector<Conn> held;
  Policy quick = kLoopbackOK;
  quick.DialTimeout = 100ms;
  for (int i = 0; i < 8; ++i) {
    auto c = quick.DialContext(Context::Background(), "tcp", l.Addr());
    if (!c.has_value()) {
      EXPECT_TRUE(Is(c.error(), ErrTimeout)) << c.error().message();
      EXPECT_FALSE(Is(c.error(), ErrBlocked) || Is(c.error(), ErrUnreachable));
      break;
    }
    held.push_back(std::move(*c));
  }
  ASSERT_LT(held.size(), 8u) << "the connect never hung";

  // No dial time-out of its own: the context still ends the connect.
  Policy unlimited = kLoopbackOK;
  unlimited.DialTimeout = 0s;
  auto [ctx, cancel] = lw::platform::WithTimeout(Context::Background(), 100ms);
  auto start = lw::platform::Clock::now();
  auto c = unlimited.DialContext(ctx, "tcp", l.Addr());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), lw::platform::ErrDeadlineExceeded)) << c.error().message();
  EXPECT_LT(lw::platform::Clock::now() - start, 2s);

  // An ended context stops the dial before the resolver runs.
  auto [done, cancel2] = lw::platform::WithCancel(Context::Background());
  cancel2();
  auto r = kDaemon.DialContext(done, "tcp", "camera.example:554");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrUnreachable));
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace lw::egress
