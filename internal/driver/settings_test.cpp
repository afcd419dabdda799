/*
 * Exercises the device-settings document and its patch through their JSON forms, then the two
 * helpers that report a partly failed change. Text goes in through the small Decode wrapper and
 * comes out through DumpJson, so most expectations compare whole JSON strings and thereby fix key
 * order as well as content. The patch tests check that an absent field stays distinct from a zero
 * one. The last two tests build Error values by hand and look at the text and the detail that come
 * out. No device or network is involved.
 */
#include "internal/driver/settings.h"

#include <gtest/gtest.h>

#include "internal/driver/driver.h"
#include "internal/egress/egress.h"
#include "internal/onvif/errors.h"
#include "internal/platform/json.h"

namespace lw::driver {
namespace {

template <class T>
Result<T> Decode(std::string_view text) {
  return lw::platform::DecodeJson<T>(text);
}
using lw::platform::DumpJson;
using lw::platform::Errorf;
using lw::platform::Json;

// The expected text pins which zero values are dropped. An empty timezone and a min_fps of 0
// vanish, while show_name and dhcp are written although false. An advanced field's false read_only
// is left out, unlike the network section's true one.
TEST(DeviceSettings, WritesRequiredKeysAndLeavesEmptyOptionalOnesOut) {
  DeviceSettings s;
  s.Driver = "hikvision";
  s.Time = TimeSettings{.DeviceTime = lw::platform::ParseRFC3339("2026-03-01T08:05:09.5Z").value(),
                        .DriftSeconds = -3,
                        .NTPEnabled = true};
  s.OSD = OSDSettings{.DeviceName = "Gate"};
  // Brightness 0 is a reported value and must be written; Contrast and Saturation are nullopt and
  // must not appear. Testing the number instead of the optional would lose the 0.
  s.Imaging = ImagingSettings{.Brightness = 0, .Sharpness = 60};
  s.Encoding = {EncodingProfile{.Token = "101", .Codec = "h264", .Width = 1920, .Height = 1080, .FPS = 25,
                                .BitrateKbps = 4096, .GOP = 50, .Resolutions = {"1920x1080", "1280x720"},
                                .MaxFPS = 30}};
  s.Network = NetworkSettings{.DHCP = false, .IP = "10.0.0.5", .Prefix = 24};
  s.Advanced = {AdvancedField{.Key = "ircut", .Label = "IR-cut filter", .Value = "auto", .Type = "enum",
                              .Options = {"auto", "day", "night"}}};
  EXPECT_EQ(DumpJson(Json(s)),
            R"({"driver":"hikvision",)"
            R"("time":{"device_time":"2026-03-01T08:05:09.5Z","drift_seconds":-3,"ntp_enabled":true},)"
            R"("osd":{"device_name":"Gate","show_timestamp":false,"show_name":false},)"
            R"("imaging":{"brightness":0,"sharpness":60},)"
            R"("encoding":[{"token":"101","codec":"h264","width":1920,"height":1080,"fps":25,"bitrate_kbps":4096,)"
            R"("gop":50,"resolutions":["1920x1080","1280x720"],"max_fps":30}],)"
            R"("network":{"dhcp":false,"ip":"10.0.0.5","prefix":24,"read_only":true},)"
            R"("advanced":[{"key":"ircut","label":"IR-cut filter","value":"auto","type":"enum",)"
            R"("options":["auto","day","night"]}]})");

  // A device without a clock, and a document with nothing read.
  DeviceSettings no_clock{.Time = TimeSettings{}};
  // A present time section without a clock still writes device_time, as the zero time, and
  // drift_seconds 0. Only the timezone and the NTP server, both empty, are left out.
  EXPECT_EQ(DumpJson(Json(no_clock)),
            R"({"time":{"device_time":"0001-01-01T00:00:00Z","drift_seconds":0,"ntp_enabled":false}})");
  EXPECT_EQ(DumpJson(Json(DeviceSettings{})), "{}");

  // The JSON form reads back into the same document.
  auto back = Decode<DeviceSettings>(DumpJson(Json(s)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The structs declare no equality operator, so the round trip is compared through the JSON text.
  EXPECT_EQ(DumpJson(Json(*back)), DumpJson(Json(s)));
  auto back_zero = Decode<DeviceSettings>(DumpJson(Json(no_clock)));
  ASSERT_TRUE(back_zero.has_value()) << back_zero.error().message();
  // The zero time must turn back into nullopt when read; otherwise a device without a clock would
  // seem to report the year 1.
  EXPECT_FALSE(back_zero->Time->DeviceTime.has_value());
}

TEST(DeviceSettingsPatch, TellsAbsentFieldsFromZeroValues) {
  auto p = Decode<DeviceSettingsPatch>(
      R"({"time":{"ntp_enabled":false,"timezone":null},"imaging":{"brightness":0},)"
      R"("encoding":[{"token":"102","fps":0}],"advanced":{"ircut":"night"}})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->Time.has_value());
  EXPECT_EQ(p->Time->NTPEnabled, std::optional<bool>(false));
  EXPECT_FALSE(p->Time->Timezone.has_value());
  EXPECT_FALSE(p->Time->DeviceTime.has_value());
  EXPECT_FALSE(p->OSD.has_value());
  ASSERT_TRUE(p->Imaging.has_value());
  EXPECT_EQ(p->Imaging->Brightness, std::optional<int>(0));
  EXPECT_FALSE(p->Imaging->Contrast.has_value());
  ASSERT_EQ(p->Encoding.size(), 1u);
  EXPECT_EQ(p->Encoding[0].Token, "102");
  EXPECT_EQ(p->Encoding[0].FPS, std::optional<int>(0));
  EXPECT_FALSE(p->Encoding[0].Width.has_value());
  EXPECT_EQ(p->Advanced.at("ircut"), "night");
  // Writing the patch again must keep the zeros that were sent (false, brightness 0, fps 0) and
  // drop the null timezone.
  EXPECT_EQ(DumpJson(Json(*p)),
            R"({"time":{"ntp_enabled":false},"imaging":{"brightness":0},"encoding":[{"token":"102","fps":0}],)"
            R"("advanced":{"ircut":"night"}})");

  auto timed = Decode<DeviceSettingsPatch>(R"({"time":{"device_time":"2026-03-01T09:05:09+01:00"}})");
  ASSERT_TRUE(timed.has_value()) << timed.error().message();
  // The offset is applied on reading: 09:05:09 at +01:00 is the instant 08:05:09 UTC, and
  // formatting gives the UTC form.
  EXPECT_EQ(lw::platform::FormatRFC3339(*timed->Time->DeviceTime), "2026-03-01T08:05:09Z");
}

// A malformed patch must fail as a whole, since a half-decoded one could send a device a change
// nobody asked for. The zero time is accepted when reading DeviceSettings but refused here.
TEST(DeviceSettingsPatch, RefusesMalformedPatches) {
  for (const char* text : {
           R"({"encoding":[{"fps":25}]})",                          // token missing
           R"({"imaging":{"brightness":"high"}})",                   // wrong type
           R"({"time":{"device_time":"yesterday"}})",                // not a time
           R"({"time":{"device_time":"0001-01-01T00:00:00Z"}})",     // the zero time is no instant to set
           R"({"time":{"device_time":"1200-01-01T00:00:00Z"}})",     // beyond the clock's range
           R"({"advanced":{"ircut":1}})",                           // value not text
           R"([])",
       }) {
    EXPECT_FALSE(Decode<DeviceSettingsPatch>(text).has_value()) << text;
  }
}

TEST(DeviceSettingsPatch, EmptyMeansNothingToSend) {
  EXPECT_TRUE(DeviceSettingsPatch{}.Empty());
  EXPECT_TRUE(DeviceSettingsPatch{.Encoding = {}}.Empty());
  EXPECT_TRUE(Decode<DeviceSettingsPatch>(R"({"encoding":[],"advanced":{}})")->Empty());
  DeviceSettingsPatch advanced_only;
  advanced_only.Advanced["daynight"] = "auto";
  EXPECT_FALSE(advanced_only.Empty());
  // A section that is present counts even when none of its fields is set: Empty looks at presence,
  // not at contents.
  EXPECT_FALSE(DeviceSettingsPatch{.OSD = OSDPatch{}}.Empty());
  DeviceSettingsPatch one_encoder;
  one_encoder.Encoding.push_back(EncodingPatch{.Token = "1"});
  EXPECT_FALSE(one_encoder.Empty());
}

TEST(SectionErrors, ListsFailedSectionsInNameOrder) {
  SectionErrors none;
  // With no failed section the Error is nil and tests false, so a caller can return ToError()
  // without checking the map first.
  EXPECT_FALSE(none.ToError());

  SectionErrors one{.Sections = {{"imaging", "unexpected response from the device"}}};
  EXPECT_EQ(one.ToError().message(), "device settings apply failed: imaging: unexpected response from the device");

  // The entries are given as time, osd, advanced; the map sorts them, which makes the message the
  // same whatever order the sections failed in.
  SectionErrors three{.Sections = {{"time", "t"}, {"osd", "o"}, {"advanced", "unknown advanced field \"x\""}}};
  Error err = three.ToError();
  EXPECT_EQ(err.message(), "device settings apply failed: advanced: unknown advanced field \"x\"; osd: o; time: t");

  // Callers find the entries through any wrapping.
  Error wrapped = Errorf("apply device settings: %w", err);
  // The pointer leads to the detail carried inside the error, so both entries and messages survive
  // the added prefix.
  const SectionErrors* got = lw::platform::As<SectionErrors>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Sections.size(), 3u);
  EXPECT_EQ(got->Sections.at("osd"), "o");
}

TEST(SummarizeSectionErr, MapsCausesToOperatorMessages) {
  struct Case {
    Error err;
    std::string want;
  };
  // ErrProtocol is joined first, yet the login message is expected: the order of the rules
  // decides, not the order of the causes.
  const Error both = lw::platform::Join({lw::onvif::ErrProtocol, lw::onvif::ErrAuth});
  // Where a known cause matches, the fixed message replaces the whole text, so prefixes such as
  // "set time: " and details such as "http 500" disappear. The unknown-field error matches no
  // cause and keeps its own text.
  for (const auto& tc : {
           Case{Errorf("set time: %w", lw::onvif::ErrAuth), "the device rejected the credentials"},
           Case{Errorf("%w: resolve cam: no such host", lw::egress::ErrUnreachable), "could not reach the device"},
           Case{lw::egress::ErrBlocked, "device endpoint resolves to a blocked address"},
           Case{Errorf("%w: http 500", lw::onvif::ErrProtocol), "unexpected response from the device"},
           Case{Errorf("osd: %w", ErrUnsupported), "not supported by the device"},
           Case{Error::New("unknown advanced field \"x\""), "unknown advanced field \"x\""},
           Case{both, "the device rejected the credentials"},  // the first rule wins
       }) {
    EXPECT_EQ(summarizeSectionErr(tc.err), tc.want) << tc.err.message();
  }
}

}  // namespace
}  // namespace lw::driver
