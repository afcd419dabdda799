// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/context.h"

namespace lw::testing {

// The value of an environment variable that a test needs. When it is not set
// the calling test fails loudly: the test services are started by
// scripts/test-services (through the README's test command), never skipped.
std::string RequireEnv(const char* name);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP socket (close-on-exec) listening on 127.0.0.1 at a port the kernel
// chose. The caller owns and closes fd. Throws std::runtime_error when the
// socket cannot be set up.
struct LoopbackListener {
  int fd;
  uint16_t port;
};
LoopbackListener ListenLoopback(int backlog);

// A TCP port on 127.0.0.1 that was free a moment ago (bound by the kernel's
// choice, then released), for a server the test starts itself.
int FreePort();

// Writes `content` to `path` (creating or truncating it).
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Reads the whole file.
std::string ReadFile(const std::filesystem::path& path);

// `png` (a whole PNG file) with the width and height in its header replaced
// and the header's CRC made good again: a small file that claims an image of
// any size, such as one that no encoder would write.
std::string PNGClaimingSize(std::string png, uint32_t width, uint32_t height);

// The processes other than this one whose command line (its arguments
// joined by NUL bytes) satisfies `match`. A process that ends while it is
// looked at is passed over.
std::vector<int> ProcessesWhere(const std::function<bool(std::string_view cmdline)>& match);

// Runs `run` on a thread of its own with a context of its own (a child of
// `parent`) until Stop or the end of the object: the context is then
// cancelled and the thread joined, so a failing assertion never leaves the
// thread running past its test.
class RunInBackground {
 public:
  explicit RunInBackground(std::function<void(const platform::Context&)> run,
                           const platform::Context& parent = platform::Context::Background());
  ~RunInBackground() { Stop(); }
  RunInBackground(const RunInBackground&) = delete;
  RunInBackground& operator=(const RunInBackground&) = delete;
  // Ends the context without waiting for the thread.
  void Cancel() { cancel_(); }
  // Ends the context and waits for the thread.
  void Stop();

 private:
  platform::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace lw::testing
