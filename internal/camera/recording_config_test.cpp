// Checks of recording schedules and tuning, and the JSON form of the
// windows. The store operations over the database are exercised end to end
// by the API's recording tests.
#include "internal/camera/recording_config.h"

#include <gtest/gtest.h>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/json.h"

namespace lw::camera {
namespace {

// The key goes in unchecked, so cases can also carry keys that are no weekday, such as "Mon" or
// "monday".
RecordingWindows day(const std::string& key, std::vector<RecordingRange> ranges) { return {{key, std::move(ranges)}}; }

// All n windows are identical. With n = maxRangesPerDay they are accepted, so the count is what is
// limited: duplicate and overlapping windows on one day pass.
std::vector<RecordingRange> repeat(int n) { return std::vector<RecordingRange>(n, RecordingRange{"08:00", "09:00"}); }

// A day with an empty list passes as long as another day holds a window, as "mon" does in the last
// case. That case also shows how a night is written: no window crosses midnight, so 22:00 to 06:00
// becomes 22:00-23:59 on "tue" and 00:00-06:00 on "wed".
TEST(RecordingWindowsCheck, AcceptsWellFormedSchedulesInKnownZones) {
  struct Case {
    std::string zone;
    RecordingWindows windows;
  } cases[] = {
      {"Europe/Berlin", day("mon", {{"08:00", "12:00"}, {"13:00", "17:00"}})},
      {"", day("sun", {{"00:00", "23:59"}})},  // the empty zone is UTC
      {"UTC", day("sat", repeat(maxRangesPerDay))},
      {"America/New_York", {{"mon", {}}, {"tue", {{"22:00", "23:59"}}}, {"wed", {{"00:00", "06:00"}}}}},
  };
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means the schedule was
  // accepted.
  for (const auto& c : cases) EXPECT_FALSE(validateWindows(c.zone, c.windows)) << c.zone;
}

// The day and clock cases use a good zone, and the zone cases other than the last use a good
// window, so the reason in the message shows which check refused the schedule. The last case is
// bad twice over, by zone and by having no windows, and pins which of the two is reported.
TEST(RecordingWindowsCheck, RefusesEachFaultWithItsReason) {
  struct Case {
    std::string zone;
    RecordingWindows windows;
    // The whole message, the sentinel's own text followed by the reason, so rewording either part
    // breaks these cases.
    std::string text;
  } cases[] = {
      {"Mars/Olympus", day("mon", {{"08:00", "09:00"}}), R"(invalid recording schedule: timezone "Mars/Olympus")"},
      {"Local", day("mon", {{"08:00", "09:00"}}), R"(invalid recording schedule: timezone "Local")"},
      {"../etc/passwd", day("mon", {{"08:00", "09:00"}}), R"(invalid recording schedule: timezone "../etc/passwd")"},
      {"UTC", day("Mon", {{"08:00", "09:00"}}), R"(invalid recording schedule: weekday "Mon")"},
      {"UTC", day("monday", {{"08:00", "09:00"}}), R"(invalid recording schedule: weekday "monday")"},
      {"UTC", day("fri", repeat(maxRangesPerDay + 1)), "invalid recording schedule: >12 ranges on fri"},
      {"UTC", day("mon", {{"08:00", "08:00"}}), "invalid recording schedule: range [08:00 08:00] on mon"},
      {"UTC", day("mon", {{"22:00", "06:00"}}), "invalid recording schedule: range [22:00 06:00] on mon"},
      {"UTC", day("mon", {{"8:00", "17:00"}}), "invalid recording schedule: range [8:00 17:00] on mon"},
      {"UTC", day("mon", {{"08:00", "24:00"}}), "invalid recording schedule: range [08:00 24:00] on mon"},
      {"UTC", day("mon", {{"08:00", "08:60"}}), "invalid recording schedule: range [08:00 08:60] on mon"},
      {"UTC", day("mon", {{"08-00", "09:00"}}), "invalid recording schedule: range [08-00 09:00] on mon"},
      {"UTC", day("mon", {{" 8:00", "09:00"}}), "invalid recording schedule: range [ 8:00 09:00] on mon"},
      {"UTC", day("mon", {{"08:00", ""}}), "invalid recording schedule: range [08:00 ] on mon"},
      {"UTC", day("tue", {{"08:00", "09:00"}, {"10:00", "09:30"}}),
       "invalid recording schedule: range [10:00 09:30] on tue"},
      {"UTC", {}, "invalid recording schedule: scheduled requires at least one window"},
      {"UTC", {{"mon", {}}, {"tue", {}}}, "invalid recording schedule: scheduled requires at least one window"},
      // The zone is checked before the windows.
      {"Nowhere/City", {}, R"(invalid recording schedule: timezone "Nowhere/City")"},
  };
  for (const auto& c : cases) {
    Error err = validateWindows(c.zone, c.windows);
    // Both halves are needed: Is finds the sentinel through the wrapping, which is what code can
    // branch on, while the exact text pins the reason.
    EXPECT_TRUE(platform::Is(err, ErrInvalidSchedule)) << c.text;
    EXPECT_EQ(err.message(), c.text);
  }
}

// A storage reader with two known pools in different states. Validation should look at the id
// alone, so the offline pool has to be as acceptable as the healthy one.
class fixedPools : public StorageReader {
 public:
  std::vector<StoragePool> StoragePools() override {
    ++calls;
    return {StoragePool{.id = "11111111-1111-4111-8111-111111111111", .status = "offline"},
            StoragePool{.id = "22222222-2222-4222-8222-222222222222", .status = "healthy"}};
  }
  // Counts the lookups, so a test can prove that a check finished without asking for the pools.
  int calls = 0;
};

// The limits are inclusive at both ends: 1 and 3600 for segments, 0 and 60 for pre-roll, 0 and 300
// for post-roll.
TEST(RecordingTuningCheck, AcceptsTheBoundsAndAbsentOrEmptyValues) {
  fixedPools pools;
  // Fields not named in a case stay absent, and absent values pass, so each case exercises just
  // the settings it names.
  const RecordingTuningInput cases[] = {
      {},
      {.segment_seconds = 1, .preroll_seconds = 0, .postroll_seconds = 0},
      {.segment_seconds = 3600, .preroll_seconds = 60, .postroll_seconds = 300},
      {.pool_id = "", .profile_kind = "", .codec = ""},
      {.profile_kind = "main", .codec = "copy"},
      {.profile_kind = "sub", .codec = "h264"},
      {.profile_kind = "tertiary"},
      {.pool_id = "11111111-1111-4111-8111-111111111111"},  // any status counts
      {.pool_id = "22222222-2222-4222-8222-222222222222", .redundancy_enabled = true},
  };
  for (const auto& in : cases) EXPECT_FALSE(validateTuning(in, &pools));
}

TEST(RecordingTuningCheck, RefusesOutOfRangeValuesAndUnknownPools) {
  fixedPools pools;
  // Each case breaks one setting. The numbers sit one step outside a limit, such as 0 and 3601
  // around 1 to 3600, and the texts show that names match exactly, case included.
  const RecordingTuningInput cases[] = {
      {.segment_seconds = 0},
      {.segment_seconds = 3601},
      {.segment_seconds = -5},
      {.preroll_seconds = -1},
      {.preroll_seconds = 61},
      {.postroll_seconds = -1},
      {.postroll_seconds = 301},
      {.profile_kind = "Main"},
      {.profile_kind = "fourth"},
      {.codec = "h265"},
      {.codec = "COPY"},
      {.pool_id = "33333333-3333-4333-8333-333333333333"},
      {.pool_id = "11111111-1111-4111-8111-11111111111"},  // a prefix of a known id
  };
  for (const auto& in : cases) {
    Error err = validateTuning(in, &pools);
    EXPECT_EQ(err, ErrInvalidRecordingConfig);  // the sentinel itself, not wrapped
  }
}

TEST(RecordingTuningCheck, WithoutStorageAnyPoolIdIsRefusedAndThePoolsAreAskedOnlyForOne) {
  // This id is one that fixedPools would accept, so the refusal comes from the missing reader and
  // not from the id.
  EXPECT_EQ(validateTuning({.pool_id = "11111111-1111-4111-8111-111111111111"}, nullptr), ErrInvalidRecordingConfig);
  EXPECT_FALSE(validateTuning({.pool_id = ""}, nullptr));
  EXPECT_FALSE(validateTuning({.segment_seconds = 10}, nullptr));

  fixedPools pools;
  EXPECT_FALSE(validateTuning({.codec = "h264"}, &pools));
  // Two settings are bad here and both would give the same error, so the result alone can't tell
  // which check fired. The call count below does: the segment length is refused before the pools
  // are looked up.
  EXPECT_EQ(validateTuning({.segment_seconds = 0, .pool_id = "x"}, &pools), ErrInvalidRecordingConfig);
  // Covers both calls above: the first names no pool, the second fails earlier.
  EXPECT_EQ(pools.calls, 0);
}

// Reading settles the shape only. Odd weekday keys and missing times come through as data, for
// validateWindows to refuse with a reason the user can read.
TEST(RecordingWindowsJSON, ReadsTheLenientFormAndRefusesOtherShapes) {
  struct Case {
    std::string json;
    // An empty map and nullopt differ: "null" must be read successfully as no windows, while "[]"
    // must fail.
    std::optional<RecordingWindows> want;  // nullopt: refused
  } cases[] = {
      {"null", RecordingWindows{}},
      {"{}", RecordingWindows{}},
      {R"({"mon":[["08:00","12:00"],["13:00","17:00"]]})", day("mon", {{"08:00", "12:00"}, {"13:00", "17:00"}})},
      {R"({"mon":null})", day("mon", {})},
      {R"({"mon":[]})", day("mon", {})},
      {R"({"mon":[["08:00","12:00","extra",5]]})", day("mon", {{"08:00", "12:00"}})},
      {R"({"mon":[["08:00"]]})", day("mon", {{"08:00", ""}})},
      {R"({"mon":[null, [null, "09:00"]]})", day("mon", {{"", ""}, {"", "09:00"}})},
      {R"({"Mon":[["08:00","09:00"]]})", day("Mon", {{"08:00", "09:00"}})},  // keys are kept as given
      {"[]", std::nullopt},
      {R"("mon")", std::nullopt},
      {R"({"mon":"08:00-12:00"})", std::nullopt},
      {R"({"mon":[["08:00",900]]})", std::nullopt},
      {R"({"mon":["08:00","12:00"]})", std::nullopt},
      {R"({"mon":[{"start":"08:00"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = platform::ParseJson(c.json);
    // Each text has to be valid JSON, so that a refusal below comes from the windows reader and
    // not from the parser.
    ASSERT_TRUE(j.has_value()) << c.json;
    auto got = recordingWindowsFromJSON(*j);
    // Must be an ASSERT: when a value was wanted but reading failed, going on would dereference an
    // empty result.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.json;
    }
  }
}

TEST(RecordingWindowsJSON, TheStoredTextReadsBackToTheSameWindows) {
  // The map sorts its keys as text, so the stored order is "mon", "sun", "tue" and not the order
  // of the week. "tue" has no windows and must survive the trip as an empty array.
  RecordingWindows w{{"mon", {{"08:00", "12:00"}, {"13:00", "17:00"}}}, {"sun", {{"00:00", "23:59"}}}, {"tue", {}}};
  std::string text = recordingWindowsText(w);
  EXPECT_EQ(text, R"({"mon":[["08:00","12:00"],["13:00","17:00"]],"sun":[["00:00","23:59"]],"tue":[]})");
  auto j = platform::ParseJson(text);
  ASSERT_TRUE(j.has_value());
  auto back = recordingWindowsFromJSON(*j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, w);
  // No windows are stored as an empty object, not as null.
  EXPECT_EQ(recordingWindowsText({}), "{}");
}

}  // namespace
}  // namespace lw::camera
