// A read-only tree of files held in memory.
//
// The daemon carries its schema migrations inside the executable as one such
// tree; tests build small trees of their own. Paths use "/" as separator and
// are relative to the tree's root, which is named "." (or "").
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace lw::platform {

// "file does not exist": the cause of every lookup of a missing file or
// directory.
extern const Error ErrNotExist;

class FileTree {
 public:
  using Files = std::map<std::string, std::string, std::less<>>;

  FileTree() = default;
  // `files` maps each file's path ("0001_a.up.sql", "sub/x.sql") to its content.
  explicit FileTree(Files files);
  FileTree(std::initializer_list<std::pair<const std::string, std::string>> files);

  // The names of the files directly inside `dir`, sorted; sub-directories are
  // not listed. A directory that holds no file at any depth does not exist:
  // "open <dir>: file does not exist".
  Result<std::vector<std::string>> ReadDir(std::string_view dir) const;

  // The content of the file at `path` (valid as long as the tree lives), or
  // "open <path>: file does not exist".
  Result<std::string_view> ReadFile(std::string_view path) const;

  // Every file, by path.
  const Files& files() const { return files_; }

 private:
  Files files_;
};

// `dir` joined with `name` ("." and "" stand for the root).
std::string JoinTreePath(std::string_view dir, std::string_view name);

}  // namespace lw::platform
