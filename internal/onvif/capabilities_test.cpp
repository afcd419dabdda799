/*
 * Runs the real HTTP client against a scripted camera and checks both what it returns and which
 * requests it sent. Each fetch test fills in a FakeCamera's answers, calls FetchCapabilities with
 * the fake's address, then compares the result, the error kind or the number of requests the
 * device recorded. The request count shows how far the chain got before it stopped. The remaining
 * tests call the codec, ranking and resolution helpers directly with tables of inputs.
 */
#include <gtest/gtest.h>

#include <map>

#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"

namespace lw::onvif {
namespace {

using testdevice::Device;
using testdevice::Reply;

// Builds one profile element as a device would send it. Token and encoding are spliced in as they
// are, so a caller wanting special characters must pass them already escaped. The profile name and
// the encoding interval are there as extra elements that the client does not read.
std::string profileXML(std::string_view token, std::string_view encoding, int w, int h, int fps, int kbps) {
  return "<trt:Profiles token=\"" + std::string(token) +
         "\" fixed=\"true\"><tt:Name>p</tt:Name>"
         "<tt:VideoEncoderConfiguration token=\"enc\"><tt:Encoding>" +
         std::string(encoding) + "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(w) +
         "</tt:Width><tt:Height>" + std::to_string(h) +
         "</tt:Height></tt:Resolution><tt:RateControl><tt:FrameRateLimit>" + std::to_string(fps) +
         "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>" + std::to_string(kbps) +
         "</tt:BitrateLimit></tt:RateControl></tt:VideoEncoderConfiguration></trt:Profiles>";
}

std::string tokenOf(const std::string& body) {
  // 18 is the length of the opening tag, so b lands on the first character of the token. The body
  // must contain the element, which is why this is called only for GetStreamUri requests. The text
  // returned is still XML-escaped and can be placed straight into a reply.
  size_t b = body.find("<trt:ProfileToken>") + 18;
  return body.substr(b, body.find("</trt:ProfileToken>") - b);
}

// A device with configurable answers per operation; GetStreamUri answers
// rtsp://cam/<token> unless streamURI says otherwise.
struct FakeCamera {
  std::string capabilities;  // inner of GetCapabilitiesResponse
  std::string profiles;      // inner of GetProfilesResponse
  // The token goes back into the reply in its escaped form, and the client decodes it once when it
  // reads the address.
  std::function<Reply(const std::string& token)> streamURI = [](const std::string& token) {
    return testdevice::OK("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://cam/" + token +
                          "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
  };
  // Declared last so that it is built after the strings and the function its handler reads, and
  // destroyed before them. The handler holds this object's address, so a FakeCamera must stay
  // where it was created and not be copied or moved.
  Device dev{[this](const testdevice::RawRequest& r) { return Answer(r); }};

  // Picks the answer by the operation in the request body and not by the path, so the same fake
  // replies at the device address and at the media address. Fields are read at the time of each
  // request, which lets a test set them after construction.
  Reply Answer(const testdevice::RawRequest& r) {
    std::string op = testdevice::OpName(r.body);
    if (op == "GetDeviceInformation")
      return testdevice::OK(
          "<tds:GetDeviceInformationResponse><tds:Manufacturer> Acme </tds:Manufacturer><tds:Model>X1</tds:Model>"
          "<tds:FirmwareVersion>1.2.3</tds:FirmwareVersion><tds:SerialNumber>SN9</tds:SerialNumber>"
          "<tds:HardwareId>hw</tds:HardwareId></tds:GetDeviceInformationResponse>");
    if (op == "GetCapabilities")
      return testdevice::OK("<tds:GetCapabilitiesResponse><tds:Capabilities>" + capabilities +
                            "</tds:Capabilities></tds:GetCapabilitiesResponse>");
    if (op == "GetProfiles")
      return testdevice::OK("<trt:GetProfilesResponse>" + profiles + "</trt:GetProfilesResponse>");
    if (op == "GetStreamUri") return streamURI(tokenOf(r.body));
    // An operation the fake does not know gets a fault, so an unexpected request makes the fetch
    // fail instead of passing unnoticed.
    return testdevice::Fault(500, "ter:ActionNotSupported");
  }
};

TEST(FetchCapabilities, ReadsIdentityServicesAndEveryProfile) {
  FakeCamera cam;
  const std::string media = cam.dev.URL("/onvif/media");
  cam.capabilities = "<tt:Device><tt:XAddr>" + cam.dev.URL() +
                     "</tt:XAddr></tt:Device>"
                     "<tt:Events><tt:XAddr>" +
                     cam.dev.URL("/onvif/events") +
                     "</tt:XAddr></tt:Events>"
                     "<tt:Imaging><tt:XAddr>" +
                     cam.dev.URL("/onvif/imaging") +
                     "</tt:XAddr></tt:Imaging>"
                     "<tt:Media><tt:XAddr>" +
                     media +
                     "</tt:XAddr></tt:Media>"
                     "<tt:PTZ><tt:XAddr>" +
                     cam.dev.URL("/onvif/ptz") + "</tt:XAddr></tt:PTZ>";
  // The first and third profiles have the same area but differ in frame rate and bitrate, which
  // shows that ranking looks at picture size alone. The first token holds an escaped ampersand and
  // quote to follow it through decoding, re-escaping and the reply.
  cam.profiles = profileXML("main&amp;&#34;1", "H264", 1920, 1080, 25, 4096) +
                 profileXML("sub", "H264", 640, 360, 15, 512) + profileXML("third", "H264", 1920, 1080, 30, 6144);
  // White space around the address checks that the client trims it, and the extra Timeout element
  // checks that it is passed over.
  cam.streamURI = [](const std::string& token) {
    return testdevice::OK("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>\n  rtsp://cam/" + token +
                          "\n</tt:Uri><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>");
  };

  HTTPClient c(testdevice::LoopbackPolicy());
  Credentials creds{"admin", "pw"};
  // The blanks before the address and the newline after it must be removed before the scheme
  // check, or this call would be refused.
  auto got = c.FetchCapabilities(platform::Context::Background(), "  " + cam.dev.URL() + "\n", &creds);
  ASSERT_TRUE(got.has_value()) << got.error().message();

  // The blanks stay: identity texts are passed on as the device wrote them, unlike stream
  // addresses.
  EXPECT_EQ(got->Device.Manufacturer, " Acme ");
  EXPECT_EQ(got->Device.Model, "X1");
  EXPECT_EQ(got->Device.Firmware, "1.2.3");
  EXPECT_EQ(got->Device.Serial, "SN9");
  EXPECT_EQ(got->Service.Media, media);
  EXPECT_EQ(got->Service.PTZ, cam.dev.URL("/onvif/ptz"));
  EXPECT_EQ(got->Service.Events, cam.dev.URL("/onvif/events"));
  EXPECT_EQ(got->Service.Imaging, cam.dev.URL("/onvif/imaging"));
  EXPECT_TRUE(got->PTZ);

  ASSERT_EQ(got->Profiles.size(), 3u);
  const MediaProfile& p0 = got->Profiles[0];
  EXPECT_EQ(p0.Token, "main&\"1");
  EXPECT_EQ(p0.Codec, "h264");
  EXPECT_EQ(p0.Width, 1920);
  EXPECT_EQ(p0.Height, 1080);
  EXPECT_EQ(p0.FPS, 25);
  EXPECT_EQ(p0.BitrateKbps, 4096);
  EXPECT_EQ(p0.RTSPURI, "rtsp://cam/main&\"1");

  // Equal areas keep the device's order: first, third, then second.
  std::vector<std::string> ranked;
  for (const auto& p : RankProfiles(got->Profiles)) ranked.push_back(p.Token);
  EXPECT_EQ(ranked, (std::vector<std::string>{"main&\"1", "third", "sub"}));

  // 3 + n requests, the profile ones at the media address.
  auto reqs = cam.dev.Requests();
  // Three fixed requests plus one for each of three profiles make six. This is an ASSERT because
  // the checks below index into the list.
  ASSERT_EQ(reqs.size(), 6u);
  std::vector<std::string> ops, targets;
  for (const auto& r : reqs) ops.push_back(testdevice::OpName(r.body)), targets.push_back(r.target);
  EXPECT_EQ(ops, (std::vector<std::string>{"GetDeviceInformation", "GetCapabilities", "GetProfiles", "GetStreamUri",
                                           "GetStreamUri", "GetStreamUri"}));
  // Only the first two requests go to the device address; from GetProfiles on, the client uses the
  // media address from the capabilities reply.
  EXPECT_EQ(targets, (std::vector<std::string>{"/onvif/device_service", "/onvif/device_service", "/onvif/media",
                                               "/onvif/media", "/onvif/media", "/onvif/media"}));
  // Credentials must go with every request, including those sent to the media address.
  for (const auto& r : reqs) EXPECT_NE(r.body.find("<wsse:Username>admin</wsse:Username>"), std::string::npos);
  EXPECT_EQ(testdevice::BodyOf(reqs[0].body),
            "<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  EXPECT_EQ(testdevice::BodyOf(reqs[1].body),
            "<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><tds:Category>All"
            "</tds:Category></tds:GetCapabilities>");
  EXPECT_EQ(testdevice::BodyOf(reqs[2].body), "<trt:GetProfiles xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>");
  // The token must be escaped again on its way out; sent in decoded form, its bare ampersand would
  // make the request malformed XML.
  EXPECT_EQ(testdevice::BodyOf(reqs[3].body),
            "<trt:GetStreamUri xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><trt:StreamSetup>"
            "<tt:Stream xmlns:tt=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</tt:Stream>"
            "<tt:Transport xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:Protocol>RTSP</tt:Protocol>"
            "</tt:Transport></trt:StreamSetup><trt:ProfileToken>main&amp;&#34;1</trt:ProfileToken>"
            "</trt:GetStreamUri>");
}

TEST(FetchCapabilities, WithoutMediaOrPTZAddressUsesTheDeviceAddress) {
  FakeCamera cam;
  // A PTZ element without an address is not enough: the PTZ flag follows the address, so it must
  // come out false.
  cam.capabilities = "<tt:PTZ><tt:Extension/></tt:PTZ>";
  // Three kinds of profile: a known video codec, an encoding with no codec word, and one with no
  // encoder configuration at all. The last must read as an empty codec and zero sizes, not as an
  // error.
  cam.profiles = profileXML("jpeg", "JPEG", 1280, 720, 10, 0) + profileXML("audio", "G711", 0, 0, 0, 0) +
                 "<trt:Profiles token=\"bare\"/>";
  HTTPClient c(testdevice::LoopbackPolicy());
  auto got = c.FetchCapabilities(platform::Context::Background(), cam.dev.URL(), nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->PTZ);
  EXPECT_EQ(got->Service.Media, "");
  ASSERT_EQ(got->Profiles.size(), 3u);
  EXPECT_EQ(got->Profiles[0].Codec, "mjpeg");
  EXPECT_EQ(got->Profiles[1].Codec, "");
  EXPECT_EQ(got->Profiles[2].Codec, "");
  EXPECT_EQ(got->Profiles[2].Width, 0);
  EXPECT_EQ(got->Profiles[1].RTSPURI, "rtsp://cam/audio");  // every profile gets its stream address
  auto ranked = RankProfiles(got->Profiles);
  // Fetching keeps all three profiles, but ranking drops the two with an empty codec.
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].Token, "jpeg");
  for (const auto& r : cam.dev.Requests()) EXPECT_EQ(r.target, "/onvif/device_service");
  // Three fixed requests and three for stream addresses, so profiles without a known codec are
  // asked about too.
  EXPECT_EQ(cam.dev.Count(), 6u);
}

TEST(FetchCapabilities, FailsWholeWhenAnyRequestFails) {
  FakeCamera cam;
  // Four profiles, one more than RankProfiles would keep, so the failing one would not be reached
  // if the client fetched addresses for only three.
  cam.profiles = profileXML("a", "H264", 1, 1, 1, 1) + profileXML("b", "H264", 1, 1, 1, 1) +
                 profileXML("c", "H264", 1, 1, 1, 1) + profileXML("d", "H264", 1, 1, 1, 1);
  cam.streamURI = [](const std::string& token) {
    // The first three profiles succeed and only the last fails, yet the caller must get an error
    // and none of the earlier data.
    if (token == "d") return testdevice::Fault(500, "ter:InvalidArgVal");
    return testdevice::OK(
        "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://cam/x</tt:Uri></trt:MediaUri>"
        "</trt:GetStreamUriResponse>");
  };
  HTTPClient c(testdevice::LoopbackPolicy());
  auto got = c.FetchCapabilities(platform::Context::Background(), cam.dev.URL(), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrProtocol));
  EXPECT_EQ(got.error().message(), "onvif: protocol error: http 500");
}

TEST(FetchCapabilities, NonIntegerProfileValuesAreProtocolErrors) {
  FakeCamera cam;
  // A width with a fraction is not accepted as an integer, even though its value is whole.
  cam.profiles =
      "<trt:Profiles token=\"a\"><tt:VideoEncoderConfiguration><tt:Encoding>H264</tt:Encoding>"
      "<tt:Resolution><tt:Width>1920.0</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
      "</tt:VideoEncoderConfiguration></trt:Profiles>";
  HTTPClient c(testdevice::LoopbackPolicy());
  auto got = c.FetchCapabilities(platform::Context::Background(), cam.dev.URL(), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), ErrProtocol)) << got.error().message();
  // The fetch stops at the profile list: device information, capabilities and profiles are
  // requested, but no stream address.
  EXPECT_EQ(cam.dev.Count(), 3u);
}

TEST(FetchCapabilities, RefusesDeviceURLsThatAreNotHTTP) {
  HTTPClient c(testdevice::LoopbackPolicy());
  // Covers empty and blank text, an address without a scheme, two schemes other than http and
  // https, and an http address whose port is not a number. All must give the same error, whether
  // parsing fails or the scheme is refused.
  for (std::string url : {"", "   ", "192.168.1.10/onvif/device_service", "rtsp://192.168.1.10/onvif",
                          "file:///etc/passwd", "http://h:x/"}) {
    auto got = c.FetchCapabilities(platform::Context::Background(), url, nullptr);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_TRUE(platform::Is(got.error(), ErrBlocked)) << url;
    EXPECT_EQ(got.error().message(), "egress: blocked: bad onvif url scheme") << url;
  }
}

// Addresses the device names are followed only when they are http or https;
// stream addresses are kept only for schemes the media pipeline may open.
TEST(FetchCapabilities, DeviceSuppliedAddressesAreVetted) {
  {
    FakeCamera cam;
    // The ftp address points at the fake's own host and port, so a client that ignored the scheme
    // would reach it and raise the count. Two requests mean it stopped after reading the
    // capabilities.
    cam.capabilities = "<tt:Media><tt:XAddr>ftp://" + cam.dev.Addr() + "/onvif/media</tt:XAddr></tt:Media>";
    HTTPClient c(testdevice::LoopbackPolicy());
    auto got = c.FetchCapabilities(platform::Context::Background(), cam.dev.URL(), nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(platform::Is(got.error(), ErrUnreachable)) << got.error().message();
    EXPECT_EQ(cam.dev.Count(), 2u);
  }
  {
    FakeCamera cam;
    cam.profiles = profileXML("a", "H264", 1, 1, 1, 1) + profileXML("b", "H264", 1, 1, 1, 1) +
                   profileXML("c", "H264", 1, 1, 1, 1) + profileXML("d", "H264", 1, 1, 1, 1);
    // Only b has both an allowed scheme and a host. The others must lose their address while the
    // fetch succeeds and all four profiles remain.
    std::map<std::string, std::string> uris = {
        {"a", "file:///etc/passwd"}, {"b", "rtsps://cam:322/b"}, {"c", "/local/path"}, {"d", "concat:a|b"}};
    cam.streamURI = [&](const std::string& token) {
      return testdevice::OK("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uris[token] +
                            "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
    };
    HTTPClient c(testdevice::LoopbackPolicy());
    auto got = c.FetchCapabilities(platform::Context::Background(), cam.dev.URL(), nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->Profiles.size(), 4u);
    EXPECT_EQ(got->Profiles[0].RTSPURI, "");
    EXPECT_EQ(got->Profiles[1].RTSPURI, "rtsps://cam:322/b");
    EXPECT_EQ(got->Profiles[2].RTSPURI, "");
    EXPECT_EQ(got->Profiles[3].RTSPURI, "");
  }
}

// Case and surrounding blanks do not matter, but spelling does: "H.264" with its dot is unknown
// and gives empty text, as do an audio encoding and an empty name.
TEST(NormalizeCodec, MapsDeviceEncodingNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"H264", "h264"},   {" h264 ", "h264"}, {"H265", "h265"},    {"hevc", "h265"},        {"JPEG", "mjpeg"},
      {"MJPEG", "mjpeg"}, {"MPEG4", "mpeg4"}, {"MPEG-4", "mpeg4"}, {"Mpeg4Video", "mpeg4"}, {"AV1", "av1"},
      {"G711", ""},       {"", ""},           {"H.264", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCodec(c.in), c.want) << platform::Quote(c.in);
}

TEST(RankProfiles, KeepsThreeKnownCodecsLargestFirst) {
  auto mk = [](std::string token, std::string codec, int w, int h) {
    MediaProfile p;
    p.Token = std::move(token), p.Codec = std::move(codec), p.Width = w, p.Height = h;
    return p;
  };
  // In the first case c has the largest area but no codec, so it is dropped; b (8294400), e
  // (2073600) and d (921600) fill the three places, leaving out a and f. In the second, a and b
  // both come to 921600 and keep their order behind c with 1000000. The last two cases show that
  // no known codec, or no input, gives an empty list.
  struct Case {
    std::vector<MediaProfile> in;
    std::vector<std::string> want;
  } cases[] = {
      {{mk("a", "h264", 640, 360), mk("b", "h265", 3840, 2160), mk("c", "", 9999, 9999), mk("d", "mjpeg", 1280, 720),
        mk("e", "h264", 1920, 1080), mk("f", "h264", 320, 240)},
       {"b", "e", "d"}},
      {{mk("a", "h264", 1280, 720), mk("b", "h264", 720, 1280), mk("c", "h264", 1000, 1000)}, {"c", "a", "b"}},
      {{mk("a", "", 1920, 1080)}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : RankProfiles(c.in)) got.push_back(p.Token);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ResolutionString, WritesWidthXHeight) {
  EXPECT_EQ(ResolutionString(1920, 1080), "1920x1080");
  // Numbers are written as given, with no range check, so negative and zero sizes come through
  // unchanged.
  EXPECT_EQ(ResolutionString(-1, 0), "-1x0");
}

}  // namespace
}  // namespace lw::onvif
