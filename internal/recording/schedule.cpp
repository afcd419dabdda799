/*
 * Turns a camera's schedule rows and an instant into one record state. ResolveState asks
 * ScheduleActive about each enabled row; that call resolves the zone, decodes the JSON into
 * windows per day and compares the local minute of the day with the windows of the local weekday.
 * Failures travel up as Result values as far as ResolveState, which drops the row they came from.
 * No state is kept between calls.
 */
#include "internal/recording/schedule.h"

#include <date/tz.h>

#include <array>
#include <charconv>
#include <exception>

#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace lw::recording {

using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Json;

namespace {

// Day keys by weekday, Sunday first.
constexpr std::array<std::string_view, 7> kDayKeys = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

using platform::TrimSpace;

std::optional<int> Atoi(std::string_view s) {
  // An optional sign, then decimal digits only; the callers' range checks
  // reject negative values.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit and still reports success, so the end pointer must be
  // compared too: "30:00" would otherwise read as 30.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return negative ? -v : v;
}

// The windows of one schedule document by day key; an empty map for a
// document without keys.
using Windows = std::vector<std::vector<std::string>>;

// Null is taken as empty at every level: document, day, window and window end. Any other wrong
// type fails the whole document, even under a key that is no weekday, because keys are not checked
// here.
platform::Result<std::vector<std::pair<std::string, Windows>>> DecodeSchedule(std::string_view text) {
  std::vector<std::pair<std::string, Windows>> days;
  LW_TRY(Json doc, platform::ParseJson(text));
  if (doc.is_null()) return days;
  if (!doc.is_object()) return Fail(Error::New("schedule is not an object"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    Windows windows;
    const Json& list = it.value();
    if (!list.is_null()) {
      if (!list.is_array()) return Fail(Errorf("day %q: windows are not a list", it.key()));
      for (const Json& w : list) {
        std::vector<std::string> ends;
        if (!w.is_null()) {
          if (!w.is_array()) return Fail(Errorf("day %q: a window is not a list", it.key()));
          for (const Json& e : w) {
            // A null end becomes empty text, which ParseHHMM turns down later, so it costs one
            // window and not the document.
            if (e.is_null()) ends.emplace_back();
            else if (e.is_string()) ends.push_back(e.get<std::string>());
            else return Fail(Errorf("day %q: a window end is not a string", it.key()));
          }
        }
        windows.push_back(std::move(ends));
      }
    }
    days.emplace_back(it.key(), std::move(windows));
  }
  return days;
}

}  // namespace

std::string_view String(RecordState s) {
  switch (s) {
    case StateIdle:
      return "idle";
    case StateContinuous:
      return "continuous";
    case StateMotion:
      return "motion";
  }
  return "unknown";
}

bool ShouldRecord(RecordState s) { return s != StateIdle; }

std::optional<int> ParseHHMM(std::string_view s) {
  s = TrimSpace(s);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = Atoi(s.substr(0, colon));
  auto m = Atoi(s.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  if (*h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  // "9:05" gives 9 * 60 + 5 = 545; the range checks above keep the result within 0 to 1439.
  return *h * 60 + *m;
}

platform::Result<bool> ScheduleActive(std::string_view schedule, std::string_view zone, platform::Time now) {
  // The zone is resolved before the schedule is looked at, so an unknown zone is an error even for
  // a schedule that is always active.
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone.empty() ? std::string_view("UTC") : zone);
  } catch (const std::exception&) {
    return Fail(Errorf("invalid timezone %q: %w", zone, Error::New("unknown time zone " + std::string(zone))));
  }

  std::vector<std::pair<std::string, Windows>> days;
  if (!schedule.empty()) {
    auto decoded = DecodeSchedule(schedule);
    if (!decoded.has_value()) return Fail(Errorf("parse schedule JSON: %w", decoded.error()));
    days = std::move(*decoded);
  }
  // This tests for keys, not windows: {"mon": []} has a key, goes on to the loop and is never
  // active.
  if (days.empty()) return true;

  const auto local = tz->to_local(now);
  const auto day = date::floor<date::days>(local);
  // c_encoding counts from Sunday as 0, which is the order of kDayKeys.
  const auto key = kDayKeys[date::weekday(day).c_encoding()];
  const auto hm = date::hh_mm_ss(date::floor<std::chrono::seconds>(local - day));
  // Seconds are dropped, so 16:59:59 is minute 1019 and still inside a window that ends at 17:00
  // (1020).
  const int minute = static_cast<int>(hm.hours().count()) * 60 + static_cast<int>(hm.minutes().count());

  for (const auto& [name, windows] : days) {
    if (name != key) continue;
    for (const auto& w : windows) {
      if (w.size() < 2) continue;
      auto start = ParseHHMM(w[0]);
      auto end = ParseHHMM(w[1]);
      if (start && end && *start <= minute && minute < *end) return true;
    }
  }
  return false;
}

RecordState ResolveState(const std::vector<ScheduleRow>& rows, platform::Time now) {
  bool motionActive = false, continuousSeen = false, continuousActive = false;
  for (const ScheduleRow& row : rows) {
    if (!row.Enabled) continue;
    auto active = ScheduleActive(row.Schedule, row.Timezone, now);
    // Skipping comes before continuousSeen is set, so an unreadable "continuous" row counts as
    // absent and cannot by itself make the camera idle.
    if (!active.has_value()) continue;
    if (row.Mode == "off") {
      if (*active) return StateIdle;
    } else if (row.Mode == "motion") {
      if (*active) motionActive = true;
    } else if (row.Mode == "continuous") {
      // Set even when the row is inactive: that is what separates "outside its hours" (idle) from
      // "no such row" (continuous).
      continuousSeen = true;
      if (*active) continuousActive = true;
    }
  }
  if (motionActive) return StateMotion;
  if (!continuousSeen || continuousActive) return StateContinuous;
  return StateIdle;
}

}  // namespace lw::recording
