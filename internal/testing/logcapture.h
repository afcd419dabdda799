// Collects the records of the process-wide default logger while alive, and
// puts the previous logger back when destroyed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/log.h"

namespace lw::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = platform::log::SetDefault(platform::log::NewTextLogger([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }));
  }
  ~LogCapture() { platform::log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, one line each (ending in a newline).
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The records that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  size_t Count(std::string_view needle) { return Matching(needle).size(); }
  // Every record so far as one text.
  std::string All() {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  platform::Logger previous_ = platform::log::Default();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lw::testing
