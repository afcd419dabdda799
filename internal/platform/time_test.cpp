/*
 * Checks formatting and parsing of instants mostly through tables of literal text and expected
 * values. At builds the expected instants directly from chrono calendar types, so they don't
 * depend on the parser under test. ScopedTZ switches the process time zone for tests whose result
 * could depend on it and puts the old one back afterwards. Further tests cover the exact limits of
 * the range, round trips, millisecond flooring and the clock.
 */
#include "internal/platform/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <limits>
#include <string>

namespace lw::platform {
namespace {

using namespace std::chrono;

// Adds the parts without checking them, so callers must pass a real calendar date. The result is
// in UTC.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// Sets the process time zone for the life of the object.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset makes the C library take up the new zone. The environment belongs to the whole
  // process, so other threads must not be using it meanwhile.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was not set before is removed rather than set to empty text, as the C library
  // may treat the two differently.
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set on construction.
  std::optional<std::string> old_;
};

// Runs each instant through all three precisions. The 999999999 row shows that milliseconds are
// cut, not rounded up: ".999" and the same second.
TEST(TimeFormat, UTCVariants) {
  struct Case {
    Time t;
    const char* secs;
    const char* nano;
    const char* milli;
  };
  const Case cases[] = {
      {At(2026, 12, 17, 4, 5, 6), "2026-12-17T04:05:06Z", "2026-12-17T04:05:06Z", "2026-12-17T04:05:06.000Z"},
      {At(2026, 12, 17, 4, 5, 6, 123456789), "2026-12-17T04:05:06Z", "2026-12-17T04:05:06.123456789Z",
       "2026-12-17T04:05:06.123Z"},
      // trailing zeros are trimmed, leading zeros of the fraction kept
      {At(2026, 1, 2, 3, 4, 5, 120000000), "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.12Z",
       "2026-01-02T03:04:05.120Z"},
      {At(2026, 1, 2, 3, 4, 5, 1000), "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000001Z",
       "2026-01-02T03:04:05.000Z"},
      {At(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000001Z",
       "2026-01-02T03:04:05.000Z"},
      {At(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999999999Z",
       "2024-02-29T23:59:59.999Z"},
      {Time{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      // before the epoch: the fraction still counts forward from the second
      {Time{} - nanoseconds(1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.milli);
  }
}

// POSIX zone strings count hours west of UTC, so "CET-1" is one hour ahead and "<-0330>3:30" is
// three and a half hours behind. In that last zone 02:00 on 1 January 2027 becomes 22:30 on 31
// December 2026. The rules are spelled out in the string, so no zone database entry is needed.
TEST(TimeFormat, LocalZoneWritesOffsetOrZ) {
  struct Case {
    const char* tz;
    Time t;
    const char* milli;
    const char* nano;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 12, 17, 3, 5, 6, 123000000), "2026-12-17T04:05:06.123+01:00",
       "2026-12-17T04:05:06.123+01:00"},
      // summer time in the same zone
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 7, 1, 22, 30, 0), "2026-07-02T00:30:00.000+02:00",
       "2026-07-02T00:30:00+02:00"},
      // negative offset with minutes, crossing back over midnight and a year
      {"<-0330>3:30", At(2027, 1, 1, 2, 0, 0, 5), "2026-12-31T22:30:00.000-03:30",
       "2026-12-31T22:30:00.000000005-03:30"},
      {"UTC0", At(2026, 12, 17, 4, 5, 6), "2026-12-17T04:05:06.000Z", "2026-12-17T04:05:06Z"},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so the zone is restored before the next row sets its own.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Milli(c.t, Zone::kLocal), c.milli) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(c.t, Zone::kLocal), c.nano) << c.tz;
    // local text reads back as the same instant
    auto back = ParseRFC3339(c.nano);
    // Stops the test here on failure, since the next line reads the value.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeFormat, DateIsUTC) {
  // At fourteen hours ahead of UTC, the first instant below already falls on 1 January 2027
  // locally, so a local date would fail the check.
  ScopedTZ tz("<+14>-14");
  EXPECT_EQ(FormatDate(At(2026, 12, 31, 23, 59, 59, 999999999)), "2026-12-31");
  EXPECT_EQ(FormatDate(At(2024, 2, 29, 0, 0, 0)), "2024-02-29");
  EXPECT_EQ(FormatDate(Time{} - nanoseconds(1)), "1969-12-31");
}

// Covers fraction scaling, leap days and offsets of both signs. In the last row, adding 23:59 to
// 23:59:59 on 31 December gives 23:58:59 on 1 January.
TEST(TimeParse, AcceptsValidForms) {
  struct Case {
    const char* text;
    Time want;
  };
  const Case cases[] = {
      {"2026-12-17T04:05:06Z", At(2026, 12, 17, 4, 5, 6)},
      {"2026-12-17T04:05:06.5Z", At(2026, 12, 17, 4, 5, 6, 500000000)},
      {"2026-12-17T04:05:06.123456789Z", At(2026, 12, 17, 4, 5, 6, 123456789)},
      {"2026-12-17T04:05:06.000000001Z", At(2026, 12, 17, 4, 5, 6, 1)},
      {"2026-12-17T05:05:06+01:00", At(2026, 12, 17, 4, 5, 6)},
      {"2026-12-16T23:35:06.25-04:30", At(2026, 12, 17, 4, 5, 6, 250000000)},
      {"2026-12-17T04:05:06+00:00", At(2026, 12, 17, 4, 5, 6)},
      {"2024-02-29T12:00:00Z", At(2024, 2, 29, 12, 0, 0)},
      {"2000-02-29T00:00:00Z", At(2000, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.999999999Z", Time{} - nanoseconds(1)},
      {"2026-12-31T23:59:59-23:59", At(2027, 1, 1, 23, 58, 59)},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each row should fail for one particular reason, matched as a part of the message. The range rows
// include the instants one nanosecond beyond either limit, and a text whose clock reading would
// fit in UTC but whose offset of -00:01 pushes it a minute later, past the end.
TEST(TimeParse, RejectsMalformed) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not an RFC 3339 time"},
      {"2026-12-17", "not an RFC 3339 time"},
      {"2026-12-17 04:05:06Z", "not an RFC 3339 time"},
      {"2026-12-17t04:05:06Z", "not an RFC 3339 time"},
      {"26-12-17T04:05:06Z", "not an RFC 3339 time"},
      {"2026-1a-17T04:05:06Z", "not an RFC 3339 time"},
      {"2026-13-17T04:05:06Z", "month out of range"},
      {"2026-00-17T04:05:06Z", "month out of range"},
      {"2025-02-29T04:05:06Z", "day out of range"},
      {"1900-02-29T04:05:06Z", "day out of range"},
      {"2026-04-31T04:05:06Z", "day out of range"},
      {"2026-04-00T04:05:06Z", "day out of range"},
      {"2026-12-17T24:00:00Z", "hour out of range"},
      {"2026-12-17T04:60:06Z", "minute out of range"},
      {"2026-12-17T04:05:60Z", "second out of range"},
      {"2026-12-17T04:05:06", "missing or bad time zone"},
      {"2026-12-17T04:05:06z", "missing or bad time zone"},
      {"2026-12-17T04:05:06+0100", "missing or bad time zone"},
      {"2026-12-17T04:05:06+01:00 ", "missing or bad time zone"},
      {"2026-12-17T04:05:06Zjunk", "missing or bad time zone"},
      {"2026-12-17T04:05:06+24:00", "time zone offset out of range"},
      {"2026-12-17T04:05:06+01:60", "time zone offset out of range"},
      {"2026-12-17T04:05:06+0a:00", "bad time zone offset"},
      {"2026-12-17T04:05:06.Z", "fractional seconds"},
      {"2026-12-17T04:05:06.1234567891Z", "fractional seconds"},
      {"2262-04-11T23:47:16.854775808Z", "time out of range"},
      {"2262-04-12T00:00:00Z", "time out of range"},
      {"2300-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
      {"1677-09-21T00:12:43.145224191Z", "time out of range"},
      {"0001-01-01T00:00:00Z", "time out of range"},
      {"2262-04-11T23:47:16-00:01", "time out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    // The error may only be read once the result is known to hold no value.
    ASSERT_FALSE(got.has_value()) << c.text;
    const std::string& msg = got.error().message();
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.text << ": " << msg;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind("parsing time \"", 0), 0u) << msg;
  }
}

// The first and last instants Time holds parse exactly.
TEST(TimeParse, EdgesOfTheRange) {
  // The nanosecond count must equal the int64_t limit itself, which shows that the overflow checks
  // refuse nothing too early.
  auto last = ParseRFC3339("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->time_since_epoch().count(), std::numeric_limits<int64_t>::max());
  auto first = ParseRFC3339("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->time_since_epoch().count(), std::numeric_limits<int64_t>::min());
  // The written clock time lies beyond the last instant, but the offset brings it back an hour. It
  // parses because the range is checked after the offset is applied.
  auto shifted = ParseRFC3339("2262-04-12T00:47:16+01:00");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(FormatRFC3339(*shifted), "2262-04-11T23:47:16Z");
}

// The values include zero, single nanoseconds, trimmed fractions and instants before 1970. The
// last one is a day and a nanosecond before the epoch, 1969-12-30T23:59:59.999999999Z.
TEST(TimeParse, RoundTripsNanoFormat) {
  for (int64_t ns : {0LL, 1LL, 10LL, 999999999LL, 123000000LL, 1700000000123456789LL, -1LL,
                     -86400000000001LL}) {
    Time t{nanoseconds(ns)};
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(*back, t) << ns;
  }
}

TEST(TimeMisc, UnixMilliFloorsAndNowAdvances) {
  // The 999999 nanoseconds fall just short of a millisecond and are dropped.
  EXPECT_EQ(UnixMilli(At(2026, 12, 17, 4, 5, 6, 999999)), 1797480306000);
  EXPECT_EQ(UnixMilli(Time{} - nanoseconds(1)), -1);
  Time a = Now();
  Time b = Now();
  // Equal readings pass, as two calls may fall within one clock tick.
  EXPECT_LE(a, b);
  // The cast drops part seconds, so a gap of less than two seconds in either direction is
  // accepted.
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - a).count()), 2);
}

}  // namespace
}  // namespace lw::platform
