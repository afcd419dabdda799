/*
 * Runs the Uniview driver against a fake camera on loopback and checks what it makes of canned
 * answers and which requests it sends. Envelope wraps a JSON payload in the response frame the
 * driver unwraps, and Info and kStreamData supply the payloads for device info and stream list.
 * Stock scripts both on a camera, and a test may then replace one of them to spoil a single step.
 * The PTZ test hands a table to the shared runner, which compares requests and error texts.
 */
#include "internal/driver/uniview.h"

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

// Serves both as the route key, matched exactly, and through R as the expected request. A driver
// that asks for another target gets a 404.
const std::string kInfo = "GET /LAPI/V1.0/System/DeviceBasicInfo";
const std::string kStreams = "GET /LAPI/V1.0/Channels/0/Media/Video/Streams/DetailInfos";

// data is pasted in as raw JSON, so a caller passes an object or the word null, not plain text.
// The texts say Succeed even when a code is non-zero, so a refusal has to come from the numbers.
std::string Envelope(const std::string& data, int response = 0, int status = 0) {
  return R"({"Response":{"ResponseURL":"/LAPI/V1.0/x","CreatedID":-1,"ResponseCode":)" + std::to_string(response) +
         R"(,"SubResponseCode":0,"ResponseString":"Succeed","StatusCode":)" + std::to_string(status) +
         R"(,"StatusString":"Succeed","Data":)" + data + "}}";
}

// The keys differ in the case of their first letter, and Capabilities still expects serial and
// manufacturer to be read. maker is not escaped, so it must not contain a quote or a backslash.
std::string Info(const std::string& maker) {
  return Envelope(R"({"DeviceModel":"IPC3614SR3","serialNumber":"210235C3","FirmwareVersion":"IPC_G6103-B0013",)"
                  R"("manufacturer":")" + maker + R"(","HardWareVersion":"B"})");
}

// The streams are listed out of order on purpose: 3, 1, 2. ID 1 has a null Enabled and still
// counts as enabled, while ID 2 has 0 and is dropped, which leaves 1 as main and 3 as sub.
const std::string kStreamData = R"({"Num":3,"VideoStreamInfos":[
  {"ID":3,"Enabled":1,"VideoEncodeInfo":{"EncodeFormat":0,"Resolution":{"Width":640,"Height":360},"BitRate":512,"FrameRate":15}},
  {"ID":1,"Enabled":null,"VideoEncodeInfo":{"EncodeFormat":2,"Resolution":{"Width":2688,"Height":1520},"BitRate":4096,"FrameRate":25,"GOP":50}},
  {"ID":2,"Enabled":0,"VideoEncodeInfo":{"EncodeFormat":1,"Resolution":{"Width":1280,"Height":720},"BitRate":1024,"FrameRate":25}}]})";

void Stock(fake::Camera& cam) {
  cam.On(kInfo, OK(Info("Uniview"), "application/json"));
  cam.On(kStreams, OK(Envelope(kStreamData), "application/json"));
}

TEST(Uniview, MatchConfidence) {
  struct Case {
    const char* name;
    std::string body;
    int confidence;
  };
  // A full score needs the maker as a word of its own: "Zhejiang UNIVIEW Technologies" gives 10,
  // "unvarnished" stays at 8. Model and firmware are required first, so UNV without firmware gives
  // 0. The nested case is balanced brackets 100000 deep, which a parser that recurses per level
  // could overflow the stack on.
  std::vector<Case> cases = {
      {"UNV", Info("UNV"), 10},
      {"uniview in any case", Info("Zhejiang UNIVIEW Technologies"), 10},
      {"another maker", Info("OEM Vision"), 8},
      {"unv inside a word", Info("unvarnished"), 8},
      {"non-zero response code", Envelope(R"({"DeviceModel":"M","FirmwareVersion":"F"})", 3), 0},
      {"no firmware", Envelope(R"({"DeviceModel":"M","Manufacturer":"UNV"})"), 0},
      {"not JSON", "<html>login</html>", 0},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), 0},
      {"model is a number", Envelope(R"({"DeviceModel":5,"FirmwareVersion":"F"})"), 0},
  };
  Uniview drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    cam.On(kInfo, OK(tc.body, "application/json"));
    auto creds = cam.creds();
    auto m = drv.Match(Context::Background(), cam.ep(), &creds);
    // An answer that is not recognised is still a successful Match with confidence 0, not an
    // error.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Confidence, tc.confidence);
    // The cases with a non-zero score build their body with Info, so one model fits them.
    if (tc.confidence) {
      EXPECT_EQ(m->DriverID, "uniview");
      EXPECT_EQ(m->Vendor, "Uniview");
      EXPECT_EQ(m->Model, "IPC3614SR3");
    }
  }
}

TEST(Uniview, Capabilities) {
  Uniview drv(LoopbackPolicy());
  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  auto caps = drv.Capabilities(Context::Background(), cam.ep(), &creds);
  ASSERT_TRUE(caps) << caps.error().message();
  // The fake records a request after login succeeds, so the digest challenges do not show up here.
  // Device info has to be asked before the streams.
  EXPECT_EQ(cam.requests(), (std::vector<Req>{R(kInfo), R(kStreams)}));
  ASSERT_EQ(caps->Profiles.size(), 2u);
  EXPECT_EQ(caps->Profiles[0].Kind, "main");
  EXPECT_EQ(caps->Profiles[0].Token, "1");
  EXPECT_EQ(caps->Profiles[0].Codec, "h265");
  EXPECT_EQ(caps->Profiles[0].Width, 2688);
  EXPECT_EQ(caps->Profiles[0].Height, 1520);
  EXPECT_EQ(caps->Profiles[0].FPS, 25);
  EXPECT_EQ(caps->Profiles[0].BitrateKbps, 4096);
  EXPECT_EQ(caps->Profiles[1].Kind, "sub");
  EXPECT_EQ(caps->Profiles[1].Token, "3");
  // EncodeFormat 0 has no codec name here, yet the stream is kept as a profile. Its empty codec is
  // left out of Codecs below.
  EXPECT_EQ(caps->Profiles[1].Codec, "");
  EXPECT_EQ(caps->Codecs, (std::vector<std::string>{"h265"}));
  // The whole map is compared, so an added key fails the test too; the hardware version in the
  // answer is not passed on.
  EXPECT_EQ(caps->Native, (std::map<std::string, std::string>{{"manufacturer", "Uniview"},
                                                               {"model", "IPC3614SR3"},
                                                               {"firmware", "IPC_G6103-B0013"},
                                                               {"serial", "210235C3"},
                                                               {"driver", "uniview"}}));
}

TEST(Uniview, BadAnswers) {
  struct Case {
    const char* name;
    std::string streams;
    std::string err;  // prefix of the error text
  };
  // One bad value refuses the whole list instead of skipping a stream. The error text tells the
  // layers apart: "lapi envelope" for the frame, "lapi data" for the payload, including a missing
  // one. The truncated case keeps 40 bytes, which end inside the ResponseURL text. A code of 0.5
  // must not be cut down to 0 and pass as success.
  std::vector<Case> cases = {
      {"fraction for an integer",
       Envelope(R"({"VideoStreamInfos":[{"ID":1,"VideoEncodeInfo":{"FrameRate":25.5}}]})"),
       "onvif: protocol error: lapi data: "},
      {"text for an integer", Envelope(R"({"VideoStreamInfos":[{"ID":"1"}]})"), "onvif: protocol error: lapi data: "},
      {"list is an object", Envelope(R"({"VideoStreamInfos":{}})"), "onvif: protocol error: lapi data: "},
      {"no Data", R"({"Response":{"ResponseCode":0,"StatusCode":0}})", "onvif: protocol error: lapi data: "},
      {"status code", Envelope("{}", 0, 7), "onvif: protocol error: lapi response 0 status 7"},
      {"truncated", Envelope(kStreamData).substr(0, 40), "onvif: protocol error: lapi envelope: "},
      {"code is a fraction", R"({"Response":{"ResponseCode":0.5}})", "onvif: protocol error: lapi envelope: "},
      {"empty list", Envelope(R"({"VideoStreamInfos":[]})"), ""},
      {"all disabled", Envelope(R"({"VideoStreamInfos":[{"ID":1,"Enabled":0}]})"), ""},
  };
  Uniview drv(LoopbackPolicy());
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    Stock(cam);
    // Replaces the stream answer Stock has just set; device info stays good, so the outcome
    // depends on the stream list.
    cam.On(kStreams, OK(tc.streams, "application/json"));
    auto creds = cam.creds();
    auto caps = drv.Capabilities(Context::Background(), cam.ep(), &creds);
    if (tc.err.empty()) {
      ASSERT_TRUE(caps) << caps.error().message();
      EXPECT_TRUE(caps->Profiles.empty());
      EXPECT_TRUE(caps->Codecs.empty());
    } else {
      ASSERT_FALSE(caps);
      EXPECT_TRUE(lw::platform::Is(caps.error(), lw::onvif::ErrProtocol));
      // Compares the start only, since some expected texts end where further detail follows.
      EXPECT_EQ(caps.error().message().substr(0, tc.err.size()), tc.err) << caps.error().message();
    }
  }
}

TEST(Uniview, PTZRequests) {
  using fake::AnswerAll;
  using fake::Move;
  using fake::Preset;
  // Takes the speeds already scaled to whole percent: a move of 1.0, 0, -0.3 is expected as 100,
  // 0, -30.
  auto xml = [](int p, int t, int z) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PTZData><pan>" + std::to_string(p) + "</pan><tilt>" +
           std::to_string(t) + "</tilt><zoom>" + std::to_string(z) + "</zoom></PTZData>";
  };
  const std::string cont = "/ISAPI/PTZCtrl/channels/1/continuous";
  const std::string goto7 = "/LAPI/V1.0/Channels/1/PTZ/Presets/7/Goto";
  // Moves go to the ISAPI path as XML, presets to the LAPI path with an empty body. Stop is a move
  // with three zeros, and 204 counts as success. A preset needs more than HTTP 200: status 2
  // inside the envelope fails it. The id "../x" would alter the path, so it is refused with no
  // request recorded.
  std::vector<fake::OpCase<Uniview>> cases = {
      {"move", AnswerAll(OK("")), Move<Uniview>(1.0, 0, -0.3), {Req("PUT", cont, xml(100, 0, -30))}, ""},
      {"stop", AnswerAll(Status(204)), fake::StopOp<Uniview>(), {Req("PUT", cont, xml(0, 0, 0))}, ""},
      {"move refused", AnswerAll(Status(400)), Move<Uniview>(0.5, 0.5, 0), {Req("PUT", cont, xml(50, 50, 0))},
       "onvif: protocol error: continuous status 400"},
      {"preset", AnswerAll(OK(Envelope("null"))), Preset<Uniview>("7"), {Req("PUT", goto7, "")}, ""},
      {"preset status code", AnswerAll(OK(Envelope("null", 0, 2))), Preset<Uniview>("7"), {Req("PUT", goto7, "")},
       "onvif: protocol error: lapi response 0 status 2"},
      {"preset 404", AnswerAll(Status(404)), Preset<Uniview>("7"), {Req("PUT", goto7, "")},
       "onvif: protocol error: goto preset status 404"},
      {"preset not numeric", AnswerAll(OK("")), Preset<Uniview>("../x"), {}, "onvif: protocol error: invalid preset id"},
  };
  Uniview drv(LoopbackPolicy());
  fake::RunOpCases(drv, cases);
}

}  // namespace
}  // namespace lw::driver
