/*
 * Answers whether a path is mounted by reading the mount table afresh on each call.
 */
#include <fstream>
#include <sstream>

#include "internal/mounthelper/mounthelper.h"

namespace lw::mounthelper {

bool IsMountPoint(const std::string& path, const std::string& mountinfo) {
  std::ifstream in(mountinfo);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f;
    int i = 0;
    bool match = false;
    while (fields >> f) {
      if (i == 4) match = f == path;
      ++i;
    }
    // A line of exactly five fields leaves i at 5 and counts.
    if (i > 4 && match) return true;
  }
  return false;
}

}  // namespace lw::mounthelper
