/*
 * Checks the lenient number reading, the order in which a host is chosen and the JSON form of a
 * candidate. The first two run tables of inputs against expected results, and the last goes from
 * record to text and back. The tests share no state and need no device.
 */
#include "internal/driver/driver.h"

#include <gtest/gtest.h>

#include "internal/platform/json.h"

namespace lw::driver {
namespace {

TEST(AtoiSafe, ReadsLenientlyAndFallsBackToZero) {
  struct Case {
    std::string_view in;
    int want;
  };
  // "4096." and "1.2.3" are cut at the first dot and give 4096 and 1. " 25" gives 0 because
  // leading blanks are not skipped, and "0x10" because reading stops at the x with text left over.
  for (auto tc : {Case{"", 0}, Case{"25", 25}, Case{"25.000", 25}, Case{"-7", -7}, Case{"+8", 8}, Case{".5", 0},
                  Case{"25 fps", 0}, Case{" 25", 0}, Case{"4096.", 4096}, Case{"1.2.3", 1}, Case{"abc", 0},
                  Case{"-", 0}, Case{"+-5", 0}, Case{"--5", 0}, Case{"99999999999", 0}, Case{"0x10", 0}}) {
    EXPECT_EQ(atoiSafe(tc.in), tc.want) << '"' << tc.in << '"';
  }
}

TEST(DeriveHost, FollowsTheHostChoiceOrder) {
  struct Case {
    const char* name;
    DeviceEndpoint ep;
    std::string want;
  };
  // Fields not named in a case stay empty, so each row shows which source wins among those set.
  // "fd00::5" without brackets does not split into host and port, so it comes back whole.
  std::vector<Case> cases = {
      {"host wins", {.IP = "10.0.0.1", .Host = "cam.local:8080", .ONVIFURL = "http://10.0.0.2/onvif"}, "cam.local:8080"},
      {"onvif authority keeps its port",
       {.IP = "10.0.0.1", .ONVIFURL = "https://192.168.1.20:8443/onvif/device_service",
        .RTSPURL = "rtsp://192.168.1.21:554/s"},
       "192.168.1.20:8443"},
      {"onvif without path", {.ONVIFURL = "http://10.0.0.5:8080"}, "10.0.0.5:8080"},
      {"rtsp port dropped", {.IP = "10.0.0.1", .RTSPURL = "rtsp://10.0.0.5:554/Streaming/101"}, "10.0.0.5"},
      {"rtsp without port", {.IP = "10.0.0.1", .RTSPURL = "rtsp://192.168.1.21/live"}, "192.168.1.21"},
      {"rtsp ipv6 keeps brackets", {.RTSPURL = "rtsp://[fd00::5]:554/live"}, "[fd00::5]"},
      {"rtsp ipv6 without brackets unchanged", {.RTSPURL = "rtsp://fd00::5/live"}, "fd00::5"},
      {"url without scheme contributes nothing", {.IP = "10.0.0.9", .ONVIFURL = "10.0.0.2/onvif"}, "10.0.0.9"},
      {"ip last", {.IP = "10.0.0.9"}, "10.0.0.9"},
      {"nothing", {}, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(deriveHost(tc.ep), tc.want) << tc.name;
}

TEST(Candidate, UsesTheDiscoveryKeys) {
  Candidate c{.IP = "10.0.0.7", .Name = "Lobby", .Vendor = "Hikvision", .Model = "DS-2CD", .XAddrs = {"http://10.0.0.7/onvif/device_service"},
              .Source = "onvif+sadp"};
  lw::platform::Json j = c;
  // The text is compared exactly, so the order of the assignments in to_json matters as well as
  // the keys.
  EXPECT_EQ(lw::platform::DumpJson(j),
            R"({"ip":"10.0.0.7","name":"Lobby","vendor":"Hikvision","model":"DS-2CD","xaddrs":["http://10.0.0.7/onvif/device_service"],"source":"onvif+sadp"})");
  auto back = lw::platform::DecodeJson<Candidate>(std::string_view(lw::platform::DumpJson(j)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->XAddrs, c.XAddrs);
  EXPECT_EQ(back->Source, "onvif+sadp");
  // Unset fields are still written, as "" or [], so a reader finds all six keys.
  EXPECT_EQ(lw::platform::DumpJson(lw::platform::Json(Candidate{.IP = "10.0.0.8", .Source = "scan"})),
            R"({"ip":"10.0.0.8","name":"","vendor":"","model":"","xaddrs":[],"source":"scan"})");
}

}  // namespace
}  // namespace lw::driver
