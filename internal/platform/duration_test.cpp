/*
 * Checks the duration parser and formatter with tables of inputs and expected results. The parse
 * tests cover accepted text and the exact wording of failures, the format test pins the printed
 * text, and the last test feeds formatted values back into the parser. Both ends of the int64
 * range appear throughout, since the magnitude is held unsigned and the negative side reaches one
 * nanosecond further than the positive.
 */
#include "internal/platform/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace lw::platform {
namespace {

// Nanosecond counts, kept signed so that expected values can be negated and compared with the
// int64 results directly.
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// The long fractions probe two limits. For 0.3333333333333333333h the exact product lies just
// under 20 minutes, and double rounding must bring it up to the whole value before the cast
// truncates. In 0.100000000000000000000h the digits after the nineteenth no longer fit below 1<<63
// and are skipped, which must leave 6 minutes unchanged. Whole parts stay in integer arithmetic,
// so 2^53+1 ns survives exactly.
TEST(ParseDuration, AcceptsGoGrammar) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSec},
      {"1478s", 1478 * kSec},
      {"-5s", -5 * kSec},
      {"+5s", 5 * kSec},
      {"5.0s", 5 * kSec},
      {"5.6s", 5 * kSec + 600 * kMs},
      {"5.s", 5 * kSec},
      {".5s", 500 * kMs},
      {"1.004s", kSec + 4 * kMs},
      {"1.0040s", kSec + 4 * kMs},
      {"100.00100s", 100 * kSec + kMs},
      {"10ns", 10},
      {"11us", 11 * kUs},
      {"12\u00b5s", 12 * kUs},  // micro sign
      {"12\u03bcs", 12 * kUs},  // Greek mu
      {"13ms", 13 * kMs},
      {"15m", 15 * kMin},
      {"16h", 16 * kHour},
      {"3h30m", 3 * kHour + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kSec + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kSec + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMin + 3 * kSec + 4 * kMs + 5 * kUs + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMin + 14 * kSec + 425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},  // not exact in a double
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin64},
      {"-9223372036854775.808us", kMin64},
      {"-9223372036s854ms775us808ns", kMin64},
      {"-2562047h47m16.854775808s", kMin64},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kSec + 372539827},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The unit runs up to the next digit or period, so "1h 30m" reports "h " with its space and
// "5s-1s" reports "s-", a sign being accepted only at the front. Plain 9223372036854775808ns
// passes the digit and sum checks, which allow 1<<63, and is refused only by the final check for
// non-negative values.
TEST(ParseDuration, ErrorTexts) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"5s-1s", R"(time: unknown unit "s-" in duration "5s-1s")"},
      {"1.5\"x", R"(time: unknown unit "\"x" in duration "1.5\"x")"},
      // Bytes outside printable ASCII are written as \x escapes, one per byte.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\t", R"(time: unknown unit "\x09" in duration "1\x09")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      // Overflow.
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999s", R"(time: invalid duration "99999999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The streamed text dereferences the result, which happens only when the assertion fails, that
    // is, when a value exists.
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// For 1100 the three fraction digits come out as 0, 0, 1 from the right; the zeros are dropped and
// "1.1" remains. Once a value reaches a second, smaller units print even when zero, hence
// "1h30m0s", while 999999999 still falls in the millisecond range.
TEST(FormatDuration, GoText) {
  struct Case {
    int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {2200 * kUs, "2.2ms"},
      {1500 * kUs, "1.5ms"},
      {999999999, "999.999999ms"},
      {kSec, "1s"},
      {3300 * kMs, "3.3s"},
      {4 * kMin + 5 * kSec, "4m5s"},
      {4 * kMin + 5001 * kMs, "4m5.001s"},
      {5 * kHour + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kMin + 1, "8m0.000000001s"},
      {90 * kMin, "1h30m0s"},
      {24 * kHour, "24h0m0s"},
      {-kSec, "-1s"},
      {-1500 * kUs, "-1.5ms"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin64, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d;
}

// The round trip is exact because a printed fraction has at most 9 digits for seconds, 6 for ms
// and 3 for µs. Unit divided by scale is then a whole power of ten in the parser, and the double
// arithmetic loses nothing.
TEST(FormatDuration, RoundTripsThroughParse) {
  const int64_t values[] = {0, 1, 1100, 1500 * kUs, 3 * kHour + kMin + 1, -90 * kMin, kMax, kMin64};
  for (int64_t v : values) {
    auto got = ParseDuration(FormatDuration(v));
    ASSERT_TRUE(got.has_value()) << FormatDuration(v);
    EXPECT_EQ(*got, v);
  }
}

}  // namespace
}  // namespace lw::platform
