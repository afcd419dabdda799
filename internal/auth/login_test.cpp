/*
 * Logs in against a real PostgreSQL database and a Redis server and checks what is left behind:
 * the answer, the failure counter, the audit trail and the time taken. A test inserts users into
 * the tenant made by SetUp, builds an Authenticator with NewAuth, calls Login, and then reads the
 * tables and the Redis key directly. A new tenant and a new key prefix for each test keep counters
 * and trails apart, while one password hash is shared by the suite. Login takes no tenant, so the
 * address alone decides which account a test reaches.
 */
#include "internal/auth/login.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "internal/auth/password.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::auth {
namespace {

namespace db = platform::db;
using platform::Context;

const std::string kPassword = "right horse battery";

// A valid argon2id hash with the smallest parameters: verification reads the
// parameters from the stored text, so logins against it are quick. The tests
// that are about time use the system's own hashes.
std::string CheapHash(const std::string& password) {
  // 16 bytes, above the 8 that argon2 and ReadHash require at least.
  const std::string salt = "saltsaltsaltsalt";
  // The encoded text takes 94 characters here: 28 up to the salt, 22 for the salt in unpadded
  // base64, one dollar sign and 43 for the 32-byte key. With the closing NUL that is 95.
  char out[128];
  // The arguments start with passes, KiB of memory and lanes. ReadHash refuses a hash whose memory
  // is below 8 KiB per lane, so 64 with one lane passes, and a change here must stay within its
  // limits.
  EXPECT_EQ(argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), 32, out,
                                  sizeof out),
            ARGON2_OK);
  return out;
}

// Fixture whose helpers write rows straight into the tables, so a test can set up states that
// Login itself never creates, such as a disabled user or an unreadable hash.
class LoginTest : public lw::testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    // The base class is set up first and torn down last, so the suite's own state lives strictly
    // inside the database's.
    DatabaseTest::SetUpTestSuite();
    hash_ = new std::string(CheapHash(kPassword));
  }
  static void TearDownTestSuite() {
    delete hash_;
    DatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    rdb = std::make_shared<platform::RedisClient>(lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), "");
    // Nothing here deletes the counters after a test; they run out by their own expiry. The random
    // prefix keeps leftovers from an earlier test or run from counting against this one.
    prefix = "lwtest-" + platform::NewUUIDString();
    tenant = NewTenant();
    site = Pool().QueryOne(Ctx(), "INSERT INTO sites (tenant_id, name) VALUES ($1, 'HQ') RETURNING id::text", tenant)
               ->Get<std::string>(0)
               .value();
  }

  // A given lockout_rdb replaces Redis for the failure counter only; the Authenticator itself
  // keeps the fixture's client. The limit of 5 passed to Lockout is the number that the loops of
  // wrong passwords below rely on.
  Authenticator NewAuth(std::shared_ptr<platform::RedisClient> lockout_rdb = nullptr, bool with_audit = true) {
    if (!lockout_rdb) lockout_rdb = rdb;
    Options opt{.tokenizer = std::make_shared<Tokenizer>("test-signing-key", "lumenward", std::chrono::minutes(15)),
                .lockout = std::make_shared<Lockout>(lockout_rdb, prefix, 5),
                .sessions = std::make_shared<SessionStore>(SharedPool()),
                .audit = with_audit ? std::make_shared<audit::Writer>(SharedPool()) : nullptr};
    return Authenticator(SharedPool(), rdb, opt);
  }

  static std::string NewTenant() {
    return Pool()
        .QueryOne(Ctx(), "INSERT INTO tenants (name, slug) VALUES ('T', $1) RETURNING id::text",
                  "t-" + platform::NewUUIDString())
        ->Get<std::string>(0)
        .value();
  }

  // Without a hash the user gets the suite's hash of kPassword. An empty string is a value of its
  // own and is stored as given, which is how a test makes an unreadable hash. The address keeps
  // its spelling, so mixed case reaches the table.
  static std::string NewUser(const std::string& tenant_id, const std::string& email,
                             std::optional<std::string> hash = std::nullopt, const std::string& status = "active") {
    auto r = Pool().QueryOne(Ctx(),
                             "INSERT INTO users (tenant_id, email, display_name, password_hash, status) "
                             "VALUES ($1, $2, 'U', $3, $4) RETURNING id::text",
                             tenant_id, email, hash ? *hash : *hash_, status);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r->Get<std::string>(0).value();
  }

  // Looks the role up by name among those that belong to no tenant. A name that matches none
  // selects no row, so the statement succeeds and grants nothing; the test notices only through
  // the roles it expects. Without a site_id the grant carries a NULL site.
  static void Grant(const std::string& user, const std::string& role, std::optional<std::string> site_id) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO user_roles (user_id, role_id, site_id) "
                         "SELECT $1, id, $3::uuid FROM roles WHERE tenant_id IS NULL AND name = $2",
                         user, role, site_id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // The tenant's audit actions in order, with their ip ("" for NULL).
  static std::vector<std::pair<std::string, std::string>> AuditOf(const std::string& tenant_id) {
    auto rows = Pool().Query(Ctx(), "SELECT action, coalesce(host(ip), '') FROM audit_log WHERE tenant_id = $1 ORDER BY seq",
                             tenant_id);
    std::vector<std::pair<std::string, std::string>> out;
    for (const db::Row& r : *rows) out.emplace_back(r.Get<std::string>(0).value(), r.Get<std::string>(1).value());
    return out;
  }

  // The tenant's records as chain verification reads them.
  static std::vector<audit::Entry> ChainOf(const std::string& tenant_id) {
    auto rows = Pool().Query(Ctx(),
                             "SELECT tenant_id::text, seq, actor_type, action, coalesce(target_type, ''), "
                             "coalesce(target_id::text, ''), record_hash FROM audit_log WHERE tenant_id = $1 "
                             "ORDER BY seq",
                             tenant_id);
    std::vector<audit::Entry> out;
    for (const db::Row& r : *rows) {
      audit::Entry e;
      db::Bytes hash;
      // Scan fills its arguments by position, so their order must follow the column list above. It
      // returns an error, which is false when all went well.
      EXPECT_FALSE(r.Scan(e.tenant_id, e.seq, e.actor_type, e.action, e.target_type, e.target_id, hash));
      e.record_hash = hash.data;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Rebuilds the key under which Lockout counts, so the address must already be in lower case.
  // Checks that a key is absent would also pass with a wrong layout; the test that reads "5" from
  // this key is what ties the layout down.
  std::string LockKey(const std::string& tenant_id, const std::string& email_lower) const {
    return prefix + ":lockout:" + tenant_id + ":" + email_lower;
  }

  static std::string* hash_;
  std::shared_ptr<platform::RedisClient> rdb;
  std::string prefix, tenant, site;
};
std::string* LoginTest::hash_ = nullptr;

TEST_F(LoginTest, SucceedsIssuesTokensAndAudits) {
  std::string user = NewUser(tenant, "Ann@Example.com");
  // One grant has no site and the other has one, so two roles but only a single site are expected
  // below: a NULL site adds no entry to the list.
  Grant(user, "admin", std::nullopt);
  Grant(user, "operator", site);
  Authenticator auth = NewAuth();

  Context ctx = WithClientIP(Context::Background(), "198.51.100.23");
  EXPECT_EQ(ClientIPFrom(ctx), "198.51.100.23");
  EXPECT_EQ(ClientIPFrom(Context::Background()), "");

  // The stored address is in mixed case and this one is not, so success also shows that the lookup
  // ignores case.
  auto res = auth.Login(ctx, "ann@example.com", kPassword);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->principal.user_id, user);
  EXPECT_EQ(res->principal.tenant_id, tenant);
  EXPECT_EQ(res->principal.roles, (std::vector<std::string>{"admin", "operator"}));
  EXPECT_EQ(res->principal.sites, (std::vector<std::string>{site}));
  EXPECT_EQ(res->principal.session_id, res->family_id);

  // The access token carries the same principal.
  auto validated = auth.tokenizer()->Validate(res->access_token);
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  // Compares the whole principal, so a field that Login fills but the token does not carry back
  // would fail here.
  EXPECT_EQ(*validated, res->principal);

  // The refresh token belongs to the family and rotates.
  auto next = auth.sessions()->Rotate(Context::Background(), res->refresh_token);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->family_id, res->family_id);

  auto seen = Pool().QueryOne(Ctx(), "SELECT last_login_at IS NOT NULL FROM users WHERE id = $1", user);
  EXPECT_TRUE(seen->Get<bool>(0).value());
  // Compares the full trail: one login gives one record, and the rotation above has added none.
  EXPECT_EQ(AuditOf(tenant), (std::vector<std::pair<std::string, std::string>>{{"login.success", "198.51.100.23"}}));

  // Without a client address the record has no ip; a user without grants
  // gets empty lists.
  std::string bare = NewUser(tenant, "bare@example.com");
  auto res2 = auth.Login(Context::Background(), "bare@example.com", kPassword);
  ASSERT_TRUE(res2.has_value()) << res2.error().message();
  EXPECT_TRUE(res2->principal.roles.empty());
  EXPECT_TRUE(res2->principal.sites.empty());
  EXPECT_EQ(AuditOf(tenant).back(), std::make_pair(std::string("login.success"), std::string()));
}

TEST_F(LoginTest, FiveFailuresLockEverySpellingOfTheAddress) {
  std::string user = NewUser(tenant, "bob@example.com");
  Authenticator auth = NewAuth();
  Context ctx = Context::Background();
  const std::string key = LockKey(tenant, "bob@example.com");

  // A success in between starts the count again.
  for (const char* spelling : {"BOB@example.com", "bob@EXAMPLE.com", "Bob@Example.Com", "bob@example.com"})
    EXPECT_EQ(auth.Login(ctx, spelling, "wrong").error(), ErrInvalidCredentials) << spelling;
  // Four failures stand before this, one below the limit. Were the count kept, the first failure
  // of the next round would be the fifth and the second would already be answered as locked.
  ASSERT_TRUE(auth.Login(ctx, "bob@example.com", kPassword).has_value());
  EXPECT_EQ(rdb->Get(ctx, key).value(), std::nullopt);

  // Five wrong passwords, typed in five spellings, share one counter.
  for (const char* spelling : {"bob@example.com", "BOB@EXAMPLE.COM", "Bob@example.com", "bOb@example.com",
                               "bob@Example.com"})
    EXPECT_EQ(auth.Login(ctx, spelling, "wrong").error(), ErrInvalidCredentials) << spelling;
  // The fifth failure was still answered as invalid credentials; the lock shows from the attempt
  // after it.
  EXPECT_EQ(rdb->Get(ctx, key).value(), std::optional<std::string>("5"));

  // Locked for 15 minutes from the first failure, in any spelling, even with
  // the right password.
  int64_t ttl = rdb->TTL(ctx, key).value();
  // The 30 seconds are slack for the time the test itself takes, so 871 to 900 seconds pass.
  EXPECT_GT(ttl, 15 * 60 - 30);
  EXPECT_LE(ttl, 15 * 60);
  for (const char* spelling : {"bob@example.com", "BOB@example.COM"})
    EXPECT_EQ(auth.Login(ctx, spelling, kPassword).error(), ErrAccountLocked) << spelling;
  EXPECT_EQ(ErrAccountLocked.message(), "account locked");
  EXPECT_EQ(ErrInvalidCredentials.message(), "invalid credentials");

  // Every attempt on the account was audited.
  auto trail = AuditOf(tenant);
  // Four failures, one success at index 4, five failures at 5 to 9 and two locked attempts at 10
  // and 11 make 12. Locked attempts are recorded as failures too.
  ASSERT_EQ(trail.size(), 12u);
  EXPECT_EQ(trail[4].first, "login.success");
  for (size_t i : {0u, 5u, 9u, 10u, 11u}) EXPECT_EQ(trail[i].first, "login.failure") << i;
  // VerifyChain returns an error, so false means that the chain holds.
  EXPECT_FALSE(audit::VerifyChain(ChainOf(tenant)));

  // When the counter expires, the account opens again.
  ASSERT_TRUE(rdb->Del(ctx, key).value() == 1);
  // Deleting the key stands in for waiting out the 15 minutes.
  EXPECT_TRUE(auth.Login(ctx, "bob@example.com", kPassword).has_value());
}

TEST_F(LoginTest, UnknownAddressLeavesNoTraceAndTakesAsLong) {
  // Uses HashPassword and not the cheap hash: with the cheap one the wrong password would be
  // answered so fast that the comparison of times below would prove nothing.
  std::string user = NewUser(tenant, "carol@example.com", HashPassword(kPassword).value());
  Authenticator auth = NewAuth();
  Context ctx = Context::Background();

  auto start = platform::Clock::now();
  auto miss = auth.Login(ctx, "nobody@example.com", "whatever");
  auto miss_time = platform::Clock::now() - start;
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error(), ErrInvalidCredentials);

  start = platform::Clock::now();
  EXPECT_EQ(auth.Login(ctx, "carol@example.com", "whatever").error(), ErrInvalidCredentials);
  // Only a lower bound is checked. If the wrong password takes 90 ms, the unknown address must
  // take more than 30 ms; a slower miss passes, which tolerates a busy machine.
  auto wrong_time = platform::Clock::now() - start;
  // Both are dominated by one argon2id verification.
  EXPECT_GT(miss_time, wrong_time / 3) << "miss " << miss_time.count() << "ns, wrong " << wrong_time.count() << "ns";

  EXPECT_EQ(AuditOf(tenant).size(), 1u);  // the wrong password only
  // Not limited to the tenant, because an unknown address belongs to none; a record written for it
  // anywhere without a user would be counted.
  auto count = Pool().QueryOne(Ctx(), "SELECT count(*) FROM audit_log WHERE actor_user_id IS NULL AND action LIKE 'login.%'");
  EXPECT_EQ(count->Get<int64_t>(0).value(), 0);
  EXPECT_EQ(rdb->Get(ctx, LockKey(tenant, "nobody@example.com")).value(), std::nullopt);
}

// A locked or inactive account is refused after the same password
// verification as a wrong password, so timing tells neither apart.
TEST_F(LoginTest, LockedAndInactiveAccountsTakeAsLongAsAWrongPassword) {
  Authenticator auth = NewAuth();
  Context ctx = Context::Background();
  // Hashes made with the production cost, as the daemon stores them.
  const std::string hash = HashPassword(kPassword).value();
  // All four accounts share one hash, so the derivation costs the same for each and a difference
  // in time comes from the path taken.
  NewUser(tenant, "erin@example.com", hash);
  NewUser(tenant, "off@example.com", hash, "disabled");
  NewUser(tenant, "shut@example.com", hash, "locked");
  NewUser(tenant, "tried@example.com", hash);
  // Brings the counter to the limit, so the timed attempt further down meets a locked account. The
  // answers are ignored here; the last check of the test shows that the lock took hold.
  for (int i = 0; i < 5; ++i) (void)auth.Login(ctx, "tried@example.com", "wrong");

  auto timed = [&](const char* email) {
    auto start = platform::Clock::now();
    auto r = auth.Login(ctx, email, "wrong");
    EXPECT_FALSE(r.has_value()) << email;
    return platform::Clock::now() - start;
  };
  // The baseline: an active account with no earlier failures, refused for its password alone.
  auto wrong_time = timed("erin@example.com");
  for (const char* email : {"off@example.com", "shut@example.com", "tried@example.com"}) {
    auto t = timed(email);
    EXPECT_GT(t, wrong_time / 3) << email << ": " << t.count() << "ns, wrong password " << wrong_time.count() << "ns";
  }
  EXPECT_EQ(auth.Login(ctx, "tried@example.com", kPassword).error(), ErrAccountLocked);
}

TEST_F(LoginTest, AccountsThatCannotLogIn) {
  Authenticator auth = NewAuth();
  Context ctx = Context::Background();
  // These accounts hold the right hash for kPassword, so the refusal can come only from their
  // status.
  NewUser(tenant, "disabled@example.com", std::nullopt, "disabled");
  NewUser(tenant, "locked@example.com", std::nullopt, "locked");
  NewUser(tenant, "nohash@example.com", std::string());
  std::string gone = NewUser(tenant, "gone@example.com");
  // The row stays in the table with deleted_at set, and Login must treat it as no account at all:
  // invalid credentials and no record.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET deleted_at = now() WHERE id = $1", gone).has_value());

  struct Case {
    const char* email;
    platform::Error want;  // nil: a "verify password" error
    const char* audited;   // nullptr: no record
  };
  const Case cases[] = {
      {"disabled@example.com", ErrAccountLocked, "login.failure"},
      {"locked@example.com", ErrAccountLocked, "login.failure"},
      {"nohash@example.com", platform::Error(), nullptr},
      {"gone@example.com", ErrInvalidCredentials, nullptr},
  };
  for (const auto& c : cases) {
    // The cases share one tenant and its trail grows as they run, so each is measured against the
    // length before it.
    size_t before = AuditOf(tenant).size();
    auto r = auth.Login(ctx, c.email, kPassword);
    ASSERT_FALSE(r.has_value()) << c.email;
    if (c.want)
      EXPECT_EQ(r.error(), c.want) << c.email << ": " << r.error().message();
    else
      EXPECT_EQ(r.error().message(), "verify password: invalid argon2id hash") << c.email;
    auto trail = AuditOf(tenant);
    if (c.audited) {
      ASSERT_EQ(trail.size(), before + 1) << c.email;
      EXPECT_EQ(trail.back().first, c.audited);
    } else {
      EXPECT_EQ(trail.size(), before) << c.email;
    }
    // The password offered is the right one, so no case may raise the counter, not even those that
    // are audited as failures.
    EXPECT_EQ(rdb->Get(ctx, LockKey(tenant, c.email)).value(), std::nullopt) << c.email;
  }
}

TEST_F(LoginTest, StoppedRedisMeansLocked) {
  NewUser(tenant, "dave@example.com");
  // Nothing listens on port 1 of the loopback address.
  Authenticator auth = NewAuth(std::make_shared<platform::RedisClient>("127.0.0.1:1", ""));
  // The password is right, yet a counter that cannot be read counts as locked: a Redis outage
  // closes logins and does not lift the limit.
  auto r = auth.Login(Context::Background(), "dave@example.com", kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrAccountLocked);
  // The trail is kept in the database, so the refusal is recorded although Redis is unreachable.
  EXPECT_EQ(AuditOf(tenant).back().first, "login.failure");
}

TEST_F(LoginTest, OldestAccountWinsAcrossTenants) {
  std::string other = NewTenant();
  std::string old_hash = *hash_;
  // The two accounts need different passwords, so that the answer shows which one was checked.
  std::string new_hash = CheapHash("newer tenant password");
  // The newer account is inserted first, so insertion order would pick it.
  std::string newer = NewUser(other, "erin@example.com", new_hash);
  std::string older = NewUser(tenant, "Erin@Example.com", old_hash);
  // Both rows were made moments apart with this one second; moving it back a day makes it the
  // oldest whatever the insertion order.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET created_at = now() - interval '1 day' WHERE id = $1", older).has_value());

  Authenticator auth = NewAuth();
  auto r = auth.Login(Context::Background(), "erin@example.com", kPassword);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->principal.user_id, older);
  // Only the chosen account is tried. This password fits the newer account, but it is checked
  // against the older one's hash and there is no second attempt with the other.
  EXPECT_EQ(auth.Login(Context::Background(), "erin@example.com", "newer tenant password").error(),
            ErrInvalidCredentials);
  EXPECT_TRUE(AuditOf(other).empty());
}

TEST_F(LoginTest, WithoutAuditWriter) {
  NewUser(tenant, "fay@example.com");
  Authenticator auth = NewAuth(nullptr, /*with_audit=*/false);
  EXPECT_TRUE(auth.Login(Context::Background(), "fay@example.com", kPassword).has_value());
  EXPECT_EQ(auth.Login(Context::Background(), "fay@example.com", "wrong").error(), ErrInvalidCredentials);
  // One success and one failure have both passed without a record, and neither answer was changed
  // by the null writer.
  EXPECT_TRUE(AuditOf(tenant).empty());
}

}  // namespace
}  // namespace lw::auth
