#include "internal/onvif/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/uuid.h"
#include "internal/testing/multicast.h"
#include "internal/testing/netns.h"

namespace lw::onvif {
namespace {

using namespace std::chrono;
using lw::testing::MulticastResponder;

constexpr auto kListen = milliseconds(400);
const std::string kGroup = "239.255.255.250:3702";

// One ProbeMatch element with the given texts.
std::string Match(const std::string& types, const std::string& scopes, const std::string& xaddrs) {
  return "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:1</a:Address></a:EndpointReference>"
         "<d:Types>" + types + "</d:Types><d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>";
}

// An answer envelope around the given ProbeMatch elements.
std::string ProbeMatches(const std::vector<std::string>& matches) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
      R"( xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
      R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header><a:Action>)"
      "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action></s:Header><s:Body><d:ProbeMatches>";
  for (const auto& m : matches) out += m;
  return out + "</d:ProbeMatches></s:Body></s:Envelope>";
}

const std::string kLobby =
    Match("dn:NetworkVideoTransmitter tds:Device",
          "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Lobby%20Cam "
          "onvif://www.onvif.org/hardware/DS-2CD2143G2",
          "http://10.232.0.2/onvif/device_service");
const std::string kGate = Match("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/Gate",
                                "http://10.232.0.3:8080/onvif/device_service");

class DiscoveryNet : public lw::testing::MulticastTest {
 protected:
  std::unique_ptr<MulticastResponder> Responder(std::vector<std::string> answers) {
    return MulticastTest::Responder(kGroup, std::move(answers));
  }

  // Discover run on a thread inside the near namespace.
  Result<std::vector<Candidate>> DiscoverNear(const Context& ctx, platform::Nanos timeout) {
    Result<std::vector<Candidate>> got = platform::Fail(platform::Error::New("not run"));
    RunNear([&] { got = MulticastDiscoverer().Discover(ctx, timeout); });
    return got;
  }
};

TEST_F(DiscoveryNet, CollectsEveryProbeMatchAndSkipsDatagramsThatAreNoAnswer) {
  auto wsd = Responder({"not XML at all", "<?xml version=\"1.0\"?><s:Envelope><s:Body/></s:Envelope>", "",
                        ProbeMatches({kLobby, kGate}), ProbeMatches({kGate})});
  ASSERT_TRUE(wsd);
  auto got = DiscoverNear(platform::Context::Background(), kListen);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // The two matches of one datagram stay in document order; the two
  // datagrams themselves may arrive in either order over a veth (each send
  // is queued on the sending CPU's backlog).
  const size_t at = (*got)[0].Name == "Lobby Cam" ? 0 : 1;
  const Candidate& lobby = (*got)[at];
  EXPECT_EQ(lobby.XAddrs, std::vector<std::string>{"http://10.232.0.2/onvif/device_service"});
  EXPECT_EQ(lobby.Types, (std::vector<std::string>{"dn:NetworkVideoTransmitter", "tds:Device"}));
  EXPECT_EQ(lobby.Scopes.size(), 3u);
  EXPECT_EQ(lobby.Name, "Lobby Cam");
  EXPECT_EQ(lobby.Hardware, "DS-2CD2143G2");
  EXPECT_EQ(lobby.From, "10.232.0.2");
  const Candidate& gate = (*got)[at + 1];
  EXPECT_EQ(gate.Name, "Gate");
  EXPECT_EQ(gate.Hardware, "");
  // Its service address is on another host than the one that answered.
  EXPECT_TRUE(gate.XAddrs.empty());
  EXPECT_EQ(gate.From, "10.232.0.2");
  const Candidate& alone = (*got)[at == 0 ? 2 : 0];
  EXPECT_EQ(alone.Name, "Gate");
  EXPECT_EQ(alone.XAddrs, gate.XAddrs);
  EXPECT_EQ(wsd->Received(), 1u);  // sent once, never repeated
}

// One host answering for addresses that are not its own: only its own
// service addresses are kept, and the answer names the host it came from.
TEST_F(DiscoveryNet, ServiceAddressesOnOtherHostsThanTheSenderAreDropped) {
  const std::string claims = Match("dn:NetworkVideoTransmitter", "onvif://www.onvif.org/name/Meta",
                                   "http://127.0.0.1/onvif/device_service http://169.254.169.254/latest "
                                   "http://10.232.0.2:8080/onvif/device_service http://[::1]/x http://10.232.0.20/");
  auto wsd = Responder({ProbeMatches({claims})});
  ASSERT_TRUE(wsd);
  auto got = DiscoverNear(platform::Context::Background(), kListen);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].From, "10.232.0.2");
  EXPECT_EQ((*got)[0].XAddrs, std::vector<std::string>{"http://10.232.0.2:8080/onvif/device_service"});
}

// The Probe as the device receives it: byte for byte, with a fresh message
// id on every call.
TEST_F(DiscoveryNet, ProbeIsByteExactWithAFreshMessageID) {
  auto wsd = Responder({});
  ASSERT_TRUE(wsd);
  for (int i = 0; i < 2; ++i) {
    auto got = DiscoverNear(platform::Context::Background(), milliseconds(100));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->empty());
  }
  auto reqs = wsd->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string before =
      R"(<?xml version="1.0" encoding="UTF-8"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
      R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
      R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
      R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><e:Header><w:MessageID>uuid:)";
  const std::string after =
      R"(</w:MessageID><w:To e:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
      R"(<w:Action e:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
      R"(</e:Header><e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>)";
  ASSERT_EQ(before.size(), 296u);
  ASSERT_EQ(after.size(), 298u);
  std::vector<std::string> ids;
  for (const std::string& r : reqs) {
    ASSERT_EQ(r.size(), 630u);
    EXPECT_EQ(r.substr(0, 296), before);
    EXPECT_EQ(r.substr(332), after);
    std::string id = r.substr(296, 36);
    auto u = platform::ParseUUID(id);
    ASSERT_TRUE(u.has_value()) << id;
    EXPECT_EQ(u->String(), id);                 // lower case, canonical
    EXPECT_EQ(u->bytes[6] >> 4, 4) << id;       // version 4
    EXPECT_EQ(u->bytes[8] & 0xc0, 0x80) << id;  // RFC 4122 variant
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(DiscoveryNet, NothingAnsweringGivesAnEmptyListAndNoError) {
  auto start = steady_clock::now();
  auto got = DiscoverNear(platform::Context::Background(), milliseconds(300));
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2000));
}

// The context is looked at only between datagrams: cancelled before the call
// the probe still goes out and the call returns right after sending; cancelled
// while waiting it does not shorten the call.
TEST_F(DiscoveryNet, ContextIsLookedAtOnlyBetweenDatagrams) {
  auto wsd = Responder({ProbeMatches({kLobby})});
  ASSERT_TRUE(wsd);
  {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel();
    auto start = steady_clock::now();
    auto got = DiscoverNear(ctx, seconds(3));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->empty());
    EXPECT_LT(steady_clock::now() - start, seconds(1));
    EXPECT_TRUE(wsd->WaitReceived(1, seconds(2)));
  }
  {
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), milliseconds(100));
    auto start = steady_clock::now();
    auto got = DiscoverNear(ctx, kListen);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_GE(steady_clock::now() - start, kListen);
    EXPECT_EQ(got->size(), 1u);  // the answer arrived before the context ended
  }
}

// An interface whose only IPv4 address is link-local gets no socket of its
// own; the probe then goes out through one socket on 0.0.0.0 and the routing
// table. With no route at all that send fails, and the call says so.
TEST_F(DiscoveryNet, WithoutUsableInterfaceTheProbeGoesThroughTheRoutingTable) {
  const std::string near = pair_->Near(), far = pair_->Far();
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", near, "addr", "flush", "dev", "eth0"},
           {"-n", near, "addr", "add", "169.254.7.1/16", "dev", "eth0"},
           {"-n", near, "route", "add", "224.0.0.0/4", "dev", "eth0"},
           {"-n", far, "addr", "add", "169.254.7.2/16", "dev", "eth0"},
       }) {
    ASSERT_FALSE(lw::testing::RunIP(step)) << step[3];
  }
  auto wsd = Responder({ProbeMatches({kGate})});
  ASSERT_TRUE(wsd);
  auto got = DiscoverNear(platform::Context::Background(), milliseconds(300));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "Gate");

  ASSERT_FALSE(lw::testing::RunIP({"-n", near, "link", "set", "eth0", "down"}));
  got = DiscoverNear(platform::Context::Background(), milliseconds(300));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("onvif: multicast probe send: ")) << got.error().message();
  EXPECT_EQ(wsd->Received(), 1u);
}

// Every usable interface gets its own socket and reader: a device that
// answers on two links is found twice.
TEST_F(DiscoveryNet, ProbesFromEveryInterface) {
  const std::string near = pair_->Near(), far = pair_->Far();
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", near, "link", "add", "eth1", "type", "veth", "peer", "name", "eth1", "netns", far},
           {"-n", near, "addr", "add", "10.233.0.1/24", "dev", "eth1"},
           {"-n", far, "addr", "add", "10.233.0.2/24", "dev", "eth1"},
           {"-n", near, "link", "set", "eth1", "up"},
           {"-n", far, "link", "set", "eth1", "up"},
       }) {
    ASSERT_FALSE(lw::testing::RunIP(step)) << step[3];
  }
  auto first = Responder({"garbage", ProbeMatches({kLobby})});
  auto second = MulticastResponder::Start(
      {.ns = far, .group = kGroup, .answers = {ProbeMatches({kLobby}), "more garbage"}, .link = "eth1"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto got = DiscoverNear(platform::Context::Background(), milliseconds(300));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The answer over the second link comes from the device's other address:
  // the service address it names is not that one and is dropped.
  std::sort(got->begin(), got->end(), [](const Candidate& a, const Candidate& b) { return a.From < b.From; });
  EXPECT_EQ((*got)[0].From, "10.232.0.2");
  EXPECT_EQ((*got)[0].XAddrs, std::vector<std::string>{"http://10.232.0.2/onvif/device_service"});
  EXPECT_EQ((*got)[1].From, "10.233.0.2");
  EXPECT_TRUE((*got)[1].XAddrs.empty());
  EXPECT_EQ((*got)[0].Name, "Lobby Cam");
  EXPECT_EQ((*got)[1].Name, "Lobby Cam");
  EXPECT_EQ(first->Received(), 1u);
  EXPECT_EQ((*second)->Received(), 1u);
}

TEST_F(DiscoveryNet, ZeroTimeoutListensForTheDefault) {
  auto start = steady_clock::now();
  auto got = DiscoverNear(platform::Context::Background(), platform::Nanos::zero());
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GE(took, DefaultDiscoveryTimeout);
  EXPECT_LT(took, DefaultDiscoveryTimeout + seconds(1));
}

TEST(ProbeMatch, AnswersToCandidates) {
  struct Case {
    std::string name, datagram;
    std::vector<std::vector<std::string>> xaddrs;  // per candidate
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"two addresses split by a space and a newline",
       ProbeMatches({Match("dn:NetworkVideoTransmitter", "",
                           " http://10.0.0.5/onvif/device_service \n\thttp://[fd00::5]/onvif/device_service\n")}),
       {{"http://10.0.0.5/onvif/device_service", "http://[fd00::5]/onvif/device_service"}},
       {""}},
      {"two matches in document order", ProbeMatches({kGate, kLobby}),
       {{"http://10.232.0.3:8080/onvif/device_service"}, {"http://10.232.0.2/onvif/device_service"}},
       {"Gate", "Lobby Cam"}},
      {"a match without any child still counts",
       "<Envelope><Body><ProbeMatches><ProbeMatch/></ProbeMatches></Body></Envelope>", {{}}, {""}},
      {"prefixes and namespaces do not matter",
       "<x:Envelope xmlns:x=\"urn:other\"><x:Body><y:ProbeMatches xmlns:y=\"urn:y\"><y:ProbeMatch>"
       "<y:XAddrs>http://a/</y:XAddrs><z:Scopes xmlns:z=\"urn:z\">s/name/N</z:Scopes></y:ProbeMatch>"
       "</y:ProbeMatches></x:Body></x:Envelope>",
       {{"http://a/"}}, {"N"}},
      {"not XML", "GET / HTTP/1.1\r\n\r\n", {}, {}},
      {"empty", "", {}, {}},
      {"XML without matches", ProbeMatches({}), {}, {}},
      {"matches outside the body", "<Envelope><ProbeMatches><ProbeMatch/></ProbeMatches></Envelope>", {}, {}},
      {"broken XML after a match", ProbeMatches({kGate}).substr(0, 400), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = detail::parseProbeMatch(c.datagram);
    ASSERT_EQ(got.size(), c.xaddrs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].XAddrs, c.xaddrs[i]);
      EXPECT_EQ(got[i].Name, c.names[i]);
    }
  }
}

TEST(ProbeMatch, ScopeValue) {
  struct Case {
    std::string scopes, marker, want;
  };
  const std::vector<Case> cases = {
      {"onvif://www.onvif.org/name/Lobby%20Cam", "/name/", "Lobby Cam"},
      {"onvif://www.onvif.org/name/Lobby+Cam", "/name/", "Lobby Cam"},
      {"onvif://www.onvif.org/name/50%", "/name/", "50%"},          // not decodable: as written
      {"onvif://www.onvif.org/name/a%zzb+c", "/name/", "a%zzb+c"},  // the same, "+" kept too
      {"onvif://www.onvif.org/type/video onvif://www.onvif.org/location/x", "/name/", ""},
      {"", "/name/", ""},
      {"a/name/First b/name/Second", "/name/", "First"},
      {"\tx/hardware/DS/2CD%2F1\n  y/name/Z ", "/hardware/", "DS/2CD/1"},  // the rest after the first marker
      {"onvif://www.onvif.org/name/", "/name/", ""},
      {"onvif://www.onvif.org/Name/Upper", "/name/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::scopeValue(c.scopes, c.marker), c.want) << c.scopes;
  }
}

}  // namespace
}  // namespace lw::onvif
