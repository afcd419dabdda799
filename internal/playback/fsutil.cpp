/*
 * Cleans paths by text alone and turns failed system calls into errors that name the operation and
 * path. JoinPath and MkdirAll both go through CleanPath, so they work on single separators with no
 * "." elements. Only MkdirAll touches the disk, and it reports each failure through SysError.
 */
#include "internal/playback/fsutil.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lw::playback {

platform::Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(platform::ErrnoText(errnum));
  return platform::Error::New(std::move(text));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it; with none left it is kept in a relative path and
      // dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  s += '/';
  s.append(name);
  return CleanPath(s);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  // Without this case, cutting after the last slash would return an empty name.
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

platform::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string clean = CleanPath(path);
  // Create each missing ancestor from the top down.
  for (size_t i = 1; i <= clean.size(); ++i) {
    // Stops only at element ends: "/a/b" gives "/a" at i = 2, then "/a/b" at i = 4.
    if (i != clean.size() && clean[i] != '/') continue;
    std::string prefix = clean.substr(0, i);
    // EEXIST covers ancestors already there and ones another process creates meanwhile.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", prefix, errno);
  }
  // EEXIST is also what a plain file gives, so the final path's type is checked here.
  if (::stat(clean.c_str(), &st) != 0) return SysError("mkdir", clean, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", clean, ENOTDIR);
  return {};
}

}  // namespace lw::playback
