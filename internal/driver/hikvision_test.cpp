/*
 * Runs the Hikvision driver against a fake camera on the loopback address and compares both its
 * results and the exact requests the camera received. The constants and helpers at the top build
 * the ISAPI documents that Stock hands to a camera, and the driver then reads them back through
 * Match and Capabilities. The PTZ and address tests look mainly at what is sent, in which order
 * and over which scheme. The remaining tests need no camera: they pass short strings to the RTSP
 * address and XML helpers and check the returned text, offsets and ranges.
 */
#include "internal/driver/hikvision.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/driver/vendorfake_testing.h"
#include "internal/onvif/errors.h"

namespace lw::driver {
namespace {

using namespace std::chrono_literals;
using fake::LoopbackPolicy;
using fake::OK;
using fake::R;
using fake::Req;
using fake::Status;
using lw::platform::Context;

// Must stay above the constants that use it: namespace-scope strings in one source file are
// initialized in the order they are defined, so kDeviceInfo and kChannels would otherwise read it
// before it is built.
const std::string kNS = "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\" version=\"2.0\"";

// Carries an escaped ampersand, a nested element and fields the driver does not report, so that
// the tests also cover skipping what is not wanted.
const std::string kDeviceInfo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeviceInfo " + kNS +
                                ">\n<deviceName>Gate &amp; Yard</deviceName>\n<deviceID>88</deviceID>\n"
                                "<model>DS-2CD2143G2-I</model>\n<serialNumber>DS-2CD2143G2-I20230101</serialNumber>\n"
                                "<macAddress>44:19:b6:00:00:01</macAddress>\n<firmwareVersion>V5.7.3</firmwareVersion>\n"
                                "<manufacturer>Hikvision Digital Technology</manufacturer>\n<extra><x>1</x></extra>\n"
                                "</DeviceInfo>\n";

// Builds one channel entry. The rate is given in hundredths of a frame, so 2500 means 25 frames
// per second, and kbps lands in constantBitRate because the mode is fixed to CBR.
std::string Channel(const std::string& id, const std::string& codec, int w, int h, int fps100, int kbps) {
  return "<StreamingChannel " + kNS + "><id>" + id + "</id><channelName>Camera 01</channelName><enabled>true</enabled>"
         "<Transport><ControlProtocolList><ControlProtocol><streamingTransport>RTSP</streamingTransport>"
         "</ControlProtocol></ControlProtocolList></Transport><Video><enabled>true</enabled>"
         "<videoCodecType>" + codec + "</videoCodecType><videoResolutionWidth>" + std::to_string(w) +
         "</videoResolutionWidth><videoResolutionHeight>" + std::to_string(h) +
         "</videoResolutionHeight><videoQualityControlType>CBR</videoQualityControlType><constantBitRate>" +
         std::to_string(kbps) + "</constantBitRate><maxFrameRate>" + std::to_string(fps100) +
         "</maxFrameRate><GovLength>50</GovLength></Video></StreamingChannel>";
}

// The four entries differ on purpose: 1250 and 100 test the division of the frame rate, and the
// last has a codec name and a position that the expected results map to empty strings.
const std::string kChannels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><StreamingChannelList " + kNS + ">" +
                              Channel("101", "H.265", 2560, 1440, 2500, 4096) +
                              Channel("102", "H.264", 640, 360, 1250, 512) + Channel("103", "MJPEG", 320, 240, 100, 0) +
                              Channel("104", "H.264+", 1920, 1080, 2000, 2048) + "</StreamingChannelList>";

// Registers the two documents Capabilities asks for. A test may call On again for the same request
// to replace an answer, as the Capabilities test does with the channel list.
void Stock(fake::Camera& cam) {
  cam.On("GET /ISAPI/System/deviceInfo", OK(kDeviceInfo, "application/xml"));
  cam.On("GET /ISAPI/Streaming/channels", OK(kChannels, "application/xml"));
}

// A device that is not recognized is still a successful Match with confidence 0 and empty names.
// Even a refused login or a 500 must not come back as an error.
TEST(Hikvision, Match) {
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    int confidence;
    std::string vendor;
  };
  // The inner lambda copies body, since it is stored in the table and runs long after the
  // parameter of the outer one is gone.
  auto info = [](std::string body) {
    return [body](fake::Camera& c) { c.On("GET /ISAPI/System/deviceInfo", OK(body, "application/xml")); };
  };
  // Each negative case isolates one reason to say no. The 500 answer, for instance, has a
  // perfectly good body, so only the status can rule it out, and the wrong root still names the
  // right maker.
  std::vector<Case> cases = {
      {"company name", Stock, 10, "Hikvision Digital Technology"},
      {"brand in capitals, prefixed",
       info("<ns:DeviceInfo xmlns:ns=\"urn:x\"><ns:manufacturer>HIKVISION</ns:manufacturer><ns:model>M</ns:model></ns:DeviceInfo>"),
       10, "HIKVISION"},
      {"other maker", info("<DeviceInfo><manufacturer>Acme</manufacturer></DeviceInfo>"), 0, ""},
      {"wrong root", info("<Other><manufacturer>hikvision</manufacturer></Other>"), 0, ""},
      {"truncated", info(kDeviceInfo.substr(0, kDeviceInfo.size() / 2)), 0, ""},
      {"not XML", info("manufacturer=hikvision"), 0, ""},
      {"refused", [](fake::Camera& c) { Stock(c); c.deny_all = true; }, 0, ""},
      {"server error", [](fake::Camera& c) { c.On("GET /ISAPI/System/deviceInfo", Status(500, kDeviceInfo)); }, 0, ""},
  };
  // One driver instance serves all the cases while each case gets a fresh camera, so an earlier
  // answer must not influence a later result.
  Hikvision drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    tc.setup(cam);
    auto creds = cam.creds();
    auto m = drv.Match(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Confidence, tc.confidence);
    EXPECT_EQ(m->Vendor, tc.vendor);
    EXPECT_EQ(m->DriverID, tc.confidence ? "hikvision" : "");
  }
}

// Goes through three stages on one camera: the full channel list, a broken list with another
// endpoint, and refused credentials.
TEST(Hikvision, Capabilities) {
  Hikvision drv(LoopbackPolicy());
  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  DeviceEndpoint ep = cam.ep();
  // The channel in this address is replaced by each profile's own id, while its port 8554 is kept:
  // channel 103 is expected at port 8554 under /Streaming/Channels/103.
  ep.RTSPURL = "rtsp://127.0.0.1:8554/Streaming/Channels/101";
  auto caps = drv.Capabilities(Context::Background(), ep, &creds);
  ASSERT_TRUE(caps) << caps.error().message();
  // The comparison covers order and number: device information first, then the channels, and
  // nothing else.
  EXPECT_EQ(cam.requests(), (std::vector<Req>{R("GET /ISAPI/System/deviceInfo"), R("GET /ISAPI/Streaming/channels")}));
  ASSERT_EQ(caps->Profiles.size(), 4u);
  // The kind follows the position in the list and stops after three, so the fourth profile has
  // none. "H.264+" is not reported as h264 but left empty.
  const char* kinds[] = {"main", "sub", "tertiary", ""};
  const char* codecs[] = {"h265", "h264", "mjpeg", ""};
  // Hundredths are cut to whole frames, not rounded: 1250 / 100 gives 12.
  const int fps[] = {25, 12, 1, 20};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(caps->Profiles[i].Kind, kinds[i]);
    EXPECT_EQ(caps->Profiles[i].Codec, codecs[i]);
    EXPECT_EQ(caps->Profiles[i].FPS, fps[i]);
    EXPECT_EQ(caps->Profiles[i].Token, std::to_string(101 + i));
    EXPECT_EQ(caps->Profiles[i].RTSPURI, "rtsp://127.0.0.1:8554/Streaming/Channels/" + std::to_string(101 + i));
  }
  EXPECT_EQ(caps->Profiles[0].Width, 2560);
  EXPECT_EQ(caps->Profiles[0].BitrateKbps, 4096);
  // Holds the codecs in profile order without the empty one of channel 104.
  EXPECT_EQ(caps->Codecs, (std::vector<std::string>{"h265", "h264", "mjpeg"}));
  EXPECT_FALSE(caps->PTZ);
  EXPECT_EQ(caps->Native, (std::map<std::string, std::string>{{"manufacturer", "Hikvision Digital Technology"},
                                                               {"model", "DS-2CD2143G2-I"},
                                                               {"firmware", "V5.7.3"},
                                                               {"serial", "DS-2CD2143G2-I20230101"},
                                                               {"driver", "hikvision"}}));

  // A list that begins with 102 makes it the main profile; a broken list
  // keeps the channels read before the fault.
  cam.On("GET /ISAPI/Streaming/channels",
         OK("<StreamingChannelList>" + Channel("102", "H.264", 640, 360, 1250, 512) + "<StreamingChannel><id>1",
            "application/xml"));
  // With no RTSP address in the endpoint, the stream address is formed from the IP and the default
  // port 554; the port of the camera's web server must not leak into it.
  caps = drv.Capabilities(Context::Background(), DeviceEndpoint{.IP = "127.0.0.1", .Host = cam.host()}, &creds);
  ASSERT_TRUE(caps) << caps.error().message();
  // Asks for at least one profile, which leaves open whether the cut-off second channel yields an
  // entry.
  ASSERT_GE(caps->Profiles.size(), 1u);
  EXPECT_EQ(caps->Profiles[0].Kind, "main");
  EXPECT_EQ(caps->Profiles[0].Token, "102");
  EXPECT_EQ(caps->Profiles[0].RTSPURI, "rtsp://127.0.0.1:554/Streaming/Channels/102");

  // Unlike Match, Capabilities has to report refused credentials as an error, and one that callers
  // can tell apart with Is.
  cam.deny_all = true;
  auto refused = drv.Capabilities(Context::Background(), cam.ep(), &creds);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(lw::platform::Is(refused.error(), lw::onvif::ErrAuth));
}

// An RTSP address keeps its own port. From an ONVIF address only the host is taken, because its
// port belongs to the web service, and 554 is used instead.
TEST(Hikvision, RTSPBase) {
  struct Case {
    DeviceEndpoint ep;
    std::string want;
  };
  // The third case shows that IP wins over Host. IPv6 hosts must come out in exactly one pair of
  // brackets, whether they went in bare or bracketed, and an endpoint without an address gives an
  // empty string.
  std::vector<Case> cases = {
      {{.ONVIFURL = "http://10.0.0.5:8080/onvif/device_service"}, "rtsp://10.0.0.5:554"},
      {{.RTSPURL = "rtsp://10.0.0.5:8554/ch1"}, "rtsp://10.0.0.5:8554"},
      {{.IP = "10.0.0.9", .Host = "192.168.1.64:81"}, "rtsp://10.0.0.9:554"},
      {{.IP = "fe80::1"}, "rtsp://[fe80::1]:554"},
      {{.ONVIFURL = "http://[fe80::2]/onvif"}, "rtsp://[fe80::2]:554"},
      {{.ONVIFURL = "http://[fe80::2]:80/onvif"}, "rtsp://[fe80::2]:554"},
      {{}, ""},
  };
  // The cases have no names, so the address fields are printed to identify the one that failed.
  for (auto& tc : cases) EXPECT_EQ(hikRTSPBase(tc.ep), tc.want) << tc.ep.IP << tc.ep.ONVIFURL << tc.ep.RTSPURL;
}

// Each case lists the camera's answer, the operation, the requests expected and the error text,
// where an empty text means success.
TEST(Hikvision, PTZRequests) {
  using fake::AnswerAll;
  using fake::Move;
  using fake::Preset;
  const std::string cont = "/ISAPI/PTZCtrl/channels/1/continuous";
  // Speeds are sent as whole percentages, so the expected bodies are built from integers.
  auto body = [](int p, int t, int z) {
    return "<PTZData><pan>" + std::to_string(p) + "</pan><tilt>" + std::to_string(t) + "</tilt><zoom>" +
           std::to_string(z) + "</zoom></PTZData>";
  };
  auto ok = AnswerAll(OK("<ResponseStatus><statusCode>1</statusCode></ResponseStatus>"));
  // Speeds are clamped to -1..1, scaled by 100 and cut toward zero: 1.7 becomes 100, -0.004
  // becomes 0 and 0.999 becomes 99. Stopping is a move with three zeros. A preset id must consist
  // of digits and is sent as written, so "007" keeps its zeros, while a blank, a sign or an empty
  // id fails before any request leaves. Of the HTTP successes, 204 is still an error for a move.
  std::vector<fake::OpCase<Hikvision>> cases = {
      {"move", ok, Move<Hikvision>(1.7, -0.004, -1.5), {Req("PUT", cont, body(100, 0, -100))}, ""},
      {"truncation", ok, Move<Hikvision>(0.999, 0.5, -0.25), {Req("PUT", cont, body(99, 50, -25))}, ""},
      {"stop", ok, fake::StopOp<Hikvision>(), {Req("PUT", cont, body(0, 0, 0))}, ""},
      {"move 204 is no success", AnswerAll(Status(204)), Move<Hikvision>(0.1, 0, 0), {Req("PUT", cont, body(10, 0, 0))},
       "onvif: protocol error: continuous status 204"},
      {"preset", ok, Preset<Hikvision>("007"), {Req("PUT", "/ISAPI/PTZCtrl/channels/1/presets/007/goto", "<PTZPreset/>")},
       ""},
      {"preset 400", AnswerAll(Status(400)), Preset<Hikvision>("2"),
       {Req("PUT", "/ISAPI/PTZCtrl/channels/1/presets/2/goto", "<PTZPreset/>")},
       "onvif: protocol error: goto preset status 400"},
      {"preset blank", ok, Preset<Hikvision>("1 "), {}, "onvif: protocol error: invalid preset id"},
      {"preset sign", ok, Preset<Hikvision>("-1"), {}, "onvif: protocol error: invalid preset id"},
      {"preset empty", ok, Preset<Hikvision>(""), {}, "onvif: protocol error: invalid preset id"},
      {"refused", [](fake::Camera& c) { c.deny_all = true; }, fake::StopOp<Hikvision>(), {},
       "onvif: authentication failed"},
  };
  Hikvision drv(LoopbackPolicy());
  fake::RunOpCases(drv, cases);
}

// Checks how the scheme of the ONVIF address steers the driver: http is tried first when the
// address says http, and https excludes http altogether.
TEST(Hikvision, TheONVIFAddressGivesTheHostAndTheScheme) {
  Hikvision drv(LoopbackPolicy());
  fake::Camera cam;  // speaks plain http only
  auto creds = cam.creds();
  // No Host: the ONVIF address gives the host with its port; an http
  // address puts http first.
  DeviceEndpoint ep{.ONVIFURL = "http://" + cam.host() + "/onvif/device_service"};
  // No answers were registered on this camera, so the 404 is expected. What matters is that it
  // arrives at all, which proves host and port were taken from the ONVIF address.
  auto caps = drv.Capabilities(Context::Background(), ep, &creds);
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().message(), "onvif: protocol error: deviceInfo status 404");
  // http answered (404 is an answer): it stays first.
  EXPECT_FALSE(drv.Stop(Context::Background(), ep, &creds).ok());
  // Neither call may have tried TLS, since plain http had already given an answer.
  EXPECT_EQ(cam.tlsAttempts(), 0);
  // Kept in a variable because it is compared again after the https attempt: an unchanged list
  // proves that nothing was sent in plain http.
  const std::vector<Req> asked{R("GET /ISAPI/System/deviceInfo"),
                               Req("PUT", "/ISAPI/PTZCtrl/channels/1/continuous",
                                   "<PTZData><pan>0</pan><tilt>0</tilt><zoom>0</zoom></PTZData>")};
  EXPECT_EQ(cam.requests(), asked);
  // An https address is asked over https alone: never in the clear.
  DeviceEndpoint secure{.ONVIFURL = "https://" + cam.host() + "/onvif/device_service"};
  auto refused = drv.Capabilities(Context::Background(), secure, &creds);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(lw::platform::Is(refused.error(), lw::onvif::ErrProtocol)) << refused.error().message();
  // One attempt only: the failed handshake is neither repeated nor followed by http.
  EXPECT_EQ(cam.tlsAttempts(), 1);
  EXPECT_EQ(cam.requests(), asked);

  // An endpoint with no address at all has to fail with its own message.
  auto none = drv.Capabilities(Context::Background(), DeviceEndpoint{}, &creds);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "onvif: protocol error: no host");
}

TEST(HikvisionXML, FindAndEdit) {
  // The wanted element comes third, after a self-closing one of the same name and a longer name
  // that merely begins with it. Both must be passed over.
  std::string doc = "<a><TextOverlay/><TextOverlayList><TextOverlay id=\"1\"><displayText>x</displayText>"
                    "</TextOverlay></TextOverlayList></a>";
  long at = findXMLOpen(doc, "TextOverlay");
  ASSERT_GT(at, 0);
  EXPECT_EQ(doc.substr(at, 13), "<displayText>");
  // Self-closing elements and tags cut off before their closing bracket have no content to point
  // at, so each gives -1.
  EXPECT_EQ(findXMLOpen("<a><b/></a>", "b"), -1);
  EXPECT_EQ(findXMLOpen("<a><b x=\"1\"/></a>", "b"), -1);
  EXPECT_EQ(findXMLOpen("<a><b", "b"), -1);
  EXPECT_EQ(findXMLOpen("<a><b x", "b"), -1);

  // Mixes line endings, quote styles and inner blanks, all of which must survive an edit byte for
  // byte.
  std::string color = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Color xmlns=\"urn:x\" version=\"2.0\">\r\n"
                      "  <brightnessLevel>50</brightnessLevel>\n  <unknown a='1'>  keep  </unknown>\n</Color>";
  auto [edited, found] = setXMLTag(color, "brightnessLevel", "70");
  ASSERT_TRUE(found);
  std::string want = color;
  want.replace(want.find("50"), 2, "70");
  EXPECT_EQ(edited, want);
  // An element without a separate closing tag cannot be edited, and the flag has to say so.
  EXPECT_FALSE(setXMLTag("<a><b/></a>", "b", "1").second);
  EXPECT_FALSE(setXMLTag("<a><b>1", "b", "1").second);

  // The same tag occurs in two sections, and the first must stay true when the second is changed.
  std::string osd = "<o><DateTimeOverlay><enabled>true</enabled></DateTimeOverlay>"
                    "<channelNameOverlay><enabled>true</enabled></channelNameOverlay></o>";
  auto [o2, f2] = setXMLTagInSection(osd, "channelNameOverlay", "enabled", "false");
  ASSERT_TRUE(f2);
  EXPECT_EQ(o2, "<o><DateTimeOverlay><enabled>true</enabled></DateTimeOverlay>"
                "<channelNameOverlay><enabled>false</enabled></channelNameOverlay></o>");
  EXPECT_FALSE(setXMLTagInSection(osd, "TextOverlay", "enabled", "x").second);
  EXPECT_EQ(getXMLTagInSection(osd, "DateTimeOverlay", "enabled"), "true");

  // Blanks around the number are accepted, but trailing letters, an empty element and a value
  // beyond 32 bits all give no result.
  EXPECT_EQ(parseIntTag("<v> -12 </v>", "v"), -12);
  EXPECT_EQ(parseIntTag("<v>1x</v>", "v"), std::nullopt);
  EXPECT_EQ(parseIntTag("<v>99999999999</v>", "v"), std::nullopt);
  EXPECT_EQ(parseIntTag("<v></v>", "v"), std::nullopt);

  // The bytes 0x01 and 0xff each turn into one replacement character, while the valid two-byte
  // sequence after them passes through untouched.
  EXPECT_EQ(xmlEscapeDrv("a&b<c>\"'\t\n\r\x01\xff\xc3\xa9"), "a&amp;b&lt;c&gt;&#34;&#39;&#x9;&#xA;&#xD;\xEF\xBF\xBD\xEF\xBF\xBD\xc3\xa9");
  EXPECT_EQ(xmlUnescapeDrv("Gate &amp; Yard &#65;"), "Gate & Yard A");
  // A lone ampersand is no entity and must come back as it was.
  EXPECT_EQ(xmlUnescapeDrv("bare & amp"), "bare & amp");
  EXPECT_EQ(xmlUnescapeDrv("<![CDATA[a<b]]>"), "a<b");
  EXPECT_EQ(xmlUnescapeDrv(" spaced "), " spaced ");
}

TEST(HikvisionXML, EncodingRanges) {
  // Widths and heights are paired by position, so 704 goes with 576. Rates are divided by 100 in
  // whole numbers, which makes the lowest, 50, a 0, and the entry "x" is skipped. The limits of
  // constantBitRate win over those of vbrUpperCap.
  auto r = hikParseEncodingRange(
      "<v><videoResolutionWidth opt=\"1920,1280,704\">1920</videoResolutionWidth>"
      "<videoResolutionHeight opt=\"1080,720,576\">1080</videoResolutionHeight>"
      "<maxFrameRate opt=\"2500,2000,1250,100,50,x\">2500</maxFrameRate>"
      "<constantBitRate min=\"32\" max=\"16384\">4096</constantBitRate>"
      "<vbrUpperCap min=\"1\" max=\"2\">4096</vbrUpperCap><GovLength min=\"1\" max=\"400\">50</GovLength></v>");
  EXPECT_EQ(r.Resolutions, (std::vector<std::string>{"1920x1080", "1280x720", "704x576"}));
  EXPECT_EQ(r.MinFPS, 0);
  EXPECT_EQ(r.MaxFPS, 25);
  EXPECT_EQ(r.MinBitrate, 32);
  EXPECT_EQ(r.MaxBitrate, 16384);
  EXPECT_EQ(r.MinGOP, 1);
  EXPECT_EQ(r.MaxGOP, 400);
  // Lists of unequal length cannot be paired, so no resolutions result. Here constantBitRate has
  // no limits, and those of vbrUpperCap take over.
  r = hikParseEncodingRange("<videoResolutionWidth opt=\"1,2\"/><videoResolutionHeight opt=\"1\"/>"
                            "<constantBitRate>1</constantBitRate><vbrUpperCap min=\"32\" max=\"8192\"/>");
  EXPECT_TRUE(r.Resolutions.empty());
  EXPECT_EQ(r.MinBitrate, 32);
  EXPECT_EQ(r.MaxBitrate, 8192);
  // The control type decides which element holds the bitrate, and it is recognized in lower case
  // too.
  EXPECT_EQ(hikBitrateTag("<videoQualityControlType>vbr</videoQualityControlType><vbrUpperCap>1</vbrUpperCap>"),
            "vbrUpperCap");
  EXPECT_EQ(hikBitrateTag("<videoQualityControlType>CBR</videoQualityControlType><vbrUpperCap>1</vbrUpperCap>"),
            "constantBitRate");
}

}  // namespace
}  // namespace lw::driver
