// Recording configuration records: whether and when a camera records (its
// mode and weekly windows) and how its recorder is tuned.
//
// A user sees one recording mode per camera, "off", "always", "motion" or
// "scheduled". The store keeps it as three things that the recording
// manager reads whenever it starts a recorder and on its schedule tick:
//  - the arming flag cameras.recording_enabled (false only for "off");
//  - rows of recording_schedules: a "motion" row ({} in "UTC", enabled) for
//    a camera that records on motion, a "continuous" row holding the weekly
//    windows and their zone for a scheduled camera;
//  - the tuning row camera_recording_config and the mirror flag
//    cameras.redundancy_enabled.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::camera {

using platform::Error;
using platform::Result;

class StorageReader;

// One recording window, [start, end): two "HH:MM" texts on the 24-hour clock.
using RecordingRange = std::array<std::string, 2>;

// Weekday key ("mon" .. "sun") to that day's windows. Its JSON form is an
// object of arrays of two-string arrays:
//   {"mon": [["08:00", "12:00"], ["13:00", "17:00"]]}
using RecordingWindows = std::map<std::string, std::vector<RecordingRange>, std::less<>>;

// The most windows one weekday may hold.
inline constexpr int maxRangesPerDay = 12;

struct RecordingConfigInput {
  std::string mode;          // "off", "always", "motion" or "scheduled", exactly
  std::string timezone;      // IANA zone of the windows; empty means UTC. Read only for "scheduled".
  RecordingWindows windows;  // read only for "scheduled"
};

// The recording mode of a camera as read back from its rows.
struct RecordingConfigResult {
  std::string mode;                               // "off", "always", "motion" or "scheduled"
  bool enabled = false;                           // the arming flag
  bool active = false;                            // a recorder runs now
  int64_t segment_count = 0;                      // distinct segment start times in the index
  std::optional<platform::Time> last_segment_at;  // the latest segment end
  std::string timezone;                           // of the continuous schedule; "UTC" without one
  RecordingWindows windows;                       // of the continuous schedule; empty for "always" and "motion"
};

// A camera's recorder tuning. An absent value means the recording
// manager's default for that setting.
struct RecordingTuning {
  std::optional<int64_t> segment_seconds;
  std::optional<std::string> pool_id;       // the preferred storage pool
  std::optional<std::string> profile_kind;  // "main", "sub" or "tertiary"
  std::optional<std::string> codec;         // "copy" stores as it arrives, "h264" transcodes
  std::optional<int64_t> preroll_seconds;
  std::optional<int64_t> postroll_seconds;
  bool redundancy_enabled = false;  // also write a mirror copy to a second pool
};

// The same fields as RecordingTuning; an absent or empty text is stored as
// unset, so a call replaces the whole tuning.
using RecordingTuningInput = RecordingTuning;

// Checks the zone and windows of a "scheduled" mode. Every failure wraps
// ErrInvalidSchedule with its reason:
//   ": timezone %q"        the zone is not in the system's zone database
//   ": weekday %q"         a key other than "mon" .. "sun"
//   ": >12 ranges on %s"   more than maxRangesPerDay windows on one day
//   ": range [a b] on %s"  a window whose texts are not both "HH:MM"
//                          (00-23, 00-59) or whose start is not before
//                          its end (no window crosses midnight)
//   ": scheduled requires at least one window"
Error validateWindows(std::string_view zone, const RecordingWindows& windows);

// Checks a tuning input: segment seconds 1 to 3600, pre-roll 0 to 60,
// post-roll 0 to 300, profile kind "main", "sub" or "tertiary", codec "copy"
// or "h264", and a pool id that one of the pools of `storage` carries
// (none without a storage reader); absent values and empty texts pass.
// Every failure is ErrInvalidRecordingConfig itself.
Error validateTuning(const RecordingTuningInput& in, StorageReader* storage);

// Reads the JSON form of windows the way a stored schedule or a request
// body gives it: null is no windows, a day whose value is null is kept
// with no windows, a window that is null or shorter than two texts gets
// empty texts for the missing ones (which validateWindows refuses), texts
// past the second are ignored. Any other shape is an error.
Result<RecordingWindows> recordingWindowsFromJSON(const nlohmann::ordered_json& j);

// The JSON text of windows as stored in recording_schedules.schedule.
std::string recordingWindowsText(const RecordingWindows& windows);

}  // namespace lw::camera
