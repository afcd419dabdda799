// Fake system programs for the helper's tests: small shell scripts in a
// directory of their own, run by the real ExecRunner, that record each call
// ("<program> <args>" per line) and do what the test scripted.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testing/testing.h"

namespace lw::storaged::testing {

class FakeBin {
 public:
  FakeBin() : log_(dir_ / "calls.log") { std::ofstream(log_).flush(); }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Installs program `name`: it records its call, then runs `body` (sh).
  void Script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    lw::testing::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + log_.string() + "'\n" + body +
                                     "\n");
    ::chmod(path.c_str(), 0755);
  }
  // A program that prints `output` and exits with `status`.
  void Program(const std::string& name, const std::string& output = "", int status = 0) {
    Script(name, (output.empty() ? "" : "printf '%s\\n' '" + output + "'\n") + "exit " + std::to_string(status));
  }
  void Remove(const std::string& name) { std::filesystem::remove(dir_ / name); }

  // Every call so far, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The calls of one program.
  std::vector<std::string> Calls(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& c : Calls())
      if (c.rfind(name + " ", 0) == 0 || c == name) out.push_back(c);
    return out;
  }
  void ClearCalls() { std::ofstream(log_, std::ios::trunc).flush(); }

 private:
  lw::testing::TempDir dir_;
  std::filesystem::path log_;
};

}  // namespace lw::storaged::testing
