/*
 * Runs the driver against a scripted fake camera and compares both its results and the exact
 * requests it sends. Stock supplies the answers for identification and capabilities, while the PTZ
 * test answers every request with one fixed status and checks the query strings. The two parsers
 * are also called directly, for input that the scripted camera does not give. A changed path,
 * parameter order or rounding in the driver shows up here as a different request.
 */
#include "internal/driver/vivotek.h"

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

const std::string kIdentity =
    "GET /cgi-bin/viewer/getparam.cgi?system_info_modelname&system_info_firmwareversion&system_info_serialnumber";
// Built by appending, so the parameter order has to stay the same as in the driver's longer query.
const std::string kCapsForm = kIdentity + "&capability_ptzenabled&capability_nmediastream";
const std::string kVideoIn = "GET /cgi-bin/viewer/getparam.cgi?videoin_c0";

// The defaults describe a recognised camera with two streams and PTZ. The id lines go into both
// getparam answers, since Match and Capabilities each read them from their own request.
void Stock(fake::Camera& cam, const std::string& fw = "FD9391-EHTV-VVTK-0102a", const std::string& streams = "2",
           const std::string& ptz = "5") {
  std::string id = "system_info_modelname='FD9391-EHTV'\nsystem_info_firmwareversion='" + fw +
                   "'\nsystem_info_serialnumber='0002D1A00001'\n";
  cam.On(kIdentity, OK(id));
  cam.On(kCapsForm, OK(id + "capability_ptzenabled=" + ptz + "\ncapability_nmediastream=" + streams + "\n"));
  // The lines are uneven on purpose: a dotted key and an upper-case codec to normalise, a
  // resolution without a width, a bit rate below 1000, and a key with a space. Three streams are
  // always listed, so the profile count in a case depends on the stream count alone.
  cam.On(kVideoIn, OK("videoin.c0.s0.codectype=H264\n"
                      "videoin_c0_s0_resolution=1920x1080\n"
                      "videoin_c0_s0_h264_maxframe=30\n"
                      "videoin_c0_s0_h264_bitrate=4000000\n"
                      "videoin_c0_s1_codectype=h264\n"
                      "videoin_c0_s1_resolution=x480\n"
                      "videoin_c0_s1_h264_bitrate=999\n"
                      "videoin_c0_s2_codectype=mjpeg\n"
                      "videoin_c0_s2_resolution=640x360\n"
                      "bad key=1\n"));
}

TEST(Vivotek, MatchAndCapabilities) {
  struct Case {
    const char* name;
    std::string fw, streams, ptz;
    int confidence;
    std::string manufacturer;
    size_t profiles;
    bool ptzOn;
  };
  // The stream counts "0", "7" and "" all fall back to three profiles. The masks cover both halves
  // of the PTZ rule: 1 has bit 0 alone, 28 has the others without it, and 5 and 29 have both. An
  // empty firmware version gives no match, yet Capabilities still succeeds.
  std::vector<Case> cases = {
      {"brand in firmware", "FD9391-VVTK-0102a", "2", "5", 10, "VIVOTEK", 2, true},
      {"brand in lower case", "fd9391-vvtk-0102a", "0", "1", 10, "VIVOTEK", 3, false},
      {"no brand", "0102a", "7", "28", 8, "", 3, false},
      {"missing stream count", "0102a", "", "29", 8, "", 3, true},
      {"no firmware", "", "2", "5", 0, "", 2, true},
  };
  Vivotek drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    Stock(cam, tc.fw, tc.streams, tc.ptz);
    auto creds = cam.creds();
    auto m = drv.Match(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Confidence, tc.confidence);
    if (tc.confidence) {
      EXPECT_EQ(m->Vendor, "Vivotek");
      EXPECT_EQ(m->Model, "FD9391-EHTV");
    }
    // The request list checked below must hold the two Capabilities requests alone, without the
    // one Match sent.
    cam.clear();
    auto caps = drv.Capabilities(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(caps) << caps.error().message();
    EXPECT_EQ(cam.requests(), (std::vector<Req>{R(kCapsForm), R(kVideoIn)}));
    EXPECT_EQ(caps->Native.at("manufacturer"), tc.manufacturer);
    EXPECT_EQ(caps->Native.at("model"), "FD9391-EHTV");
    EXPECT_EQ(caps->Native.at("serial"), "0002D1A00001");
    EXPECT_EQ(caps->Native.at("driver"), "vivotek");
    EXPECT_EQ(caps->PTZ, tc.ptzOn);
    // An ASSERT, because the lines below index into Profiles and must not run on a shorter list.
    ASSERT_EQ(caps->Profiles.size(), tc.profiles);
    EXPECT_EQ(caps->Profiles[0].Codec, "h264");
    EXPECT_EQ(caps->Profiles[0].Width, 1920);
    EXPECT_EQ(caps->Profiles[0].FPS, 30);
    EXPECT_EQ(caps->Profiles[0].BitrateKbps, 4000);
    EXPECT_EQ(caps->Profiles[1].Width, 0);  // resolution begins with x
    EXPECT_EQ(caps->Profiles[1].Height, 0);
    EXPECT_EQ(caps->Profiles[1].BitrateKbps, 0);
    if (tc.profiles == 3) { EXPECT_EQ(caps->Profiles[2].Kind, "tertiary"); }
    std::vector<std::string> codecs = {"h264", "h264", "mjpeg"};
    // Cuts the full list to the expected number of streams: a count of 2 leaves "h264", "h264".
    codecs.resize(tc.profiles);
    EXPECT_EQ(caps->Codecs, codecs);
  }
}

TEST(Vivotek, ProfilesSkipEmptyStreams) {
  std::vector<StreamProfile> p;
  std::vector<std::string> c;
  // Stream 0 is absent and stream 1 has a codec but an empty resolution, which is enough to keep
  // it. A stream count of 0 makes the parser look at all three positions.
  parseVivotekProfiles(parseVivotekKV("videoin_c0_s1_codectype='MJPEG'\nvideoin_c0_s1_mjpeg_maxframe=15.0\n"
                                      "videoin_c0_s1_resolution=''\n"),
                       0, p, c);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Kind, "main");
  EXPECT_EQ(p[0].Token, "1");
  EXPECT_EQ(p[0].Codec, "mjpeg");
  EXPECT_EQ(p[0].FPS, 15);
  // Covers the quote edge cases: '' becomes an empty value that is still stored, and a single
  // quote stays.
  EXPECT_EQ(parseVivotekKV("a.b='x'\nq=''\nr='\n"), (std::map<std::string, std::string>{{"a_b", "x"}, {"q", ""}, {"r", "'"}}));
}

// Each case gives a name, the camera's answer, the operation, the requests expected in order, and
// the error text, empty for success.
TEST(Vivotek, PTZRequests) {
  using fake::AnswerAll;
  using fake::Move;
  using fake::Preset;
  const std::string cam = "GET /cgi-bin/viewer/camctrl.cgi?channel=0&";
  const std::string stopA = cam + "auto=stop", stopZ = cam + "zoom=stop";
  auto ok = AnswerAll(Status(200));
  // The numbers follow from scaling and rounding: zoom 0.3 times 8 is 2.4, sent as 2; pan -0.2
  // gives vx=-20 and speed 25.4, sent as 25; pan 2 is held at 100 and 127. Pan 0.005 is the
  // smallest that still moves, as 0.5 rounds up to 1. The refused preset names expect an empty
  // request list, so the check has to come before any sending.
  std::vector<fake::OpCase<Vivotek>> cases = {
      {"pan and tilt", ok, Move<Vivotek>(0.5, -0.25, 0), {cam + "vx=50&vy=-25&vs=64"}, ""},
      {"tiny pan rounds to stop", ok, Move<Vivotek>(0.004, 0, 0), {stopA, stopZ}, ""},
      {"zoom in", ok, Move<Vivotek>(0, 0, 0.3), {cam + "zooming=tele&zs=2"}, ""},
      {"zoom out", AnswerAll(Status(204)), Move<Vivotek>(0, 0, -1), {cam + "zooming=wide&zs=8"}, ""},
      {"pan and zoom", ok, Move<Vivotek>(-0.2, 0, 0.5), {cam + "vx=-20&vy=0&vs=25", cam + "zooming=tele&zs=4"}, ""},
      {"out of range held", ok, Move<Vivotek>(2, 0, 0), {cam + "vx=100&vy=0&vs=127"}, ""},
      {"slow move speed at least 1", ok, Move<Vivotek>(0.005, 0, 0), {cam + "vx=1&vy=0&vs=1"}, ""},
      {"failed pan sends no zoom", AnswerAll(Status(404)), Move<Vivotek>(0.5, 0, 0.5), {cam + "vx=50&vy=0&vs=64"},
       "onvif: protocol error: ptz status 404"},
      {"stop sends both even when the first fails", AnswerAll(Status(500)), fake::StopOp<Vivotek>(), {stopA, stopZ},
       "onvif: protocol error: ptz status 500"},
      {"preset with a space", ok, Preset<Vivotek>("gate 1&x"),
       {"GET /cgi-bin/viewer/recall.cgi?channel=0&recall=gate+1%26x"}, ""},
      {"preset of 30 bytes", ok, Preset<Vivotek>(std::string(30, 'p')),
       {"GET /cgi-bin/viewer/recall.cgi?channel=0&recall=" + std::string(30, 'p')}, ""},
      {"preset of 31 bytes", ok, Preset<Vivotek>(std::string(31, 'p')), {}, "onvif: protocol error: invalid preset name"},
      {"empty preset", ok, Preset<Vivotek>(""), {}, "onvif: protocol error: invalid preset name"},
  };
  Vivotek drv(LoopbackPolicy());
  fake::RunOpCases(drv, cases);
}

}  // namespace
}  // namespace lw::driver
