// Databases for tests, on the PostgreSQL server named by LW_TEST_PG_URL.
//
// The whole schema is migrated once into a template database whose name is
// derived from the migration files' names and contents (so every test
// process, and every later run with the same files, shares it); each test
// database is then a quick copy of that template. Tests isolate themselves by
// database, never by cleaning up (audit_log refuses DELETE and TRUNCATE).
//
//   class CameraStoreTest : public lw::testing::DatabaseTest {};
//   TEST_F(CameraStoreTest, Creates) {
//     auto& pool = Pool();   // a fresh migrated database for this suite
//     ...
//   }
//
// Failures to reach the server or to migrate fail the test loudly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/db.h"

namespace lw::testing {

// A database of its own on the test server; closing the pool and dropping
// the database when destroyed.
class TestDatabase {
 public:
  TestDatabase(std::string name, std::string url, std::shared_ptr<platform::db::Pool> pool);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The database's URL (for code that opens its own connections).
  const std::string& url() const { return url_; }
  platform::db::Pool& pool() const { return *pool_; }
  const std::shared_ptr<platform::db::Pool>& shared_pool() const { return pool_; }

 private:
  std::string name_;
  std::string url_;
  std::shared_ptr<platform::db::Pool> pool_;
};

// A fresh database holding the whole schema at the newest version.
std::unique_ptr<TestDatabase> NewMigratedDatabase();
// A fresh empty database (for migration tests and hand-made schemas).
std::unique_ptr<TestDatabase> NewEmptyDatabase();

// The URL of the test server with another database name.
std::string TestDatabaseURL(const std::string& database);

// A test suite with one fresh migrated database, shared by the suite's tests
// and dropped after its last test. A suite that defines its own
// SetUpTestSuite/TearDownTestSuite must call these.
class DatabaseTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  static platform::db::Pool& Pool();
  static const std::shared_ptr<platform::db::Pool>& SharedPool();
  static TestDatabase& Database();
  static platform::Context Ctx() { return platform::Context::Background(); }
  // The first value of the statement's first row as text, empty for NULL;
  // a statement that fails or gives no row fails the test.
  static std::string Scalar(const std::string& sql);

 private:
  static std::unique_ptr<TestDatabase>& Current();
};

}  // namespace lw::testing
