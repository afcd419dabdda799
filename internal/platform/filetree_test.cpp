/*
 * Checks directory listing and file lookup on one small constant tree. The tests spell the same
 * directory in several ways and expect equal results, then ask for names that exist only as
 * prefixes and expect ErrNotExist with the path in the text.
 */
#include "internal/platform/filetree.h"

#include <gtest/gtest.h>

namespace lw::platform {
namespace {

// The "./" entry must be stored without its prefix, and "sqlite" shares its first letters with
// "sql" so that a careless prefix match would show up in the listing.
const FileTree kTree = {
    {"0001_a.up.sql", "A"},
    {"./0002_b.up.sql", "B"},
    {"sql/0003_c.up.sql", "C"},
    {"sql/nested/deep.sql", "D"},
    {"sqlite/other.sql", "E"},
};

TEST(FileTree, ReadDirListsOnlyDirectEntries) {
  struct Case {
    std::string dir;
    std::vector<std::string> want;
  } cases[] = {
      {".", {"0001_a.up.sql", "0002_b.up.sql"}},
      {"", {"0001_a.up.sql", "0002_b.up.sql"}},
      {"sql", {"0003_c.up.sql"}},
      {"sql/", {"0003_c.up.sql"}},
      {"./sql", {"0003_c.up.sql"}},
      {"sql/nested", {"deep.sql"}},
  };
  for (const auto& c : cases) {
    auto names = kTree.ReadDir(c.dir);
    ASSERT_TRUE(names.has_value()) << c.dir;
    EXPECT_EQ(*names, c.want) << c.dir;
  }
  // A prefix of a directory's name is not that directory.
  auto missing = kTree.ReadDir("sq");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open sq: file does not exist");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // The root of an empty tree exists and is empty.
  EXPECT_EQ(FileTree().ReadDir(".")->size(), 0u);
}

TEST(FileTree, ReadFile) {
  EXPECT_EQ(*kTree.ReadFile("0002_b.up.sql"), "B");
  EXPECT_EQ(*kTree.ReadFile(JoinTreePath("sql", "0003_c.up.sql")), "C");
  EXPECT_EQ(*kTree.ReadFile(JoinTreePath(".", "0001_a.up.sql")), "A");
  // "sql" is a directory here, and no file is stored under that exact key, so reading it fails
  // like a missing file.
  auto missing = kTree.ReadFile("sql");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open sql: file does not exist");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

}  // namespace
}  // namespace lw::platform
