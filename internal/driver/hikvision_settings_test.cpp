/*
 * Runs the Hikvision driver's settings read and write against a fake camera and checks both the
 * results and the exact requests sent. Stock loads the canned ISAPI documents and accepts writes;
 * a test changes an answer by registering another one after it, and the later one wins. The fake
 * does not store what is PUT, so a GET returns the canned text unless a test replaces it. Expected
 * bodies are mostly made by applying Edit to the canned documents, so the comparison also proves
 * that the rest of the text came back untouched.
 */
#include <gtest/gtest.h>

#include "internal/driver/hikvision.h"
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

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kNS = " version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"";

// The offset and the half second both matter: this is 02:01:30.5 UTC, which tests zone conversion,
// the rounding of the drift and the cut to whole seconds on writing.
const std::string kTime = kDecl + "<Time" + kNS + ">\n<timeMode>manual</timeMode>\n"
                          "<localTime>2026-12-17T10:01:30.5+08:00</localTime>\n<timeZone>CST-8:00:00</timeZone>\n</Time>\n";
// The empty hostName next to a filled ipAddress sends hikGetNTP down its fallback path.
const std::string kNTP = kDecl + "<NTPServer" + kNS + "><id>1</id><addressingFormatType>ipaddress</addressingFormatType>"
                         "<hostName></hostName><ipAddress>10.0.0.1</ipAddress><portNo>123</portNo></NTPServer>";
// The CRLF line ends, the indentation and the XML comment must survive an edit byte for byte. The
// padded 55 must still read as a number, and its padding goes when the value is replaced.
const std::string kColor = kDecl + "<Color" + kNS + ">\r\n  <brightnessLevel>50</brightnessLevel>\r\n"
                           "  <contrastLevel>45</contrastLevel>\r\n  <saturationLevel> 55 </saturationLevel>\r\n"
                           "  <hueLevel>50</hueLevel><!-- vendor note -->\r\n</Color>\r\n";
// Two elements differ just in the case of their first letter. A lookup that ignored case would
// find the 9 before the wanted 60.
const std::string kSharp = kDecl + "<Sharpness" + kNS + "><SharpnessLevel>9</SharpnessLevel>"
                           "<sharpnessLevel>60</sharpnessLevel></Sharpness>";
// Each of the three overlays has its own enabled element, so an edit that ignored the section
// would change the wrong one. The name overlay's start tag has an attribute, and TextOverlayList
// begins like TextOverlay, which the section search must both cope with.
const std::string kOverlays =
    kDecl + "<VideoOverlay" + kNS + "><normalizedScreenSize><normalizedScreenWidth>704</normalizedScreenWidth>"
    "</normalizedScreenSize><attribute><transparent>false</transparent></attribute>"
    "<TextOverlayList size=\"8\"><TextOverlay><id>1</id><enabled>true</enabled>"
    "<positionX>0</positionX><displayText>Gate &lt;A&gt;</displayText></TextOverlay></TextOverlayList>"
    "<DateTimeOverlay><enabled>true</enabled><dateStyle>YYYY-MM-DD</dateStyle></DateTimeOverlay>"
    "<channelNameOverlay version=\"2.0\"><enabled>true</enabled><positionX>512</positionX></channelNameOverlay>"
    "</VideoOverlay>";
// The name is stored escaped, so reading must decode it and writing must encode it again.
const std::string kInfo = kDecl + "<DeviceInfo" + kNS + "><deviceName>Yard &amp; Gate</deviceName>"
                          "<model>DS-2CD2143G2-I</model><macAddress>44:19:b6:00:00:01</macAddress>"
                          "<manufacturer>Hikvision</manufacturer></DeviceInfo>";
// The middle entry has an empty id and must be skipped, leaving two channels.
const std::string kList = kDecl + "<StreamingChannelList" + kNS + "><StreamingChannel><id>101</id></StreamingChannel>"
                          "<StreamingChannel><id></id></StreamingChannel>"
                          "<StreamingChannel><id>102</id></StreamingChannel></StreamingChannelList>";
// Both rates are present and differ, 4096 constant and 6144 as the variable cap, so the bitrate
// read shows which element hikBitrateTag chose. The rc argument is the mode that decides it.
std::string ChannelDoc(const std::string& id, const std::string& rc) {
  return kDecl + "<StreamingChannel" + kNS + "><id>" + id + "</id><channelName>Cam &amp; 1</channelName>"
         "<Video><videoCodecType>H.264</videoCodecType><videoResolutionWidth>1920</videoResolutionWidth>"
         "<videoResolutionHeight>1080</videoResolutionHeight><videoQualityControlType>" + rc +
         "</videoQualityControlType><constantBitRate>4096</constantBitRate><vbrUpperCap>6144</vbrUpperCap>"
         "<maxFrameRate>2500</maxFrameRate><GovLength>50</GovLength></Video></StreamingChannel>";
}
// Yields the resolutions 1920x1080 and 1280x720, and 1 to 25 frames per second from the hundredths
// in the rate list. That list runs from high to low, so taking its first entry as the minimum
// would fail.
const std::string kCaps101 = kDecl + "<StreamingChannel><Video>"
                             "<videoResolutionWidth opt=\"1920,1280\">1920</videoResolutionWidth>"
                             "<videoResolutionHeight opt=\"1080,720\">1080</videoResolutionHeight>"
                             "<maxFrameRate opt=\"2500,1250,100\">2500</maxFrameRate>"
                             "<constantBitRate min=\"32\" max=\"16384\">4096</constantBitRate>"
                             "<GovLength min=\"1\" max=\"400\">50</GovLength></Video></StreamingChannel>";
// Holds four ipAddress elements with different values: interface 5, gateway 1, then DNS 2 and 3 in
// the last octet. Mixing up any two shows in FullRead.
const std::string kIface = kDecl + "<NetworkInterface" + kNS + "><id>1</id><IPAddress><ipVersion>v4</ipVersion>"
                           "<addressingType>dynamic</addressingType><ipAddress>10.0.0.5</ipAddress>"
                           "<subnetMask>255.255.255.0</subnetMask><DefaultGateway><ipAddress>10.0.0.1</ipAddress>"
                           "</DefaultGateway><PrimaryDNS><ipAddress>10.0.0.2</ipAddress></PrimaryDNS>"
                           "<SecondaryDNS><ipAddress>10.0.0.3</ipAddress></SecondaryDNS></IPAddress></NetworkInterface>";
const std::string kIRCut = kDecl + "<IrcutFilter" + kNS + "><IrcutFilterType>auto</IrcutFilterType>"
                           "<nightToDayFilterLevel>4</nightToDayFilterLevel></IrcutFilter>";
// Code 1 is one of the two codes that hikCheckPut takes as success.
const std::string kStatusOK = kDecl + "<ResponseStatus" + kNS + "><requestURL>/x</requestURL><statusCode>1</statusCode>"
                              "<statusString>OK</statusString></ResponseStatus>";

// Channel 102 has no capabilities entry, so a full read also covers a channel whose limits are
// unknown. Its lower-case "vbr" checks that the mode is matched without regard to case.
const std::map<std::string, std::string> kDocs = {
    {"/ISAPI/System/time", kTime},
    {"/ISAPI/System/time/ntpServers/1", kNTP},
    {"/ISAPI/Image/channels/1/color", kColor},
    {"/ISAPI/Image/channels/1/sharpness", kSharp},
    {"/ISAPI/System/Video/inputs/channels/1/overlays", kOverlays},
    {"/ISAPI/System/deviceInfo", kInfo},
    {"/ISAPI/Streaming/channels", kList},
    {"/ISAPI/Streaming/channels/101", ChannelDoc("101", "CBR")},
    {"/ISAPI/Streaming/channels/101/capabilities", kCaps101},
    {"/ISAPI/Streaming/channels/102", ChannelDoc("102", "vbr")},
    {"/ISAPI/System/Network/interfaces/1", kIface},
    {"/ISAPI/Image/channels/1/ircutFilter", kIRCut},
};

// Every document readable; PUTs answered with an OK status document.
void Stock(fake::Camera& cam) {
  for (const auto& [path, doc] : kDocs) cam.On("GET " + path, OK(doc, "application/xml"));
  // Returning nullopt passes a request on, so this handler takes the PUTs and leaves the GETs to
  // the answers registered above.
  cam.Handle([](const Req& r) -> std::optional<fake::Reply> {
    if (r.method == "PUT") return OK(kStatusOK, "application/xml");
    return std::nullopt;
  });
}

// The device's clock is 2026-12-17T02:01:30.5Z; the daemon's 90.5 s behind.
lw::platform::Time DaemonNow() { return *lw::platform::ParseRFC3339("2026-12-17T02:00:00Z"); }

TEST(HikvisionSettings, FullRead) {
  Hikvision drv(LoopbackPolicy(), DaemonNow);
  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  auto doc = drv.GetDeviceSettings(Context::Background(), cam.ep(), &creds);
  ASSERT_TRUE(doc) << doc.error().message();
  // The device info document is fetched twice, once for the OSD name and once for the MAC address,
  // and both fetches are in the ten.
  EXPECT_EQ(cam.requests().size(), 14u);  // 10 + 2 per channel with an id (102 has no capabilities answer)
  ASSERT_TRUE(doc->Time);
  // The drift is 90.5 s, and the half rounds away from zero.
  EXPECT_EQ(doc->Time->DriftSeconds, 91);
  // The half second is absent here because the formatter prints whole seconds; the drift above was
  // computed with it.
  EXPECT_EQ(lw::platform::FormatRFC3339(*doc->Time->DeviceTime), "2026-12-17T02:01:30Z");
  EXPECT_EQ(doc->Time->Timezone, "CST-8:00:00");
  EXPECT_FALSE(doc->Time->NTPEnabled);
  EXPECT_EQ(doc->Time->NTPServer, "10.0.0.1");
  ASSERT_TRUE(doc->Imaging);
  EXPECT_EQ(doc->Imaging->Brightness, 50);
  EXPECT_EQ(doc->Imaging->Saturation, 55);
  EXPECT_EQ(doc->Imaging->Sharpness, 60);
  ASSERT_TRUE(doc->OSD);
  EXPECT_TRUE(doc->OSD->ShowTimestamp);
  EXPECT_TRUE(doc->OSD->ShowName);
  EXPECT_EQ(doc->OSD->OverlayText, "Gate <A>");
  EXPECT_EQ(doc->OSD->DeviceName, "Yard & Gate");
  ASSERT_EQ(doc->Encoding.size(), 2u);
  const EncodingProfile& e = doc->Encoding[0];
  EXPECT_EQ(e.Token, "101");
  EXPECT_EQ(e.Name, "Cam & 1");
  EXPECT_EQ(e.Codec, "h264");
  EXPECT_EQ(e.FPS, 25);
  EXPECT_EQ(e.BitrateKbps, 4096);
  EXPECT_EQ(e.GOP, 50);
  EXPECT_EQ(e.Resolutions, (std::vector<std::string>{"1920x1080", "1280x720"}));
  EXPECT_EQ(e.MinFPS, 1);
  EXPECT_EQ(e.MaxFPS, 25);
  EXPECT_EQ(e.MaxBitrate, 16384);
  EXPECT_EQ(doc->Encoding[1].BitrateKbps, 6144);  // VBR with a cap element
  // Missing capabilities cost the channel its limits, not its place in the list.
  EXPECT_TRUE(doc->Encoding[1].Resolutions.empty());
  ASSERT_TRUE(doc->Network);
  EXPECT_TRUE(doc->Network->DHCP);
  EXPECT_EQ(doc->Network->IP, "10.0.0.5");
  EXPECT_EQ(doc->Network->Prefix, 24);
  EXPECT_EQ(doc->Network->Gateway, "10.0.0.1");
  EXPECT_EQ(doc->Network->DNS, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(doc->Network->MAC, "44:19:b6:00:00:01");
  EXPECT_TRUE(doc->Network->ReadOnly);
  ASSERT_EQ(doc->Advanced.size(), 1u);
  EXPECT_EQ(doc->Advanced[0].Key, "ircut");
  EXPECT_EQ(doc->Advanced[0].Value, "auto");
  EXPECT_EQ(doc->Advanced[0].Options, (std::vector<std::string>{"auto", "day", "night"}));
  EXPECT_EQ(doc->Driver, "");
}

TEST(HikvisionSettings, PartialReads) {
  // One driver serves all the blocks, while each block that needs a camera builds its own, so
  // answers do not carry over.
  Hikvision drv(LoopbackPolicy(), DaemonNow);
  {
    // One readable section is enough for the call to succeed. The device info document is missing
    // as well, so this also shows that the OSD section survives without a device name.
    fake::Camera cam;
    cam.On("GET /ISAPI/System/Video/inputs/channels/1/overlays", OK(kOverlays));
    auto creds = cam.creds();
    auto doc = drv.GetDeviceSettings(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_TRUE(doc->OSD);
    EXPECT_FALSE(doc->Time || doc->Imaging || doc->Network);
    EXPECT_TRUE(doc->Encoding.empty() && doc->Advanced.empty());
  }
  {
    // With nothing readable the call fails as a whole, and the error reported is that of the time
    // section, the first one tried.
    fake::Camera cam;
    auto creds = cam.creds();
    auto doc = drv.GetDeviceSettings(Context::Background(), cam.ep(), &creds);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "onvif: protocol error: /ISAPI/System/time status 404");
  }
  {
    fake::Camera cam;
    Stock(cam);
    // Replaces the stock interface document with an awkward one: static addressing, a mask with
    // gaps that must give prefix 0, and an empty secondary DNS that must be left out of the list.
    cam.On("GET /ISAPI/System/Network/interfaces/1",
           OK("<i><addressingType>static</addressingType><subnetMask>255.0.255.0</subnetMask>"
              "<PrimaryDNS><ipAddress>1.1.1.1</ipAddress></PrimaryDNS><SecondaryDNS><ipAddress></ipAddress>"
              "</SecondaryDNS></i>"));
    auto creds = cam.creds();
    auto doc = drv.GetDeviceSettings(Context::Background(), cam.ep(), &creds);
    ASSERT_TRUE(doc && doc->Network);
    EXPECT_FALSE(doc->Network->DHCP);
    EXPECT_EQ(doc->Network->Prefix, 0);
    EXPECT_EQ(doc->Network->DNS, std::vector<std::string>{"1.1.1.1"});
  }
  // An empty endpoint yields no host, so both calls stop before they use a camera or the null
  // credentials.
  EXPECT_EQ(drv.GetDeviceSettings(Context::Background(), DeviceEndpoint{}, nullptr).error(), ErrUnsupported);
  EXPECT_EQ(drv.ApplyDeviceSettings(Context::Background(), DeviceEndpoint{}, nullptr, DeviceSettingsPatch{}),
            ErrUnsupported);
}

// Replaces the first match, so from must be chosen with the order of the document in mind: in
// kColor, ">50<" hits the brightness although the hue is 50 too. A pattern that isn't found is
// reported with its text, to tell a stale table entry from a driver failure.
std::string Edit(std::string doc, const std::string& from, const std::string& to) {
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return doc.replace(at, from.size(), to);
}

TEST(HikvisionSettings, Apply) {
  // setup prepares the camera, want is the complete request log in order, and err is the full
  // message, empty for success.
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    DeviceSettingsPatch patch;
    std::vector<Req> want;
    std::string err;
  };
  const std::string color = "/ISAPI/Image/channels/1/color", sharp = "/ISAPI/Image/channels/1/sharpness";
  const std::string overlays = "/ISAPI/System/Video/inputs/channels/1/overlays", time = "/ISAPI/System/time";
  const std::string ch101 = "/ISAPI/Streaming/channels/101", ircut = "/ISAPI/Image/channels/1/ircutFilter";
  const std::string ntp = "/ISAPI/System/time/ntpServers/1";
  // Unlike kDecl this has no line break, because it must equal the driver's own declaration byte
  // for byte in the documents the driver builds from scratch.
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The .75 shows that the written time is cut and not rounded: the expected text ends in second
  // 05.
  auto when = *lw::platform::ParseRFC3339("2026-01-02T03:04:05.75Z");
  // Builds a setup in which PUTs to one path get the answer r and other PUTs succeed. It calls
  // Stock first so that its own handler, registered later, wins. The path and the reply are
  // captured by value because the setup runs long after failPut has returned.
  auto failPut = [](std::string path, fake::Reply r) {
    return [path, r](fake::Camera& c) {
      Stock(c);
      c.Handle([path, r](const Req& q) -> std::optional<fake::Reply> {
        if (q.method != "PUT") return std::nullopt;
        if (q.target == path) return r;
        return OK(kStatusOK);
      });
    };
  };
  // The rows show two scopes of failure. Within a section an error stops the remaining steps: a
  // missing brightness means that sharpness isn't even fetched. Between sections it does not:
  // after the time write fails, imaging is still written. The message names the failed section,
  // and protocol errors appear there as a general sentence while errors about the caller's input
  // keep their wording.
  std::vector<Case> cases = {
      {"brightness edits two characters", Stock, {.Imaging = ImagingPatch{.Brightness = 70}},
       {R("GET " + color), Req("PUT", color, Edit(kColor, ">50<", ">70<"))}, ""},
      {"colour and sharpness", Stock,
       {.Imaging = ImagingPatch{.Contrast = 1, .Saturation = 2, .Sharpness = 3}},
       {R("GET " + color), Req("PUT", color, Edit(Edit(kColor, ">45<", ">1<"), "> 55 <", ">2<")), R("GET " + sharp),
        Req("PUT", sharp, Edit(kSharp, ">60<", ">3<"))},
       ""},
      {"missing brightness writes nothing",
       [](fake::Camera& c) {
         // Registered after Stock so that it replaces the colour document with one lacking
         // brightnessLevel. The edit then fails in memory, and the log must hold the GET and no
         // PUT.
         Stock(c);
         c.On("GET /ISAPI/Image/channels/1/color", OK("<Color><contrastLevel>1</contrastLevel></Color>"));
       },
       {.Imaging = ImagingPatch{.Brightness = 1, .Sharpness = 2}}, {R("GET " + color)},
       "device settings apply failed: imaging: unexpected response from the device"},
      {"time fails, imaging stays written", failPut(time, Status(500)),
       {.Time = TimePatch{.Timezone = "UTC"}, .Imaging = ImagingPatch{.Brightness = 70}},
       {R("GET " + time),
        Req("PUT", time, decl + "<Time><timeMode>manual</timeMode><localTime>2026-12-17T02:01:30+00:00</localTime>"
                                "<timeZone>UTC</timeZone></Time>"),
        R("GET " + color), Req("PUT", color, Edit(kColor, ">50<", ">70<"))},
       "device settings apply failed: time: unexpected response from the device"},
      {"device time means manual mode", Stock, {.Time = TimePatch{.DeviceTime = when, .NTPEnabled = true}},
       {R("GET " + time),
        Req("PUT", time, decl + "<Time><timeMode>manual</timeMode><localTime>2026-01-02T03:04:05+00:00</localTime>"
                                "<timeZone>CST-8:00:00</timeZone></Time>")},
       ""},
      {"NTP server only", Stock, {.Time = TimePatch{.NTPServer = "ntp&pool"}},
       {R("GET " + time),
        Req("PUT", ntp, decl + "<NTPServer><id>1</id><addressingFormatType>hostname</addressingFormatType>"
                               "<hostName>ntp&amp;pool</hostName><portNo>123</portNo>"
                               "<synchronizeInterval>60</synchronizeInterval></NTPServer>"),
        Req("PUT", time, decl + "<Time><timeMode>manual</timeMode><localTime>2026-12-17T02:01:30+00:00</localTime>"
                                "<timeZone>CST-8:00:00</timeZone></Time>")},
       ""},
      {"NTP on, empty server not written", Stock, {.Time = TimePatch{.NTPEnabled = true, .NTPServer = ""}},
       {R("GET " + time), Req("PUT", time, decl + "<Time><timeMode>NTP</timeMode><timeZone>CST-8:00:00</timeZone></Time>")},
       ""},
      {"show name off", Stock, {.OSD = OSDPatch{.ShowName = false}},
       {R("GET " + overlays),
        Req("PUT", overlays,
            Edit(kOverlays, "<channelNameOverlay version=\"2.0\"><enabled>true", "<channelNameOverlay version=\"2.0\"><enabled>false"))},
       ""},
      {"overlay text and name", Stock, {.OSD = OSDPatch{.DeviceName = "a<b", .OverlayText = "x & y"}},
       {R("GET " + overlays), Req("PUT", overlays, Edit(kOverlays, "Gate &lt;A&gt;", "x &amp; y")),
        R("GET /ISAPI/System/deviceInfo"),
        Req("PUT", "/ISAPI/System/deviceInfo", Edit(kInfo, "Yard &amp; Gate", "a&lt;b"))},
       ""},
      {"encoding fps and bitrate", Stock,
       {.Encoding = {EncodingPatch{.Token = "101", .FPS = 15, .BitrateKbps = 2048}}},
       {R("GET " + ch101),
        Req("PUT", ch101, Edit(Edit(ChannelDoc("101", "CBR"), ">2500<", ">1500<"), ">4096<", ">2048<"))},
       ""},
      {"codec change sends nothing", Stock, {.Encoding = {EncodingPatch{.Token = "101", .Codec = "h264"}}}, {},
       "device settings apply failed: encoding: unexpected response from the device"},
      {"token stays one path segment", Stock, {.Encoding = {EncodingPatch{.Token = "1/2?x"}}},
       {R("GET /ISAPI/Streaming/channels/1%2F2%3Fx")},
       "device settings apply failed: encoding: unexpected response from the device"},
      {"second patch fails, first stays written", Stock,
       {.Encoding = {EncodingPatch{.Token = "101", .GOP = 25}, EncodingPatch{.Token = "102", .Width = 1}}},
       {R("GET " + ch101), Req("PUT", ch101, Edit(ChannelDoc("101", "CBR"), ">50<", ">25<")),
        R("GET /ISAPI/Streaming/channels/102"),
        Req("PUT", "/ISAPI/Streaming/channels/102", Edit(ChannelDoc("102", "vbr"), ">1920<", ">1<"))},
       ""},
      {"ircut and unknown key", Stock, {.Advanced = {{"ircut", "night"}, {"foo", "1"}}},
       {R("GET " + ircut), Req("PUT", ircut, Edit(kIRCut, ">auto<", ">night<"))},
       "device settings apply failed: advanced: unknown advanced field \"foo\""},
      {"ircut mode case counts", Stock, {.Advanced = {{"ircut", "Day"}}}, {},
       "device settings apply failed: advanced: invalid ircut mode \"Day\" (want one of [auto day night])"},
      {"device rejects the write", failPut(ircut, OK("<ResponseStatus><statusCode>4</statusCode>"
                                                    "<statusString>Invalid Operation</statusString></ResponseStatus>")),
       {.Advanced = {{"ircut", "day"}}},
       {R("GET " + ircut), Req("PUT", ircut, Edit(kIRCut, ">auto<", ">day<"))},
       "device settings apply failed: advanced: unexpected response from the device"},
      {"empty answer is success", failPut(ircut, OK("")), {.Advanced = {{"ircut", "day"}}},
       {R("GET " + ircut), Req("PUT", ircut, Edit(kIRCut, ">auto<", ">day<"))}, ""},
      {"forbidden", failPut(ircut, Status(403)), {.Advanced = {{"ircut", "day"}}},
       {R("GET " + ircut), Req("PUT", ircut, Edit(kIRCut, ">auto<", ">day<"))},
       "device settings apply failed: advanced: the device rejected the credentials"},
  };
  Hikvision drv(LoopbackPolicy(), DaemonNow);
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new camera for each case gives it an empty request log, which the comparison below relies
    // on.
    fake::Camera cam;
    tc.setup(cam);
    auto creds = cam.creds();
    Error err = drv.ApplyDeviceSettings(Context::Background(), cam.ep(), &creds, tc.patch);
    // A null error is compared as an empty string, the form the table uses for success.
    EXPECT_EQ(err ? err.message() : "", tc.err);
    // Compares the whole log, so a superfluous read, a changed order or a write after a failed
    // edit breaks the case, even if the returned error is right.
    EXPECT_EQ(cam.requests(), tc.want);
  }
}

}  // namespace
}  // namespace lw::driver
