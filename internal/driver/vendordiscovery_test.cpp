/*
 * Checks the SADP and DHIP discovery at two levels. The fixture tests send real multicast between
 * network namespaces: a responder for each group must be in place first, then the providers run
 * from the near side, and the candidates and the recorded requests are compared. The plain tests
 * pass single datagrams straight to the parsers. SADPMatch and DHIPAnswer build answers for both
 * levels.
 */
#include "internal/driver/vendordiscovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/driver/aggregate.h"
#include "internal/platform/uuid.h"
#include "internal/testing/multicast.h"
#include "internal/testing/netns.h"

namespace lw::driver {
namespace {

using namespace std::chrono;

// Listening time for tests that expect answers, kept well below the four-second default.
constexpr auto kListen = milliseconds(400);
// The groups are written out again here instead of shared with the providers, so a changed address
// or port there leaves these responders without a request.
const std::string kSADPGroup = "239.255.255.250:37020";
const std::string kDHIPGroup = "239.255.255.251:37810";

// The arguments go into the XML unescaped, so a caller must write markup characters as entities.
// An empty ip leaves the element in place with no text, and root names both the opening and the
// closing tag.
std::string SADPMatch(const std::string& ip, const std::string& description = "DS-2CD2143G2-I",
                      const std::string& root = "ProbeMatch") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + root +
         "><Uuid>6d1d5f2e-0000-4000-8000-000000000001</Uuid><Types>inquiry</Types><DeviceType>138</DeviceType>"
         "<DeviceDescription>" + description + "</DeviceDescription><DeviceSN>DS-2CD2143G2-I20200101</DeviceSN>"
         "<MAC>44-19-b6-00-00-01</MAC><IPv4Address>" + ip + "</IPv4Address><IPv4SubnetMask>255.255.255.0"
         "</IPv4SubnetMask><HttpPort>80</HttpPort></" + root + ">";
}

// A DHIP answer: a header in the request's layout and the JSON body.
std::string DHIPAnswer(const std::string& ip, const std::string& vendor = "") {
  // An empty vendor stays in the body as an empty text, which the parser replaces by "Dahua". ip
  // may carry a prefix length such as /24.
  std::string body = R"({"mac":"3c:ef:8c:00:00:01","method":"client.notifyDevInfo","params":{"deviceInfo":{)"
                     R"("AlarmInputChannels":2,"DeviceType":"IPC-HDW2431T","IPv4Address":{"DefaultGateway":"10.0.0.1",)"
                     R"("IPAddress":")" + ip + R"(","SubnetMask":"255.255.255.0"},"MachineName":"Yard",)"
                     R"("SerialNo":"7J0000001","Vendor":")" + vendor + R"("}}})";
  // The parser skips the 32 header bytes without reading them, so the frame of a request serves
  // for an answer too.
  return dhipFrame(body);
}

class VendorDiscoveryNet : public lw::testing::MulticastTest {
 protected:
  // Both providers at the same time, from the near namespace.
  struct Both {
    // Starts as an error so that a provider that never ran is not mistaken for one that found
    // nothing.
    Result<std::vector<Candidate>> sadp = lw::platform::Fail(Error::New("not run"));
    Result<std::vector<Candidate>> dhip = lw::platform::Fail(Error::New("not run"));
  };
  Both DiscoverBoth(lw::platform::Nanos timeout) {
    Both out;
    RunNear([&] {
      // On Linux a new thread starts in the network namespace of the thread that creates it, so
      // this one has to be started inside RunNear. The two providers write different members, and
      // the join comes before out is read.
      std::thread t([&] { out.dhip = DHIPProvider().Discover(lw::platform::Context::Background(), timeout); });
      out.sadp = SADPProvider().Discover(lw::platform::Context::Background(), timeout);
      t.join();
    });
    return out;
  }
};

TEST_F(VendorDiscoveryNet, AnswersBecomeCandidatesAndEverythingElseIsDropped) {
  // Four of the six are dropped: no XML, an IPv6 address, an empty address and a wrong root
  // element. The last two are identical and both stay, since a provider does not merge.
  auto sadp = Responder(kSADPGroup, {"not XML", SADPMatch("fe80::1"), SADPMatch(""),
                                     SADPMatch("10.232.0.7", "x", "Probe"), SADPMatch("10.232.0.7"),
                                     SADPMatch("10.232.0.7")});
  // The first datagram is exactly as long as the header and so has no body. The next two fail on
  // the JSON and on the IPv6 address, which leaves two answers with different vendors.
  auto dhip = Responder(kDHIPGroup, {std::string(32, '\x20'), dhipFrame("not JSON"), DHIPAnswer("fe80::2"),
                                     DHIPAnswer("10.232.0.8/24"), DHIPAnswer("10.232.0.9", "Acme")});
  ASSERT_TRUE(sadp && dhip);
  Both got = DiscoverBoth(kListen);

  ASSERT_TRUE(got.sadp.has_value()) << got.sadp.error().message();
  ASSERT_EQ(got.sadp->size(), 2u);  // two answers of one device: two candidates
  for (const Candidate& c : *got.sadp) {
    EXPECT_EQ(c.IP, "10.232.0.2");  // where the answers came from, whatever they claim
    EXPECT_EQ(c.Name, "DS-2CD2143G2-I");
    EXPECT_EQ(c.Model, "DS-2CD2143G2-I");
    EXPECT_EQ(c.Vendor, "Hikvision");
    EXPECT_EQ(c.Source, "sadp");
    EXPECT_TRUE(c.XAddrs.empty());
  }

  ASSERT_TRUE(got.dhip.has_value()) << got.dhip.error().message();
  ASSERT_EQ(got.dhip->size(), 2u);
  // Datagrams sent one after another over a veth can arrive in either order
  // (each send is queued on the sending CPU's backlog), so the two answers
  // are told apart by vendor.
  std::sort(got.dhip->begin(), got.dhip->end(),
            [](const Candidate& a, const Candidate& b) { return a.Vendor < b.Vendor; });
  // After the sort "Acme" comes before "Dahua", the name filled in for the empty vendor, so the
  // Yard answer is second.
  const Candidate& yard = (*got.dhip)[1];
  EXPECT_EQ(yard.IP, "10.232.0.2");
  EXPECT_EQ(yard.Vendor, "Dahua");
  EXPECT_EQ(yard.Model, "IPC-HDW2431T");
  EXPECT_EQ(yard.Name, "Yard");
  EXPECT_EQ(yard.Source, "dhip");
  EXPECT_EQ((*got.dhip)[0].IP, "10.232.0.2");
  EXPECT_EQ((*got.dhip)[0].Vendor, "Acme");

  // One request per group accounts for the whole list of answers, so the doubled SADP candidate
  // comes from the doubled answer and not from a second probe.
  EXPECT_EQ(sadp->Received(), 1u);
  EXPECT_EQ(dhip->Received(), 1u);
}

// One host claiming to be others, with a description far too long: listed
// once, where it is, with its texts cut to size.
TEST_F(VendorDiscoveryNet, AnswersAreListedWhereTheyCameFromWithBoundedTexts) {
  // The angle brackets are entities because a raw one would open an element. Each 34-byte piece
  // decodes to 28 characters, so 148 pieces, 5032 bytes, still give a description of 4144.
  std::string huge;
  while (huge.size() < 5000) huge += "&lt;img src=x onerror=alert(1)&gt;";
  auto sadp = Responder(kSADPGroup, {SADPMatch("127.0.0.1", huge)});
  auto dhip = Responder(kDHIPGroup, {DHIPAnswer("169.254.169.254", std::string(5000, 'v'))});
  ASSERT_TRUE(sadp && dhip);
  Result<std::vector<Candidate>> got = lw::platform::Fail(Error::New("not run"));
  RunNear([&] {
    // The two answers claim different addresses but come from one host. The aggregate merges by
    // the address they came from, so a single candidate remains with both sources joined.
    got = NewAggregateDiscoverer({std::make_shared<SADPProvider>(), std::make_shared<DHIPProvider>()})
              ->DiscoverWith(lw::platform::Context::Background(), kListen, {});
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const Candidate& c = got->front();
  EXPECT_EQ(c.IP, "10.232.0.2");
  // The order of the joined names follows which provider finished first, so both are accepted.
  EXPECT_TRUE(c.Source == "sadp+dhip" || c.Source == "dhip+sadp") << c.Source;
  // Which answer's texts win depends on which provider finished first.
  EXPECT_LE(c.Name.size(), kMaxCandidateText);
  EXPECT_LE(c.Model.size(), kMaxCandidateText);
  EXPECT_LE(c.Vendor.size(), kMaxCandidateText);
}

// The requests as the devices receive them.
TEST_F(VendorDiscoveryNet, RequestsAreByteExact) {
  // No answers are scripted; the responders are there to record what arrives.
  auto sadp = Responder(kSADPGroup, {});
  auto dhip = Responder(kDHIPGroup, {});
  ASSERT_TRUE(sadp && dhip);
  // Two rounds give two requests of each kind to compare: the inquiries must differ, the searches
  // must not.
  for (int i = 0; i < 2; ++i) {
    Both got = DiscoverBoth(milliseconds(100));
    ASSERT_TRUE(got.sadp.has_value()) << got.sadp.error().message();
    ASSERT_TRUE(got.dhip.has_value()) << got.dhip.error().message();
    // Hearing nothing until the time-out is a success with an empty list, not an error.
    EXPECT_TRUE(got.sadp->empty());
    EXPECT_TRUE(got.dhip->empty());
  }

  auto inquiries = sadp->Requests();
  ASSERT_EQ(inquiries.size(), 2u);
  for (const std::string& r : inquiries) {
    // 51 bytes up to the UUID, 36 for the UUID and 37 after it make 124, so the second part starts
    // at 87.
    ASSERT_EQ(r.size(), 124u);
    EXPECT_EQ(r.substr(0, 51), R"(<?xml version="1.0" encoding="UTF-8"?><Probe><Uuid>)");
    EXPECT_EQ(r.substr(87), "</Uuid><Types>inquiry</Types></Probe>");
    auto u = lw::platform::ParseUUID(r.substr(51, 36));
    ASSERT_TRUE(u.has_value()) << r;
    // Printing the parsed value must give back the same 36 characters, so the UUID is sent in the
    // form String uses.
    EXPECT_EQ(u->String(), r.substr(51, 36));
    // The upper four bits of byte 6 hold the UUID version, and 4 means random.
    EXPECT_EQ(u->bytes[6] >> 4, 4);
  }
  EXPECT_NE(inquiries[0], inquiries[1]);  // a fresh UUID on every call

  auto searches = dhip->Requests();
  ASSERT_EQ(searches.size(), 2u);
  // The length is given because the literal contains zero bytes and would otherwise end after the
  // first one. The body length 58 is 0x3a, stored little-endian at offsets 16 and 24; 32 and 58
  // make the 90 bytes checked below.
  const std::string header("\x20\0\0\0DHIP\0\0\0\0\0\0\0\0\x3a\0\0\0\0\0\0\0\x3a\0\0\0\0\0\0\0", 32);
  const std::string want = header + R"({"method":"DHDiscover.search","params":{"mac":"","uni":1}})";
  ASSERT_EQ(want.size(), 90u);
  EXPECT_EQ(searches[0], want);
  EXPECT_EQ(searches[1], want);
}

TEST_F(VendorDiscoveryNet, ZeroTimeoutListensForTheDefault) {
  auto start = steady_clock::now();
  Both got = DiscoverBoth(lw::platform::Nanos::zero());
  auto took = steady_clock::now() - start;
  EXPECT_TRUE(got.sadp.has_value() && got.sadp->empty());
  EXPECT_TRUE(got.dhip.has_value() && got.dhip->empty());
  // The providers listen side by side, so the total is the longer default of four seconds and not
  // the sum of eight. The upper bound of five seconds would catch them running one after the
  // other.
  EXPECT_GE(took, std::max(DefaultSADPTimeout, DefaultDHIPTimeout));
  EXPECT_LT(took, DefaultSADPTimeout + seconds(1));
}

TEST(VendorDiscovery, SADPAnswers) {
  struct Case {
    std::string name, datagram, ip;  // ip empty: refused
  };
  // The address must be the exact text of a direct child of the root: a leading blank, a /24 or a
  // deeper element refuses the answer. A mapped address passes and is not rewritten. The broken
  // document is cut at 300 bytes, inside the closing IPv4Address tag, so the address is already
  // complete and the answer must still be refused.
  const std::vector<Case> cases = {
      {"dotted decimal", SADPMatch("192.168.1.64"), "192.168.1.64"},
      {"IPv4-mapped, kept as sent", SADPMatch("::ffff:192.168.1.64"), "::ffff:192.168.1.64"},
      {"prefixed root", "<h:ProbeMatch xmlns:h=\"urn:h\"><h:IPv4Address>10.1.2.3</h:IPv4Address></h:ProbeMatch>",
       "10.1.2.3"},
      {"IPv6", SADPMatch("2001:db8::1"), ""},
      {"empty address", SADPMatch(""), ""},
      {"not an address", SADPMatch("camera.local"), ""},
      {"blanks around the address", SADPMatch(" 10.1.2.3"), ""},
      {"address with prefix length", SADPMatch("10.1.2.3/24"), ""},
      {"other root", SADPMatch("10.1.2.3", "d", "Probe"), ""},
      {"address nested deeper", "<ProbeMatch><x><IPv4Address>10.1.2.3</IPv4Address></x></ProbeMatch>", ""},
      {"broken XML", SADPMatch("10.1.2.3").substr(0, 300), ""},
      {"not XML", "hello", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSADPResponse(c.datagram);
    if (c.ip.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->IP, c.ip);
    EXPECT_EQ(got->Vendor, "Hikvision");
    // Both come from DeviceDescription; in the prefixed case that element is absent and both are
    // empty.
    EXPECT_EQ(got->Name, got->Model);
  }
}

TEST(VendorDiscovery, DHIPAnswers) {
  struct Case {
    std::string name, datagram, ip, vendor;  // ip empty: refused
  };
  // Zero bytes will do as a header, since the parser checks no field in it.
  const std::string h(32, '\0');
  // Unlike SADP, a prefix length is cut off before the address is checked. Keys match in any
  // letter case, but an exact one wins even when it comes later, so "Vendor" gives b over the
  // earlier "vendor". A null vendor falls back to "Dahua", while a list in its place refuses the
  // whole answer despite a good address. One extra byte after the JSON also refuses it.
  const std::vector<Case> cases = {
      {"prefix length dropped", DHIPAnswer("10.0.0.5/24"), "10.0.0.5", "Dahua"},
      {"vendor as sent", DHIPAnswer("10.0.0.5", "Lorex"), "10.0.0.5", "Lorex"},
      {"keys in any letter case",
       h + R"({"PARAMS":{"deviceinfo":{"ipv4address":{"ipaddress":"10.0.0.6"},"VENDOR":"X"}}})", "10.0.0.6", "X"},
      {"exact key preferred", h + R"({"params":{"deviceInfo":{"vendor":"a","Vendor":"b","IPv4Address":)"
                                  R"({"IPAddress":"10.0.0.7"}}}})",
       "10.0.0.7", "b"},
      {"nulls are empty", h + R"({"params":{"deviceInfo":{"Vendor":null,"IPv4Address":{"IPAddress":"10.0.0.8"}}}})",
       "10.0.0.8", "Dahua"},
      {"IPv4-mapped", DHIPAnswer("::ffff:10.0.0.9"), "::ffff:10.0.0.9", "Dahua"},
      {"IPv6", DHIPAnswer("fd00::9/64"), "", ""},
      {"no address", h + R"({"params":{"deviceInfo":{"Vendor":"X"}}})", "", ""},
      {"address of the wrong type", h + R"({"params":{"deviceInfo":{"IPv4Address":{"IPAddress":17}}}})", "", ""},
      {"vendor of the wrong type",
       h + R"({"params":{"deviceInfo":{"Vendor":[],"IPv4Address":{"IPAddress":"10.0.0.5"}}}})", "", ""},
      {"body is an array", h + "[1,2]", "", ""},
      {"trailing bytes after the JSON", DHIPAnswer("10.0.0.5") + "x", "", ""},
      {"exactly the header", h, "", ""},
      {"shorter than the header", "DHIP", "", ""},
      {"not JSON", h + "<xml/>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDHIPResponse(c.datagram);
    if (c.ip.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->IP, c.ip);
    EXPECT_EQ(got->Vendor, c.vendor);
    EXPECT_EQ(got->Source, "dhip");
  }
}

}  // namespace
}  // namespace lw::driver
