/*
 * Runs SessionStore against a real database and checks both the returned grants and the rows left
 * in the sessions table. The fixture inserts a tenant and a user for each test, and the tests then
 * create, rotate and revoke families for them. Revoked looks a token's row up by its hash, which
 * shows whether a refusal also changed stored state. Expiry and disabled or deleted users are set
 * up by updating the tables directly.
 */
#include "internal/auth/sessions.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"

namespace lw::auth {
namespace {

namespace db = platform::db;

// The store is built anew for each test on the shared pool, since the framework makes a fresh
// fixture object every time; tenant and user hold the ids as text once SetUp has run.
class SessionStoreTest : public lw::testing::DatabaseTest {
 protected:
  // The random slug and email keep the rows of different tests from clashing. A failed ASSERT here
  // stops the test body from running, so the bodies can rely on both ids.
  void SetUp() override {
    auto t = Pool().QueryOne(Ctx(), "INSERT INTO tenants (name, slug) VALUES ('T', $1) RETURNING id::text",
                             "t-" + platform::NewUUIDString());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    tenant = t->Get<std::string>(0).value();
    auto u = Pool().QueryOne(Ctx(),
                             "INSERT INTO users (tenant_id, email, display_name) VALUES ($1, $2, 'U') "
                             "RETURNING id::text",
                             tenant, platform::NewUUIDString() + "@example.com");
    ASSERT_TRUE(u.has_value()) << u.error().message();
    user = u->Get<std::string>(0).value();
  }

  // revoked_at IS NOT NULL of the row holding `token`.
  static bool Revoked(const std::string& token) {
    // Expects the row to exist: a token that was never stored gives no row and fails the check
    // below.
    auto r = Pool().QueryOne(Ctx(), "SELECT revoked_at IS NOT NULL FROM sessions WHERE refresh_hash = $1",
                             SessionStore::HashToken(token));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r->Get<bool>(0).value();
  }

  SessionStore store{SharedPool()};
  std::string tenant, user;
};

TEST_F(SessionStoreTest, CreateStoresOnlyTheHash) {
  auto g = store.Create(Ctx(), tenant, user);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_TRUE(std::regex_match(g->refresh_token, std::regex("[A-Za-z0-9_-]{43}"))) << g->refresh_token;
  EXPECT_TRUE(platform::IsUUID(g->family_id));

  std::string hash = SessionStore::HashToken(g->refresh_token);
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(hash, SessionStore::HashToken(g->refresh_token));

  // Reads the row by family, not by hash, so that the stored hash can be compared with one
  // computed here.
  auto row = Pool().QueryOne(Ctx(),
                             "SELECT refresh_hash, family_id::text, tenant_id::text, user_id::text, "
                             "revoked_at IS NULL, extract(epoch FROM expires_at - now())::bigint, "
                             "user_agent IS NULL AND ip IS NULL FROM sessions WHERE family_id = $1",
                             g->family_id);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  std::string stored, family, t, u;
  bool current, no_client;
  int64_t left;
  // Scan returns an error that is true on failure, so false means all seven columns were read.
  ASSERT_FALSE(row->Scan(stored, family, t, u, current, left, no_client));
  EXPECT_EQ(stored, hash);
  EXPECT_EQ(family, g->family_id);
  EXPECT_EQ(t, tenant);
  EXPECT_EQ(u, user);
  EXPECT_TRUE(current);
  // 720 hours are 2592000 seconds; the tolerance of 5 covers the time between the insert and this
  // query.
  EXPECT_NEAR(left, 720 * 3600, 5);
  EXPECT_TRUE(no_client);
}

TEST_F(SessionStoreTest, RotationAndReuseRevokesTheFamily) {
  auto a = store.Create(Ctx(), tenant, user).value();
  auto b = store.Rotate(Ctx(), a.refresh_token);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->family_id, a.family_id);
  EXPECT_NE(b->refresh_token, a.refresh_token);
  EXPECT_TRUE(Revoked(a.refresh_token));
  EXPECT_FALSE(Revoked(b->refresh_token));

  // A comes back: refused, and B, the family's current token, dies with it.
  auto again = store.Rotate(Ctx(), a.refresh_token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrRefreshInvalid);
  EXPECT_EQ(again.error().message(), "refresh token invalid or reused");
  EXPECT_TRUE(Revoked(b->refresh_token));
  // B was never presented before, so its refusal comes from the family revocation that the reuse
  // of A set off.
  auto via_b = store.Rotate(Ctx(), b->refresh_token);
  ASSERT_FALSE(via_b.has_value());
  EXPECT_EQ(via_b.error(), ErrRefreshInvalid);

  // Other families are untouched.
  auto other = store.Create(Ctx(), tenant, user).value();
  EXPECT_TRUE(store.Rotate(Ctx(), other.refresh_token).has_value());

  // The hash of this text matches no row, so Rotate refuses it without having a family to revoke.
  auto unknown = store.Rotate(Ctx(), "not-a-token-we-issued");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), ErrRefreshInvalid);
}

TEST_F(SessionStoreTest, ExpiredAndLoggedOutTokens) {
  auto old = store.Create(Ctx(), tenant, user).value();
  // Moves the expiry into the past but leaves revoked_at null, so Rotate passes the reuse check
  // and stops at the expiry check.
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE sessions SET expires_at = now() - interval '1 second' WHERE family_id = $1",
                          old.family_id)
                  .has_value());
  auto r = store.Rotate(Ctx(), old.refresh_token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrRefreshInvalid);
  EXPECT_FALSE(Revoked(old.refresh_token));  // nothing changed

  auto a = store.Create(Ctx(), tenant, user).value();
  auto b = store.Rotate(Ctx(), a.refresh_token).value();
  // RevokeFamily returns an empty error on success, so false is the good outcome. A's family id
  // also covers B, because a rotation keeps the family.
  ASSERT_FALSE(store.RevokeFamily(Ctx(), a.family_id));
  EXPECT_TRUE(Revoked(b.refresh_token));
  // A logged-out token has revoked_at set just as a replaced one has, so it takes the same path
  // and gets the same error.
  EXPECT_EQ(store.Rotate(Ctx(), b.refresh_token).error(), ErrRefreshInvalid);
  EXPECT_FALSE(store.RevokeFamily(Ctx(), a.family_id));                  // again: no error
  EXPECT_FALSE(store.RevokeFamily(Ctx(), platform::NewUUIDString()));   // unknown family: no error
}

// The outcome does not depend on how the threads interleave. Whichever gets the row lock first
// replaces A and commits; the other then finds A revoked and ends the family, including the new
// token. If the calls do not overlap at all, the second is a plain reuse with the same result.
TEST_F(SessionStoreTest, SimultaneousRotationsOfOneTokenLoseTheFamily) {
  auto a = store.Create(Ctx(), tenant, user).value();
  platform::Result<RefreshGrant> r1, r2;
  // Each thread writes its own result, and both are joined before either result is read.
  std::thread t1([&] { r1 = store.Rotate(platform::Context::Background(), a.refresh_token); });
  std::thread t2([&] { r2 = store.Rotate(platform::Context::Background(), a.refresh_token); });
  t1.join();
  t2.join();
  // One wins, the other takes the reuse path and revokes what the first got.
  ASSERT_NE(r1.has_value(), r2.has_value());
  const auto& won = r1.has_value() ? r1 : r2;
  const auto& lost = r1.has_value() ? r2 : r1;
  EXPECT_EQ(lost.error(), ErrRefreshInvalid);
  EXPECT_TRUE(Revoked(won->refresh_token));
  // Counts over the whole family, so a live token left by either thread would show up, not just
  // the winner's.
  auto live = Pool().QueryOne(Ctx(), "SELECT count(*) FROM sessions WHERE family_id = $1 AND revoked_at IS NULL",
                              a.family_id);
  EXPECT_EQ(live->Get<int64_t>(0).value(), 0);
}

// A rotation names whose session it is; once the user is disabled or
// deleted, the family's token is refused and the family ends, so enabling
// the account again does not bring the session back.
TEST_F(SessionStoreTest, AUserWhoCannotSignInLosesTheFamily) {
  const std::pair<const char*, const char*> changes[] = {
      {"disabled", "UPDATE users SET status = 'disabled' WHERE id = $1"},
      {"deleted", "UPDATE users SET deleted_at = now() WHERE id = $1"},
  };
  for (const auto& [name, sql] : changes) {
    SCOPED_TRACE(name);
    // Puts the user back to active, since the previous round left its change behind if it stopped
    // early, and Rotate refuses users who are not active.
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'active', deleted_at = NULL WHERE id = $1", user).has_value());
    auto g = store.Create(Ctx(), tenant, user);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    auto next = store.Rotate(Ctx(), g->refresh_token);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->user_id, user);
    EXPECT_EQ(next->tenant_id, tenant);
    EXPECT_EQ(next->family_id, g->family_id);

    // The token in next is current and unexpired at this point, so the refusal below can come only
    // from the user's state.
    ASSERT_TRUE(Pool().Exec(Ctx(), sql, user).has_value());
    auto refused = store.Rotate(Ctx(), next->refresh_token);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ErrRefreshInvalid);
    EXPECT_TRUE(Revoked(next->refresh_token));

    // With the user active again, the last rotation is refused because revoked_at was committed
    // along with the earlier refusal. Had Rotate merely refused without revoking, it would succeed
    // here.
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE users SET status = 'active', deleted_at = NULL WHERE id = $1", user).has_value());
    EXPECT_FALSE(store.Rotate(Ctx(), next->refresh_token).has_value());
  }
}

}  // namespace
}  // namespace lw::auth
