// Wall-clock instants and their RFC 3339 text.
//
// Time is a point on the system clock at nanosecond precision. Formatting
// writes either UTC ("Z") or the host's local time with its numeric offset
// (an offset of zero is written "Z" as well). Parsing accepts "Z" or a
// "+hh:mm"/"-hh:mm" offset and 0 to 9 fractional second digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// Where a formatted instant is expressed.
enum class Zone { kUTC, kLocal };

// The current wall-clock time.
Time Now();

// The local time zone's offset from UTC at t, in seconds east of UTC.
int LocalOffsetSeconds(Time t);

// "2026-12-17T04:05:06Z": whole seconds, the fraction dropped.
std::string FormatRFC3339(Time t, Zone zone = Zone::kUTC);
// "2026-12-17T04:05:06.1234Z": up to nine fractional digits, trailing zeros
// trimmed and the dot left out when the fraction is zero.
std::string FormatRFC3339Nano(Time t, Zone zone = Zone::kUTC);
// FormatRFC3339Nano appended to out, for texts built piece by piece.
void AppendRFC3339Nano(std::string& out, Time t, Zone zone = Zone::kUTC);
// "2026-12-17T04:05:06.120+01:00": always three fractional digits.
std::string FormatRFC3339Milli(Time t, Zone zone = Zone::kUTC);

// The UTC calendar date of t, "YYYY-MM-DD".
std::string FormatDate(Time t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". The fraction has
// 1 to 9 digits; every field is range-checked (days per month, leap years),
// and so is the instant: one that Time cannot hold (before 1677-09-21 or
// after 2262-04-11) is refused as "time out of range".
// Errors read `parsing time "<input>": <reason>`.
Result<Time> ParseRFC3339(std::string_view text);

// Whole milliseconds since the Unix epoch (rounded toward negative infinity).
int64_t UnixMilli(Time t);

}  // namespace lw::platform
