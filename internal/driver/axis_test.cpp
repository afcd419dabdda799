/*
 * Runs the Axis driver against a fake camera that answers by request line and records what it was
 * asked. Stock installs a complete set of answers, and single cases then replace one of them to
 * provoke a failure. The tests compare both sides: the exact requests sent, in order, and the
 * result or error text that comes back. The last test calls the parsers directly, without a
 * camera.
 */
#include "internal/driver/axis.h"

#include <gtest/gtest.h>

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

// These strings serve twice, as the key an answer is registered under and as the request expected
// in the record, so they must match the driver's paths exactly, "GET " included.
const std::string kBrand = "GET /axis-cgi/param.cgi?action=list&group=root.Brand";
const std::string kProps = "GET /axis-cgi/param.cgi?action=list&group=root.Properties";
const std::string kImage = "GET /axis-cgi/param.cgi?action=list&group=root.Image";

// A VAPIX camera: three image sources, the first disabled.
void Stock(fake::Camera& cam) {
  // This answer ends its lines with CR LF and the other two with LF alone, so both endings are
  // parsed.
  cam.On(kBrand, OK("root.Brand.Brand=AXIS\r\nroot.Brand.ProdNbr=P3245-LVE\r\nroot.Brand.ProdFullName=AXIS P3245\r\n"));
  cam.On(kProps, OK("root.Properties.Image.Format=jpeg,mjpeg,h264\n"
                    "root.Properties.PTZ.PTZ=yes\n"
                    "root.Properties.Firmware.Version=10.12.1\n"
                    "root.Properties.System.SerialNumber=ACCC8E000001\n"));
  // I0 has a valid resolution, so only Enabled=no can drop it. I2 has no Enabled line and counts
  // as enabled. The last two lines, one without "=" and one without a key, must do no harm to the
  // rest.
  cam.On(kImage, OK("root.Image.I0.Enabled=no\n"
                    "root.Image.I0.Appearance.Resolution=1920x1080\n"
                    "root.Image.I1.Enabled=yes\n"
                    "root.Image.I1.Appearance.Resolution=1280x720\n"
                    "root.Image.I1.Stream.FPS=25.00\n"
                    "root.Image.I1.RateControl.TargetBitrate=2048\n"
                    "root.Image.I2.Appearance.Resolution=640X360\n"
                    "garbage line without equals\n=orphan\n"));
}

TEST(Axis, MatchAndCapabilities) {
  Axis drv(LoopbackPolicy());
  auto ctx = Context::Background();

  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  auto m = drv.Match(ctx, cam.ep(), &creds);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->DriverID, "axis");
  EXPECT_EQ(m->Vendor, "AXIS");
  EXPECT_EQ(m->Model, "P3245-LVE");
  EXPECT_EQ(m->Confidence, 10);

  // Without this the record would still hold the brand request made by Match, and the comparison
  // of the three requests below would fail.
  cam.clear();
  auto caps = drv.Capabilities(ctx, cam.ep(), &creds);
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_EQ(cam.requests(), (std::vector<Req>{R(kBrand), R(kProps), R(kImage)}));
  EXPECT_TRUE(caps->PTZ);
  // Plain jpeg is a still format to the driver's codec list and is left out; the other two keep
  // the device's order.
  EXPECT_EQ(caps->Codecs, (std::vector<std::string>{"mjpeg", "h264"}));
  ASSERT_EQ(caps->Profiles.size(), 2u);
  // The first profile is "sub", not the main one: the kind follows the source number I1, not the
  // place in the list.
  EXPECT_EQ(caps->Profiles[0].Kind, "sub");
  EXPECT_EQ(caps->Profiles[0].Token, "I1");
  // The image group names no codec; this is the best one from the properties group.
  EXPECT_EQ(caps->Profiles[0].Codec, "h264");
  EXPECT_EQ(caps->Profiles[0].Width, 1280);
  EXPECT_EQ(caps->Profiles[0].Height, 720);
  // Sent as "25.00"; the fraction is cut off.
  EXPECT_EQ(caps->Profiles[0].FPS, 25);
  EXPECT_EQ(caps->Profiles[0].BitrateKbps, 2048);
  EXPECT_EQ(caps->Profiles[1].Kind, "tertiary");  // capital X: no size
  EXPECT_EQ(caps->Profiles[1].Width, 0);
  EXPECT_EQ(caps->Profiles[1].Height, 0);
  EXPECT_TRUE(caps->Services.empty());
  EXPECT_EQ(caps->Native, (std::map<std::string, std::string>{{"manufacturer", "AXIS"},
                                                               {"model", "P3245-LVE"},
                                                               {"firmware", "10.12.1"},
                                                               {"serial", "ACCC8E000001"},
                                                               {"driver", "axis"}}));
}

TEST(Axis, MatchDeclines) {
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    bool creds;
    int confidence;
    std::string vendor;
  };
  // Apart from the first, each case must end in an empty result without an error. The server error
  // carries the right brand in its body, which shows that the status is judged before the text is
  // read.
  std::vector<Case> cases = {
      {"lower-case brand", [](fake::Camera& c) { c.On(kBrand, OK("root.Brand.Brand=axis\nroot.Brand.ProdNbr=M1\n")); },
       true, 10, "axis"},
      {"other brand", [](fake::Camera& c) { c.On(kBrand, OK("root.Brand.Brand=ACME\n")); }, true, 0, ""},
      {"wrong password", [](fake::Camera& c) { Stock(c); }, false, 0, ""},
      {"refuses everyone", [](fake::Camera& c) { Stock(c); c.deny_all = true; }, true, 0, ""},
      {"not found", [](fake::Camera&) {}, true, 0, ""},
      {"server error", [](fake::Camera& c) { c.On(kBrand, Status(500, "root.Brand.Brand=AXIS\n")); }, true, 0, ""},
      {"dropped connection", [](fake::Camera& c) { c.On(kBrand, fake::Reply{.drop = true}); }, true, 0, ""},
  };
  Axis drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    tc.setup(cam);
    // Both exist as variables because Match takes a pointer. The fake camera refuses the bad pair,
    // so the brand is never read.
    Credentials good = cam.creds(), bad{"admin", "wrong"};
    auto m = drv.Match(Context::Background(), cam.ep(), tc.creds ? &good : &bad);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Confidence, tc.confidence);
    EXPECT_EQ(m->Vendor, tc.vendor);
    // The driver's ID is set only on a match, so an empty one goes with confidence 0.
    EXPECT_EQ(m->DriverID, tc.confidence ? "axis" : "");
  }
  // An endpoint without a host is a mistake of the caller and not a camera of another brand, hence
  // an error instead of an empty result.
  auto none = drv.Match(Context::Background(), DeviceEndpoint{}, nullptr);
  ASSERT_FALSE(none);
  // The error wraps ErrProtocol, so callers can test for the kind without comparing the text.
  EXPECT_TRUE(lw::platform::Is(none.error(), lw::onvif::ErrProtocol));
  EXPECT_EQ(none.error().message(), "onvif: protocol error: no host");
}

TEST(Axis, RequestsAndAnswers) {
  using fake::CapsOp;
  using fake::Move;
  using fake::Preset;
  const std::string ptz = "GET /axis-cgi/com/ptz.cgi?camera=1&";
  auto okPTZ = fake::AnswerAll(Status(204));
  // Each row holds a name, the camera's setup, the operation, the requests expected and the error
  // text, empty for success. Speeds are cut toward zero, not rounded: 0.999 gives 99 and 0.004
  // gives 0. Values beyond 1 are held at 100. A refused preset expects an empty request list, as
  // the check comes before sending. The 403 row expects the authentication error instead of a
  // status text.
  std::vector<fake::OpCase<Axis>> cases = {
      {"full speed", okPTZ, Move<Axis>(1.0, -1.0, 0.25), {ptz + "continuouspantiltmove=100,-100&continuouszoommove=25"}, ""},
      {"truncation", okPTZ, Move<Axis>(0.999, -0.5, 0.004), {ptz + "continuouspantiltmove=99,-50&continuouszoommove=0"}, ""},
      {"clamped", okPTZ, Move<Axis>(3, -7, 1.5), {ptz + "continuouspantiltmove=100,-100&continuouszoommove=100"}, ""},
      {"stop", okPTZ, fake::StopOp<Axis>(), {ptz + "continuouspantiltmove=0,0&continuouszoommove=0"}, ""},
      {"preset", okPTZ, Preset<Axis>("12"), {ptz + "gotoserverpresetno=12"}, ""},
      {"preset letters", okPTZ, Preset<Axis>("a1"), {}, "onvif: protocol error: invalid preset id"},
      {"preset sign", okPTZ, Preset<Axis>("-1"), {}, "onvif: protocol error: invalid preset id"},
      {"preset empty", okPTZ, Preset<Axis>(""), {}, "onvif: protocol error: invalid preset id"},
      {"ptz 400", fake::AnswerAll(Status(400)), Preset<Axis>("3"), {ptz + "gotoserverpresetno=3"},
       "onvif: protocol error: ptz status 400"},
      {"properties 500 stops before image", [](fake::Camera& c) { Stock(c); c.On(kProps, Status(500)); },
       CapsOp<Axis>(), {kBrand, kProps}, "onvif: protocol error: Properties status 500"},
      {"image 404", [](fake::Camera& c) { Stock(c); c.On(kImage, Status(404)); }, CapsOp<Axis>(),
       {kBrand, kProps, kImage}, "onvif: protocol error: Image status 404"},
      {"brand 403", [](fake::Camera& c) { c.On(kBrand, Status(403)); }, CapsOp<Axis>(), {kBrand},
       "onvif: authentication failed"},
  };
  Axis drv(LoopbackPolicy());
  fake::RunOpCases(drv, cases);
}

TEST(Axis, ParsersTakeGarbage) {
  EXPECT_EQ(axisCodecs("jpeg"), std::vector<std::string>{});
  // Blanks and case do not matter, the empty item is skipped, and hevc and h265 both count, so
  // h265 appears twice.
  EXPECT_EQ(axisCodecs(" H264 , hevc,,MJPEG,h265 "), (std::vector<std::string>{"h264", "h265", "mjpeg", "h265"}));
  EXPECT_EQ(bestCodec({}), "");
  // The best codec stands in the middle, so neither taking the first nor the last would pass.
  EXPECT_EQ(bestCodec({"mjpeg", "h265", "h264"}), "h265");
  // Neither resolution is a usable size, but both are present, and presence alone decides whether
  // a source becomes a profile.
  std::map<std::string, std::string> kv = {{"root.Image.I0.Appearance.Resolution", "x720"},
                                           {"root.Image.I0.Stream.FPS", "fast"},
                                           {"root.Image.I1.Appearance.Resolution", "99999999999999x-5"}};
  auto p = parseAxisImageProfiles(kv, "");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Width, 0);
  EXPECT_EQ(p[0].FPS, 0);
  // The parser sets no range, so a negative height comes through as it was read.
  EXPECT_EQ(p[1].Height, -5);
}

}  // namespace
}  // namespace lw::driver
