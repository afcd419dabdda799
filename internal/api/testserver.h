// The API as the daemon serves it, for end-to-end tests: a fresh migrated
// database, Redis, the authenticator, a store with its secret box and
// audit writer, and NewServer listening on 127.0.0.1. Two tenants, each
// with a site and an administrator, are ready for every suite.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/testclient.h"
#include "internal/audit/writer.h"
#include "internal/auth/password.h"
#include "internal/camera/store.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/uuid.h"
#include "internal/secret/secret.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::api::testserver {

using namespace testclient;

class LiveAPI : public lw::testing::DatabaseTest {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    startServer({});
  }

  static void TearDownTestSuite() {
    stopServer();
    DatabaseTest::TearDownTestSuite();
  }

  // Builds the store from `opts` (pool, box and audit writer filled in
  // here), the API over it and the server, and seeds the two tenants. A
  // suite that chooses its own collaborators calls it from its
  // SetUpTestSuite after DatabaseTest::SetUpTestSuite.
  static void startServer(camera::Options opts) {
    auto rdb = std::make_shared<platform::RedisClient>(lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), "");
    tokenizer = std::make_shared<auth::Tokenizer>("live-api-signing-key", "lumenward", std::chrono::minutes(15),
                                                  [] { return platform::Now() + tokenClockAhead.load(); });
    writer = std::make_shared<audit::Writer>(SharedPool());
    auth::Options ao{
        .tokenizer = tokenizer,
        .lockout = std::make_shared<auth::Lockout>(rdb, "lwlive:" + platform::NewUUIDString() + ":", 5),
        .sessions = std::make_shared<auth::SessionStore>(SharedPool()),
        .audit = writer,
    };
    authenticator = std::make_shared<auth::Authenticator>(SharedPool(), rdb, ao);
    auto b = secret::New(std::string(32, 'd'), 1);
    ASSERT_TRUE(b.has_value());
    box = std::make_shared<const secret::Box>(*b);
    opts.pool = SharedPool();
    opts.box = box;
    opts.audit = writer;
    store = camera::NewStore(std::move(opts));
    router = NewServer(authenticator, store);
    running = std::make_unique<http::testclient::Running>(router);
    addr = running->Addr();
    a = newTenant("acme");
    b_ = newTenant("bolt");
    // The first tenant is the installation's operator tenant, the one the
    // first-administrator bootstrap makes.
    Scalar("UPDATE tenants SET slug = 'default' WHERE id = '" + a.id + "' RETURNING id::text");
  }

  static void stopServer() {
    running.reset();
    router.reset();
    store.reset();
    authenticator.reset();
    writer.reset();
    tokenizer.reset();
  }

 protected:
  struct tenantData {
    std::string id;
    std::string site;
    std::string admin;  // a user holding the system role "admin"
    std::string admin_token;
  };

  static tenantData newTenant(const std::string& slug) {
    tenantData t;
    t.id = Scalar("INSERT INTO tenants (name, slug) VALUES ('" + slug + "', '" + slug + "') RETURNING id::text");
    t.site = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + t.id + "', 'HQ') RETURNING id::text");
    t.admin = addUser(t.id, "admin@" + slug + ".test", "admin");
    t.admin_token = token(t, t.admin, {"admin"});
    return t;
  }

  // An active user holding one role by name (a system role, or a role of
  // the tenant), password "correct horse".
  static std::string addUser(const std::string& tenant, const std::string& email, const std::string& role) {
    static const std::string hash = *auth::HashPassword("correct horse");
    std::string id = Scalar("INSERT INTO users (tenant_id, email, display_name, password_hash) VALUES ('" + tenant +
                            "', '" + email + "', 'U', '" + hash + "') RETURNING id::text");
    Scalar("INSERT INTO user_roles (user_id, role_id) SELECT '" + id + "', id FROM roles WHERE name = '" + role +
           "' AND (tenant_id IS NULL OR tenant_id = '" + tenant + "') RETURNING user_id::text");
    return id;
  }

  static std::string token(const tenantData& t, const std::string& user_id, std::vector<std::string> roles) {
    auth::Principal p{.user_id = user_id, .tenant_id = t.id, .roles = std::move(roles),
                      .session_id = platform::NewUUIDString()};
    auto tok = tokenizer->Issue(p);
    EXPECT_TRUE(tok.has_value());
    return *tok;
  }

  // One request on a connection of its own.
  static answer call(std::string_view method, std::string_view path, const std::string& tok, std::string_view body = {},
                     headerList extra = {}) {
    conn c(addr);
    headerList h = std::move(extra);
    if (!tok.empty()) h.emplace_back("Authorization", "Bearer " + tok);
    return c.roundTrip(method, std::string(apiPrefix) + std::string(path), h, body);
  }

  // How far ahead of the system clock the tokenizer's clock runs: a test
  // moves it on to see access tokens expire, and puts it back.
  static inline std::atomic<std::chrono::nanoseconds> tokenClockAhead{std::chrono::nanoseconds(0)};
  static inline std::shared_ptr<auth::Tokenizer> tokenizer;
  static inline std::shared_ptr<audit::Writer> writer;
  static inline std::shared_ptr<auth::Authenticator> authenticator;
  static inline std::shared_ptr<const secret::Box> box;
  static inline std::shared_ptr<camera::Store> store;
  static inline std::shared_ptr<http::Router> router;
  static inline std::unique_ptr<http::testclient::Running> running;
  static inline std::string addr;
  static inline tenantData a, b_;
};

}  // namespace lw::api::testserver
