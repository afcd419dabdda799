/*
 * Formats log records as text or JSON lines and hands each finished line to a sink. A handler
 * builds the whole line in a local string, first the time, level and message, then the logger's
 * own attributes, then those of the call, and takes its lock only to pass the line on. The number
 * and string helpers above the handlers hold the rules in which the two formats differ. A
 * process-wide default logger, guarded by its own mutex, can be read and replaced from different
 * threads.
 */
#include "internal/platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/platform/duration.h"

namespace lw::platform {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

namespace {

// ---- numbers ----------------------------------------------------------------

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters; to_chars adds no
  // terminator.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits in scientific form; returns the decimal exponent.
int ShortestScientific(double v, char* buf, size_t size, size_t* len) {
  auto res = std::to_chars(buf, buf + size, v, std::chars_format::scientific);
  *len = static_cast<size_t>(res.ptr - buf);
  std::string_view s(buf, *len);
  auto e = s.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over: "1.5e+06" gives 6
  // and "1e-05" gives -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  return exp;
}

void AppendFixed(std::string& out, double v) {
  // Fixed form can be long: the smallest double, 5e-324, needs 326 characters, and the largest has
  // 309 digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Text form: the shortest digits, in exponent form when the decimal exponent
// is below -4 or 6 and above ("0.5", "100000", "1.5e+06", "1e-05").
void AppendTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  size_t len = 0;
  int exp = ShortestScientific(v, buf, sizeof buf, &len);
  // 100000 has exponent 5 and stays plain, while 1000000 has exponent 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) out.append(buf, len);
  else AppendFixed(out, v);
}

// JSON form: plain decimals, exponent form only below 1e-6 or from 1e21 on,
// with the exponent's leading zero dropped ("1e-7", "1e+21").
void AppendJSONFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // Not representable as a JSON number: written as a string.
    out += std::isnan(v) ? "\"NaN\"" : (v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  double a = std::fabs(v);
  // Zero is kept out explicitly, since it is below 1e-6 and would otherwise come out as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    size_t len = 0;
    ShortestScientific(v, buf, sizeof buf, &len);
    std::string_view s(buf, len);
    // to_chars writes at least two exponent digits. For "1e-07" the test finds 'e', '-' and '0'
    // before the last digit, keeps "1e-" and adds "7". Large values need no such step, as their
    // exponents start at 21.
    if (len >= 4 && s[len - 4] == 'e' && s[len - 3] == '-' && s[len - 2] == '0') {
      out.append(s.substr(0, len - 2));
      out.push_back(s[len - 1]);
    } else {
      out.append(s);
    }
    return;
  }
  AppendFixed(out, v);
}

// ---- text -----------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, char32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t v, min;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so the range begins at 0xc2;
  // continuation bytes and ASCII also end in the final else. min is the smallest code point that
  // needs this length.
  if (c >= 0xc2 && c <= 0xdf) len = 2, v = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) len = 3, v = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the string is invalid and must not be read past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = v << 6 | (cc & 0x3f);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates: E0 80 80 decodes to 0,
  // which is below the minimum of 0x800 for three bytes.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *r = v;
  return len;
}

// Non-ASCII code points that are white space or not printable.
bool IsSpaceOrUnprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xa0) || r == 0xad || r == 0x1680 || (r >= 0x2000 && r <= 0x200f) ||
         (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff ||
         (r >= 0xfff9 && r <= 0xfffb);
}

// Whether a text key or value must be quoted to read back unambiguously.
bool NeedsQuoting(std::string_view s) {
  // An unquoted empty value would leave nothing after the equals sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Space and '=' separate fields, a quote would look like the start of a quoted value, and
      // control characters could break the line.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0 || IsSpaceOrUnprintable(r)) return true;
    i += len;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) out += Quote(s);
  else out.append(s);
}

void AppendTextValue(std::string& out, const Attr& a) {
  switch (a.kind()) {
    case Attr::Kind::kString: AppendTextString(out, a.str()); break;
    case Attr::Kind::kInt: AppendInt(out, a.int_value()); break;
    case Attr::Kind::kUint: AppendInt(out, a.uint_value()); break;
    case Attr::Kind::kFloat: AppendTextFloat(out, a.float_value()); break;
    case Attr::Kind::kBool: out += a.bool_value() ? "true" : "false"; break;
    case Attr::Kind::kError:
      // The bare <nil> marks an attribute that holds no error; a real message goes through the
      // quoting rules.
      if (a.error()) AppendTextString(out, a.error().message());
      else out += "<nil>";
      break;
    case Attr::Kind::kDuration: out += FormatDuration(a.int_value()); break;
    case Attr::Kind::kTime: out += FormatRFC3339Milli(a.time(), Zone::kUTC); break;
  }
}

// ---- JSON -----------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the next byte and valid text after a bad
      // one is kept.
      out += "\\ufffd";  // invalid UTF-8 byte
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // Both are legal in JSON strings, but older JavaScript treats them as line ends inside a
      // literal.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void AppendJSONValue(std::string& out, const Attr& a) {
  switch (a.kind()) {
    case Attr::Kind::kString: AppendJSONString(out, a.str()); break;
    case Attr::Kind::kInt:
    // A duration is written as its raw integer here, unlike the text form, which uses
    // FormatDuration.
    case Attr::Kind::kDuration: AppendInt(out, a.int_value()); break;
    case Attr::Kind::kUint: AppendInt(out, a.uint_value()); break;
    case Attr::Kind::kFloat: AppendJSONFloat(out, a.float_value()); break;
    case Attr::Kind::kBool: out += a.bool_value() ? "true" : "false"; break;
    case Attr::Kind::kError:
      if (a.error()) AppendJSONString(out, a.error().message());
      else out += "null";
      break;
    case Attr::Kind::kTime: AppendJSONString(out, FormatRFC3339Nano(a.time(), Zone::kUTC)); break;
  }
}

// ---- handlers -------------------------------------------------------------

class LockedHandler : public LogHandler {
 public:
  explicit LockedHandler(LogSink sink) : sink_(std::move(sink)) {}

 protected:
  // The sink runs while mu_ is held, so lines from one handler never overlap in it. A sink must
  // not log through the same handler, because the mutex is not recursive.
  void Emit(const std::string& line) {
    std::lock_guard lk(mu_);
    sink_(line);
  }

 private:
  std::mutex mu_;
  LogSink sink_;
};

class TextHandler final : public LockedHandler {
 public:
  using LockedHandler::LockedHandler;
  void Handle(LogLevel level, std::string_view msg, const std::vector<Attr>& with,
              const std::vector<Attr>& attrs) override {
    std::string line;
    // Only an estimate to save reallocations; longer lines still grow as needed.
    line.reserve(64 + msg.size() + 32 * (with.size() + attrs.size()));
    std::time_t secs = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's struct, so threads can format at the same time, before any
    // lock is taken.
    localtime_r(&secs, &tm);
    char stamp[32];
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    line.append(stamp, n > 0 ? static_cast<size_t>(n) : 0);
    line += LevelName(level);
    line.push_back(' ');
    line.append(msg);
    // Attributes attached to the logger come before those of the single call.
    for (const auto* list : {&with, &attrs}) {
      for (const Attr& a : *list) {
        line.push_back(' ');
        AppendTextString(line, a.key());
        line.push_back('=');
        AppendTextValue(line, a);
      }
    }
    line.push_back('\n');
    Emit(line);
  }
};

class JSONHandler final : public LockedHandler {
 public:
  using LockedHandler::LockedHandler;
  void Handle(LogLevel level, std::string_view msg, const std::vector<Attr>& with,
              const std::vector<Attr>& attrs) override {
    std::string line;
    line.reserve(80 + msg.size() + 32 * (with.size() + attrs.size()));
    line += "{\"time\":\"";
    // The record's own time is local, while time attributes are written in UTC.
    line += FormatRFC3339Milli(Now(), Zone::kLocal);
    line += "\",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    AppendJSONString(line, msg);
    for (const auto* list : {&with, &attrs}) {
      for (const Attr& a : *list) {
        line.push_back(',');
        AppendJSONString(line, a.key());
        line.push_back(':');
        AppendJSONValue(line, a);
      }
    }
    line += "}\n";
    Emit(line);
  }
};

struct DefaultLogger {
  std::mutex mu;
  Logger logger = log::NewTextLogger();
};

// Initialisation of a local static is thread-safe, so the first callers may race to get here.
DefaultLogger& TheDefault() {
  static DefaultLogger* d = new DefaultLogger();  // never destroyed: usable until exit
  return *d;
}

}  // namespace

namespace log {

LogSink FdSink(int fd) {
  // std::function needs a copyable callable and a mutex is not one, so it is held by shared_ptr;
  // copies of the sink then share one lock. Separate FdSink calls on the same descriptor do not
  // share it. The descriptor is not closed here and must stay open while the sink is used.
  auto mu = std::make_shared<std::mutex>();
  return [fd, mu](std::string_view line) {
    std::lock_guard lk(*mu);
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failed log write
      }
      // write may take only part of the line; the loop goes on with the remainder under the same
      // lock, so another line cannot land in between.
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Logger NewTextLogger(LogSink sink) {
  // An empty sink selects standard error; the JSON logger falls back to standard output instead.
  return Logger(std::make_shared<TextHandler>(sink ? std::move(sink) : FdSink(STDERR_FILENO)));
}

Logger NewJSONLogger(LogSink sink) {
  return Logger(std::make_shared<JSONHandler>(sink ? std::move(sink) : FdSink(STDOUT_FILENO)));
}

Logger Default() {
  auto& d = TheDefault();
  // The lock covers the copy into the return value, so a concurrent SetDefault cannot change the
  // logger halfway through it.
  std::lock_guard lk(d.mu);
  return d.logger;
}

Logger SetDefault(Logger logger) {
  auto& d = TheDefault();
  std::lock_guard lk(d.mu);
  // After the swap the parameter holds the previous logger, which is returned so that a caller can
  // restore it later.
  std::swap(d.logger, logger);
  return logger;
}

}  // namespace log
}  // namespace lw::platform
