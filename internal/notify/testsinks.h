// Test receivers of notifications (webhook sink, Web Push endpoint, SMTP
// sink), run as Python programs under Debian's python3, and a throwaway
// certificate authority for the TLS cases. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/testing/testing.h"

namespace lw::notify::testsinks {

inline std::string script() {
  const char* src = std::getenv("LW_SOURCE_DIR");
#ifdef LW_SOURCE_ROOT
  if (!src) src = LW_SOURCE_ROOT;
#endif
  return std::string(src ? src : ".") + "/internal/notify/testdata/sinks.py";
}

// One running receiver; stopped when destroyed.
class Sink {
 public:
  // Starts `sinks.py <args>` and waits until it listens. `prefix` runs the
  // program inside something (such as "ip netns exec NAME").
  explicit Sink(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    platform::Command cmd;
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back("/usr/bin/python3");
    argv.push_back(script());
    for (auto& a : args) argv.push_back(std::move(a));
    cmd.program = argv.front();
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.std_out = platform::Stdio::Pipe();
    cmd.std_err = platform::Stdio::Inherit();
    auto p = platform::Process::Start(platform::Context::Background(), std::move(cmd));
    if (!p) {
      ADD_FAILURE() << "start sink: " << p.error().message();
      return;
    }
    proc_.emplace(std::move(*p));
    platform::LineReader lines(proc_->Stdout());
    while (lines.Next()) {
      if (lines.Line() == "READY") {
        ready_ = true;
        break;
      }
    }
    if (!ready_) ADD_FAILURE() << "sink did not start: " << argv[2];
  }
  ~Sink() {
    if (proc_) {
      proc_->Kill();
      (void)proc_->Wait();
    }
  }
  bool ready() const { return ready_; }

 private:
  std::optional<platform::Process> proc_;
  bool ready_ = false;
};

// The JSON lines a sink logged.
inline std::vector<platform::Json> readLog(const std::filesystem::path& path) {
  std::vector<platform::Json> out;
  if (!std::filesystem::exists(path)) return out;
  std::string text = testing::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      auto j = platform::ParseJson(std::string_view(text).substr(start, end - start));
      if (j) out.push_back(std::move(*j));
    }
    start = end + 1;
  }
  return out;
}

// A certificate authority and a server certificate for 127.0.0.1,
// 127.0.0.2 and localhost, made with the openssl tool.
struct TestCA {
  std::filesystem::path ca, cert, key;
};

inline TestCA makeCA(const std::filesystem::path& dir) {
  auto run = [](std::vector<std::string> args) {
    platform::Command c;
    c.program = "openssl";
    c.args = std::move(args);
    auto p = platform::Process::Start(platform::Context::Background(), std::move(c));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_FALSE(p->Wait());
  };
  TestCA t{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  const std::string d = dir.string();
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
       "-out", t.ca.string(), "-days", "2", "-subj", "/CN=LumenWard Test CA"});
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", t.key.string(), "-out",
       d + "/srv.csr", "-subj", "/CN=localhost"});
  testing::WriteFile(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n");
  run({"x509", "-req", "-in", d + "/srv.csr", "-CA", t.ca.string(), "-CAkey", d + "/ca.key", "-CAcreateserial",
       "-out", t.cert.string(), "-days", "2", "-extfile", d + "/ext.cnf"});
  return t;
}

}  // namespace lw::notify::testsinks
