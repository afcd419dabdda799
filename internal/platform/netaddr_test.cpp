/*
 * Checks address, prefix and "host:port" text handling through tables of literal inputs, each
 * walked by a loop that parses an entry and compares the result with the expected columns. Address
 * text goes through ParseIP, and the resulting value feeds String, Unmap, the classifiers and
 * CIDR::Contains, so a parsing failure shows up in several tests. Results that later checks depend
 * on are asserted, which ends that test at the first bad entry; the other comparisons are
 * expectations and let the loop go on. The tests share no state and can run in any order.
 */
#include "internal/platform/netaddr.h"

#include <gtest/gtest.h>

namespace lw::platform {
namespace {

TEST(ParseIP, AcceptsAndPrintsCanonically) {
  struct Case {
    std::string in, out;
    bool is4;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"192.168.1.10", "192.168.1.10", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"FE80::1", "fe80::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false},      // longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},    // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false}, // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},
      {"::ffff:10.0.0.1", "10.0.0.1", false},                  // mapped prints as IPv4
      {"::ffff:a00:1", "10.0.0.1", false},
      {"::1.2.3.4", "::102:304", false},                       // compatible, not mapped
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false},
  };
  for (const auto& c : cases) {
    IPAddr ip = ParseIP(c.in);
    ASSERT_TRUE(ip.IsValid()) << c.in;
    EXPECT_EQ(ip.String(), c.out) << c.in;
    EXPECT_EQ(ip.Is4(), c.is4) << c.in;
    EXPECT_EQ(ParseIP(ip.String()).Unmap(), ip.Unmap()) << c.in;
  }
}

TEST(ParseIP, RefusesMalformedText) {
  for (std::string_view bad :
       {"", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", "1..3.4", "1.2.3.4/8",
        "[::1]", "fe80::1%eth0", ":", ":::", ":1", "1:", "1::2::3", "12345::", "g::1", "1:2:3:4:5:6:7:8:9",
        "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:1.2.3.4", "::ffff:1.2.3", "::1.2.3.4:5", "localhost"}) {
    EXPECT_FALSE(ParseIP(bad).IsValid()) << bad;
  }
  EXPECT_EQ(IPAddr().String(), "<nil>");
}

TEST(IPAddr, UnmapAndFamilies) {
  IPAddr mapped = ParseIP("::ffff:127.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(mapped.Is4());
  IPAddr v4 = mapped.Unmap();
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4, IPAddr::V4(127, 0, 0, 1));
  EXPECT_EQ((v4.As4()), (std::array<uint8_t, 4>{127, 0, 0, 1}));
  // Both values hold the same 16 bytes, so the defaulted operator== can tell them apart only by
  // family_.
  EXPECT_NE(mapped, v4);  // families differ until unmapped
  EXPECT_EQ(ParseIP("::1").Unmap(), ParseIP("::1"));
  EXPECT_FALSE(ParseIP("::1.2.3.4").Is4In6());
}

TEST(IPAddr, Classifiers) {
  struct Case {
    const char* ip;
    bool unspecified, loopback, priv, multicast, link_local, ll_multicast, global;
  };
  const Case cases[] = {
      // ip                    unspec loop  priv  mcast lluni llmc  global
      {"0.0.0.0",              true,  false, false, false, false, false, false},
      {"::",                   true,  false, false, false, false, false, false},
      {"127.0.0.1",            false, true,  false, false, false, false, false},
      {"127.255.0.9",          false, true,  false, false, false, false, false},
      {"::1",                  false, true,  false, false, false, false, false},
      {"::ffff:127.0.0.1",     false, true,  false, false, false, false, false},
      {"10.0.0.5",             false, false, true,  false, false, false, true},
      {"172.16.0.1",           false, false, true,  false, false, false, true},
      {"172.31.255.255",       false, false, true,  false, false, false, true},
      {"172.32.0.1",           false, false, false, false, false, false, true},
      {"192.168.1.255",        false, false, true,  false, false, false, true},
      {"::ffff:192.168.0.1",   false, false, true,  false, false, false, true},
      {"fc00::1",              false, false, true,  false, false, false, true},
      {"fdff::1",              false, false, true,  false, false, false, true},
      {"fe00::1",              false, false, false, false, false, false, true},
      {"169.254.1.1",          false, false, false, false, true,  false, false},
      {"::ffff:169.254.1.1",   false, false, false, false, true,  false, false},
      {"fe80::1",              false, false, false, false, true,  false, false},
      {"febf::1",              false, false, false, false, true,  false, false},
      {"fec0::1",              false, false, false, false, false, false, true},
      {"224.0.0.1",            false, false, false, true,  false, true,  false},
      {"239.255.255.250",      false, false, false, true,  false, false, false},
      {"::ffff:224.0.0.251",   false, false, false, true,  false, true,  false},
      {"ff02::1",              false, false, false, true,  false, true,  false},
      {"ff05::2",              false, false, false, true,  false, false, false},
      {"255.255.255.255",      false, false, false, false, false, false, false},
      {"8.8.8.8",              false, false, false, false, false, false, true},
      {"2001:db8::1",          false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    IPAddr ip = ParseIP(c.ip);
    ASSERT_TRUE(ip.IsValid()) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalMulticast(), c.ll_multicast) << c.ip;
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
  }
  EXPECT_TRUE(ParseIP("ff01::1").IsInterfaceLocalMulticast());
  EXPECT_TRUE(ParseIP("::ffff:255.255.255.255").IsLimitedBroadcast());
  EXPECT_FALSE(ParseIP("192.168.1.255").IsLimitedBroadcast());
  // The absent address stores sixteen zero bytes, just like "::", so the classifiers have to look
  // at the family too. IsGlobalUnicast, defined by what an address is not, would otherwise accept
  // it.
  IPAddr none;
  EXPECT_FALSE(none.IsLoopback() || none.IsUnspecified() || none.IsPrivate() || none.IsGlobalUnicast());
}

TEST(CIDR, ParseAndContains) {
  struct Case {
    const char* cidr;
    const char* canonical;
    // Entries must be valid address text. A mistyped one parses to the absent address, which no
    // prefix holds, so in outside it would pass without testing anything.
    std::vector<const char*> inside, outside;
  };
  const Case cases[] = {
      {"192.168.1.77/24", "192.168.1.0/24", {"192.168.1.0", "192.168.1.255", "::ffff:192.168.1.9"},
       {"192.168.2.1", "::1", "::c0a8:101"}},
      {"172.16.0.0/12", "172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
      {"10.1.2.3/32", "10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.2"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "fe80::1"}},
      {"fe80::/10", "fe80::/10", {"fe80::1", "febf:ffff::1"}, {"fec0::1", "169.254.0.1"}},
      {"2001:db8::1/64", "2001:db8::/64", {"2001:db8::ffff"}, {"2001:db8:0:1::1"}},
      {"::ffff:0:0/96", "::/96", {"10.0.0.1", "::ffff:8.8.8.8"}, {"::1"}},
      {"::/0", "::/0", {"::1", "1.2.3.4"}, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseCIDR(c.cidr);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.has_value()) << c.cidr << ": " << r.error().message();
    for (const char* in : c.inside) EXPECT_TRUE(r->Contains(ParseIP(in))) << c.cidr << " should hold " << in;
    for (const char* out : c.outside) EXPECT_FALSE(r->Contains(ParseIP(out))) << c.cidr << " should not hold " << out;
    // Holds even for the /0 prefixes, where comparing zero bits would match anything.
    EXPECT_FALSE(r->Contains(IPAddr())) << c.cidr;
  }
  EXPECT_EQ(ParseCIDR("192.168.1.77/24")->String(), "192.168.1.0/24");
  EXPECT_EQ(ParseCIDR("2001:db8::1/64")->String(), "2001:db8::/64");
  // Nine bits keep the first byte and the top bit of the second: 255 & 0x80 = 128, and the rest is
  // cleared.
  EXPECT_EQ(ParseCIDR("10.255.255.255/9")->String(), "10.128.0.0/9");
}

TEST(CIDR, RefusesMalformed) {
  // The address part must be complete, so the short form "10.0.0/8" is refused, and the length
  // follows the family of the text: 33 is too long for IPv4, 129 for IPv6.
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129",
                               "10.0.0/8", "/8", "10.0.0.0/8/8", "10.0.0.0/ 8"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid CIDR address: " + std::string(bad));
  }
}

TEST(HostPort, SplitAndJoin) {
  // The two tables use the fields differently: in the failing one host holds the full expected
  // error message and port is null, so that loop must not compare port.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // An empty host or an empty port is accepted as long as the colon is there.
  const Case ok[] = {
      {"localhost:80", "localhost", "80"},
      {"10.0.0.5:554", "10.0.0.5", "554"},
      {"[::1]:8080", "::1", "8080"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    // Splitting drops the brackets and joining puts them back because the host contains a colon,
    // so "[fe80::1%eth0]:80" returns unchanged.
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.in);
  }
  // The reason depends on what follows the closing bracket: "[::1]x:80" has no colon right after
  // it and counts as a missing port, while "[::1]::80" has one colon too many. A stray bracket is
  // reported even inside the port, as in "host:8]0".
  const Case bad[] = {
      {"localhost", "address localhost: missing port in address", nullptr},
      {"", "address : missing port in address", nullptr},
      {"::1:80", "address ::1:80: too many colons in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"[::1]x:80", "address [::1]x:80: missing port in address", nullptr},
      {"[::1]::80", "address [::1]::80: too many colons in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"a[b:80", "address a[b:80: unexpected '[' in address", nullptr},
      {"ab]:80", "address ab]:80: unexpected ']' in address", nullptr},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address", nullptr},
      {"host:8]0", "address host:8]0: unexpected ']' in address", nullptr},
  };
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.host) << c.in;
  }
}

}  // namespace
}  // namespace lw::platform
