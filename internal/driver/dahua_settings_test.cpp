/*
 * Runs the driver's settings read and settings apply against a scripted HTTP camera and checks the
 * resulting document or error, mostly together with the exact list of requests. Stock gives a
 * camera readable tables and accepts writes; single cases then override a reply to provoke a
 * failure. The read tests show that a section which cannot be fetched is left out while the others
 * survive. The apply tests pin which reads come before a write, how its keys are ordered, and
 * which section an error names. Request lists are compared in order, so an added, missing or
 * swapped request fails the test.
 */
#include <gtest/gtest.h>

#include "internal/driver/dahua.h"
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

// The table name is appended directly, so kCfg + "NTP" serves both as a route key for the fake
// camera and, through R, as an expected request.
const std::string kCfg = "GET /cgi-bin/configManager.cgi?action=getConfig&name=";
const std::string kSet = "GET /cgi-bin/configManager.cgi?action=setConfig";
const std::string kClock = "GET /cgi-bin/global.cgi?action=getCurrentTime";

// Several values are deliberately awkward, and the assertions in FullRead depend on them: a
// contrast padded with spaces, a fractional saturation, a capitalised "True", an empty second DNS
// entry, and a second stream that gives its size as one resolution string where the first has
// separate width and height. Changing a value here also changes the URLs expected in Apply,
// because writes are completed from these tables.
const std::map<std::string, std::string> kTables = {
    {"Locales", "table.Locales.DSTEnable=false\r\ntable.Locales.TimeZone=1\r\ntable.Locales.TimeFormat=yyyy-MM-dd\r\n"},
    {"NTP", "table.NTP.Address=pool.ntp.org\r\ntable.NTP.Enable=true\r\ntable.NTP.Port=123\r\n"},
    {"VideoColor", "table.VideoColor[0][0].Brightness=50\r\ntable.VideoColor[0][0].Contrast= 45 \r\n"
                   "table.VideoColor[0][0].Saturation=50.5\r\ntable.VideoColor[0][0].Hue=50\r\n"},
    {"VideoWidget", "table.VideoWidget[0].ChannelTitle.EncodeBlend=true\r\n"
                    "table.VideoWidget[0].TimeTitle.EncodeBlend=false\r\n"
                    "table.VideoWidget[0].CustomTitle[0].Text=Gate 1|Yard\r\n"},
    {"General", "table.General.MachineName=Front door\r\ntable.General.LocalNo=8\r\n"},
    {"Encode", "table.Encode[0].MainFormat[0].Video.Compression=H.265\r\n"
               "table.Encode[0].MainFormat[0].Video.Width=2688\r\ntable.Encode[0].MainFormat[0].Video.Height=1520\r\n"
               "table.Encode[0].MainFormat[0].Video.FPS=20\r\ntable.Encode[0].MainFormat[0].Video.BitRate=6144\r\n"
               "table.Encode[0].MainFormat[0].Video.GOP=40\r\n"
               "table.Encode[0].ExtraFormat[0].Video.Compression=H.264\r\n"
               "table.Encode[0].ExtraFormat[0].Video.resolution=1920x1080\r\n"
               "table.Encode[0].ExtraFormat[0].Video.FPS=15\r\n"},
    {"Network", "table.Network.Domain=dahua\r\ntable.Network.eth0.IPAddress=10.0.0.7\r\n"
                "table.Network.eth0.SubnetMask=255.255.254.0\r\ntable.Network.eth0.DefaultGateway=10.0.0.1\r\n"
                "table.Network.eth0.PhysicalAddress=3c:ef:8c:00:00:01\r\ntable.Network.eth0.DhcpEnable=True\r\n"
                "table.Network.eth0.DnsServers[0]=10.0.0.2\r\ntable.Network.eth0.DnsServers[1]=\r\n"},
    {"VideoInDayNight", "table.VideoInDayNight[0][0].Mode=Auto\r\ntable.VideoInDayNight[0][0].Delay=6\r\n"},
};

// Must run before a case's own overrides: cases call Stock first and then register the same route
// again, relying on the later reply to replace this one.
void Stock(fake::Camera& cam) {
  for (const auto& [name, body] : kTables) cam.On(kCfg + name, OK(body));
  cam.On(kClock, OK("result=2024-03-01 12:00:00\r\n"));
  // The needle "action=set" covers both setConfig and setCurrentTime, so one handler accepts
  // configuration and clock writes alike. Returning nullopt leaves a read to the replies
  // registered above.
  cam.Handle([](const Req& r) -> std::optional<fake::Reply> {
    if (r.target.find("action=set") != std::string::npos) return OK("OK\r\n");
    return std::nullopt;
  });
}

// The device clock reads 11:00:00 UTC; the daemon's is 90.4 s ahead.
lw::platform::Time DaemonNow() {
  // This is 11:01:30.4 UTC; the odd 0.4 s makes the drift a fraction, so the test also covers its
  // reduction to whole seconds.
  return *lw::platform::ParseRFC3339("2024-03-01T11:00:00Z") + std::chrono::milliseconds(90400);
}

TEST(DahuaSettings, FullRead) {
  Dahua drv(LoopbackPolicy(), DaemonNow);
  fake::Camera cam;
  Stock(cam);
  auto creds = cam.creds();
  auto doc = drv.GetDeviceSettings(Context::Background(), cam.ep(), &creds);
  ASSERT_TRUE(doc) << doc.error().message();
  // The NTP table is fetched twice in a row, and both requests belong to the expectation. The
  // order follows the sections: time, imaging, on-screen display, encoding, network, then
  // day/night.
  EXPECT_EQ(cam.requests(),
            (std::vector<Req>{R(kClock), R(kCfg + "Locales"), R(kCfg + "NTP"), R(kCfg + "NTP"), R(kCfg + "VideoColor"),
                              R(kCfg + "VideoWidget"), R(kCfg + "General"), R(kCfg + "Encode"), R(kCfg + "Network"),
                              R(kCfg + "VideoInDayNight")}));
  ASSERT_TRUE(doc->Time);
  // The camera reports 12:00:00 without a zone; the Locales value 1 is taken as one hour ahead of
  // UTC, which gives 11:00:00Z.
  EXPECT_EQ(lw::platform::FormatRFC3339(*doc->Time->DeviceTime), "2024-03-01T11:00:00Z");
  // Drift is device time minus daemon time: 11:00:00 - 11:01:30.4 = -90.4, kept as -90. A negative
  // value means that the camera is behind.
  EXPECT_EQ(doc->Time->DriftSeconds, -90);
  EXPECT_EQ(doc->Time->Timezone, "1");
  EXPECT_TRUE(doc->Time->NTPEnabled);
  EXPECT_EQ(doc->Time->NTPServer, "pool.ntp.org");
  ASSERT_TRUE(doc->Imaging);
  EXPECT_EQ(doc->Imaging->Brightness, 50);
  // The table holds " 45 ", so surrounding spaces have to be trimmed before the number is parsed.
  EXPECT_EQ(doc->Imaging->Contrast, 45);
  // 50.5 is not a whole number, so the field stays unset instead of becoming 50 or failing the
  // imaging section.
  EXPECT_EQ(doc->Imaging->Saturation, std::nullopt);
  EXPECT_EQ(doc->Imaging->Sharpness, std::nullopt);
  ASSERT_TRUE(doc->OSD);
  EXPECT_TRUE(doc->OSD->ShowName);
  EXPECT_FALSE(doc->OSD->ShowTimestamp);
  EXPECT_EQ(doc->OSD->OverlayText, "Gate 1|Yard");
  EXPECT_EQ(doc->OSD->DeviceName, "Front door");
  // The table has no ExtraFormat[1], so no third entry is made up for it.
  ASSERT_EQ(doc->Encoding.size(), 2u);
  EXPECT_EQ(doc->Encoding[0].Token, "main");
  EXPECT_EQ(doc->Encoding[0].Name, "main");
  EXPECT_EQ(doc->Encoding[0].Codec, "h265");
  EXPECT_EQ(doc->Encoding[0].GOP, 40);
  EXPECT_EQ(doc->Encoding[1].Token, "sub");
  // This width comes from splitting "1920x1080", since the second stream has no Width key.
  EXPECT_EQ(doc->Encoding[1].Width, 1920);
  EXPECT_EQ(doc->Encoding[1].FPS, 15);
  ASSERT_TRUE(doc->Network);
  EXPECT_FALSE(doc->Network->DHCP);  // "True" is not "true"
  EXPECT_EQ(doc->Network->Prefix, 23);
  EXPECT_EQ(doc->Network->IP, "10.0.0.7");
  // DnsServers[1] is present but blank, and blank entries are dropped rather than listed.
  EXPECT_EQ(doc->Network->DNS, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(doc->Network->MAC, "3c:ef:8c:00:00:01");
  ASSERT_EQ(doc->Advanced.size(), 1u);
  EXPECT_EQ(doc->Advanced[0].Key, "daynight");
  EXPECT_EQ(doc->Advanced[0].Value, "Auto");
}

TEST(DahuaSettings, PartialReads) {
  Dahua drv(LoopbackPolicy(), DaemonNow);
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    std::string err;  // empty: a document
    // These choose which checks follow a successful read; a case that expects an error leaves both
    // false, because the loop moves on before looking at them.
    bool time, advancedOnly;
  };
  // One readable table is enough for a document, even if it only fills Advanced. With nothing
  // readable the call fails, and the error is the refusal or the failed clock request. A getConfig
  // answer with an error text in its body counts as a failed read. A zone of 5.5 costs only the
  // converted time: the raw zone text is kept.
  std::vector<Case> cases = {
      {"only day/night", [](fake::Camera& c) { c.On(kCfg + "VideoInDayNight", OK(kTables.at("VideoInDayNight"))); },
       "", false, true},
      {"everything refused", [](fake::Camera& c) { Stock(c); c.deny_all = true; }, "onvif: authentication failed",
       false, false},
      {"rejected tables, no clock",
       [](fake::Camera& c) {
         c.Handle([](const Req& r) {
           return std::optional(r.target.find("getConfig") != std::string::npos ? OK("Error\r\nBad Request\r\n")
                                                                                 : Status(404));
         });
       },
       "onvif: protocol error: getCurrentTime status 404", false, false},
      {"zone not whole hours",
       [](fake::Camera& c) { Stock(c); c.On(kCfg + "Locales", OK("table.Locales.TimeZone=5.5\r\n")); }, "", true, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    tc.setup(cam);
    auto creds = cam.creds();
    auto doc = drv.GetDeviceSettings(Context::Background(), cam.ep(), &creds);
    if (!tc.err.empty()) {
      ASSERT_FALSE(doc);
      // Only the first 30 characters are compared. For the clock case that is "onvif: protocol
      // error: getCurr", so the status is not part of the check; the authentication text has 28
      // characters and must therefore match in full.
      EXPECT_EQ(doc.error().message().substr(0, 30), tc.err.substr(0, 30)) << doc.error().message();
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().message();
    if (tc.advancedOnly) {
      EXPECT_FALSE(doc->Time || doc->Imaging || doc->OSD || doc->Network);
      EXPECT_EQ(doc->Advanced.size(), 1u);
    }
    if (tc.time) {
      ASSERT_TRUE(doc->Time);
      // Without a whole-hour zone the clock reading cannot be turned into UTC, so the time is
      // absent and the drift stays at 0 instead of being computed from a wrong offset.
      EXPECT_FALSE(doc->Time->DeviceTime);
      EXPECT_EQ(doc->Time->DriftSeconds, 0);
      EXPECT_EQ(doc->Time->Timezone, "5.5");
    }
  }
}

TEST(DahuaSettings, Apply) {
  struct Case {
    const char* name;
    std::function<void(fake::Camera&)> setup;
    // Fields left out of a patch mean "do not change". If the camera wants related keys together,
    // the driver fills them from its read: a new width of 1280 for "sub" is sent as 1280x1080,
    // with the height taken from the Encode table.
    DeviceSettingsPatch patch;
    // An empty list states that the patch was turned down before anything was sent, as for
    // sharpness, a codec change or a time zone change. A list that ends in a read states that
    // nothing was written.
    std::vector<std::string> want;  // requests after the reads they need
    // The text names the section that failed. Sections applied earlier are not undone: in the
    // "time and osd" case the NTP write has already gone out when the name write fails.
    std::string err;
  };
  auto at = [](const char* t) { return *lw::platform::ParseRFC3339(t); };
  // Every time patch that passes validation starts with these three reads, even an empty one, so a
  // broken clock request fails it at once.
  const std::string clockReads[] = {kClock, kCfg + "Locales", kCfg + "NTP"};
  std::vector<std::string> timeRead(std::begin(clockReads), std::end(clockReads));
  // The first list is taken by value, so appending to it leaves timeRead unchanged for the next
  // case.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Builds a setup in which requests containing the needle get the given reply. The needle and the
  // reply are captured by value because the returned function, and the handler it installs, run
  // after this call has ended.
  auto failing = [](std::string needle, fake::Reply r) {
    return [needle, r](fake::Camera& c) {
      Stock(c);
      c.Handle([needle, r](const Req& q) -> std::optional<fake::Reply> {
        // Tested before the general acceptance of writes, since a needle such as
        // "General.MachineName" occurs in a request that also contains "action=set". It has to win
        // over the replies from Stock too, or the failing clock case would get a good clock.
        if (q.target.find(needle) != std::string::npos) return r;
        if (q.target.find("action=set") != std::string::npos) return OK("OK");
        return std::nullopt;
      });
    };
  };
  // Keys within a write are sorted, whatever the order of the patch: "sub" comes first there, yet
  // FPS, Height and Width of the main stream follow in alphabetical order only because ExtraFormat
  // sorts before MainFormat. Setting 10:00 UTC sends 11:00 in zone 1, but 10:00 if the zone text
  // cannot be read as a number. Tokens are case-sensitive, so "Main" is unknown, and "tertiary"
  // fails because the table does not report that format.
  std::vector<Case> cases = {
      {"brightness and contrast in one sorted write", Stock,
       {.Imaging = ImagingPatch{.Brightness = 55, .Contrast = -3}},
       {kCfg + "VideoColor", kSet + "&VideoColor[0][0].Brightness=55&VideoColor[0][0].Contrast=-3"}, ""},
      {"sharpness refused, nothing written", Stock, {.Imaging = ImagingPatch{.Brightness = 1, .Sharpness = 2}}, {},
       "device settings apply failed: imaging: not supported by the device"},
      {"missing brightness key", [](fake::Camera& c) { Stock(c); c.On(kCfg + "VideoColor", OK("table.VideoColor[0][0].Hue=1\n")); },
       {.Imaging = ImagingPatch{.Brightness = 55}}, {kCfg + "VideoColor"},
       "device settings apply failed: imaging: unexpected response from the device"},
      {"NTP pair in key order", Stock, {.Time = TimePatch{.NTPEnabled = false}},
       with(timeRead, {kCfg + "NTP", kSet + "&NTP.Address=pool.ntp.org&NTP.Enable=false"}), ""},
      {"device time in the device's zone", Stock, {.Time = TimePatch{.DeviceTime = at("2024-03-01T10:00:00Z")}},
       with(timeRead, {"GET /cgi-bin/global.cgi?action=setCurrentTime&time=2024-03-01%2011%3A00%3A00"}), ""},
      {"unreadable zone sends UTC",
       [](fake::Camera& c) { Stock(c); c.On(kCfg + "Locales", OK("table.Locales.TimeZone=GMT+01:00\n")); },
       {.Time = TimePatch{.DeviceTime = at("2024-03-01T10:00:00Z")}},
       with(timeRead, {"GET /cgi-bin/global.cgi?action=setCurrentTime&time=2024-03-01%2010%3A00%3A00"}), ""},
      {"time zone refused before any request", Stock, {.Time = TimePatch{.Timezone = "2", .NTPServer = "x"}}, {},
       "device settings apply failed: time: timezone editing not supported on dahua yet"},
      {"empty time patch still reads the clock", failing("getCurrentTime", Status(500)), {.Time = TimePatch{}},
       {kClock}, "device settings apply failed: time: unexpected response from the device"},
      {"time and osd, osd fails", failing("General.MachineName", OK("Error")),
       {.Time = TimePatch{.NTPServer = "a b"}, .OSD = OSDPatch{.DeviceName = "Gate 1"}},
       with(timeRead, {kCfg + "NTP", kSet + "&NTP.Address=a%20b&NTP.Enable=true",
                       kSet + "&General.MachineName=Gate%201"}),
       "device settings apply failed: osd: unexpected response from the device"},
      {"overlay keys", Stock, {.OSD = OSDPatch{.OverlayText = "x+y:z", .ShowTimestamp = true, .ShowName = false}},
       {kCfg + "VideoWidget",
        kSet + "&VideoWidget[0].ChannelTitle.EncodeBlend=false&VideoWidget[0].CustomTitle[0].Text=x%2By%3Az"
               "&VideoWidget[0].TimeTitle.EncodeBlend=true"},
       ""},
      {"encoding, main and sub in one write", Stock,
       {.Encoding = {EncodingPatch{.Token = "sub", .Width = 1280}, EncodingPatch{.Token = "main", .Width = 1280, .FPS = 15}}},
       {kCfg + "Encode",
        kSet + "&Encode[0].ExtraFormat[0].Video.resolution=1280x1080&Encode[0].MainFormat[0].Video.FPS=15"
               "&Encode[0].MainFormat[0].Video.Height=1520&Encode[0].MainFormat[0].Video.Width=1280"},
       ""},
      {"unknown token", Stock, {.Encoding = {EncodingPatch{.Token = "Main", .FPS = 1}}}, {kCfg + "Encode"},
       "device settings apply failed: encoding: unexpected response from the device"},
      {"format not reported", Stock, {.Encoding = {EncodingPatch{.Token = "tertiary", .FPS = 1}}}, {kCfg + "Encode"},
       "device settings apply failed: encoding: unexpected response from the device"},
      {"codec refused before reading", Stock, {.Encoding = {EncodingPatch{.Token = "main", .Codec = "h264"}}}, {},
       "device settings apply failed: encoding: not supported by the device"},
      {"day/night and an unknown key", Stock, {.Advanced = {{"daynight", "Color"}, {"ircut", "auto"}}},
       {kSet + "&VideoInDayNight[0][0].Mode=Color"},
       "device settings apply failed: advanced: unknown advanced field \"ircut\""},
      {"day/night mode spelled wrong", Stock, {.Advanced = {{"daynight", "Black White"}}}, {},
       "device settings apply failed: advanced: invalid day/night mode \"Black White\" (want one of [Color Auto "
       "BlackWhite])"},
      {"rejected write", failing("action=setConfig", OK("")), {.Advanced = {{"daynight", "BlackWhite"}}},
       {kSet + "&VideoInDayNight[0][0].Mode=BlackWhite"},
       "device settings apply failed: advanced: unexpected response from the device"},
  };
  Dahua drv(LoopbackPolicy(), DaemonNow);
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake::Camera cam;
    tc.setup(cam);
    auto creds = cam.creds();
    Error err = drv.ApplyDeviceSettings(Context::Background(), cam.ep(), &creds, tc.patch);
    // Success is mapped to an empty text, so one comparison covers cases with and without an
    // error.
    EXPECT_EQ(err ? err.message() : "", tc.err);
    std::vector<Req> want;
    for (auto& w : tc.want) want.push_back(R(w));
    // Checked after failures as well, which proves how far the driver got before it gave up.
    EXPECT_EQ(cam.requests(), want);
  }
  // A patch with no sections is unsupported and is answered without a usable endpoint or
  // credentials. This differs from a patch holding an empty TimePatch, which still reads the
  // clock.
  EXPECT_EQ(drv.ApplyDeviceSettings(Context::Background(), DeviceEndpoint{}, nullptr, DeviceSettingsPatch{}),
            ErrUnsupported);
}

}  // namespace
}  // namespace lw::driver
