/*
 * Turns nanosecond instants into RFC 3339 text and back. The public formatters all end in
 * AppendFormatted and differ only in the Fraction they pass and in whether they return a new
 * string or append to the caller's. ParseRFC3339 works from left to right through fixed positions,
 * optional fraction and zone, and builds the instant only after all fields have passed their range
 * checks. The code keeps no state of its own; local output depends on the C library's time zone
 * setting.
 */
#include "internal/platform/time.h"

#include <ctime>
#include <limits>

namespace lw::platform {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Appends v as exactly `width` decimal digits (v >= 0).
void AppendDigits(std::string& out, int64_t v, int width) {
  // Callers here ask for at most nine digits, so the buffer is ample. Digits of v beyond width
  // would be lost from the left.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, width);
}

enum class Fraction { kNone, kTrimmed, kMillis };

void AppendFormatted(std::string& out, Time t, Zone zone, Fraction frac) {
  // The offset is looked up for this very instant, so summer and winter times each get their own.
  int offset = zone == Zone::kLocal ? LocalOffsetSeconds(t) : 0;
  // Shifting the instant and then splitting it as if it were UTC yields the local calendar fields.
  Time shifted = t + seconds(offset);
  // Flooring, unlike truncation, keeps in_day non-negative before 1970: one nanosecond before the
  // epoch gives 1969-12-31 and 86399999999999.
  auto day = floor<days>(shifted);
  std::chrono::year_month_day ymd{day};
  int64_t in_day = (shifted - day).count();  // nanoseconds into the day
  int64_t secs = in_day / 1'000'000'000;
  int64_t nanos = in_day % 1'000'000'000;

  int year = static_cast<int>(ymd.year());
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  if (year > 9999) out += std::to_string(year);
  else AppendDigits(out, year, 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, secs / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secs % 60, 2);

  if (frac == Fraction::kMillis) {
    out.push_back('.');
    AppendDigits(out, nanos / 1'000'000, 3);
  } else if (frac == Fraction::kTrimmed && nanos != 0) {
    // Each zero removed from the right narrows the width, which preserves leading zeros: 1000
    // becomes 1 with width 6, written "000001". The non-zero test above is also what lets the loop
    // end.
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }

  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    int a = offset < 0 ? -offset : offset;
    AppendDigits(out, a / 3600, 2);
    out.push_back(':');
    AppendDigits(out, a / 60 % 60, 2);
  }
}

std::string Format(Time t, Zone zone, Fraction frac) {
  std::string out;
  // A four-digit year with nine fractional digits and a numeric offset takes 35 characters.
  out.reserve(36);
  AppendFormatted(out, t, zone, frac);
  return out;
}

// Reads exactly n digits at text[pos]; -1 when any is not a digit.
int ReadDigits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parsing time %q: %s", text, reason);
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

int LocalOffsetSeconds(Time t) {
  // Floored so that a fractional instant before 1970 stays in its own second.
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  // A failed conversion counts as offset zero, so the text comes out in UTC with "Z".
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(Time t, Zone zone) { return Format(t, zone, Fraction::kNone); }
std::string FormatRFC3339Nano(Time t, Zone zone) { return Format(t, zone, Fraction::kTrimmed); }
void AppendRFC3339Nano(std::string& out, Time t, Zone zone) { AppendFormatted(out, t, zone, Fraction::kTrimmed); }
std::string FormatRFC3339Milli(Time t, Zone zone) { return Format(t, zone, Fraction::kMillis); }

std::string FormatDate(Time t) {
  std::string s = FormatRFC3339(t, Zone::kUTC);
  return s.substr(0, s.find('T'));
}

// The length test comes first because the separator tests after it index up to position 16.
Result<Time> ParseRFC3339(std::string_view text) {
  // Fixed layout up to the seconds: YYYY-MM-DDTHH:MM:SS
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return Fail(ParseError(text, "not an RFC 3339 time"));
  int year = ReadDigits(text, 0, 4);
  int month = ReadDigits(text, 5, 2);
  int day = ReadDigits(text, 8, 2);
  int hour = ReadDigits(text, 11, 2);
  int minute = ReadDigits(text, 14, 2);
  int second = ReadDigits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
    return Fail(ParseError(text, "not an RFC 3339 time"));
  if (month < 1 || month > 12) return Fail(ParseError(text, "month out of range"));
  // The month is already known to be valid, so a failing ok() points to the day, including 29
  // February outside leap years.
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (day < 1 || !ymd.ok()) return Fail(ParseError(text, "day out of range"));
  if (hour > 23) return Fail(ParseError(text, "hour out of range"));
  if (minute > 59) return Fail(ParseError(text, "minute out of range"));
  if (second > 59) return Fail(ParseError(text, "second out of range"));

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    // The limit of nine keeps the value within ReadDigits' int; the loop below scales it to
    // nanoseconds, so ".25" is read as 25 and becomes 250000000.
    if (n == 0 || n > 9) return Fail(ParseError(text, "fractional seconds must have 1 to 9 digits"));
    nanos = ReadDigits(text, start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }

  int offset = 0;
  // The whole remainder must be the zone, so trailing characters are refused too.
  std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = ReadDigits(zone, 1, 2);
    int om = ReadDigits(zone, 4, 2);
    if (oh < 0 || om < 0) return Fail(ParseError(text, "bad time zone offset"));
    if (oh > 23 || om > 59) return Fail(ParseError(text, "time zone offset out of range"));
    // The sign covers hours and minutes together: "-04:30" is -16200. Subtracting it below moves
    // the instant later.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return Fail(ParseError(text, "missing or bad time zone (want Z or +hh:mm)"));
  }

  // Checked for overflow so that an instant outside what Time holds (about
  // 1677 to 2262) is refused rather than wrapped around to another one.
  const int64_t secs = std::chrono::sys_seconds(std::chrono::sys_days(ymd)).time_since_epoch().count() +
                       hour * 3600 + minute * 60 + second - offset;
  // Before 1970 with a fraction, count from the next whole second down, so
  // that the earliest instant Time holds does not overflow on the way.
  int64_t whole = secs, frac = nanos;
  // For 1677-09-21T00:12:43.145224192Z, secs is -9223372037, which overflows when multiplied.
  // Using -9223372036 with a fraction of -854775808 reaches the int64_t minimum exactly.
  if (whole < 0 && frac > 0) {
    whole += 1;
    frac -= 1000000000;
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(whole, int64_t{1000000000}, &total) || __builtin_add_overflow(total, frac, &total))
    return Fail(ParseError(text, "time out of range"));
  return Time(nanoseconds(total));
}

int64_t UnixMilli(Time t) {
  // Flooring makes one nanosecond before the epoch -1, not 0.
  return floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

}  // namespace lw::platform
