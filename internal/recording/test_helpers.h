// Helpers shared by the recording tests.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/log.h"
#include "internal/recording/recording.h"
#include "internal/testing/testing.h"
#include "internal/testing/logcapture.h"

namespace lw::recording::testhelp {

using lw::testing::LogCapture;

// A placer whose answers the test scripts; it records every request.
class FakePlacer : public Placer, public MarkDegrader {
 public:
  using Fn = std::function<Result<Placement>(std::string_view affinity, bool redundant, int call)>;
  explicit FakePlacer(Fn fn) : fn_(std::move(fn)) {}

  Result<Placement> Place(std::string_view affinity, bool redundant) override {
    int call;
    {
      std::lock_guard lk(mu_);
      affinities_.emplace_back(affinity);
      // Calls are numbered from 0 in the order they take the lock, so a script can fail call 0 and
      // answer call 1.
      call = calls_++;
    }
    // Runs with the mutex released, so the script may call Affinities() or Degraded() without
    // deadlocking. Concurrent calls can therefore run the script at the same time.
    return fn_(affinity, redundant, call);
  }
  void MarkDegraded(const Context&, std::string_view poolID, std::string_view reason) override {
    std::lock_guard lk(mu_);
    degraded_.push_back(std::string(poolID) + ": " + std::string(reason));
  }
  std::vector<std::string> Affinities() {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller's list does not change while other threads
    // go on placing.
    return affinities_;
  }
  std::vector<std::string> Degraded() {
    std::lock_guard lk(mu_);
    return degraded_;
  }

 private:
  Fn fn_;
  std::mutex mu_;
  int calls_ = 0;
  std::vector<std::string> affinities_;
  std::vector<std::string> degraded_;
};

// Waits up to `limit` for pred to hold.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and still tests pred once when the limit is zero.
  return pred();
}

// Writes an executable shell script.
inline std::string WriteScript(const std::filesystem::path& path, const std::string& body) {
  lw::testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Every regular file and symbolic link under dir, as paths relative to it,
// sorted.
inline std::vector<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Directory links are listed but not entered, as the iterator does not follow them by default. A
  // missing directory gives an empty list, and an error midway ends the walk with what was found
  // so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_symlink() || it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).string());
  // Directory order is unspecified, so sorting is what lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lw::recording::testhelp
