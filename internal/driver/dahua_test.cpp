/*
 * Checks how the driver recognises a camera, describes its streams and moves it, using a fake
 * camera that records requests. Matching turns the vendor answer into a confidence, while
 * capabilities combine system information, the encoder table and the software version. The PTZ
 * test runs several operations on one driver, because a stop depends on the moves remembered for
 * that host. The remaining tests cover speed scaling and escaping, and that an https address is
 * never downgraded to http.
 */
#include "internal/driver/dahua.h"

#include <gtest/gtest.h>

#include "internal/driver/vendorfake_testing.h"
#include "internal/onvif/errors.h"

namespace lw::driver {
namespace {

using fake::LoopbackPolicy;
using fake::OK;
using fake::R;
using fake::Req;
using fake::Status;
using lw::platform::Context;

const std::string kVendor = "GET /cgi-bin/magicBox.cgi?action=getVendor";
const std::string kType = "GET /cgi-bin/magicBox.cgi?action=getDeviceType";
const std::string kSys = "GET /cgi-bin/magicBox.cgi?action=getSystemInfo";
const std::string kEncode = "GET /cgi-bin/configManager.cgi?action=getConfig&name=Encode";
const std::string kVersion = "GET /cgi-bin/magicBox.cgi?action=getSoftwareVersion";

// The three streams cover different notations: separate width and height, a "704x576" resolution,
// and a name such as "1080P" that has no numbers to split. The last one also has a codec,
// "H.264H", that the parser does not map.
const std::string kEncodeTable =
    "table.Encode[0].MainFormat[0].AudioEnable=false\r\n"
    "table.Encode[0].MainFormat[0].Video.BitRate=4096\r\n"
    "table.Encode[0].MainFormat[0].Video.BitRateControl=CBR\r\n"
    "table.Encode[0].MainFormat[0].Video.Compression=H.264\r\n"
    "table.Encode[0].MainFormat[0].Video.FPS=25.000000\r\n"
    "table.Encode[0].MainFormat[0].Video.GOP=50\r\n"
    "table.Encode[0].MainFormat[0].Video.Height=1080\r\n"
    "table.Encode[0].MainFormat[0].Video.Width=1920\r\n"
    "table.Encode[0].ExtraFormat[0].Video.Compression=H.265\r\n"
    "table.Encode[0].ExtraFormat[0].Video.resolution=704x576\r\n"
    "table.Encode[0].ExtraFormat[1].Video.Compression=H.264H\r\n"
    "table.Encode[0].ExtraFormat[1].Video.resolution=1080P\r\n";

// Match uses the first two routes and Capabilities the other three. The two model names differ on
// purpose, which shows which request a reported model came from.
void Stock(fake::Camera& cam) {
  cam.On(kVendor, OK("vendor=Dahua\r\n"));
  cam.On(kType, OK("type=IPC-HFW2431S\r\n"));
  cam.On(kSys, OK("deviceType=IPC-HFW2431S-S-S2\r\nhardwareVersion=1.00\r\nserialNumber=5J0A1B2C3D4E5F6\r\n"));
  cam.On(kEncode, OK(kEncodeTable));
  cam.On(kVersion, OK("version=2.800.0000000.16.R,build:2022-01-01\r\n"));
}

TEST(Dahua, Match) {
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    int confidence;
    std::string vendor, model;
  };
  // A vendor containing the brand in any letter case scores 10, the neutral name "General" scores
  // 8, and everything else scores 0 with vendor and model left empty. The model is a bonus: if the
  // device type request fails, the confidence stays at 10 and only the model is empty.
  std::vector<Case> cases = {
      {"brand", Stock, 10, "Dahua", "IPC-HFW2431S"},
      {"brand inside", [](fake::Camera& c) { Stock(c); c.On(kVendor, OK("vendor=Zhejiang DAHUA\n")); }, 10,
       "Zhejiang DAHUA", "IPC-HFW2431S"},
      {"General", [](fake::Camera& c) { Stock(c); c.On(kVendor, OK("vendor=GENERAL\n")); }, 8, "GENERAL",
       "IPC-HFW2431S"},
      {"other maker", [](fake::Camera& c) { Stock(c); c.On(kVendor, OK("vendor=Acme\n")); }, 0, "", ""},
      {"garbage", [](fake::Camera& c) { c.On(kVendor, OK("\x01=\x02\n==\nvendor\n")); }, 0, "", ""},
      {"device type fails", [](fake::Camera& c) { c.On(kVendor, OK("vendor=Dahua\n")); }, 10, "Dahua", ""},
      {"refused", [](fake::Camera& c) { Stock(c); c.deny_all = true; }, 0, "", ""},
  };
  Dahua drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    tc.setup(cam);
    auto creds = cam.creds();
    auto m = drv.Match(Context::Background(), cam.ep(), &creds);
    // A refusal or an unreadable answer is reported as confidence 0, not as an error, so this must
    // hold for every case.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Confidence, tc.confidence);
    EXPECT_EQ(m->Vendor, tc.vendor);
    EXPECT_EQ(m->Model, tc.model);
  }
}

TEST(Dahua, Capabilities) {
  Dahua drv(LoopbackPolicy());
  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  auto caps = drv.Capabilities(Context::Background(), cam.ep(), &creds);
  ASSERT_TRUE(caps) << caps.error().message();
  // Neither the vendor nor the device type is requested here; the order of the three requests is
  // fixed.
  EXPECT_EQ(cam.requests(), (std::vector<Req>{R(kSys), R(kEncode), R(kVersion)}));
  ASSERT_EQ(caps->Profiles.size(), 3u);
  const StreamProfile& m = caps->Profiles[0];
  EXPECT_EQ(m.Kind, "main");
  EXPECT_EQ(m.Token, "0");
  EXPECT_EQ(m.Codec, "h264");
  EXPECT_EQ(m.Width, 1920);
  EXPECT_EQ(m.Height, 1080);
  // The table says "25.000000", so the frame rate has to be parsed as a decimal and then reduced
  // to a whole number.
  EXPECT_EQ(m.FPS, 25);
  EXPECT_EQ(m.BitrateKbps, 4096);
  EXPECT_EQ(caps->Profiles[1].Kind, "sub");
  EXPECT_EQ(caps->Profiles[1].Codec, "h265");
  EXPECT_EQ(caps->Profiles[1].Width, 704);
  EXPECT_EQ(caps->Profiles[1].Height, 576);
  EXPECT_EQ(caps->Profiles[2].Kind, "tertiary");
  // An unmapped codec and an unparsable resolution leave empty text and 0, but the profile is
  // still listed.
  EXPECT_EQ(caps->Profiles[2].Codec, "");
  EXPECT_EQ(caps->Profiles[2].Width, 0);
  // The empty codec of the third stream is not added to this list.
  EXPECT_EQ(caps->Codecs, (std::vector<std::string>{"h264", "h265"}));
  EXPECT_FALSE(caps->PTZ);
  EXPECT_TRUE(caps->Services.empty());
  // The manufacturer is present although no vendor request was made, and the model is the longer
  // name from the system information. The firmware text is kept whole, including the part after
  // the comma.
  EXPECT_EQ(caps->Native, (std::map<std::string, std::string>{{"manufacturer", "Dahua"},
                                                               {"model", "IPC-HFW2431S-S-S2"},
                                                               {"firmware", "2.800.0000000.16.R,build:2022-01-01"},
                                                               {"serial", "5J0A1B2C3D4E5F6"},
                                                               {"driver", "dahua"}}));

  // Main and the second extra format only: main and tertiary.
  std::vector<StreamProfile> p;
  std::vector<std::string> c;
  // Profiles and codecs are returned through the last two arguments. The kind follows the index in
  // the table, not the position in the result: ExtraFormat[1] is "tertiary" even when
  // ExtraFormat[0] is missing.
  parseDahuaEncode("table.Encode[0].MainFormat[0].Video.Compression=MJPG\n"
                   "table.Encode[0].ExtraFormat[1].Video.Compression=H.264\n"
                   "table.Encode[0].ExtraFormat[1].Video.resolution=x720\n",
                   p, c);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].Kind, "tertiary");
  // "x720" has no number before the separator, so the width stays 0.
  EXPECT_EQ(p[1].Width, 0);
  EXPECT_EQ(c, (std::vector<std::string>{"mjpeg", "h264"}));

  // Replaces the good reply from Stock. The encoder table is essential: without it the whole call
  // fails instead of returning capabilities with no profiles.
  cam.On(kEncode, Status(404));
  auto failed = drv.Capabilities(Context::Background(), cam.ep(), &creds);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "onvif: protocol error: Encode config status 404");
}

TEST(Dahua, PTZRequestsAndStartedMoves) {
  const std::string ptz = "GET /cgi-bin/ptz.cgi?action=";
  struct Step {
    std::function<Error(Dahua&, const DeviceEndpoint&, const Credentials*)> op;
    std::vector<Req> want;
    std::string err;
    // The codes the driver still believes to be running, in sorted order; a later stop sends one
    // request for each of them.
    std::vector<std::string> started;  // the memory afterwards
  };
  struct Case {
    const char* name;
    // The status given to stop requests only; starts are accepted in all cases.
    int stopStatus;
    std::vector<Step> steps;
  };
  using fake::Move;
  using fake::Preset;
  auto stop = fake::StopOp<Dahua>();
  // The speed slots depend on the direction. A single axis uses arg2 alone, as in Right with
  // arg1=0 and arg2=8, whereas a diagonal puts the vertical speed in arg1 and the horizontal in
  // arg2: (0.2, -0.9) gives arg1=7 and arg2=2.
  auto start = [&](const std::string& args) { return R(ptz + "start&channel=1&" + args); };
  auto stopReq = [&](const std::string& code) { return R(ptz + "stop&channel=1&code=" + code + "&arg1=0&arg2=0&arg3=0"); };
  // Pan/tilt and zoom are separate starts, and a new move adds its codes to the remembered ones. A
  // stop with nothing remembered, or a move inside the dead zone, still sends a single stop for
  // Up. When a stop is refused, the remaining stops are not sent and every code is kept, so a
  // later stop can try again. Presets are not remembered; their ids must be digits only and are
  // passed on unchanged, "007" included.
  std::vector<Case> cases = {
      {"right at full speed", 200,
       {{Move<Dahua>(1, 0, 0), {start("code=Right&arg1=0&arg2=8&arg3=0")}, "", {"Right"}},
        {stop, {stopReq("Right")}, "", {}}}},
      {"diagonal", 200, {{Move<Dahua>(-0.5, 0.5, 0), {start("code=LeftUp&arg1=4&arg2=4&arg3=0")}, "", {"LeftUp"}}}},
      {"diagonal with zoom, then stops", 200,
       {{Move<Dahua>(0.2, -0.9, 0.3),
         {start("code=RightDown&arg1=7&arg2=2&arg3=0"), start("code=ZoomTele&arg1=0&arg2=0&arg3=0")}, "",
         {"RightDown", "ZoomTele"}},
        {Move<Dahua>(-0.06, 0, -1), {start("code=Left&arg1=0&arg2=1&arg3=0"), start("code=ZoomWide&arg1=0&arg2=0&arg3=0")},
         "", {"Left", "RightDown", "ZoomTele", "ZoomWide"}},
        {stop, {stopReq("Left"), stopReq("RightDown"), stopReq("ZoomTele"), stopReq("ZoomWide")}, "", {}},
        {stop, {stopReq("Up")}, "", {}}}},
      {"dead zone is a stop", 200, {{Move<Dahua>(0.03, -0.04, 0.01), {stopReq("Up")}, "", {}}}},
      {"refused stop keeps the moves", 500,
       {{Move<Dahua>(0, 1, 0.5), {start("code=Up&arg1=0&arg2=8&arg3=0"), start("code=ZoomTele&arg1=0&arg2=0&arg3=0")},
         "", {"Up", "ZoomTele"}},
        {stop, {stopReq("Up")}, "onvif: protocol error: ptz stop status 500", {"Up", "ZoomTele"}}}},
      {"presets", 200,
       {{Preset<Dahua>("12"), {start("code=GotoPreset&arg1=0&arg2=12&arg3=0")}, "", {}},
        {Preset<Dahua>("007"), {start("code=GotoPreset&arg1=0&arg2=007&arg3=0")}, "", {}},
        {Preset<Dahua>("-1"), {}, "onvif: protocol error: invalid preset id", {}},
        {Preset<Dahua>("1a"), {}, "onvif: protocol error: invalid preset id", {}},
        {Preset<Dahua>(" 1"), {}, "onvif: protocol error: invalid preset id", {}},
        {Preset<Dahua>(""), {}, "onvif: protocol error: invalid preset id", {}}}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created anew for each case, because started moves live in the driver and would leak into the
    // next case. Steps of one case share it on purpose.
    Dahua drv(LoopbackPolicy());
    fake::Camera cam;
    int stopStatus = tc.stopStatus;
    cam.Handle([stopStatus](const Req& r) -> std::optional<fake::Reply> {
      if (r.target.find("action=stop") != std::string::npos) return Status(stopStatus, "Error");
      return OK("OK");
    });
    auto creds = cam.creds();
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Clears the recorded requests so that each step is compared with its own requests only; the
      // driver's memory is not touched.
      cam.clear();
      Error err = tc.steps[i].op(drv, cam.ep(), &creds);
      EXPECT_EQ(err ? err.message() : "", tc.steps[i].err);
      EXPECT_EQ(cam.requests(), tc.steps[i].want);
      // Checked after each step, since a failed stop must leave this list as it was while a
      // successful one empties it.
      EXPECT_EQ(drv.snapshotStarted(cam.host()), tc.steps[i].started);
    }
  }
}

TEST(Dahua, SpeedsAndCodes) {
  struct Case {
    double v;
    int speed;
  };
  // Speed is the magnitude times 8, rounded and held between 1 and 8: 0.8 gives 6.4 and so 6, 0.06
  // gives 0.48 but is raised to 1, and 1.5 is cut to 8. The sign is dropped because the direction
  // is carried by the code.
  for (Case c : {Case{0.06, 1}, {0.0625, 1}, {0.5, 4}, {0.8, 6}, {1, 8}, {1.5, 8}, {-0.5, 4}})
    EXPECT_EQ(dahuaSpeed(c.v), c.speed) << c.v;
  // The value ends at the next "&" or at the end of the text.
  EXPECT_EQ(codeOf("code=ZoomTele&arg1=0"), "ZoomTele");
  EXPECT_EQ(codeOf("code=Up"), "Up");
  EXPECT_EQ(dahuaEscape("Front door"), "Front%20door");
  // A literal plus has to be escaped, since many query parsers read it as a space; for the same
  // reason a space becomes %20.
  EXPECT_EQ(dahuaEscape("a+b"), "a%2Bb");
  EXPECT_EQ(dahuaEscape("12:30"), "12%3A30");
}

// A camera whose ONVIF address is https is never asked over plain http,
// where its login could be asked for in the clear.
TEST(Dahua, AnHTTPSCameraIsNeverAskedInTheClear) {
  Dahua drv(LoopbackPolicy());
  fake::Camera cam;  // speaks plain http only
  // If a request did arrive over plain http, it would be refused and would show up in the request
  // list checked at the end.
  cam.deny_all = true;
  auto creds = cam.creds();
  DeviceEndpoint ep{.ONVIFURL = "https://" + cam.host() + "/onvif/device_service"};
  auto caps = drv.Capabilities(Context::Background(), ep, &creds);
  ASSERT_FALSE(caps);
  EXPECT_TRUE(lw::platform::Is(caps.error(), lw::onvif::ErrProtocol)) << caps.error().message();
  // One attempt for the whole call: the first failed connection ends it, and the later requests
  // are not tried.
  EXPECT_EQ(cam.tlsAttempts(), 1);
  (void)drv.Capabilities(Context::Background(), ep, &creds);
  EXPECT_EQ(cam.tlsAttempts(), 2);  // https again, never http
  EXPECT_TRUE(cam.requests().empty());
}

}  // namespace
}  // namespace lw::driver
