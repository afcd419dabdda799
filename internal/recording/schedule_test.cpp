/*
 * Pins down the clock-time parser, the window matching and the row precedence with tables of
 * cases. The instants are fixed December 2026 dates built by At, so no test reads the real clock.
 * Schedules go through the public functions as raw JSON, which covers the decoder as well. The
 * zone cases look up real names, so they need a time zone database on the machine that runs them.
 */
#include "internal/recording/schedule.h"

#include <gtest/gtest.h>

namespace lw::recording {
namespace {

using platform::Time;

// 2026-12-13 is a Sunday.
Time At(int day, int hour, int minute, int second = 0) {
  using namespace std::chrono;
  // The arguments are UTC, so a case in another zone has to be shifted by hand. Days 13, 14 and 15
  // are Sunday, Monday and Tuesday.
  return Time(sys_days(year(2026) / December / day) + hours(hour) + minutes(minute) + seconds(second));
}

// White space is accepted around the whole text but not next to the colon, hence " 09:30 " passes
// and "09: 30" does not. "-1:00" parses as a number and falls to the range check, while ":30"
// fails on its empty hour.
TEST(ParseHHMMTest, Cases) {
  struct {
    std::string in;
    std::optional<int> want;
  } cases[] = {
      {"00:00", 0},     {"9:05", 545},        {"23:59", 1439},   {" 09:30 ", 570}, {"24:00", std::nullopt},
      {"12:60", std::nullopt}, {"09:30:00", std::nullopt}, {"09: 30", std::nullopt}, {"0930", std::nullopt},
      {"", std::nullopt},      {"-1:00", std::nullopt},    {"ab:cd", std::nullopt},  {":30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHHMM(c.in), c.want) << "\"" << c.in << "\"";
}

TEST(ScheduleActiveTest, WindowsDaysAndZones) {
  // Monday's window covers minutes 540 to 1019. Sunday's first window would need a minute that is
  // at least 1320 and below 360, so a Sunday match can come from the second window only.
  const std::string officeHours = R"({"mon":[["09:00","17:00"]],"sun":[["22:00","06:00"],["00:00","23:59"]]})";
  struct {
    std::string schedule, zone;
    Time now;
    bool want;
  } cases[] = {
      {"", "UTC", At(14, 3, 0), true},
      {"{}", "UTC", At(14, 3, 0), true},
      {"null", "", At(14, 3, 0), true},
      {officeHours, "UTC", At(14, 9, 0), true},
      {officeHours, "UTC", At(14, 16, 59, 59), true},
      {officeHours, "UTC", At(14, 17, 0), false},
      {officeHours, "UTC", At(14, 8, 59), false},
      // Tuesday has no windows; keys of other days only.
      {officeHours, "UTC", At(15, 10, 0), false},
      // A window that wraps midnight never matches; 00:00-23:59 leaves out
      // the day's last minute.
      {officeHours, "UTC", At(13, 23, 0), true},
      {officeHours, "UTC", At(13, 23, 59, 30), false},
      // Sunday 23:30 UTC is Monday 01:30 two hours east; Monday 08:30 UTC is
      // 09:30 in Berlin (winter time).
      {R"({"mon":[["01:00","02:00"]]})", "Etc/GMT-2", At(13, 23, 30), true},
      {R"({"mon":[["01:00","02:00"]]})", "UTC", At(13, 23, 30), false},
      {officeHours, "Europe/Berlin", At(14, 8, 30), true},
      // Unparseable, short and reversed windows never count; other keys are
      // ignored.
      {R"({"mon":[["9","17:00"],["09:00"],["17:00","09:00"]],"holidays":[]})", "UTC", At(14, 10, 0), false},
      {R"({"mon":[["09:00","17:00","x"]]})", "UTC", At(14, 10, 0), true},
  };
  for (const auto& c : cases) {
    auto got = ScheduleActive(c.schedule, c.zone, c.now);
    // ASSERT leaves the test at once, so the dereference below never touches a failed result.
    ASSERT_TRUE(got.has_value()) << c.schedule << " " << c.zone << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.schedule << " " << c.zone << " " << platform::FormatRFC3339(c.now);
  }
}

TEST(ScheduleActiveTest, Errors) {
  // "{}" alone would be active at every moment, so the failure can come from the zone only.
  auto bad = ScheduleActive("{}", "Mars/Olympus", At(14, 9, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid timezone \"Mars/Olympus\": ")) << bad.error().message();

  // One document for each kind of failure: the top level is no object, a day is no list, a window
  // end is no string, and the text is not JSON. Only the prefix is compared, which leaves the
  // wording of the cause free.
  for (std::string doc : {"[1,2]", R"({"mon":"09:00"})", R"({"mon":[[9,17]]})", "{"}) {
    auto got = ScheduleActive(doc, "UTC", At(14, 9, 0));
    ASSERT_FALSE(got.has_value()) << doc;
    EXPECT_TRUE(got.error().message().starts_with("parse schedule JSON: ")) << got.error().message();
  }
}

// Each case resolves at Monday noon, when "{}" is active and the closed schedule, which ended at
// 10:00, is not.
TEST(ResolveStateTest, Rules) {
  const std::string closed = R"({"mon":[["09:00","10:00"]]})";  // not active at the test time
  const Time now = At(14, 12, 0);                                // Monday noon
  auto row = [](std::string mode, std::string schedule, bool enabled = true, std::string zone = "UTC") {
    // The fields are filled by position, so this order must follow ScheduleRow; the lambda itself
    // takes the flag before the zone because more cases override it.
    return ScheduleRow{std::move(mode), std::move(schedule), std::move(zone), enabled};
  };
  struct {
    const char* name;
    std::vector<ScheduleRow> rows;
    RecordState want;
  } cases[] = {
      {"no rows", {}, StateContinuous},
      {"motion always", {row("motion", "{}")}, StateMotion},
      {"continuous closed", {row("continuous", closed)}, StateIdle},
      {"continuous closed but disabled", {row("continuous", closed, false)}, StateContinuous},
      {"continuous with a bad zone is skipped", {row("continuous", closed, true, "No/Where")}, StateContinuous},
      {"continuous with bad JSON is skipped", {row("continuous", "{oops")}, StateContinuous},
      {"motion and continuous active", {row("continuous", "{}"), row("motion", "{}")}, StateMotion},
      {"motion closed beside continuous active", {row("motion", closed), row("continuous", "{}")}, StateContinuous},
      {"motion closed alone", {row("motion", closed)}, StateContinuous},
      {"off active wins", {row("motion", "{}"), row("off", "{}"), row("continuous", "{}")}, StateIdle},
      {"off inactive has no effect", {row("off", closed), row("motion", "{}")}, StateMotion},
      {"event rows have no effect", {row("event", "{}"), row("continuous", closed)}, StateIdle},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveState(c.rows, now), c.want) << c.name;
    // Precedence must depend on the modes and not on the position of the rows, so every case has
    // to give the same state back to front.
    std::vector<ScheduleRow> reversed(c.rows.rbegin(), c.rows.rend());
    EXPECT_EQ(ResolveState(reversed, now), c.want) << c.name << " (reversed)";
  }
}

TEST(RecordStateTest, Words) {
  EXPECT_EQ(String(StateIdle), "idle");
  EXPECT_EQ(String(StateContinuous), "continuous");
  EXPECT_EQ(String(StateMotion), "motion");
  // The enum has int as its fixed underlying type, so 7 is a valid value to cast and reaches the
  // fallback after the switch.
  EXPECT_EQ(String(static_cast<RecordState>(7)), "unknown");
  EXPECT_FALSE(ShouldRecord(StateIdle));
  EXPECT_TRUE(ShouldRecord(StateMotion));
  EXPECT_TRUE(ShouldRecord(StateContinuous));
}

}  // namespace
}  // namespace lw::recording
