// Recording schedules and the record state of an armed camera.
//
// An armed camera records continuously, records under the motion gate, or
// does not record right now, depending on its rows in `recording_schedules`
// and the current time. A schedule is a JSON object of weekly windows in a
// time zone of its own:
//
//   {"mon": [["09:00", "17:00"]], "sat": [["00:00", "12:00"], ["13:00", "23:59"]]}
//
// Day keys are "sun" .. "sat"; a window [start, end) is given as two HH:MM
// clock times and matches when start <= minute of the day < end, so a
// window never wraps past midnight (22:00-06:00 never matches). An empty
// document, {} and null are active at every moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::recording {

enum RecordState : int {
  StateIdle = 0,
  StateContinuous = 1,
  StateMotion = 2,
};

// "idle", "continuous", "motion", or "unknown" for any other value.
std::string_view String(RecordState s);
// True for every state but StateIdle.
bool ShouldRecord(RecordState s);

// One row of recording_schedules.
struct ScheduleRow {
  std::string Mode;      // "continuous", "motion", "event" or "off"
  std::string Schedule;  // the raw JSON of the schedule column
  std::string Timezone;  // IANA name; empty means UTC
  bool Enabled = true;
};

// Whether the schedule is active at `now` in time zone `zone`. Errors:
//   invalid timezone "<zone>": <cause>
//   parse schedule JSON: <cause>
platform::Result<bool> ScheduleActive(std::string_view schedule, std::string_view zone, platform::Time now);

// Minutes since midnight of "HH:MM" (surrounding white space allowed, hour
// 0-23, minute 0-59); nullopt when the text does not parse.
std::optional<int> ParseHHMM(std::string_view s);

// Combines a camera's rows at `now`: an active "off" row makes it idle;
// otherwise an active "motion" row gives StateMotion; otherwise it records
// continuously when it has no "continuous" row or one of them is active, and
// is idle else. Disabled rows and rows whose schedule or zone cannot be read
// are skipped. Never fails.
RecordState ResolveState(const std::vector<ScheduleRow>& rows, platform::Time now);

}  // namespace lw::recording
