/*
 * Exercises the one-shot path that turns a credentials file into the first administrator: reading
 * the file, seeding tenant, site, user and role, then overwriting and removing the file. Reading
 * and shredding are tested alone in temporary directories, while the seeding tests each start from
 * a freshly migrated database, so their counts over whole tables are exact. A platform::Error
 * tests true when it holds a failure, which is why success is written as ASSERT_FALSE. Log
 * captures are opened just before the calls they judge, because several tests compare the complete
 * log text.
 */
#include "internal/bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/platform/process.h"

#include "internal/auth/password.h"
#include "internal/platform/log.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"
#include "internal/testing/logcapture.h"

namespace lw::bootstrap {
namespace {

namespace db = platform::db;
namespace fs = std::filesystem;
using lw::testing::ReadFile;
using lw::testing::TempDir;
using lw::testing::WriteFile;
using platform::Context;

TEST(ReadCredFile, Lines) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string email, password;
  };
  const Case cases[] = {
      {"plain", "email=a@b.example\npassword=secret\n", "a@b.example", "secret"},
      {"blanks around key and email, password as written", "  email  =  a@b.example  \npassword= pass word \n",
       "a@b.example", " pass word "},
      {"comments, blank lines, other keys, no '='",
       "# first admin\n\n   \n  # email=no@b.example\nuser=x\njunk line\nemail=a@b.example\npassword=p\n", "a@b.example",
       "p"},
      {"CR LF line ends", "email=a@b.example\r\npassword=p w\r\n", "a@b.example", "p w"},
      {"last line counts", "email=first@b.example\nemail=second@b.example\npassword=p\n", "second@b.example", "p"},
      {"further '=' belongs to the password", "password=a=b==\nemail=a@b.example", "a@b.example", "a=b=="},
      {"only one CR dropped", "password=p\r\r\n", "", "p\r"},
      {"only an email", "email=a@b.example\n", "a@b.example", ""},
  };
  // The cases share one path, so each write has to replace the content before it; the "only one CR
  // dropped" case expects an empty email and would otherwise see an earlier one.
  for (const auto& c : cases) {
    fs::path p = dir / "cred";
    WriteFile(p, c.content);
    auto r = readCredFile(p.string());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // found tells only that the file was there. A file lacking one of the keys still reads as
    // found, and it is MaybeSeedFromFile that refuses it.
    EXPECT_TRUE(r->found) << c.name;
    EXPECT_EQ(r->email, c.email) << c.name;
    EXPECT_EQ(r->password, c.password) << c.name;
  }

  // An absent file is a successful result with found false, not an error; a start without a
  // bootstrap file depends on that.
  auto missing = readCredFile((dir / "absent").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);

  // The longest line accepted is 65,535 bytes before its line feed.
  WriteFile(dir / "long", "password=" + std::string(65535 - 9, 'x') + "\nemail=a@b.example\n");
  auto longest = readCredFile((dir / "long").string());
  ASSERT_TRUE(longest.has_value()) << longest.error().message();
  // The key and its '=' take 9 bytes, so 65,526 bytes of password make a line of exactly 65,535.
  EXPECT_EQ(longest->password.size(), 65535u - 9);
  // One byte more fails the whole read, although the email on the line before it was fine: no
  // partial result comes back.
  WriteFile(dir / "too-long", "email=a@b.example\npassword=" + std::string(65536 - 9, 'x') + "\n");
  auto too_long = readCredFile((dir / "too-long").string());
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message().rfind("read bootstrap file: ", 0), 0u) << too_long.error().message();

  // A directory exists but cannot be read as a file, so it must give an error and not pass for an
  // absent file.
  auto directory = readCredFile(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message().rfind("read bootstrap file: ", 0), 0u) << directory.error().message();
}

using lw::testing::LogCapture;

// The query has to succeed and give a bigint in its first column, as count(*) does; the result is
// unwrapped without a check.
int64_t Count(db::Pool& pool, const std::string& sql) {
  return pool.QueryOne(Context::Background(), sql)->Get<int64_t>(0).value();
}

TEST(SeedFromFile, SeedsTheFirstAdministratorAndShredsTheFile) {
  auto database = lw::testing::NewMigratedDatabase();
  db::Pool& pool = database->pool();
  auto ctx = Context::Background();
  TempDir dir;
  fs::path file = dir / "bootstrap_admin";
  // The email should lose its blanks, the password should keep one on each side, and the CR
  // belongs to neither.
  const std::string content = "# one-shot\r\nemail = Admin@Example.com \r\npassword= s3cret pass \r\n";
  WriteFile(file, content);
  // A second name for the same file shows what was left in it.
  fs::path witness = dir / "witness";
  // The link is made before the seeding because removing a file drops only one of its names; the
  // data stays reachable through the other.
  ASSERT_EQ(::link(file.c_str(), witness.c_str()), 0);

  LogCapture logs;
  ASSERT_FALSE(MaybeSeedFromFile(ctx, pool, file.string()));

  EXPECT_FALSE(fs::exists(file));
  // As many zero bytes as the content had: the data is overwritten in place at full length, not
  // merely truncated or unlinked.
  EXPECT_EQ(ReadFile(witness), std::string(content.size(), '\0'));

  auto rows = pool.Query(ctx,
                         "SELECT t.name, t.slug, t.status, s.name, u.email::text, u.display_name, u.status, "
                         "u.auth_source, u.password_hash, r.name, ur.site_id IS NULL, ur.granted_by IS NULL "
                         "FROM users u JOIN tenants t ON t.id = u.tenant_id JOIN sites s ON s.tenant_id = t.id "
                         "JOIN user_roles ur ON ur.user_id = u.id JOIN roles r ON r.id = ur.role_id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The joins are inner, so one row proves that tenant, site, user and role all exist, and a
  // second site or a second grant would show up as a further row.
  ASSERT_EQ(rows->size(), 1u);
  std::string tname, slug, tstatus, sname, email, display, ustatus, source, hash, role;
  bool no_site, no_granter;
  ASSERT_FALSE((*rows)[0].Scan(tname, slug, tstatus, sname, email, display, ustatus, source, hash, role, no_site,
                               no_granter));
  EXPECT_EQ(tname, "LumenWard");
  EXPECT_EQ(slug, "default");
  EXPECT_EQ(tstatus, "active");
  EXPECT_EQ(sname, "HQ");
  EXPECT_EQ(email, "Admin@Example.com");
  EXPECT_EQ(display, "Administrator");
  EXPECT_EQ(ustatus, "active");
  EXPECT_EQ(source, "local");
  EXPECT_EQ(role, "admin");
  // The role is granted without a site and without a granter, as no user existed who could have
  // granted it.
  EXPECT_TRUE(no_site);
  EXPECT_TRUE(no_granter);
  EXPECT_EQ(auth::VerifyPassword(" s3cret pass ", hash).value(), true);
  // Seeding leaves no audit record; its trace is the log line checked next.
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM audit_log"), 0);

  std::string log = logs.All();
  EXPECT_NE(log.find("INFO bootstrap admin created email=Admin@Example.com"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

  // A later file, with users present, is destroyed without effect.
  WriteFile(file, "email=intruder@example.com\npassword=letmein\n");
  ASSERT_FALSE(MaybeSeedFromFile(ctx, pool, file.string()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM users"), 1);
  // All() still returns the earlier text, so equality means that the second run logged nothing at
  // all.
  EXPECT_EQ(logs.All(), log);

  // No file: nothing happens, nothing is logged.
  ASSERT_FALSE(MaybeSeedFromFile(ctx, pool, file.string()));
  EXPECT_EQ(logs.All(), log);
}

// What could not be done is said, not swallowed: a file that cannot be
// written, even by root, is reported.
TEST(Shred, ReportsWhatItCouldNotDo) {
  TempDir dir;
  const fs::path busy = dir / "busy";
  // A private copy of a real program can be run and then handed to shred without touching the
  // system's own file.
  fs::copy_file("/usr/bin/sleep", busy);
  fs::permissions(busy, fs::perms(0755));
  // The 60 seconds outlast the wait below, so the program is still running when shred is called.
  auto p = platform::Process::Start(Context::Background(), platform::Command{.program = busy.string(), .args = {"60"}});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // A running program's file refuses writers (ETXTBSY) once it is mapped.
  const std::string exe = "/proc/" + std::to_string(p->pid()) + "/exe";
  std::error_code ec;
  // Until the child has executed the copy, its exe link does not name it. The wait ends after at
  // most 500 times 10 ms, about 5 seconds, and the error code overload keeps a failed read from
  // throwing.
  for (int i = 0; i < 500 && fs::read_symlink(exe, ec).string() != busy.string(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The result is only kept here and checked after the child is killed and reaped, since a failing
  // ASSERT would return and leave it running.
  platform::Error e = shred(busy.string());
  p->Kill();
  (void)p->Wait();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "overwrite " + busy.string() + ": text file busy");
  // A file that is already gone counts as done, not as a failure.
  EXPECT_FALSE(shred((dir / "missing").string()));
}

TEST(SeedFromFile, IncompleteFileStaysAndStopsTheStart) {
  auto database = lw::testing::NewMigratedDatabase();
  auto ctx = Context::Background();
  TempDir dir;
  fs::path file = dir / "bootstrap_admin";
  // In turn: no password, an email that is empty once trimmed, and neither key.
  for (const char* content : {"email=admin@example.com\n", "password=x\nemail=   \n", "# nothing\n"}) {
    WriteFile(file, content);
    platform::Error err = MaybeSeedFromFile(ctx, database->pool(), file.string());
    ASSERT_TRUE(err) << content;
    EXPECT_EQ(err.message(), "bootstrap file " + file.string() + " missing email or password");
    // Unlike the other outcomes, this one leaves the file byte for byte as it was, so that it can
    // be completed and used at the next start.
    EXPECT_EQ(ReadFile(file), content);
  }
  EXPECT_EQ(Count(database->pool(), "SELECT count(*) FROM users"), 0);
}

TEST(SeedFromFile, SoftDeletedUserCountsAndFailuresShredToo) {
  auto database = lw::testing::NewMigratedDatabase();
  db::Pool& pool = database->pool();
  auto ctx = Context::Background();
  TempDir dir;
  fs::path file = dir / "bootstrap_admin";

  // A database failure after reading: the error names the step, the file goes.
  {
    WriteFile(file, "email=a@example.com\npassword=p\n");
    // A context cancelled beforehand lets the file be read but makes the first query fail.
    auto [cancelled, cancel] = platform::WithCancel(ctx);
    cancel();
    platform::Error err = MaybeSeedFromFile(cancelled, pool, file.string());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("count users: ", 0), 0u) << err.message();
    EXPECT_FALSE(fs::exists(file));
  }

  // Only a soft-deleted user: nothing is seeded, the file is removed.
  ASSERT_TRUE(pool.Exec(ctx, "INSERT INTO tenants (name, slug) VALUES ('Other', 'other')").has_value());
  ASSERT_TRUE(pool.Exec(ctx,
                        "INSERT INTO users (tenant_id, email, display_name, deleted_at) "
                        "SELECT id, 'old@example.com', 'Old', now() FROM tenants WHERE slug = 'other'")
                  .has_value());
  WriteFile(file, "email=a@example.com\npassword=p\n");
  // Opened only now, so nothing logged by the failed attempt above can upset the comparison with
  // an empty log.
  LogCapture logs;
  ASSERT_FALSE(MaybeSeedFromFile(ctx, pool, file.string()));
  EXPECT_FALSE(fs::exists(file));
  // The count does not look at deleted_at, so the 1 is the soft-deleted user itself.
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM tenants WHERE slug = 'default'"), 0);
  EXPECT_EQ(logs.All(), "");
}

TEST(BootstrapAdmin, RunsAgainAsUpserts) {
  auto database = lw::testing::NewMigratedDatabase();
  db::Pool& pool = database->pool();
  auto ctx = Context::Background();

  auto first = BootstrapAdmin(ctx, pool, "root@example.com", "first");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Changes the name by hand so that the second run has something to put back.
  ASSERT_TRUE(pool.Exec(ctx, "UPDATE tenants SET name = 'Renamed' WHERE slug = 'default'").has_value());

  auto second = BootstrapAdmin(ctx, pool, "ROOT@Example.com", "second");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The second address differs only in case and must find the same user, giving the same result.
  EXPECT_EQ(*second, *first);

  EXPECT_EQ(Count(pool, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM sites"), 1);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM user_roles"), 1);
  // The upsert writes the tenant's name again, so 'Renamed' does not survive a second run.
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM tenants WHERE slug = 'default' AND name = 'LumenWard'"), 1);
  auto row = pool.QueryOne(ctx, "SELECT email::text, password_hash FROM users");
  // The address keeps its first spelling, while the password checked below is replaced by the
  // newer one.
  EXPECT_EQ(row->Get<std::string>(0).value(), "root@example.com");
  std::string hash = row->Get<std::string>(1).value();
  EXPECT_EQ(auth::VerifyPassword("second", hash).value(), true);
  EXPECT_EQ(auth::VerifyPassword("first", hash).value(), false);
}

}  // namespace
}  // namespace lw::bootstrap
