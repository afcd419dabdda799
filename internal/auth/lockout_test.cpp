/*
 * Drives the lockout counter through its life in a real Redis server: counting up to the
 * threshold, expiry, reset, and the locked answer when the counter cannot be used. The fixture
 * takes the server address from the environment and sets a threshold of 5. Tests that write
 * counters use fresh identities and reset them at the end, because a leftover key would live on
 * for up to 15 minutes.
 */
#include "internal/auth/lockout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/testing/testing.h"

namespace lw::auth {
namespace {

using platform::Context;

// The process id separates parallel runs on one server, the counter separates calls within a run.
std::string UniqueId(const std::string& name) {
  static std::atomic<int> n{0};
  return "tenant-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ":" + name;
}

class LockoutTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::RedisClient> rdb =
      std::make_shared<platform::RedisClient>(lw::testing::RequireEnv("LW_TEST_REDIS_ADDR"), "");
  Lockout lockout{rdb, "lwtest", 5};
  Context ctx = Context::Background();
};

TEST_F(LockoutTest, KeyLayout) {
  EXPECT_EQ(lockout.key("t1:a@b.example"), "lwtest:lockout:t1:a@b.example");
  // An empty prefix still leaves the leading colon.
  EXPECT_EQ(Lockout(rdb, "", 5).key("t1:x"), ":lockout:t1:x");
  EXPECT_EQ(lockout.window(), std::chrono::minutes(15));
}

TEST_F(LockoutTest, FifthFailureLocksForTheWindowOfTheFirst) {
  std::string id = UniqueId("a@b.example");
  EXPECT_EQ(lockout.IsLocked(ctx, id), std::make_pair(false, platform::Error()));
  for (int i = 1; i <= 4; ++i) {
    auto [locked, err] = lockout.RecordFailure(ctx, id);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(locked) << "failure " << i;
    EXPECT_FALSE(lockout.IsLocked(ctx, id).first) << "after failure " << i;
  }
  auto [locked, err] = lockout.RecordFailure(ctx, id);
  EXPECT_FALSE(err);
  // The fifth failure itself reports the lock, as the comparison is count >= threshold.
  EXPECT_TRUE(locked);
  EXPECT_EQ(lockout.IsLocked(ctx, id), std::make_pair(true, platform::Error()));

  // The counter expires 15 minutes after the first failure.
  int64_t ttl = rdb->TTL(ctx, lockout.key(id)).value();
  // Allows ten seconds for slow runs: the remaining time must lie in 891 to 900 seconds.
  EXPECT_GT(ttl, 15 * 60 - 10);
  EXPECT_LE(ttl, 15 * 60);

  // A later failure does not extend the window.
  ASSERT_TRUE(rdb->Expire(ctx, lockout.key(id), std::chrono::seconds(60)).value());
  EXPECT_TRUE(lockout.RecordFailure(ctx, id).first);
  // The expiry was cut to 60 seconds first, so a renewed window would show as about 900.
  EXPECT_LE(rdb->TTL(ctx, lockout.key(id)).value(), 60);

  // Reset forgets: counting starts again at 1, with a fresh window.
  EXPECT_FALSE(lockout.Reset(ctx, id));
  EXPECT_FALSE(lockout.IsLocked(ctx, id).first);
  EXPECT_FALSE(lockout.RecordFailure(ctx, id).first);
  // Read directly from Redis to prove that the old count of 6 is gone.
  EXPECT_EQ(rdb->Get(ctx, lockout.key(id)).value(), std::optional<std::string>("1"));
  EXPECT_GT(rdb->TTL(ctx, lockout.key(id)).value(), 15 * 60 - 10);
  lockout.Reset(ctx, id);
}

TEST_F(LockoutTest, UnreadableCounterCountsAsLocked) {
  std::string id = UniqueId("garbage");
  ASSERT_FALSE(rdb->Set(ctx, lockout.key(id), "lots"));
  auto [locked, err] = lockout.IsLocked(ctx, id);
  EXPECT_TRUE(locked);
  EXPECT_TRUE(err);
  // INCR refuses to count on it as well.
  auto rf = lockout.RecordFailure(ctx, id);
  EXPECT_TRUE(rf.first);
  EXPECT_TRUE(rf.second);
  // Works on the unreadable value too, since clearing deletes the key without parsing it.
  lockout.Reset(ctx, id);
}

TEST(Lockout, RedisDownCountsAsLocked) {
  // Nothing listens on port 1 of the loopback address.
  auto rdb = std::make_shared<platform::RedisClient>("127.0.0.1:1", "");
  Lockout lockout(rdb, "lwtest", 5);
  auto ctx = Context::Background();
  auto is = lockout.IsLocked(ctx, "t:a@b");
  EXPECT_TRUE(is.first);
  EXPECT_TRUE(is.second);
  auto rf = lockout.RecordFailure(ctx, "t:a@b");
  EXPECT_TRUE(rf.first);
  EXPECT_TRUE(rf.second);
  // Reset has no locked flag to fall back on, so the caller sees the Redis error itself.
  EXPECT_TRUE(lockout.Reset(ctx, "t:a@b"));
}

}  // namespace
}  // namespace lw::auth
