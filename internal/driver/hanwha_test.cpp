/*
 * Tests the Hanwha driver against a fake camera that answers by request line and records what it
 * was asked. Stock supplies the usual device information and profile answers, and single cases
 * replace one of them. The first two tests check the returned match and capabilities, the last one
 * the exact requests and error texts through a table run by fake::RunOpCases.
 */
#include "internal/driver/hanwha.h"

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

// Method and target together: the same strings register answers with the fake camera and name the
// requests expected afterwards.
const std::string kInfo = "GET /stw-cgi/system.cgi?msubmenu=deviceinfo&action=view";
const std::string kProfiles = "GET /stw-cgi/media.cgi?msubmenu=videoprofile&action=view";

void Stock(fake::Camera& cam) {
  // "WiseNet" stands only in the description and in mixed case, so the stock answer scores 10 only
  // if values are searched without regard to case. The CRLF line ends must not show up in the
  // values compared later.
  cam.On(kInfo, OK("Model=XNO-6080R\r\nFirmwareVersion=2.10.01_20230101\r\nSerialNumber=ZC7B6V2K\r\n"
                   "DeviceType=NWC\r\nConnectedMACAddress=00:09:18:00:00:01\r\nDescription=WiseNet camera\r\n"));
  // The numbers are out of order and only some keys carry the channel prefix. Profiles 1, 3 and 5
  // should survive: 0 is below the first valid number, 2 has no encoding type and 7 comes fourth.
  cam.On(kProfiles, OK("Channel.0.Profile.5.EncodingType=MJPEG\n"
                       "Channel.0.Profile.5.Resolution=640x360\n"
                       "Profile.1.EncodingType=H.264\n"
                       "Profile.1.Resolution=1920x1080\n"
                       "Profile.1.FrameRate=30\n"
                       "Profile.1.Bitrate=6144\n"
                       "Channel.0.Profile.3.EncodingType=H265\n"
                       "Channel.0.Profile.3.Resolution=1280x720\n"
                       "Channel.0.Profile.7.EncodingType=H264\n"
                       "Channel.0.Profile.0.EncodingType=H264\n"
                       "Profile.2.Name=no encoding type\n"));
}

TEST(Hanwha, MatchConfidence) {
  struct Case {
    const char* name;
    std::string info;  // device information body; empty: stock answer
    // 0 means that no match is expected, which is still a successful result.
    int confidence;
  };
  std::vector<Case> cases = {
      {"wisenet in a value", "", 10},
      {"samsung", "Model=SNO-1\nFirmwareVersion=1.0\nBrand=SAMSUNG Techwin\n", 10},
      {"hanwha in a value", "Model=QNV-1\nFirmwareVersion=1.0\nVendor=Hanwha Vision\n", 10},
      {"no brand words", "Model=XNV-1\nFirmwareVersion=1.0\n", 8},
      {"brand word in a key only", "Model=XNV-1\nFirmwareVersion=1.0\nWisenet=yes\n", 8},
      {"no firmware", "Model=XNV-1\nDescription=Wisenet\n", 0},
      {"no model", "FirmwareVersion=1.0\n", 0},
  };
  Hanwha drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new camera for each case keeps a replaced answer from reaching the next one.
    fake::Camera cam;
    Stock(cam);
    if (!tc.info.empty()) cam.On(kInfo, OK(tc.info));
    auto creds = cam.creds();
    auto m = drv.Match(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Confidence, tc.confidence);
    if (tc.confidence) {
      EXPECT_EQ(m->DriverID, "hanwha");
      EXPECT_EQ(m->Vendor, "Hanwha");
    } else {
      EXPECT_EQ(m->DriverID, "");
    }
  }
}

TEST(Hanwha, Capabilities) {
  Hanwha drv(LoopbackPolicy());
  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  auto caps = drv.Capabilities(Context::Background(), cam.ep(), &creds);
  ASSERT_TRUE(caps) << caps.error().message();
  // Exactly one request for each document, device information first.
  EXPECT_EQ(cam.requests(), (std::vector<Req>{R(kInfo), R(kProfiles)}));
  ASSERT_EQ(caps->Profiles.size(), 3u);
  const char* kinds[] = {"main", "sub", "tertiary"};
  // Tokens keep the camera's own numbers, although the profiles are the first, second and third of
  // the list.
  const char* tokens[] = {"1", "3", "5"};
  const char* codecs[] = {"h264", "h265", "mjpeg"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(caps->Profiles[i].Kind, kinds[i]);
    EXPECT_EQ(caps->Profiles[i].Token, tokens[i]);
    EXPECT_EQ(caps->Profiles[i].Codec, codecs[i]);
    EXPECT_EQ(caps->Profiles[i].RTSPURI, "");
  }
  EXPECT_EQ(caps->Profiles[0].Width, 1920);
  EXPECT_EQ(caps->Profiles[0].FPS, 30);
  EXPECT_EQ(caps->Profiles[0].BitrateKbps, 6144);
  EXPECT_EQ(caps->Profiles[2].Height, 360);
  EXPECT_EQ(caps->Codecs, (std::vector<std::string>{"h264", "h265", "mjpeg"}));
  EXPECT_FALSE(caps->PTZ);
  EXPECT_EQ(caps->Native, (std::map<std::string, std::string>{{"manufacturer", "Hanwha"},
                                                               {"model", "XNO-6080R"},
                                                               {"firmware", "2.10.01_20230101"},
                                                               {"serial", "ZC7B6V2K"},
                                                               {"driver", "hanwha"}}));

  // An unknown codec keeps its profile but adds no codec; no usable keys: nothing.
  std::vector<StreamProfile> p;
  std::vector<std::string> c;
  // Only number 2 is usable: "x" is not numeric, and the last number has more than nine digits, so
  // it is dropped before any conversion.
  parseHanwhaProfiles("Profile.2.EncodingType=VP9\nProfile.x.EncodingType=H264\nProfile.99999999999999.EncodingType=H264\n", p, c);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Token, "2");
  EXPECT_EQ(p[0].Codec, "");
  EXPECT_TRUE(c.empty());
  // parseHanwhaProfiles appends, so the earlier profile has to go first.
  p.clear();
  // "Profile..EncodingType" has nothing between head and tail: its 21 characters are just their
  // sum, which the size test refuses.
  parseHanwhaProfiles("=\n\n==\nProfile..EncodingType=H264\r\n", p, c);
  EXPECT_TRUE(p.empty());
}

TEST(Hanwha, RequestsAndAnswers) {
  using fake::CapsOp;
  using fake::Move;
  using fake::Preset;
  const std::string ptz = "GET /stw-cgi/ptzcontrol.cgi?";
  const std::string cont = ptz + "msubmenu=continuous&action=control&Channel=0&NormalizedSpeed=True&";
  auto okPTZ = fake::AnswerAll(OK("OK"));
  // Each case gives a name, the camera setup, the call, the requests expected and the error text,
  // empty for success. The truncation case shows speeds being cut, not rounded: -99.9 becomes -99
  // and 1.9 becomes 1. An empty request list shows that a bad preset is refused before anything is
  // sent, and the 500 case expects no profile request after the failed first one.
  std::vector<fake::OpCase<Hanwha>> cases = {
      {"move", okPTZ, Move<Hanwha>(0.5, -0.25, 0), {cont + "Pan=50&Tilt=-25&Zoom=0"}, ""},
      {"truncation", okPTZ, Move<Hanwha>(-0.999, 0.019, 1), {cont + "Pan=-99&Tilt=1&Zoom=100"}, ""},
      {"stop", okPTZ, fake::StopOp<Hanwha>(), {cont + "Pan=0&Tilt=0&Zoom=0"}, ""},
      {"preset", okPTZ, Preset<Hanwha>("3"), {ptz + "msubmenu=preset&action=control&Channel=0&PresetNo=3"}, ""},
      {"preset sign", okPTZ, Preset<Hanwha>("+3"), {}, "onvif: protocol error: invalid preset id"},
      {"preset letters", okPTZ, Preset<Hanwha>("home"), {}, "onvif: protocol error: invalid preset id"},
      {"ptz 404", nullptr, Move<Hanwha>(0, 0, 0.5), {cont + "Pan=0&Tilt=0&Zoom=50"},
       "onvif: protocol error: ptz status 404"},
      {"deviceinfo 500", [](fake::Camera& c) { c.On(kInfo, Status(500)); }, CapsOp<Hanwha>(), {kInfo},
       "onvif: protocol error: deviceinfo status 500"},
      {"videoprofile 404", [](fake::Camera& c) { Stock(c); c.On(kProfiles, Status(404)); }, CapsOp<Hanwha>(),
       {kInfo, kProfiles}, "onvif: protocol error: videoprofile status 404"},
  };
  Hanwha drv(LoopbackPolicy());
  fake::RunOpCases(drv, cases);
}

}  // namespace
}  // namespace lw::driver
