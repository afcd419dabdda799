/*
 * Tests the Base64 and hexadecimal functions with fixed vectors, round trips and text that must be
 * refused. Round trips show that each encoder agrees with its decoder, while the refusal tables
 * show that near misses of valid text fail. Some error messages are compared in full, so their
 * wording is part of what is pinned here.
 */
#include "internal/platform/encoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace lw::platform {
namespace {

// RFC 4648 section 10 vectors, in all four forms.
TEST(Base64, KnownVectorsRoundTrip) {
  struct Case {
    std::string plain, std;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    // Without "=" find returns npos and substr keeps the whole text, so vectors that need no
    // padding serve for the raw forms too.
    std::string raw = c.std.substr(0, c.std.find('='));
    EXPECT_EQ(Base64StdEncode(c.plain), c.std);
    // The standard text also serves for the URL forms because none of these vectors contains "+"
    // or "/".
    EXPECT_EQ(Base64URLEncode(c.plain), c.std);
    EXPECT_EQ(Base64RawStdEncode(c.plain), raw);
    EXPECT_EQ(Base64RawURLEncode(c.plain), raw);
    EXPECT_EQ(Base64StdDecode(c.std).value(), c.plain);
    EXPECT_EQ(Base64URLDecode(c.std).value(), c.plain);
    EXPECT_EQ(Base64RawStdDecode(raw).value(), c.plain);
    EXPECT_EQ(Base64RawURLDecode(raw).value(), c.plain);
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  // Chosen so that the 6-bit values are 62, 63, 62, 63, the two places where the alphabets differ.
  // The explicit length fixes the size at three bytes.
  const std::string bytes("\xfb\xff\xbf", 3);  // 111110 111111 111110 111111
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64RawURLDecode("-_-_").value(), bytes);
  EXPECT_FALSE(Base64RawURLDecode("+/+/").has_value());
  EXPECT_FALSE(Base64StdDecode("-_-_").has_value());
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 and so on take turns
  // at tails of zero, one and two bytes.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string s = all.substr(0, len);
    EXPECT_EQ(Base64StdDecode(Base64StdEncode(s)).value(), s);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(s)).value(), s);
  }
}

// The cases reach different checks. "Zm9vY" fails because its length is 1 modulo 4, and "Zg==Zm9v"
// because the "=" at offset 2 is not in the alphabet. "Zh" fails because its last character leaves
// the bits 0001, where "Zg" leaves zeros.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  using Decoder = std::function<Result<std::string>(std::string_view)>;
  struct Case {
    const char* name;
    Decoder decode;
    // A std::string rather than a C string, so that the case with an embedded NUL keeps all four
    // bytes.
    std::string text;
  };
  const Case cases[] = {
      {"raw url: padding", Base64RawURLDecode, "Zg=="},
      {"raw url: one pad", Base64RawURLDecode, "Zm8="},
      {"raw url: std alphabet", Base64RawURLDecode, "ab+c"},
      {"raw url: space", Base64RawURLDecode, "Zm9v Yg"},
      {"raw url: newline", Base64RawURLDecode, "Zm9v\nYg"},
      {"raw url: single char", Base64RawURLDecode, "Zm9vY"},
      {"raw url: non-zero tail bits", Base64RawURLDecode, "Zh"},
      {"raw url: nul byte", Base64RawURLDecode, std::string("Zm\0v", 4)},
      {"raw std: padding", Base64RawStdDecode, "Zg=="},
      {"std: missing padding", Base64StdDecode, "Zg"},
      {"std: short padding", Base64StdDecode, "Zg="},
      {"std: three pads", Base64StdDecode, "Z==="},
      {"std: pad in the middle", Base64StdDecode, "Zg==Zm9v"},
      {"std: url alphabet", Base64StdDecode, "-_-_"},
      {"std: non-zero tail bits", Base64StdDecode, "Zm9="},
      {"url: missing padding", Base64URLDecode, "Zm8"},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.text);
    EXPECT_FALSE(r.has_value()) << c.name << " decoded to " << r.value_or("");
    // EXPECT_FALSE does not end the test, so the error is read only where there is one.
    if (!r.has_value()) {
      EXPECT_NE(r.error().message().find("illegal base64 data"), std::string::npos) << c.name;
    }
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  const std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("0001abff").value(), bytes);
  EXPECT_EQ(HexDecode("0001ABFF").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  for (std::string_view bad : {"abc", "0g", "g0", " 00", "0x00", "ab\n"}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
  // Both digits of the pair "ab" are valid and so is "c", which leaves the length as the only
  // complaint.
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: \"g\"");
}

}  // namespace
}  // namespace lw::platform
