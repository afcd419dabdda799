// Duration text: a signed count of nanoseconds written as decimal numbers
// with units, such as "300ms", "-1.5h" or "2h45m".
//
// The grammar, the error texts and the formatting are those of Go's
// time.ParseDuration and time.Duration.String, so that durations read from
// configuration and written to logs look the same as everywhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace lw::platform {

// Parses an optional sign followed by one or more decimal numbers, each with
// an optional fraction and a unit: "ns", "us" (also "µs" with U+00B5 or "μs"
// with U+03BC), "ms", "s", "m", "h". "0" alone (signed or not) is zero; any
// other number without a unit fails. Values outside the int64 nanosecond
// range fail. Errors:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<int64_t> ParseDuration(std::string_view text);

// Formats like "72h3m0.5s": hours, minutes and seconds with a fraction when
// the value is one second or more; below one second a single unit of "ms",
// "µs" (U+00B5) or "ns" with a fraction ("1.5ms"); zero is "0s". Negative
// values carry a leading "-".
std::string FormatDuration(int64_t ns);

}  // namespace lw::platform
