// The store's construction defaults, the paging cursor, the authorization
// hook, the transaction with audit, and the push subscription operations.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/testing/pgtest.h"
#include "internal/platform/encoding.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;

// Mixes zeros and negatives so that both count as "not set": a bundle_max_post of -1s reads back
// as 300s just as a bundle_max_pre of 0s does. The maps directory is left out of the options and
// so takes its default path.
TEST(NewStore, ReplacesNonPositiveLimitsAndAnEmptyMapsDirectory) {
  auto defaults = NewStore(Options{.csv_export_max_rows = -1,
                                   .bundle_max_items = 0,
                                   .bundle_default_pre = -5s,
                                   .bundle_default_post = 0s,
                                   .bundle_max_pre = 0s,
                                   .bundle_max_post = -1s});
  EXPECT_EQ(defaults->csvExportMaxRows(), 10000);
  EXPECT_EQ(defaults->bundleMaxItems(), 100);
  EXPECT_EQ(defaults->bundleDefaultPre(), 5s);
  EXPECT_EQ(defaults->bundleDefaultPost(), 10s);
  EXPECT_EQ(defaults->bundleMaxPre(), 300s);
  EXPECT_EQ(defaults->bundleMaxPost(), 300s);
  EXPECT_EQ(defaults->mapsAssetDir(), "/var/lib/vms/state/maps");

  // These values are positive and differ from the defaults, so a getter that still returned a
  // default would show up here.
  auto given = NewStore(Options{.maps_asset_dir = "/srv/maps",
                                .csv_export_max_rows = 7,
                                .bundle_max_items = 3,
                                .bundle_default_pre = 1s,
                                .bundle_default_post = 2s,
                                .bundle_max_pre = 3s,
                                .bundle_max_post = 4s});
  EXPECT_EQ(given->csvExportMaxRows(), 7);
  EXPECT_EQ(given->bundleMaxItems(), 3);
  EXPECT_EQ(given->bundleDefaultPre(), 1s);
  EXPECT_EQ(given->bundleMaxPost(), 4s);
  EXPECT_EQ(given->mapsAssetDir(), "/srv/maps");
  // The options name no update manager, and the getter reports that as null, so callers have to
  // check before using it.
  EXPECT_EQ(given->UpdateManager(), nullptr);
}

// The scan policy is judged as a whole, not field by field: defaults are filled in when nothing in
// it is set.
TEST(NewStore, OnlyTheAllZeroScanPolicyGetsDefaults) {
  auto zero = NewStore(Options{});
  EXPECT_FALSE(zero->scanPolicy().AllowLoopback);
  EXPECT_EQ(zero->scanPolicy().DialTimeout, 5s);
  EXPECT_EQ(zero->scanPolicy().RequestTimeout, 5s);
  EXPECT_EQ(zero->scanPolicy().MaxBodyBytes, 1048576);
  EXPECT_EQ(zero->notifyPolicy().DialTimeout, 0s);  // the notify policy is used as given
  EXPECT_EQ(zero->notifyPolicy().MaxBodyBytes, 0);

  // One set field is enough to keep the policy as given. With MaxBodyBytes at 10, both timeouts
  // stay at 0s instead of becoming 5s, so whoever sets a part of the policy must set the rest too.
  auto body_only = NewStore(Options{.scan_policy = egress::Policy{.MaxBodyBytes = 10}});
  EXPECT_EQ(body_only->scanPolicy().MaxBodyBytes, 10);
  EXPECT_EQ(body_only->scanPolicy().DialTimeout, 0s);
  EXPECT_EQ(body_only->scanPolicy().RequestTimeout, 0s);
}

// Both stores hold the same key and differ only in the enabled flag, so it is the flag that
// decides whether the key is handed out.
TEST(PushPublicKey, IsTheKeyOnlyWhenPushIsEnabled) {
  EXPECT_EQ(NewStore(Options{.push = {.enabled = true, .vapid_public_key = "BPub"}})->PushPublicKey(), "BPub");
  EXPECT_EQ(NewStore(Options{.push = {.enabled = false, .vapid_public_key = "BPub"}})->PushPublicKey(), "");
}

TEST(SentinelErrors, HaveTheirTextsAndAreDistinct) {
  EXPECT_EQ(ErrInvalidCursor.message(), "invalid cursor");
  EXPECT_EQ(ErrStorageUnavailable.message(), "camera: storage pools not configured");
  EXPECT_EQ(ErrBadProfile.message(), "unsupported stream profile");
  // Two sentinels with related meanings must not compare equal, or a caller could not tell which
  // case it got.
  EXPECT_FALSE(ErrCameraNotFound == ErrUnknownCamera);
  // Wrapping with %w keeps the sentinel in the error chain, so callers match with Is and not by
  // comparing the text.
  EXPECT_TRUE(platform::Is(platform::Errorf("load: %w", ErrRoleNotFound), ErrRoleNotFound));
}

// ---- Cursor ------------------------------------------------------------------------------

platform::Time at(std::string_view text) { return *platform::ParseRFC3339(text); }

// A cursor is unpadded base64url over "time,id". The time is written in UTC and trailing zeros of
// the fraction are dropped, so 12:00:00+02:00 becomes 10:00:00Z and .120 becomes .12, while a
// single nanosecond survives.
TEST(Cursor, EncodesTimeAndIdAndReadsThemBack) {
  const std::string id = "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e";
  struct Case {
    std::string time;
    std::string text;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z," + id},
      {"2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.12Z," + id},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z," + id},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z," + id},  // the same instant
  };
  for (const auto& c : cases) {
    std::string cur = encodeCursor(at(c.time), id);
    // Looks at the decoded text itself, because a round trip alone would still pass if the encoder
    // and decoder changed their layout together.
    EXPECT_EQ(*platform::Base64RawURLDecode(cur), c.text);
    auto back = decodeCursor(cur);
    ASSERT_TRUE(back.has_value()) << c.time;
    EXPECT_EQ(back->first, at(c.time));
    EXPECT_EQ(back->second, id);
  }
}

TEST(Cursor, RefusesAnythingButTheExactShape) {
  auto enc = [](std::string_view text) { return platform::Base64RawURLEncode(text); };
  const std::string id = "0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e";
  std::string good = enc("2024-05-01T10:00:00Z," + id);
  // The unaltered cursor has to decode first; otherwise the refusals below could come from the
  // shared time or id and prove nothing.
  ASSERT_TRUE(decodeCursor(good).has_value());
  // Several of these ids keep the right length, so a length check alone would let them through: 34
  // characters plus two braces make 36 bytes, as many as a real UUID, and so does the id with an x
  // in place of its last hyphen.
  const std::string bad[] = {
      // The shape of a UUID without its digits would reach the database.
      enc("2024-05-01T10:00:00+01:00,zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"),
      enc("2024-05-01T10:00:00Z,{" + id.substr(0, 34) + "}"),
      good + "=",                                             // padding
      enc("2024-05-01T10:00:00Z," + id) + "!",                // outside the alphabet
      platform::Base64StdEncode("2024-05-01T10:00:00Z,0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e??"),
      enc("2024-05-01T10:00:00Z" + id),                       // no comma
      enc("yesterday," + id),                                 // no time
      enc("2024-05-01 10:00:00Z," + id),                      // not RFC 3339
      enc("2024-05-01T10:00:00Z," + id.substr(1)),            // 35 bytes
      enc("2024-05-01T10:00:00Z,0b8f5c1e-7f0e-4d6c-9a51x1f3a2b4c5d6e"),  // three hyphens
      enc("2024-05-01T10:00:00Z,0b8f5c1e-7f0e-4d6c-9a51-1f3a2b4c5d6e,x"),
      "",
  };
  for (const auto& c : bad) EXPECT_FALSE(decodeCursor(c).has_value()) << c;
}

// ---- Authorization hook ------------------------------------------------------------------------

TEST(AuthzHook, CallsTheInstalledFunctionAndNullMeansNothing) {
  // Static storage lets the lambda below reach the counter without capturing anything.
  static std::atomic<int> calls{0};
  SetAuthzInvalidator([] { ++calls; });
  bumpAuthzHook();
  bumpAuthzHook();
  EXPECT_EQ(calls.load(), 2);
  // The hook is shared by the whole process, so it is cleared before the test ends. The bump that
  // follows must then do nothing, and the count stays at 2.
  SetAuthzInvalidator(nullptr);
  bumpAuthzHook();
  EXPECT_EQ(calls.load(), 2);
}

// ---- Over the database ------------------------------------------------------------------------------

class StoreDB : public lw::testing::DatabaseTest {
 protected:
  // Runs once for the suite, so the tenant, the two users and the store are shared by the tests
  // below. The base setup comes first because the inserts and the pool need its database.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
    user1 = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                   "', 'a@t.test', 'A') RETURNING id::text");
    user2 = Scalar("INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                   "', 'b@t.test', 'B') RETURNING id::text");
    store = NewStore(Options{.pool = SharedPool(), .audit = std::make_shared<audit::Writer>(SharedPool())});
  }
  static void TearDownTestSuite() {
    // The store and its audit writer were built on the shared pool, so they are released before
    // the base class tears down.
    store.reset();
    DatabaseTest::TearDownTestSuite();
  }
  // Scalar hands back text, which is why the queries cast their count to text; stoll throws if the
  // result is not a number.
  static int64_t count(const std::string& sql) { return std::stoll(Scalar(sql)); }

  // Inserts a tag through runAudited, which passes the body an open transaction and the audit
  // record to complete. Setting fail_after_write makes the body return an error once the row is
  // already written.
  Result<std::string> createTag(const std::string& name, const Actor& actor, bool fail_after_write = false) {
    return store->runAudited<std::string>(
        Ctx(), tenant, actor, auditRecord{.action = "tag.create", .target_type = "tag"},
        [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
          // The insert goes through tx and not the pool; on a connection of its own it would
          // survive a rollback.
          LW_TRY(db::Row row, tx.QueryOne(Ctx(), "INSERT INTO tags (tenant_id, name) VALUES ($1, $2) RETURNING id::text",
                                          tenant, name));
          // The database generates the id, so the record's target can only be filled in here,
          // inside the body.
          LW_TRY(rec.target_id, row.Get<std::string>(0));
          if (fail_after_write) return platform::Fail(ErrTagNotFound);
          return rec.target_id;
        });
  }

  static inline std::string tenant, user1, user2;
  static inline std::shared_ptr<Store> store;
};

TEST_F(StoreDB, AMutationCommitsWithItsAuditRecord) {
  auto id = createTag("entrance", Actor{.user_id = user1, .ip = "192.0.2.9"});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Reads through the pool, outside the transaction, so it sees only what was committed. The
  // highest seq is the newest record of this tenant.
  auto row = Pool().QueryOne(Ctx(),
                             "SELECT actor_user_id::text, actor_type, action, target_type, target_id::text, "
                             "host(ip) FROM audit_log WHERE tenant_id = $1 ORDER BY seq DESC LIMIT 1",
                             tenant);
  ASSERT_TRUE(row.has_value());
  std::string actor, type, action, target_type, target, ip;
  // Scan returns an error, so false means the columns were read.
  ASSERT_FALSE(row->Scan(actor, type, action, target_type, target, ip));
  EXPECT_EQ(actor, user1);
  // createTag passes no actor type; an actor carrying a user_id is recorded as "user".
  EXPECT_EQ(type, "user");
  EXPECT_EQ(action, "tag.create");
  EXPECT_EQ(target_type, "tag");
  EXPECT_EQ(target, *id);
  EXPECT_EQ(ip, "192.0.2.9");
}

TEST_F(StoreDB, AFailureBeforeCommitLeavesNeitherTheChangeNorItsRecord) {
  // Taken as a baseline because other tests of the suite write audit records for the same tenant.
  int64_t audits = count("SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + tenant + "'");
  ASSERT_TRUE(createTag("lobby", Actor{.user_id = user1}).has_value());
  // The body fails after its write ran.
  auto again = createTag("garage", Actor{.user_id = user1}, /*fail_after_write=*/true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrTagNotFound);
  // The audit append fails (an actor id that is not a user id).
  auto bad_actor = createTag("roof", Actor{.user_id = "not-a-uuid"});
  ASSERT_FALSE(bad_actor.has_value());
  // The two failures strike at different points: garage inside the body, roof after the body had
  // succeeded. Both inserts must be undone.
  EXPECT_EQ(count("SELECT count(*)::text FROM tags WHERE name IN ('garage', 'roof')"), 0);
  // Only lobby adds a record, so a baseline of 1 would end at 2.
  EXPECT_EQ(count("SELECT count(*)::text FROM audit_log WHERE tenant_id = '" + tenant + "'"), audits + 1);
}

TEST_F(StoreDB, AnEndpointStaysWithItsSubscriberAndUnsubscribingIsPerUser) {
  const std::string ep = "https://push.example/store/1";
  ASSERT_FALSE(store->SubscribePush(Ctx(), tenant, user1, {.endpoint = ep, .p256dh = "k1", .auth = "a1"}));
  // Queries afresh on each call. With no matching row the result holds no value, which the last
  // check uses to prove the deletion.
  auto read = [&] {
    return Pool().QueryOne(Ctx(),
                           "SELECT user_id::text, p256dh, auth, user_agent, last_used_at IS NOT NULL "
                           "FROM push_subscriptions WHERE endpoint = $1",
                           ep);
  };
  auto row = read();
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->IsNull(3));          // an empty user agent is stored as NULL
  EXPECT_FALSE(*row->Get<bool>(4));     // never used yet

  // Another user cannot take it over; its subscriber renews its keys.
  EXPECT_TRUE(platform::Is(store->SubscribePush(Ctx(), tenant, user2, {.endpoint = ep, .p256dh = "k2", .auth = "a2"}),
                           ErrPushEndpointTaken));
  // The refused attempt must leave the row with its first owner.
  EXPECT_EQ(*read()->Get<std::string>(0), user1);
  ASSERT_FALSE(store->SubscribePush(Ctx(), tenant, user1,
                                    {.endpoint = ep, .p256dh = "k3", .auth = "a3", .user_agent = "UA"}));
  row = read();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row->Get<std::string>(0), user1);
  EXPECT_EQ(*row->Get<std::string>(1), "k3");
  EXPECT_EQ(*row->Get<std::string>(3), "UA");
  // Subscribing again to the same endpoint stamps last_used_at, which was still NULL after the
  // first subscription.
  EXPECT_TRUE(*row->Get<bool>(4));

  EXPECT_FALSE(store->UnsubscribePush(Ctx(), tenant, user2, ep));  // not the owner: nothing, no error
  EXPECT_TRUE(read().has_value());
  EXPECT_FALSE(store->UnsubscribePush(Ctx(), tenant, user1, ep));
  EXPECT_FALSE(read().has_value());
}

}  // namespace
}  // namespace lw::camera
