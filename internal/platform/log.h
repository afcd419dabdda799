// Structured logging: a message plus key/value attributes.
//
// Two record formats exist:
//  - text, the process-wide default on standard error:
//      2026/12/17 04:05:06 INFO storage: pool offline pool_id=7 err="disk gone"
//    local date and time to the second, the level in capitals, the message,
//    then key=value pairs; a key or value is double-quoted (with Go-style
//    escapes) when it is empty or holds a space, '=', '"', a control
//    character or invalid UTF-8; durations are written as duration text
//    ("1m30s"), times as RFC 3339 UTC with milliseconds.
//  - JSON lines, the start-up logger on standard output:
//      {"time":"2026-12-17T04:05:06.123+01:00","level":"INFO","msg":"listening","addr":":8080"}
//    "time" (local, RFC 3339 with milliseconds), "level", "msg", then the
//    attributes in order; errors as their message text (null when nil),
//    durations as integer nanoseconds, numbers as JSON numbers, times as
//    RFC 3339 UTC strings with up to nine fractional digits.
// Records below info are dropped. Each record is written with one call of
// the sink, under a lock, so lines from concurrent threads never interleave.
//
// Attributes are given as alternating keys and values, or as Attr objects:
//   log::Warn("recording: ffmpeg", "camera_id", id, "msg", line);
//   logger.Error("config", "err", err);
//   log::Info("retention sweeper started", Attr::Duration("interval", ns));
// A value's kind follows its C++ type: strings, integers, floating point,
// bool, Error, std::chrono durations, Time; any other type with a ToText()
// found by argument-dependent lookup is written as that text. An int64_t
// that holds nanoseconds is a duration only through Attr::Duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::platform {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(LogLevel level);

class Attr {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kTime };

  template <class T>
  Attr(std::string key, const T& value) : key_(std::move(key)) {
    Set(value);
  }

  // A duration given as a count of nanoseconds.
  static Attr Duration(std::string key, int64_t ns) {
    return Attr(std::move(key), std::chrono::nanoseconds(ns));
  }

  const std::string& key() const { return key_; }
  Kind kind() const { return kind_; }
  const std::string& str() const { return str_; }
  int64_t int_value() const { return i_; }      // kInt, and nanoseconds for kDuration
  uint64_t uint_value() const { return u_; }    // kUint
  double float_value() const { return f_; }
  bool bool_value() const { return b_; }
  const ::lw::platform::Error& error() const { return err_; }
  Time time() const { return t_; }

 private:
  template <class T>
  void Set(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, ::lw::platform::Error>) {
      kind_ = Kind::kError;
      err_ = v;
    } else if constexpr (std::is_same_v<D, bool>) {
      kind_ = Kind::kBool;
      b_ = v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else if constexpr (std::is_integral_v<D>) {
      kind_ = Kind::kUint;
      u_ = v;
    } else if constexpr (std::is_floating_point_v<D>) {
      kind_ = Kind::kFloat;
      f_ = v;
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      kind_ = Kind::kString;
      str_ = std::string(std::string_view(v));
    } else if constexpr (IsDuration<D>::value) {
      kind_ = Kind::kDuration;
      i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (IsSysTime<D>::value) {
      kind_ = Kind::kTime;
      t_ = std::chrono::time_point_cast<std::chrono::nanoseconds>(v);
    } else {
      kind_ = Kind::kString;
      str_ = ToText(v);  // found by ADL for project types
    }
  }
  template <class D>
  struct IsDuration : std::false_type {};
  template <class R, class P>
  struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
  template <class D>
  struct IsSysTime : std::false_type {};
  template <class Dur>
  struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, Dur>> : std::true_type {};

  std::string key_;
  Kind kind_ = Kind::kString;
  std::string str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  ::lw::platform::Error err_;
  Time t_{};
};

// Receives one complete record (ending in a newline) per call.
using LogSink = std::function<void(std::string_view line)>;

// Formats records and hands them to a sink.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // `with` are the logger's own attributes (from With), written first.
  virtual void Handle(LogLevel level, std::string_view msg, const std::vector<Attr>& with,
                      const std::vector<Attr>& attrs) = 0;
};

namespace detail {
template <class Key, class Value, class... Rest>
void CollectPair(std::vector<Attr>& out, const Key& key, const Value& value, const Rest&... rest);

inline void CollectAttrs(std::vector<Attr>&) {}

template <class First, class... Rest>
void CollectAttrs(std::vector<Attr>& out, const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<First>, Attr>) {
    out.push_back(first);
    CollectAttrs(out, rest...);
  } else {
    static_assert(std::is_convertible_v<const First&, std::string_view>,
                  "log attributes are Attr objects or key/value pairs with a text key");
    if constexpr (sizeof...(Rest) == 0) {
      static_assert(sizeof...(Rest) > 0, "log attribute key without a value");
    } else {
      CollectPair(out, first, rest...);
    }
  }
}

template <class Key, class Value, class... Rest>
void CollectPair(std::vector<Attr>& out, const Key& key, const Value& value, const Rest&... rest) {
  out.emplace_back(std::string(std::string_view(key)), value);
  CollectAttrs(out, rest...);
}
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> handler)
      : handler_(std::move(handler)), with_(std::make_shared<const std::vector<Attr>>()) {}

  // Records below info are dropped.
  static bool Enabled(LogLevel level) { return level >= LogLevel::kInfo; }

  template <class... A>
  void Debug(std::string_view msg, const A&... args) const {
    Log(LogLevel::kDebug, msg, args...);
  }
  template <class... A>
  void Info(std::string_view msg, const A&... args) const {
    Log(LogLevel::kInfo, msg, args...);
  }
  template <class... A>
  void Warn(std::string_view msg, const A&... args) const {
    Log(LogLevel::kWarn, msg, args...);
  }
  template <class... A>
  void Error(std::string_view msg, const A&... args) const {
    Log(LogLevel::kError, msg, args...);
  }

  template <class... A>
  void Log(LogLevel level, std::string_view msg, const A&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(A));
    detail::CollectAttrs(attrs, args...);
    handler_->Handle(level, msg, *with_, attrs);
  }

  // A logger that writes these attributes before every record's own.
  template <class... A>
  Logger With(const A&... args) const {
    auto with = std::make_shared<std::vector<Attr>>(*with_);
    detail::CollectAttrs(*with, args...);
    return Logger(handler_, std::move(with));
  }

 private:
  Logger(std::shared_ptr<LogHandler> h, std::shared_ptr<const std::vector<Attr>> with)
      : handler_(std::move(h)), with_(std::move(with)) {}
  std::shared_ptr<LogHandler> handler_;
  std::shared_ptr<const std::vector<Attr>> with_;
};

namespace log {

// A sink that writes each record to a file descriptor with one write call
// (repeated only if the kernel takes part of it), under a lock.
LogSink FdSink(int fd);

// The text format, written to `sink` (standard error when omitted).
Logger NewTextLogger(LogSink sink = nullptr);
// The JSON-lines format, written to `sink` (standard output when omitted).
Logger NewJSONLogger(LogSink sink = nullptr);

// The process-wide default logger: text on standard error unless replaced.
Logger Default();
// Replaces the default logger (tests capture output this way); returns the
// previous one.
Logger SetDefault(Logger logger);

template <class... A>
void Debug(std::string_view msg, const A&... args) {
  if (Logger::Enabled(LogLevel::kDebug)) Default().Debug(msg, args...);
}
template <class... A>
void Info(std::string_view msg, const A&... args) {
  Default().Info(msg, args...);
}
template <class... A>
void Warn(std::string_view msg, const A&... args) {
  Default().Warn(msg, args...);
}
template <class... A>
void Error(std::string_view msg, const A&... args) {
  Default().Error(msg, args...);
}

}  // namespace log
}  // namespace lw::platform
