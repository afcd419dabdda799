/*
 * Runs the single-purpose ONVIF calls of HTTPClient against an in-process device and checks both
 * directions: the exact XML sent and the values read back. A test loads a ScriptedDevice with
 * canned replies keyed by operation name, points the client at one of its URLs, then compares the
 * result and the recorded request bodies. Set swaps a reply between calls, so one device can play
 * several situations in turn. Recorded requests pile up for the life of a device, so indexes and
 * counts into Bodies() depend on the order of the calls made before. The helper functions build
 * reply fragments with the parts that vary passed in.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"

namespace lw::onvif {
namespace {

using namespace std::chrono;
using testdevice::Reply;

// A device that answers each operation from a table (operations not in the
// table get a SOAP fault with status 500) and keeps the request bodies.
class ScriptedDevice {
 public:
  // With the default empty table the device answers every operation with the fault, which is also
  // how a test makes one call fail: it leaves that operation out.
  explicit ScriptedDevice(std::map<std::string, Reply> answers = {}) : answers_(std::move(answers)) {}
  // Adds or replaces the reply for one operation. It takes the same lock as Answer, so a reply is
  // never read while it is being replaced, and requests already recorded stay in place.
  void Set(const std::string& op, Reply r) {
    std::lock_guard lk(mu_);
    answers_[op] = std::move(r);
  }
  // Replies are chosen by operation name and not by path, so tests can use the default path for
  // media, PTZ and imaging calls too.
  std::string URL(std::string_view path = "/onvif/device_service") const { return dev_.URL(path); }
  // The SOAP bodies of the requests, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    // Only the SOAP body is kept for comparison, so the expected strings in the tests do not have
    // to spell out the envelope around it.
    for (const auto& r : dev_.Requests()) out.push_back(testdevice::BodyOf(r.body));
    return out;
  }
  std::vector<std::string> Ops() const { return dev_.Ops(); }

 private:
  // Looks up the reply by the operation named in the request body. It returns a copy made under
  // the lock, so a later Set cannot change a reply that is already on its way out.
  Reply Answer(const testdevice::RawRequest& r) {
    std::lock_guard lk(mu_);
    auto it = answers_.find(testdevice::OpName(r.body));
    if (it == answers_.end()) return testdevice::Fault(500, "ter:ActionNotSupported");
    return it->second;
  }
  std::mutex mu_;
  std::map<std::string, Reply> answers_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the lock and
  // the table exist before the handler can run and outlive the device that calls it. The handler
  // captures this, which ties the device to the address of this object.
  testdevice::Device dev_{[this](const testdevice::RawRequest& r) { return Answer(r); }};
};

// A successful reply whose element belongs to no ONVIF operation. The calls that return only an
// Error accept it, which shows that they need a well-formed answer but do not check the name of
// the response element.
const Reply kEmptyOK = testdevice::OK("<x:Done xmlns:x=\"urn:x\"/>");

// Builds an expected time from calendar parts read as UTC. Pass a real date: the tests below write
// their expectations already carried over, such as 1 March for 30 February, so that the client's
// own carrying is what gets tested. A month of 13 would have no specified result here.
platform::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return platform::Time(sys_days(year_month_day(year(y), month(mo), day(d))).time_since_epoch() + hours(h) +
                        minutes(mi) + seconds(s));
}

platform::Context bg() { return platform::Context::Background(); }

// Pins the PTZ request bodies byte for byte, including escaping and number format. The profile
// token holds a quote and an ampersand because both must be escaped in XML.
TEST(PTZ, RequestBodies) {
  ScriptedDevice dev({{"ContinuousMove", kEmptyOK}, {"Stop", kEmptyOK}, {"GotoPreset", kEmptyOK}});
  HTTPClient c(testdevice::LoopbackPolicy());
  const std::string ptz = dev.URL("/onvif/ptz");
  // An Error tests true when something failed, so ASSERT_FALSE here and below means that the call
  // succeeded.
  ASSERT_FALSE(c.ContinuousMove(bg(), ptz, "prof\"&1", PTZVelocity{0.25, -1, 0}, nullptr));
  // These values are picked for rounding to four decimals: 0.33333 becomes 0.3333, and -0.00004
  // rounds to zero but keeps its sign, giving -0.0000.
  ASSERT_FALSE(c.ContinuousMove(bg(), ptz, "p", PTZVelocity{0.5, 0.33333, -0.00004}, nullptr));
  ASSERT_FALSE(c.Stop(bg(), ptz, "prof\"&1", nullptr));
  ASSERT_FALSE(c.GotoPreset(bg(), ptz, "prof\"&1", "12", nullptr));
  auto bodies = dev.Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // The whole number -1 is still written with four decimals, and a zero zoom is sent rather than
  // left out. PT3S is an ISO 8601 duration of three seconds, so each move request carries its own
  // limit and does not rely on a later Stop alone.
  EXPECT_EQ(bodies[0],
            "<tptz:ContinuousMove xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tptz:ProfileToken>"
            "prof&#34;&amp;1</tptz:ProfileToken><tptz:Velocity xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
            "<tt:PanTilt x=\"0.2500\" y=\"-1.0000\"/><tt:Zoom x=\"0.0000\"/></tptz:Velocity>"
            "<tptz:Timeout>PT3S</tptz:Timeout></tptz:ContinuousMove>");
  // Only the velocity part is compared, since the rest of the body is already pinned by the first
  // move.
  EXPECT_NE(bodies[1].find("<tt:PanTilt x=\"0.5000\" y=\"0.3333\"/><tt:Zoom x=\"-0.0000\"/>"), std::string::npos)
      << bodies[1];
  // Stop names both axes groups explicitly, so one call ends pan, tilt and zoom together.
  EXPECT_EQ(bodies[2],
            "<tptz:Stop xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tptz:ProfileToken>prof&#34;&amp;1"
            "</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom></tptz:Stop>");
  EXPECT_EQ(bodies[3],
            "<tptz:GotoPreset xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tptz:ProfileToken>prof&#34;&amp;1"
            "</tptz:ProfileToken><tptz:PresetToken>12</tptz:PresetToken></tptz:GotoPreset>");
}

// Status 200 alone does not count as success: an empty body leaves no SOAP answer to read, and the
// call reports ErrProtocol. GotoPreset is not in the table, so it covers the other way to the same
// error.
TEST(PTZ, MovesNeedAWellFormedSuccess) {
  ScriptedDevice dev({{"Stop", Reply{200, ""}}});
  HTTPClient c(testdevice::LoopbackPolicy());
  EXPECT_TRUE(platform::Is(c.Stop(bg(), dev.URL(), "p", nullptr), ErrProtocol));
  EXPECT_TRUE(platform::Is(c.GotoPreset(bg(), dev.URL(), "p", "1", nullptr), ErrProtocol));  // 500 fault
}

// Presets keep the order of the device's answer, here 3 before 1, and are not sorted by token. The
// reply uses a made-up namespace, so the reader must find the elements without insisting on the
// official PTZ one.
TEST(PTZ, PresetsAndProfileToken) {
  ScriptedDevice dev(
      {{"GetPresets", testdevice::OK("<tptz:GetPresetsResponse xmlns:tptz=\"urn:p\">"
                                     "<tptz:Preset token=\"3\"><tt:Name>Gate</tt:Name></tptz:Preset>"
                                     "<tptz:Preset token=\"1\"><tt:Name>Door</tt:Name><tt:PTZPosition/></tptz:Preset>"
                                     "</tptz:GetPresetsResponse>")},
       {"GetProfiles", testdevice::OK("<trt:GetProfilesResponse><trt:Profiles token=\"first\"/>"
                                      "<trt:Profiles token=\"second\"/></trt:GetProfilesResponse>")}});
  HTTPClient c(testdevice::LoopbackPolicy());
  auto presets = c.GetPresets(bg(), dev.URL(), "prof<1>", nullptr);
  ASSERT_TRUE(presets.has_value()) << presets.error().message();
  // An ASSERT and not an EXPECT, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(presets->size(), 2u);
  EXPECT_EQ((*presets)[0].Token, "3");
  EXPECT_EQ((*presets)[0].Name, "Gate");
  EXPECT_EQ((*presets)[1].Token, "1");
  EXPECT_EQ((*presets)[1].Name, "Door");
  // The angle brackets of the token arrive escaped, so a token cannot change the structure of the
  // request.
  EXPECT_EQ(dev.Bodies()[0],
            "<tptz:GetPresets xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tptz:ProfileToken>prof&lt;1&gt;"
            "</tptz:ProfileToken></tptz:GetPresets>");

  // With several profiles the first in the answer wins, and the second is ignored.
  auto token = c.ResolveProfileToken(bg(), dev.URL(), nullptr);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "first");

  // Empty lists are valid answers and not errors. GetPresets then gives an empty vector, and
  // ResolveProfileToken succeeds with an empty string, so its callers must check for an empty
  // token as well as for an error.
  dev.Set("GetPresets", testdevice::OK("<tptz:GetPresetsResponse xmlns:tptz=\"urn:p\"/>"));
  dev.Set("GetProfiles", testdevice::OK("<trt:GetProfilesResponse/>"));
  presets = c.GetPresets(bg(), dev.URL(), "p", nullptr);
  ASSERT_TRUE(presets.has_value());
  EXPECT_TRUE(presets->empty());
  token = c.ResolveProfileToken(bg(), dev.URL(), nullptr);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "");
}

// Builds a clock reply. The time and date arguments are complete elements, so passing empty
// strings leaves an empty UTCDateTime. The arguments go in as they are, without escaping, so they
// must already be valid XML.
std::string dateTimeAnswer(std::string_view type, std::string_view tz, std::string_view dst, std::string_view time,
                           std::string_view date) {
  return "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>" + std::string(type) +
         "</tt:DateTimeType><tt:DaylightSavings>" + std::string(dst) + "</tt:DaylightSavings><tt:TimeZone><tt:TZ>" +
         std::string(tz) + "</tt:TZ></tt:TimeZone><tt:UTCDateTime>" + std::string(time) + std::string(date) +
         "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>";
}

TEST(Clock, ReadsTheDeviceClock) {
  // Out-of-range dates are carried over instead of refused. February 2024 has 29 days, so day 30
  // becomes 1 March, and month 13 of 2024 becomes January 2025, with the time of day unchanged.
  // The mode is compared with exact case, so "ntp" reads as not NTP. The last case has an empty
  // UTCDateTime and must give no time at all, not a zero time; its "0" also shows that daylight
  // savings accepts a digit for false.
  struct Case {
    std::string name, answer;
    bool ntp, dst;
    std::string tz;
    std::optional<platform::Time> utc;
  } cases[] = {
      {"ntp, 30 February carried into March",
       dateTimeAnswer("NTP", "CET-1", "true",
                      "<tt:Time><tt:Hour>23</tt:Hour><tt:Minute>59</tt:Minute><tt:Second>58"
                      "</tt:Second></tt:Time>",
                      "<tt:Date><tt:Year>2024</tt:Year><tt:Month>2</tt:Month><tt:Day>30"
                      "</tt:Day></tt:Date>"),
       true, true, "CET-1", utc(2024, 3, 1, 23, 59, 58)},
      {"manual, month 13",
       dateTimeAnswer("Manual", "", "false",
                      "<tt:Time><tt:Hour>1</tt:Hour><tt:Minute>2</tt:Minute><tt:Second>3"
                      "</tt:Second></tt:Time>",
                      "<tt:Date><tt:Year>2024</tt:Year><tt:Month>13</tt:Month><tt:Day>1"
                      "</tt:Day></tt:Date>"),
       false, false, "", utc(2025, 1, 1, 1, 2, 3)},
      {"ntp in lower case is not ntp, no date", dateTimeAnswer("ntp", "UTC0", "0", "", ""), false, false, "UTC0",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    // A new device for each case keeps the request under test at index 0 of its bodies.
    ScriptedDevice dev({{"GetSystemDateAndTime", testdevice::OK(tc.answer)}});
    HTTPClient c(testdevice::LoopbackPolicy());
    auto got = c.GetSystemDateAndTime(bg(), dev.URL(), nullptr);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(got->NTP, tc.ntp) << tc.name;
    EXPECT_EQ(got->DST, tc.dst) << tc.name;
    EXPECT_EQ(got->TZ, tc.tz) << tc.name;
    // Both sides are optionals, so this also fails when one holds a time and the other does not.
    EXPECT_EQ(got->UTC, tc.utc) << tc.name;
    EXPECT_EQ(dev.Bodies().at(0), "<tds:GetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  }

  // Carrying over applies to numbers only. An hour that is not a number, in an answer that also
  // lacks month and day, fails the whole read with ErrProtocol instead of giving a half-filled
  // clock.
  ScriptedDevice bad({{"GetSystemDateAndTime",
                       testdevice::OK(dateTimeAnswer("NTP", "", "false", "<tt:Time><tt:Hour>nine</tt:Hour></tt:Time>",
                                                     "<tt:Date><tt:Year>2024</tt:Year></tt:Date>"))}});
  HTTPClient c(testdevice::LoopbackPolicy());
  auto got = c.GetSystemDateAndTime(bg(), bad.URL(), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrProtocol));
}

TEST(Clock, WritesTheDeviceClock) {
  ScriptedDevice dev({{"SetSystemDateAndTime", kEmptyOK}, {"SetNTP", kEmptyOK}});
  HTTPClient c(testdevice::LoopbackPolicy());
  // A UTC value is passed although the mode is NTP, to show that it is not sent. The zone is empty
  // here, which leaves out the TimeZone element altogether rather than sending an empty one.
  ASSERT_FALSE(c.SetSystemDateAndTime(bg(), dev.URL(), nullptr, {true, false, "", utc(2025, 4, 3, 9, 5, 7)}));
  ASSERT_FALSE(c.SetSystemDateAndTime(bg(), dev.URL(), nullptr,
                                      {false, true, "CET-1CEST,M3.5.0,M10.5.0/3&", utc(2025, 4, 3, 9, 5, 7)}));
  ASSERT_FALSE(c.SetNTP(bg(), dev.URL(), nullptr, "192.168.1.1"));
  auto bodies = dev.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0],
            "<tds:SetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
            "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tds:DateTimeType>NTP</tds:DateTimeType>"
            "<tds:DaylightSavings>false</tds:DaylightSavings></tds:SetSystemDateAndTime>");
  // Date and time parts are plain integers without leading zeros, so 09:05:07 goes out as 9, 5 and
  // 7. In the POSIX zone string only the ampersand is changed; commas, dots and the slash pass
  // through.
  EXPECT_EQ(bodies[1],
            "<tds:SetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
            "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tds:DateTimeType>Manual</tds:DateTimeType>"
            "<tds:DaylightSavings>true</tds:DaylightSavings>"
            "<tds:TimeZone><tt:TZ>CET-1CEST,M3.5.0,M10.5.0/3&amp;</tt:TZ></tds:TimeZone>"
            "<tds:UTCDateTime><tt:Time><tt:Hour>9</tt:Hour><tt:Minute>5</tt:Minute><tt:Second>7</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>2025</tt:Year><tt:Month>4</tt:Month><tt:Day>3</tt:Day></tt:Date></tds:UTCDateTime>"
            "</tds:SetSystemDateAndTime>");
  // The server is sent as a DNS name even when it is a numeric address, and FromDHCP is false so
  // that the manual entry is the one in force.
  EXPECT_EQ(bodies[2],
            "<tds:SetNTP xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
            "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual>"
            "<tt:Type>DNS</tt:Type><tt:DNSname>192.168.1.1</tt:DNSname></tds:NTPManual></tds:SetNTP>");
}

TEST(Clock, ReadsTheTimeServer) {
  // The cases walk through the choice of server. An empty DNSname falls back to the IPv4 address;
  // a name wins over an address in the same entry, and later manual entries are ignored; servers
  // listed under NTPFromDHCP are not reported, which leaves Server empty. The manual entry is read
  // whatever FromDHCP says.
  struct Case {
    std::string inner;
    bool fromDHCP;
    std::string server;
  } cases[] = {
      {"<tt:FromDHCP>false</tt:FromDHCP><tt:NTPManual><tt:Type>IPv4</tt:Type><tt:DNSname></tt:DNSname>"
       "<tt:IPv4Address>192.168.1.1</tt:IPv4Address></tt:NTPManual>",
       false, "192.168.1.1"},
      {"<tt:FromDHCP>true</tt:FromDHCP><tt:NTPManual><tt:DNSname>pool.ntp.org</tt:DNSname>"
       "<tt:IPv4Address>10.0.0.1</tt:IPv4Address></tt:NTPManual><tt:NTPManual><tt:DNSname>b</tt:DNSname>"
       "</tt:NTPManual>",
       true, "pool.ntp.org"},
      {"<tt:FromDHCP>true</tt:FromDHCP><tt:NTPFromDHCP><tt:IPv4Address>10.0.0.9</tt:IPv4Address></tt:NTPFromDHCP>",
       true, ""},
  };
  for (const auto& tc : cases) {
    ScriptedDevice dev({{"GetNTP", testdevice::OK("<tds:GetNTPResponse><tds:NTPInformation>" + tc.inner +
                                                  "</tds:NTPInformation></tds:GetNTPResponse>")}});
    HTTPClient c(testdevice::LoopbackPolicy());
    auto got = c.GetNTP(bg(), dev.URL(), nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->FromDHCP, tc.fromDHCP) << tc.inner;
    EXPECT_EQ(got->Server, tc.server) << tc.inner;
  }
}

// Builds one interface entry. Token and name are the same for each, so the MAC is what tells a
// test which entry was read. The IPv4 block has its own Enabled that stays true, so the enabled
// argument is visible only in the outer flag, and a reader that took the inner one would pick a
// disabled interface.
std::string iface(bool enabled, std::string_view mac, bool dhcp, std::string_view manual, std::string_view fromDHCP) {
  return "<tds:NetworkInterfaces token=\"eth\"><tt:Enabled>" + std::string(enabled ? "true" : "false") +
         "</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name><tt:HwAddress>" + std::string(mac) +
         "</tt:HwAddress></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Config>" + std::string(manual) +
         std::string(fromDHCP) + "<tt:DHCP>" + (dhcp ? "true" : "false") +
         "</tt:DHCP></tt:Config></tt:IPv4>"
         "</tds:NetworkInterfaces>";
}

TEST(Network, ReadsTheFirstEnabledInterface) {
  // Two manual addresses, so the tests can tell that the first one is taken.
  const std::string manual =
      "<tt:Manual><tt:Address>192.168.1.64</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>"
      "<tt:Manual><tt:Address>10.1.1.1</tt:Address><tt:PrefixLength>8</tt:PrefixLength></tt:Manual>";
  const std::string fromDHCP =
      "<tt:FromDHCP><tt:Address>10.0.0.23</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:FromDHCP>";
  // The right entry is in the middle: the one before it is disabled and the one after it is
  // enabled but comes later. Picking simply the first or the last interface would give a wrong
  // MAC.
  ScriptedDevice dev(
      {{"GetNetworkInterfaces",
        testdevice::OK("<tds:GetNetworkInterfacesResponse>" + iface(false, "00:00:00:00:00:01", false, manual, "") +
                       iface(true, "00:11:22:33:44:55", true, manual, fromDHCP) +
                       iface(true, "00:00:00:00:00:03", false, "", "") + "</tds:GetNetworkInterfacesResponse>")},
       {"GetNetworkDefaultGateway",
        testdevice::OK("<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway><tt:IPv4Address>10.0.0.1"
                       "</tt:IPv4Address><tt:IPv4Address>10.0.0.2</tt:IPv4Address></tds:NetworkGateway>"
                       "</tds:GetNetworkDefaultGatewayResponse>")}});
  HTTPClient c(testdevice::LoopbackPolicy());
  // GetDNS answers with a fault: the DNS list stays empty and the rest stands.
  auto got = c.GetNetworkInfo(bg(), dev.URL(), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->MAC, "00:11:22:33:44:55");
  EXPECT_TRUE(got->DHCP);
  EXPECT_EQ(got->IP, "10.0.0.23");
  EXPECT_EQ(got->Prefix, 16);
  // Of the two gateway addresses only the first is kept.
  EXPECT_EQ(got->Gateway, "10.0.0.1");
  EXPECT_TRUE(got->DNS.empty());
  // Pins the order of the three requests. The gateway is still asked for after the DNS request has
  // failed, so one optional part going wrong does not cost the other.
  EXPECT_EQ(dev.Ops(), (std::vector<std::string>{"GetNetworkInterfaces", "GetDNS", "GetNetworkDefaultGateway"}));

  // Manual addressing, DNS servers from both lists, no gateway answer.
  dev.Set("GetNetworkInterfaces",
          testdevice::OK("<tds:GetNetworkInterfacesResponse>" + iface(true, "aa", false, manual, fromDHCP) +
                         "</tds:GetNetworkInterfacesResponse>"));
  dev.Set("GetDNS",
          testdevice::OK("<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP>"
                         "<tt:DNSFromDHCP><tt:IPv4Address>10.0.0.53</tt:IPv4Address></tt:DNSFromDHCP>"
                         "<tt:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual>"
                         "<tt:DNSManual><tt:IPv4Address></tt:IPv4Address></tt:DNSManual>"
                         "<tt:DNSManual><tt:IPv4Address>1.1.1.1</tt:IPv4Address></tt:DNSManual>"
                         "</tds:DNSInformation></tds:GetDNSResponse>"));
  dev.Set("GetNetworkDefaultGateway", Reply{503, ""});
  got = c.GetNetworkInfo(bg(), dev.URL(), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->DHCP);
  EXPECT_EQ(got->IP, "192.168.1.64");
  EXPECT_EQ(got->Prefix, 24);
  // Manual servers come first in their own order and the DHCP one follows, although the reply
  // lists it first and its FromDHCP flag is false. The empty manual entry is skipped, so no blank
  // string enters the list.
  EXPECT_EQ(got->DNS, (std::vector<std::string>{"8.8.8.8", "1.1.1.1", "10.0.0.53"}));
  // A 503 for the gateway leaves the field empty without failing the call.
  EXPECT_EQ(got->Gateway, "");

  // No enabled interface: empty, no error. A failing interface request fails.
  dev.Set("GetNetworkInterfaces",
          testdevice::OK("<tds:GetNetworkInterfacesResponse>" + iface(false, "aa", true, manual, fromDHCP) +
                         "</tds:GetNetworkInterfacesResponse>"));
  got = c.GetNetworkInfo(bg(), dev.URL(), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->IP, "");
  EXPECT_EQ(got->MAC, "");
  dev.Set("GetNetworkInterfaces", Reply{401, ""});
  got = c.GetNetworkInfo(bg(), dev.URL(), nullptr);
  ASSERT_FALSE(got.has_value());
  // Status 401 is reported as ErrAuth, distinct from the ErrProtocol that a 500 fault gives, so a
  // caller can tell refused credentials from a bad answer.
  EXPECT_EQ(got.error(), ErrAuth);
}

// Three encoders for three write paths. The first is H264 with gaps: no profile, no session
// timeout, an empty multicast type, and zero for the interval and TTL. The second is JPEG with
// these values filled in and no H264 block. The third is MPEG4, which can be read but not written.
// The first token is escaped here and must be unescaped on reading.
const std::string kEncoders =
    "<trt:GetVideoEncoderConfigurationsResponse>"
    "<trt:Configurations token=\"enc&lt;1\"><tt:Name>Main</tt:Name><tt:UseCount>2</tt:UseCount>"
    "<tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
    "</tt:Resolution><tt:Quality>4.5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
    "<tt:EncodingInterval>0</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>"
    "<tt:H264><tt:GovLength>50</tt:GovLength></tt:H264>"
    "<tt:Multicast><tt:Address><tt:Type></tt:Type></tt:Address><tt:Port>0</tt:Port><tt:TTL>0</tt:TTL>"
    "<tt:AutoStart>false</tt:AutoStart></tt:Multicast></trt:Configurations>"
    "<trt:Configurations token=\"mjpeg\"><tt:Name>Snap</tt:Name><tt:UseCount>1</tt:UseCount>"
    "<tt:Encoding>JPEG</tt:Encoding><tt:Resolution><tt:Width>640</tt:Width><tt:Height>480</tt:Height>"
    "</tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>5</tt:FrameRateLimit>"
    "<tt:EncodingInterval>2</tt:EncodingInterval><tt:BitrateLimit>1024</tt:BitrateLimit></tt:RateControl>"
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.0.0.1</tt:IPv4Address></tt:Address>"
    "<tt:Port>5000</tt:Port><tt:TTL>4</tt:TTL><tt:AutoStart>true</tt:AutoStart></tt:Multicast>"
    "<tt:SessionTimeout>PT10S</tt:SessionTimeout></trt:Configurations>"
    "<trt:Configurations token=\"m4\"><tt:Encoding>MPEG4</tt:Encoding><tt:MPEG4><tt:GovLength>30</tt:GovLength>"
    "</tt:MPEG4></trt:Configurations>"
    "</trt:GetVideoEncoderConfigurationsResponse>";

TEST(Encoders, ReadAndWriteBackConfigurations) {
  ScriptedDevice dev(
      {{"GetVideoEncoderConfigurations", testdevice::OK(kEncoders)}, {"SetVideoEncoderConfiguration", kEmptyOK}});
  HTTPClient c(testdevice::LoopbackPolicy());
  const std::string media = dev.URL("/onvif/media");
  auto cfgs = c.GetVideoEncoderConfigurations(bg(), media, nullptr);
  ASSERT_TRUE(cfgs.has_value()) << cfgs.error().message();
  ASSERT_EQ(cfgs->size(), 3u);
  // A reference into the result, valid because cfgs is neither changed nor assigned again in this
  // test.
  const EncoderConfig& h = (*cfgs)[0];
  EXPECT_EQ(h.Token, "enc<1");
  EXPECT_EQ(h.Name, "Main");
  EXPECT_EQ(h.UseCount, 2);
  EXPECT_EQ(h.Encoding, "H264");
  EXPECT_EQ(h.Width, 1920);
  EXPECT_EQ(h.Height, 1080);
  EXPECT_EQ(h.Quality, 4.5);
  EXPECT_EQ(h.FPS, 25);
  // Reading reports what the device said: zero here and the empty profile below are not replaced.
  // Defaults are filled in only when the configuration is written back.
  EXPECT_EQ(h.EncodingInterval, 0);
  EXPECT_EQ(h.BitrateKbps, 4096);
  EXPECT_EQ(h.GovLength, 50);
  EXPECT_EQ(h.H264Profile, "");
  // The JPEG entry is the one with a complete multicast block, so it covers the fields that the
  // first leaves empty.
  const EncoderConfig& j = (*cfgs)[1];
  EXPECT_EQ(j.Multicast.AddressType, "IPv4");
  EXPECT_EQ(j.Multicast.IPv4, "239.0.0.1");
  EXPECT_EQ(j.Multicast.Port, 5000);
  EXPECT_EQ(j.Multicast.TTL, 4);
  EXPECT_TRUE(j.Multicast.AutoStart);
  EXPECT_EQ(j.SessionTimeout, "PT10S");

  ASSERT_FALSE(c.SetVideoEncoderConfiguration(bg(), media, nullptr, h));
  ASSERT_FALSE(c.SetVideoEncoderConfiguration(bg(), media, nullptr, j));
  auto bodies = dev.Bodies();
  // One read and two writes.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "<trt:GetVideoEncoderConfigurations xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>");
  EXPECT_EQ(bodies[1],
            "<trt:SetVideoEncoderConfiguration xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
            "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><trt:Configuration token=\"enc&lt;1\">"
            "<tt:Name>Main</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
            "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
            "<tt:Quality>4.5</tt:Quality><tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit>"
            "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>"
            "<tt:H264><tt:GovLength>50</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>"
            "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
            "<tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
            "<tt:SessionTimeout>PT60S</tt:SessionTimeout></trt:Configuration>"
            "<trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>");
  // Values that are present go back unchanged: interval 2, TTL 4 and PT10S are not overwritten by
  // defaults. No H264 block is added for a JPEG encoder, and a whole quality of 5 is written
  // without decimals.
  EXPECT_EQ(bodies[2],
            "<trt:SetVideoEncoderConfiguration xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
            "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><trt:Configuration token=\"mjpeg\">"
            "<tt:Name>Snap</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>JPEG</tt:Encoding>"
            "<tt:Resolution><tt:Width>640</tt:Width><tt:Height>480</tt:Height></tt:Resolution>"
            "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>5</tt:FrameRateLimit>"
            "<tt:EncodingInterval>2</tt:EncodingInterval><tt:BitrateLimit>1024</tt:BitrateLimit></tt:RateControl>"
            "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.0.0.1</tt:IPv4Address>"
            "</tt:Address><tt:Port>5000</tt:Port><tt:TTL>4</tt:TTL><tt:AutoStart>true</tt:AutoStart></tt:Multicast>"
            "<tt:SessionTimeout>PT10S</tt:SessionTimeout></trt:Configuration>"
            "<trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>");

  // An MPEG-4 encoder is refused before anything is sent.
  Error err = c.SetVideoEncoderConfiguration(bg(), media, nullptr, (*cfgs)[2]);
  EXPECT_TRUE(platform::Is(err, ErrProtocol));
  // The full text is pinned: the specific reason follows the text of the protocol error, while Is
  // still matches the general kind.
  EXPECT_EQ(err.message(),
            "onvif: protocol error: mpeg4 encoder configuration writes unsupported (full-document echo would drop "
            "the Mpeg4 block)");
  // Still the three earlier requests, so the refusal happened before any traffic.
  EXPECT_EQ(dev.Bodies().size(), 3u);
}

// The H264 limits are gathered from two places: sizes, GOP and frame rate from the main H264
// block, and the bitrate range from the H264 block inside Extension. The JPEG block is there to be
// ignored.
TEST(Encoders, ReadsH264Options) {
  ScriptedDevice dev(
      {{"GetVideoEncoderConfigurationOptions",
        testdevice::OK("<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options>"
                       "<tt:QualityRange><tt:Min>1</tt:Min><tt:Max>10</tt:Max></tt:QualityRange>"
                       "<tt:JPEG><tt:ResolutionsAvailable><tt:Width>320</tt:Width><tt:Height>240</tt:Height>"
                       "</tt:ResolutionsAvailable></tt:JPEG>"
                       "<tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height>"
                       "</tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>1280</tt:Width><tt:Height>720"
                       "</tt:Height></tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>150"
                       "</tt:Max></tt:GovLengthRange><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max>"
                       "</tt:FrameRateRange></tt:H264><tt:Extension><tt:H264><tt:BitrateRange><tt:Min>32</tt:Min>"
                       "<tt:Max>16384</tt:Max></tt:BitrateRange></tt:H264></tt:Extension>"
                       "</trt:Options></trt:GetVideoEncoderConfigurationOptionsResponse>")}});
  HTTPClient c(testdevice::LoopbackPolicy());
  auto got = c.GetVideoEncoderOptions(bg(), dev.URL(), "enc&1", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Exactly two: a reader that also collected the JPEG size of 320 by 240 would give three.
  ASSERT_EQ(got->Resolutions.size(), 2u);
  EXPECT_EQ(got->Resolutions[1].Width, 1280);
  EXPECT_EQ(got->Resolutions[1].Height, 720);
  EXPECT_EQ(got->MinGOP, 1);
  EXPECT_EQ(got->MaxGOP, 150);
  EXPECT_EQ(got->MinFPS, 1);
  EXPECT_EQ(got->MaxFPS, 30);
  EXPECT_EQ(got->MinBitrate, 32);
  EXPECT_EQ(got->MaxBitrate, 16384);
  EXPECT_EQ(dev.Bodies()[0],
            "<trt:GetVideoEncoderConfigurationOptions xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\">"
            "<trt:ConfigurationToken>enc&amp;1</trt:ConfigurationToken></trt:GetVideoEncoderConfigurationOptions>");
}

// Only the tokens are returned, in the order of the answer. The second source has no content, so
// the token attribute alone is enough for it to be listed.
TEST(Media, ListsVideoSources) {
  ScriptedDevice dev({{"GetVideoSources",
                       testdevice::OK("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"vs0\"><tt:Framerate>25"
                                      "</tt:Framerate></trt:VideoSources><trt:VideoSources token=\"vs1\"/>"
                                      "</trt:GetVideoSourcesResponse>")}});
  HTTPClient c(testdevice::LoopbackPolicy());
  auto got = c.GetVideoSources(bg(), dev.URL(), nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"vs0", "vs1"}));
  EXPECT_EQ(dev.Bodies()[0], "<trt:GetVideoSources xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>");
}

// Absent and zero must stay distinct when reading. Sharpness is missing from both replies and has
// to come back empty, and the saturation field is filled from the element named ColorSaturation.
TEST(Imaging, ReadsSettingsAndRanges) {
  ScriptedDevice dev(
      {{"GetImagingSettings",
        testdevice::OK("<timg:GetImagingSettingsResponse xmlns:timg=\"urn:i\"><timg:ImagingSettings>"
                       "<tt:Brightness>128</tt:Brightness><tt:ColorSaturation>0.5</tt:ColorSaturation>"
                       "<tt:Contrast> 40 </tt:Contrast></timg:ImagingSettings></timg:GetImagingSettingsResponse>")},
       {"GetOptions", testdevice::OK("<timg:GetOptionsResponse xmlns:timg=\"urn:i\"><timg:ImagingOptions>"
                                     "<tt:Brightness><tt:Min>0</tt:Min><tt:Max>255</tt:Max></tt:Brightness>"
                                     "<tt:ColorSaturation><tt:Min>0</tt:Min><tt:Max>1</tt:Max></tt:ColorSaturation>"
                                     "<tt:Contrast><tt:Max>100</tt:Max></tt:Contrast>"
                                     "</timg:ImagingOptions></timg:GetOptionsResponse>")}});
  HTTPClient c(testdevice::LoopbackPolicy());
  auto v = c.GetImagingSettings(bg(), dev.URL(), "vs&0", nullptr);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Comparing an optional with a number is false when it is empty, so these lines also check that
  // the value is there.
  EXPECT_EQ(v->Brightness, 128.0);
  EXPECT_EQ(v->Saturation, 0.5);
  // The reply has spaces around the 40, so the text is trimmed before it is read as a number.
  EXPECT_EQ(v->Contrast, 40.0);
  EXPECT_FALSE(v->Sharpness.has_value());
  auto o = c.GetImagingOptions(bg(), dev.URL(), "vs&0", nullptr);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // Stops the test here if a range is missing, since the lines below dereference each of these.
  ASSERT_TRUE(o->Brightness && o->Saturation && o->Contrast);
  EXPECT_EQ(o->Brightness->Max, 255.0);
  EXPECT_EQ(o->Saturation->Max, 1.0);
  // The contrast range has only a Max in the reply. It still counts as reported, and its missing
  // Min reads as 0.
  EXPECT_EQ(o->Contrast->Min, 0.0);
  EXPECT_EQ(o->Contrast->Max, 100.0);
  EXPECT_FALSE(o->Sharpness.has_value());
  auto bodies = dev.Bodies();
  EXPECT_EQ(bodies[0],
            "<timg:GetImagingSettings xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>"
            "vs&amp;0</timg:VideoSourceToken></timg:GetImagingSettings>");
  EXPECT_EQ(bodies[1],
            "<timg:GetOptions xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\"><timg:VideoSourceToken>"
            "vs&amp;0</timg:VideoSourceToken></timg:GetOptions>");
}

TEST(Imaging, WritesExactlyTheGivenValuesInSchemaOrder) {
  ScriptedDevice dev({{"SetImagingSettings", kEmptyOK}});
  HTTPClient c(testdevice::LoopbackPolicy());
  // The fields are filled in the order of the struct: brightness 127.5, contrast 40, saturation
  // 0.33, sharpness 5. The wire order differs, with saturation before contrast, so swapping the
  // two would show up in the comparison below.
  ImagingValues all{127.5, 40, 0.33, 5};
  ImagingValues sharpOnly;
  // Small enough that common shortest number formatting would use an exponent. The expected text
  // is 0.00001, so the writer must use plain decimal notation.
  sharpOnly.Sharpness = 1e-5;
  ASSERT_FALSE(c.SetImagingSettings(bg(), dev.URL(), "vs0", nullptr, all));
  ASSERT_FALSE(c.SetImagingSettings(bg(), dev.URL(), "vs0", nullptr, sharpOnly));
  // Nothing set is not an error and is not skipped: the request is sent with an empty settings
  // element.
  ASSERT_FALSE(c.SetImagingSettings(bg(), dev.URL(), "vs0", nullptr, ImagingValues{}));
  const std::string open =
      "<timg:SetImagingSettings xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><timg:VideoSourceToken>vs0</timg:VideoSourceToken>"
      "<timg:ImagingSettings>";
  const std::string close = "</timg:ImagingSettings></timg:SetImagingSettings>";
  auto bodies = dev.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], open +
                           "<tt:Brightness>127.5</tt:Brightness><tt:ColorSaturation>0.33</tt:ColorSaturation>"
                           "<tt:Contrast>40</tt:Contrast><tt:Sharpness>5</tt:Sharpness>" +
                           close);
  // The three unset values leave no trace, so a caller can change one control without sending the
  // others.
  EXPECT_EQ(bodies[1], open + "<tt:Sharpness>0.00001</tt:Sharpness>" + close);
  EXPECT_EQ(bodies[2], open + close);
}

}  // namespace
}  // namespace lw::onvif
