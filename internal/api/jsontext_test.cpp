// JSON written as text must be byte for byte what the envelope writer
// writes for the same values.
#include <gtest/gtest.h>

#include <random>

#include "internal/api/camera_handlers.h"
#include "internal/api/errors.h"
#include "internal/api/jsontext.h"

namespace lw::api {
namespace {

std::string viaDocument(const Json& j) {
  std::string env = *encodeSuccess(j);
  return env.substr(8, env.size() - 9);  // without {"data": and }
}

std::string viaText(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(JSONText, StringsMatchTheEnvelopeWriter) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      std::string("controls \x01\x08\t\n\x0b\x0c\r\x1f\x7f", 14),
      std::string("nul \0 inside", 12),
      "<script>alert('&')</script>",
      "pässwörd ✓ 😀",
      "\xed\xa0\x80",      // a surrogate
      "\xc0\xaf",          // overlong
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "ok \xff then <tag> and \xe2\x82",  // stray and truncated bytes
  };
  for (const auto& s : cases) EXPECT_EQ(viaText(s), viaDocument(Json(s))) << ::testing::PrintToString(s);

  // Random byte strings, weighted towards the bytes that need care.
  std::mt19937 rng(20240501);
  const std::string special = "\"\\<>&\n\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xff\x80";
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = rng() % 3 == 0 ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
    ASSERT_EQ(viaText(s), viaDocument(Json(s))) << ::testing::PrintToString(s);
  }
  // Long plain texts with one byte that needs care (or, 0x1f and 0x20, is
  // just either side of the control range) at every position: plain runs
  // are passed over in blocks, so the byte may sit anywhere in a block, in
  // the last partial one, or after a non-ASCII byte was already checked.
  for (char c : special + "\x1f ") {
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string s(n, 'a');
        s[at] = c;
        ASSERT_EQ(viaText(s), viaDocument(Json(s))) << ::testing::PrintToString(s);
        s = "\xc3\xa9" + s;
        ASSERT_EQ(viaText(s), viaDocument(Json(s))) << ::testing::PrintToString(s);
      }
    }
  }
}

TEST(JSONText, ACameraMatchesItsDocument) {
  camera::Camera c{.id = "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e",
                   .tenant_id = "t",
                   .site_id = "s",
                   .name = "Gate <east> & \"west\"",
                   .manufacturer = "Bosch\n",
                   .model = "\xff",
                   .ip_address = "192.0.2.1",
                   .rtsp_url = "rtsp://h/x?a=1&b=2",
                   .onvif_url = "",
                   .ptz_capable = true,
                   .status = "online",
                   .enabled = false,
                   .recording_enabled = true,
                   .driver = "axis",
                   .created_at = platform::Time(std::chrono::nanoseconds(1714557600123456789)),
                   .updated_at = platform::Time(std::chrono::seconds(1714557601))};
  std::string text;
  appendCameraJSON(text, c);
  EXPECT_EQ(text, viaDocument(cameraJSON(c)));
}

}  // namespace
}  // namespace lw::api
