#include "internal/platform/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/platform/db.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"
#include "migrations/migrations.h"

namespace lw::platform {
namespace {

using lw::testing::NewEmptyDatabase;
using lw::testing::TestDatabase;

struct Version {
  int64_t version = -1;
  bool dirty = false;
  bool operator==(const Version&) const = default;
  friend void PrintTo(const Version& v, std::ostream* os) { *os << "(" << v.version << ", " << v.dirty << ")"; }
};

Version ReadVersion(db::Pool& pool) {
  auto row = pool.QueryRow(Context::Background(), "SELECT version, dirty FROM schema_migrations");
  EXPECT_TRUE(row.has_value()) << row.error().message();
  if (!row || !*row) return {};
  Version v;
  EXPECT_FALSE((*row)->Scan(v.version, v.dirty));
  return v;
}

bool TableExists(db::Pool& pool, const std::string& name) {
  auto row = pool.QueryOne(Context::Background(), "SELECT to_regclass($1) IS NOT NULL", name);
  EXPECT_TRUE(row.has_value()) << row.error().message();
  return row && *row->Get<bool>(0);
}

// Three versions; the first would fail if it ran twice.
const FileTree kTree = {
    {"0001_first.up.sql", "CREATE TABLE one (id int PRIMARY KEY);\nINSERT INTO one VALUES (1);\n"},
    {"0001_first.down.sql", "DROP TABLE one;"},
    {"0002_second.up.sql", "CREATE TABLE two (id int REFERENCES one(id));"},
    {"0002_second.down.sql", "DROP TABLE two;"},
    {"0003_blank.up.sql", "  \n\t\n"},
    {"README.md", "not a migration"},
};

TEST(Migrate, BringsAnEmptyDatabaseToTheNewestVersionOnce) {
  auto db = NewEmptyDatabase();
  ASSERT_FALSE(Migrate(kTree, ".", db->url())) << "first run";
  EXPECT_EQ(ReadVersion(db->pool()), (Version{3, false}));
  EXPECT_TRUE(TableExists(db->pool(), "one"));
  EXPECT_TRUE(TableExists(db->pool(), "two"));

  Error again = Migrate(kTree, ".", db->url());
  EXPECT_FALSE(again) << again.message();
  EXPECT_EQ(ReadVersion(db->pool()), (Version{3, false}));

  // New files above the recorded version are applied on the next run.
  FileTree::Files files = kTree.files();
  files["0010_later.up.sql"] = "CREATE TABLE later (x int);";
  ASSERT_FALSE(Migrate(FileTree(files), ".", db->url()));
  EXPECT_EQ(ReadVersion(db->pool()), (Version{10, false}));
  EXPECT_TRUE(TableExists(db->pool(), "later"));
}

TEST(Migrate, FilesInASubdirectory) {
  auto db = NewEmptyDatabase();
  FileTree tree = {{"sql/0001_a.up.sql", "CREATE TABLE in_sub (x int);"}, {"0001_a.up.sql", "SELEC broken"}};
  ASSERT_FALSE(Migrate(tree, "sql", db->url()));
  EXPECT_TRUE(TableExists(db->pool(), "in_sub"));
}

TEST(Migrate, OnlyMatchingNamesCount) {
  auto db = NewEmptyDatabase();
  // Each matching file creates a table named after its case; the others
  // hold text that would fail if it ran.
  FileTree tree = {
      {"0001_plain.up.sql", "CREATE TABLE t_plain (x int);"},
      {"0002_title.with.dots.up.sql", "CREATE TABLE t_dots (x int);"},
      {"0003_.up.sql", "CREATE TABLE t_empty_title (x int);"},
      {"0004_up.down.up.txt", "CREATE TABLE t_last_marker (x int);"},
      {"0005_x.up.", "CREATE TABLE t_empty_ext (x int);"},
      {"0006_x.down.sql", "SELEC down files never run"},
      {"0007x.up.sql", "SELEC no underscore"},
      {"abc_x.up.sql", "SELEC no version"},
      {"0008_x.sql", "SELEC no direction"},
      {"0009_x.UP.sql", "SELEC direction is case-sensitive"},
      {"99999999999999999999_x.up.sql", "SELEC version out of range"},
  };
  Error err = Migrate(tree, ".", db->url());
  ASSERT_FALSE(err) << err.message();
  for (const char* t : {"t_plain", "t_dots", "t_empty_title", "t_last_marker", "t_empty_ext"})
    EXPECT_TRUE(TableExists(db->pool(), t)) << t;
  // The last up file run is recorded; a version with only a down file is not.
  EXPECT_EQ(ReadVersion(db->pool()), (Version{5, false}));
}

TEST(Migrate, SourceErrors) {
  struct Case {
    FileTree tree;
    std::string dir;
    std::string want;
  } cases[] = {
      {{{"0001_a.up.sql", "SELECT 1"}, {"0001_b.up.sql", "SELECT 2"}},
       ".",
       "migration source: parse 0001_b.up.sql: duplicate migration file: 0001_b.up.sql"},
      {{{"0001_a.up.sql", "SELECT 1"}}, "nowhere", "migration source: open nowhere: file does not exist"},
  };
  for (const auto& c : cases) {
    // The source is read before any connection: no server is needed.
    Error err = Migrate(c.tree, c.dir, "postgres://u@127.0.0.1:1/db?sslmode=disable");
    EXPECT_EQ(err.message(), c.want);
  }
  // One version may have both directions.
  auto db = NewEmptyDatabase();
  EXPECT_FALSE(Migrate({{"0001_a.up.sql", "SELECT 1"}, {"0001_a.down.sql", "SELECT 1"}}, ".", db->url()));
}

TEST(Migrate, UnreachableServerFailsAtInit) {
  Error err = Migrate(kTree, ".", "postgres://u:Pa55word@127.0.0.1:1/db?sslmode=disable");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("migrate init: ")) << err.message();
  EXPECT_EQ(err.message().find("Pa55word"), std::string::npos);
}

TEST(Migrate, RecordedVersionWithoutAFileIsRefused) {
  auto db = NewEmptyDatabase();
  ASSERT_FALSE(Migrate(kTree, ".", db->url()));
  ASSERT_TRUE(db->pool().Exec(Context::Background(), "UPDATE schema_migrations SET version = 37").has_value());
  Error err = Migrate(kTree, ".", db->url());
  EXPECT_EQ(err.message(),
            "migrate up: no migration found for version 37: read down for version 37 .: file does not exist");
  EXPECT_TRUE(Is(err, ErrNotExist));
}

TEST(Migrate, FailingFileAppliesNothingAndLeavesTheVersionDirty) {
  auto db = NewEmptyDatabase();
  const std::string bad = "CREATE TABLE half (x int);\nINSERT INTO one VALUES (2);\n  SELEC 1;\n";
  FileTree::Files files = kTree.files();
  files["0004_bad.up.sql"] = bad;
  files["0005_after.up.sql"] = "CREATE TABLE after_bad (x int);";
  Error err = Migrate(FileTree(files), ".", db->url());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "migrate up: migration failed: syntax error at or near \"SELEC\" (column 3) in line 3: " + bad);
  EXPECT_EQ(db::SQLState(err), "42601");
  EXPECT_EQ(ReadVersion(db->pool()), (Version{4, true}));
  EXPECT_FALSE(TableExists(db->pool(), "half"));
  EXPECT_FALSE(TableExists(db->pool(), "after_bad"));
  EXPECT_EQ(*db->pool().QueryOne(Context::Background(), "SELECT count(*) FROM one")->Get<int64_t>(0), 1);

  // The next run refuses at once, even with the file repaired.
  files["0004_bad.up.sql"] = "SELECT 1;";
  err = Migrate(FileTree(files), ".", db->url());
  EXPECT_EQ(err.message(), "migrate up: Dirty database version 4. Fix and force version.");
  EXPECT_FALSE(TableExists(db->pool(), "after_bad"));
}

TEST(Migrate, ErrorRaisedWhileRunningCarriesItsDetail) {
  auto db = NewEmptyDatabase();
  const std::string dup = "INSERT INTO one VALUES (1);";
  FileTree::Files files = kTree.files();
  files["0004_dup.up.sql"] = dup;
  Error err = Migrate(FileTree(files), ".", db->url());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "migrate up: migration failed: duplicate key value violates unique constraint \"one_pkey\", "
            "Key (id)=(1) already exists.: " +
                dup);
  EXPECT_TRUE(db::IsUniqueViolation(err));
}

TEST(Migrate, ConcurrentRunnersTakeTurns) {
  auto db = NewEmptyDatabase();
  FileTree tree = {
      {"0001_slow.up.sql", "SELECT pg_sleep(0.3); CREATE TABLE slow (x int);"},
      {"0002_next.up.sql", "CREATE TABLE next_one (x int);"},
  };
  Error errs[2];
  std::thread a([&] { errs[0] = Migrate(tree, ".", db->url()); });
  std::thread b([&] { errs[1] = Migrate(tree, ".", db->url()); });
  a.join();
  b.join();
  EXPECT_FALSE(errs[0]) << errs[0].message();
  EXPECT_FALSE(errs[1]) << errs[1].message();
  EXPECT_EQ(ReadVersion(db->pool()), (Version{2, false}));
}

TEST(Migrate, GivesUpWhenTheLockIsHeldTooLong) {
  auto db = NewEmptyDatabase();
  Context ctx = Context::Background();
  ASSERT_FALSE(Migrate(kTree, ".", db->url()));
  // Another session holds every advisory lock the runner could want.
  auto holder = db::Open(ctx, db->url());
  ASSERT_TRUE(holder.has_value());
  auto names = db->pool().QueryOne(ctx, "SELECT current_database(), current_schema()");
  std::string key_text = *names->Get<std::string>(0);
  key_text += '\0';
  key_text += *names->Get<std::string>(1);
  key_text += '\0';
  key_text += "schema_migrations";
  ASSERT_TRUE(holder->Exec(ctx, "SELECT pg_advisory_lock($1)", db::AdvisoryLockKey(key_text)).has_value());
  auto start = Clock::now();
  Error err = Migrate(kTree, ".", db->url());
  auto took = Clock::now() - start;
  EXPECT_EQ(err.message(), "migrate up: timeout: can't acquire database lock");
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(Migrations, EmbeddedTreeMatchesTheSourceFolder) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(lw::testing::RequireEnv("LW_SOURCE_DIR")) / "migrations";
  size_t on_disk = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".sql") continue;
    ++on_disk;
    std::string name = entry.path().filename().string();
    auto content = migrations::FS().ReadFile(name);
    ASSERT_TRUE(content.has_value()) << name;
    EXPECT_EQ(*content, lw::testing::ReadFile(entry.path())) << name;
  }
  EXPECT_EQ(migrations::FS().files().size(), on_disk);
}

class MigratedSchema : public lw::testing::DatabaseTest {};

TEST_F(MigratedSchema, ReachesTheNewestVersion) {
  int64_t newest = 0;
  for (const auto& [name, content] : migrations::FS().files())
    if (name.ends_with(".up.sql")) newest = std::max<int64_t>(newest, std::stoll(name.substr(0, name.find('_'))));
  ASSERT_GT(newest, 0);
  EXPECT_EQ(ReadVersion(Pool()), (Version{newest, false}));
  // A second run against the migrated database has nothing to do.
  EXPECT_FALSE(Migrate(migrations::FS(), ".", Database().url()));
}

}  // namespace
}  // namespace lw::platform
