/*
 * Creates and drops PostgreSQL databases for tests over administrative connections to the server
 * in LW_TEST_PG_URL. Migrated databases are copies of a template: a mutex guards its remembered
 * name within the process, and an advisory lock keeps processes from building it at the same time.
 * Failures while creating a database end in Die, which both records a test failure and throws,
 * whereas the destructor gives up quietly. DatabaseTest keeps the suite's database in a static
 * pointer, so its set-up must run before the accessors.
 */
#include "internal/testing/pgtest.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "internal/platform/migrate.h"
#include "internal/testing/testing.h"
#include "migrations/migrations.h"

namespace lw::testing {

namespace db = platform::db;
using platform::Context;

namespace {

// The throw is needed because ADD_FAILURE only records the failure and lets the code run on, and
// these helpers have no value to return.
[[noreturn]] void Die(const std::string& what) {
  ADD_FAILURE() << what;
  throw std::runtime_error(what);
}

std::string Hex64(uint64_t v) {
  // Sixteen hex digits and the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// A connection to the server's own database, for creating and dropping.
db::Conn Admin() {
  auto conn = db::Open(Context::Background(), RequireEnv("LW_TEST_PG_URL"));
  if (!conn) Die("test database server: " + conn.error().message());
  return std::move(*conn);
}

// Database names cannot be bound as $1 parameters, so callers build the text and must quote names
// with QuoteIdentifier.
void AdminExec(db::Conn& conn, const std::string& sql) {
  auto r = conn.Exec(Context::Background(), sql);
  if (!r) Die(sql + ": " + r.error().message());
}

// The template's name follows the migration files, so a changed file gives
// a new template and an unchanged set is migrated only once.
std::string TemplateName() {
  std::string all;
  for (const auto& [name, content] : migrations::FS().files()) {
    all += name;
    // The zero bytes mark where names and contents end; without them file "a" holding "bc" and
    // file "ab" holding "c" would give the same key.
    all += '\0';
    all += content;
    all += '\0';
  }
  return "lwtmpl_" + Hex64(static_cast<uint64_t>(db::AdvisoryLockKey(all)));
}

std::string CreateTemplate() {
  const std::string name = TemplateName();
  const Context ctx = Context::Background();
  db::Conn conn = Admin();
  // Parallel test processes build the template one at a time.
  const int64_t key = db::AdvisoryLockKey("lumenward.pgtest.template");
  // The lock belongs to this session, so everything up to the unlock stays on conn; the server
  // frees it if the connection ends early.
  if (auto r = conn.Exec(ctx, "SELECT pg_advisory_lock($1)", key); !r) Die("lock template: " + r.error().message());
  // Looked up only under the lock, or two processes could both find the template missing and build
  // it.
  auto exists = conn.QueryRow(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", name);
  if (!exists) Die("look up template: " + exists.error().message());
  if (!*exists) {
    // The work happens under a side name and is renamed at the end, so a database with the final
    // name is fully migrated. A "_build" left by an interrupted run is dropped first.
    const std::string build = name + "_build";
    AdminExec(conn, "DROP DATABASE IF EXISTS " + db::QuoteIdentifier(build) + " WITH (FORCE)");
    AdminExec(conn, "CREATE DATABASE " + db::QuoteIdentifier(build));
    if (platform::Error err = platform::Migrate(migrations::FS(), ".", TestDatabaseURL(build))) {
      AdminExec(conn, "DROP DATABASE IF EXISTS " + db::QuoteIdentifier(build) + " WITH (FORCE)");
      Die("migrate the test template: " + err.message());
    }
    AdminExec(conn, "ALTER DATABASE " + db::QuoteIdentifier(build) + " RENAME TO " + db::QuoteIdentifier(name));
    // PostgreSQL refuses to copy a database that other sessions are using, so connections to the
    // template are barred.
    AdminExec(conn, "ALTER DATABASE " + db::QuoteIdentifier(name) + " WITH ALLOW_CONNECTIONS false IS_TEMPLATE true");
  }
  (void)conn.Exec(ctx, "SELECT pg_advisory_unlock($1)", key);
  return name;
}

// Migrated once per process (and once per server for one set of files).
const std::string& Template() {
  static std::mutex mu;
  static std::optional<std::string> name;
  std::lock_guard lk(mu);
  // If CreateTemplate throws, name stays empty and the next call tries again.
  if (!name) name = CreateTemplate();
  return *name;
}

std::string NewName() {
  static std::atomic<int> counter{0};
  // The PID and counter separate names among running processes; the random part, cut to 24 bits or
  // six hex digits, separates runs that happen to have the same PID.
  static const uint64_t salt = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "lwtest_%d_%d_%06llx", static_cast<int>(getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(salt & 0xffffff));
  return buf;
}

// A null tmpl leaves out the TEMPLATE clause, so the server copies its default template.
std::unique_ptr<TestDatabase> Create(const std::string* tmpl) {
  std::string name = NewName();
  db::Conn conn = Admin();
  std::string sql = "CREATE DATABASE " + db::QuoteIdentifier(name);
  if (tmpl) sql += " TEMPLATE " + db::QuoteIdentifier(*tmpl);
  AdminExec(conn, sql);
  std::string url = TestDatabaseURL(name);
  auto pool = db::Connect(Context::Background(), url);
  if (!pool) Die(pool.error().message());
  return std::make_unique<TestDatabase>(name, url, std::move(*pool));
}

}  // namespace

TestDatabase::TestDatabase(std::string name, std::string url, std::shared_ptr<db::Pool> pool)
    : name_(std::move(name)), url_(std::move(url)), pool_(std::move(pool)) {}

TestDatabase::~TestDatabase() {
  // The pool's connections go first; FORCE then ends any that were opened separately through
  // url().
  pool_->Close();
  // Admin is not used here because Die throws, and an exception leaving a destructor terminates
  // the process.
  auto conn = db::Open(Context::Background(), RequireEnv("LW_TEST_PG_URL"));
  if (!conn) return;
  (void)conn->Exec(Context::Background(), "DROP DATABASE IF EXISTS " + db::QuoteIdentifier(name_) + " WITH (FORCE)");
}

std::string TestDatabaseURL(const std::string& database) {
  std::string url = RequireEnv("LW_TEST_PG_URL");
  size_t scheme = url.find("://");
  // Skips the slashes of "://", which would otherwise be taken for the start of the path.
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t query = url.find('?', start);
  size_t slash = url.find('/', start);
  // The URL has no path, or its first slash belongs to the query: "host?a=/b" with database "t"
  // becomes "host/t?a=/b".
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    url.insert(query == std::string::npos ? url.size() : query, "/" + database);
    return url;
  }
  size_t end = query == std::string::npos ? url.size() : query;
  // Only the text between the slash and the query is replaced: "host/postgres?a=b" becomes
  // "host/t?a=b".
  url.replace(slash + 1, end - slash - 1, database);
  return url;
}

std::unique_ptr<TestDatabase> NewMigratedDatabase() { return Create(&Template()); }

std::unique_ptr<TestDatabase> NewEmptyDatabase() { return Create(nullptr); }

// One pointer serves all suites derived from DatabaseTest, which works because suites run one
// after another, each resetting it in tear-down.
std::unique_ptr<TestDatabase>& DatabaseTest::Current() {
  static std::unique_ptr<TestDatabase> db;
  return db;
}

void DatabaseTest::SetUpTestSuite() { Current() = NewMigratedDatabase(); }

void DatabaseTest::TearDownTestSuite() { Current().reset(); }

TestDatabase& DatabaseTest::Database() {
  if (!Current()) throw std::runtime_error("the suite's test database was not created (see the set-up failure)");
  return *Current();
}

db::Pool& DatabaseTest::Pool() { return Database().pool(); }

const std::shared_ptr<db::Pool>& DatabaseTest::SharedPool() { return Database().shared_pool(); }

std::string DatabaseTest::Scalar(const std::string& sql) {
  auto row = Pool().QueryOne(Ctx(), sql);
  EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().message();
  if (!row) return {};
  // The inner optional is empty for SQL NULL, so the caller sees NULL and an empty string alike.
  auto v = row->Get<std::optional<std::string>>(0);
  return v && *v ? **v : std::string();
}

}  // namespace lw::testing
