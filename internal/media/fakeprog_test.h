// Stand-ins for ffmpeg and ffprobe in tests: small shell scripts written
// into a temporary directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/testing/testing.h"

namespace lw::media {

// Writes an executable /bin/sh script with the given body and returns its path.
inline std::string WriteScript(const lw::testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::filesystem::path p = dir / name;
  lw::testing::WriteFile(p, "#!/bin/sh\n" + body + "\n");
  chmod(p.c_str(), 0755);
  return p.string();
}

// A script line that writes each of its arguments on a line of its own into
// `file` (to check the argument vector a program was given).
inline std::string RecordArgs(const std::filesystem::path& file) {
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + file.string() + "'";
}

}  // namespace lw::media
