/*
 * Stores files in a sorted map under normalised paths and answers lookups from it. Constructors
 * and lookups pass paths through the same CleanPath, so "./sql" and "sql/" reach the same entries.
 * Directories are not stored: ReadDir infers them from the prefixes of the file paths.
 */
#include "internal/platform/filetree.h"

namespace lw::platform {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

// Drops a leading "./" and trailing "/"; "." and "" become "".
std::string_view CleanPath(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p == "." || p == "/") return {};
  return p;
}

}  // namespace

FileTree::FileTree(Files files) {
  // emplace keeps an entry that is already there, so of two paths that clean to the same key, such
  // as "./a" and "a", the first one visited stays.
  for (auto& [path, content] : files) files_.emplace(std::string(CleanPath(path)), std::move(content));
}

FileTree::FileTree(std::initializer_list<std::pair<const std::string, std::string>> files) {
  for (const auto& [path, content] : files) files_.emplace(std::string(CleanPath(path)), content);
}

Result<std::vector<std::string>> FileTree::ReadDir(std::string_view dir) const {
  std::string_view clean = CleanPath(dir);
  std::string prefix(clean);
  // The slash keeps "sql" from matching "sqlite/other.sql". The root keeps an empty prefix, which
  // matches every path.
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> names;
  bool found = prefix.empty();
  // The map is sorted, so every path under the prefix forms one run.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    found = true;
    // With prefix "sql/", "sql/nested/deep.sql" leaves "nested/deep.sql"; the remaining slash
    // marks it as deeper, so it proves the directory exists but is not listed.
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.find('/') == std::string_view::npos) names.emplace_back(rest);
  }
  if (!found) return Fail(Errorf("open %s: %w", std::string(dir), ErrNotExist));
  return names;
}

Result<std::string_view> FileTree::ReadFile(std::string_view path) const {
  auto it = files_.find(CleanPath(path));
  if (it == files_.end()) return Fail(Errorf("open %s: %w", std::string(path), ErrNotExist));
  return std::string_view(it->second);
}

std::string JoinTreePath(std::string_view dir, std::string_view name) {
  std::string_view clean = CleanPath(dir);
  if (clean.empty()) return std::string(name);
  std::string out(clean);
  out += '/';
  out += name;
  return out;
}

}  // namespace lw::platform
