/*
 * Runs Reconcile and LoadAPIPools against a real database and reads the rows back with SQL of its
 * own, so the statements' conflict and prune rules are tested as the server applies them. Rows can
 * outlast the test that wrote them, so each test uses its own pool names and mount points and
 * looks at those alone. Tests that need a state Reconcile cannot produce, such as a measured disk
 * or a pool with origin api, write it through the Exec helper first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/db.h"
#include "internal/storage/storage.h"
#include "internal/testing/pgtest.h"

namespace lw::storage {
namespace {

namespace db = platform::db;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A storage_pools row as the tests read it back.
struct PoolRow {
  std::string id, name, base_path, policy, kind, origin;
  // Empty when the column is NULL, which keeps "no quota" apart from a stored 0.
  std::optional<int64_t> quota;
  // True when tenant_id is NULL.
  bool global = false;
};

// A disks row as the tests read it back.
struct DiskRow {
  std::string pool_id, mount_point, status;
  int64_t total = 0, free = 0;
  bool global = false;
  // Lets ElementsAre compare whole rows. The expected values are built by position, so the field
  // order matters to the tests below.
  friend bool operator==(const DiskRow&, const DiskRow&) = default;
};

// A quota of 0 means none. The watermarks are set to non-zero defaults, which the takeover test
// relies on to tell a configured pool from a loaded one.
PoolConfig Config(std::string name, std::string path, std::string policy = "fill", int64_t quota = 0) {
  return PoolConfig{.name = std::move(name),
                    .base_path = std::move(path),
                    .policy = std::move(policy),
                    .quota_bytes = quota,
                    .low_watermark_bytes = kDefaultLowWatermarkBytes,
                    .high_watermark_bytes = kDefaultHighWatermarkBytes};
}

class RegistryTest : public lw::testing::DatabaseTest {
 protected:
  // Gives nullopt both when no row matches and when the query fails; a failed query also marks the
  // test as failed, so an absent row can be told from an error.
  std::optional<PoolRow> PoolByName(const std::string& name) {
    auto row = Pool().QueryRow(Ctx(),
                               "SELECT id, name, base_path, policy, kind, origin, quota_bytes, tenant_id IS NULL "
                               "FROM storage_pools WHERE name = $1",
                               name);
    EXPECT_TRUE(row.has_value()) << row.error().message();
    if (!row || !*row) return std::nullopt;
    PoolRow p;
    // Scan returns an error that is false on success, hence EXPECT_FALSE. The arguments must
    // follow the column order of the SELECT.
    EXPECT_FALSE((*row)->Scan(p.id, p.name, p.base_path, p.policy, p.kind, p.origin, p.quota, p.global));
    return p;
  }

  // Sorted by mount point so that the result can be compared in a fixed order. A failed query
  // fails the test and gives an empty list.
  std::vector<DiskRow> DisksOf(const std::string& poolID) {
    auto rows = Pool().Query(Ctx(),
                             "SELECT pool_id, mount_point, status, total_bytes, free_bytes, tenant_id IS NULL "
                             "FROM disks WHERE pool_id = $1 ORDER BY mount_point",
                             poolID);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<DiskRow> out;
    if (!rows) return out;
    for (const db::Row& r : *rows) {
      DiskRow d;
      EXPECT_FALSE(r.Scan(d.pool_id, d.mount_point, d.status, d.total, d.free, d.global));
      out.push_back(d);
    }
    return out;
  }

  void Exec(std::string_view sql) {
    auto r = Pool().Exec(Ctx(), sql);
    // ASSERT leaves this helper only; the calling test goes on, already marked as failed.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

TEST_F(RegistryTest, WritesConfiguredPoolsAndTheirDisks) {
  std::vector<PoolConfig> cfgs = {Config("write-a", "/srv/write-a", "fill", 0),
                                  Config("write-b", "/srv/write-b", "failover", 123456)};
  auto pools = Reconcile(Ctx(), Pool(), cfgs);
  ASSERT_TRUE(pools.has_value()) << pools.error().message();
  ASSERT_EQ(pools->size(), 2u);

  for (size_t i = 0; i < cfgs.size(); ++i) {
    SCOPED_TRACE(cfgs[i].name);
    EXPECT_EQ((*pools)[i].config, cfgs[i]) << "the configuration comes back unchanged, in order";
    auto row = PoolByName(cfgs[i].name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, (*pools)[i].id);
    EXPECT_TRUE(row->global);
    EXPECT_EQ(row->base_path, cfgs[i].base_path);
    EXPECT_EQ(row->policy, cfgs[i].policy);
    // Reconcile's insert names neither kind nor origin, so these two are the column defaults.
    EXPECT_EQ(row->kind, "local");
    EXPECT_EQ(row->origin, "config");
    // A new disk starts as healthy with both sizes 0, the values written by the insert.
    EXPECT_THAT(DisksOf(row->id), ElementsAre(DiskRow{row->id, cfgs[i].base_path, "healthy", 0, 0, true}));
  }
  EXPECT_EQ(PoolByName("write-a")->quota, std::nullopt) << "no quota is stored as NULL";
  EXPECT_EQ(PoolByName("write-b")->quota, 123456);
}

TEST_F(RegistryTest, SecondStartKeepsIdsAndMeasuredDisks) {
  std::vector<PoolConfig> cfgs = {Config("again-a", "/srv/again-a"), Config("again-b", "/srv/again-b")};
  auto first = Reconcile(Ctx(), Pool(), cfgs);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The poller has measured since.
  Exec("UPDATE disks SET total_bytes = 1000, free_bytes = 400, status = 'full' WHERE mount_point = '/srv/again-a'");

  auto second = Reconcile(Ctx(), Pool(), cfgs);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  // The prune spares this row because its mount point is still the configured one, and the upsert
  // then sets nothing but pool_id, so status and sizes survive. The second disk was never measured
  // and keeps its starting values.
  EXPECT_THAT(DisksOf((*first)[0].id), ElementsAre(DiskRow{(*first)[0].id, "/srv/again-a", "full", 1000, 400, true}));
  EXPECT_THAT(DisksOf((*first)[1].id), ElementsAre(DiskRow{(*first)[1].id, "/srv/again-b", "healthy", 0, 0, true}));
}

TEST_F(RegistryTest, ChangedSettingsUpdateTheSameRow) {
  auto first = Reconcile(Ctx(), Pool(), {Config("moved", "/srv/old-place", "fill", 500)});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string id = (*first)[0].id;
  // A stale row at yet another mount point goes too.
  Exec(("INSERT INTO disks (pool_id, mount_point, total_bytes, free_bytes) VALUES ('" + id +
        "', '/srv/stale', 1, 1)")
           .c_str());

  // Same name, everything else changed. The quota goes from 500 to 0, which must turn the column
  // back to NULL and not leave the old number.
  auto second = Reconcile(Ctx(), Pool(), {Config("moved", "/srv/new-place", "round_robin", 0)});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The conflict on the name updates the row in place, so whatever refers to the pool by id stays
  // valid.
  EXPECT_EQ((*second)[0].id, id);
  auto row = PoolByName("moved");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->base_path, "/srv/new-place");
  EXPECT_EQ(row->policy, "round_robin");
  EXPECT_EQ(row->quota, std::nullopt);
  // The prune removes each disk of this pool at another path, here both /srv/old-place and
  // /srv/stale. The new path has no row yet, so it is inserted unmeasured.
  EXPECT_THAT(DisksOf(id), ElementsAre(DiskRow{id, "/srv/new-place", "healthy", 0, 0, true}));
}

TEST_F(RegistryTest, MountPointOfAnotherPoolIsHandedOver) {
  auto pools = Reconcile(Ctx(), Pool(), {Config("giver", "/srv/shared-mount"), Config("taker", "/srv/taker-old")});
  ASSERT_TRUE(pools.has_value()) << pools.error().message();
  const std::string giver = (*pools)[0].id, taker = (*pools)[1].id;
  Exec("UPDATE disks SET total_bytes = 900, free_bytes = 300, status = 'degraded' "
       "WHERE mount_point = '/srv/shared-mount'");

  // Only the taker is configured now. Its disk at /srv/taker-old is pruned first; then the insert
  // meets the giver's row at /srv/shared-mount and changes its pool_id.
  auto again = Reconcile(Ctx(), Pool(), {Config("taker", "/srv/shared-mount")});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)[0].id, taker);
  EXPECT_THAT(DisksOf(taker), ElementsAre(DiskRow{taker, "/srv/shared-mount", "degraded", 900, 300, true}))
      << "the row moves with its last measurement";
  // The row was moved, not copied, so the giver is left without a disk.
  EXPECT_TRUE(DisksOf(giver).empty());
  EXPECT_TRUE(PoolByName("giver")) << "pools no longer configured are left alone";
}

TEST_F(RegistryTest, FailureNamesThePoolAndKeepsEarlierWrites) {
  // The first pool is valid and the second has a policy the table's check constraint rejects. The
  // querier is the connection pool, not a transaction, so the first pool's writes are not rolled
  // back.
  auto r = Reconcile(Ctx(), Pool(), {Config("fine-first", "/srv/fine-first"), Config("bad-policy", "/srv/bad", "bogus")});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("reconcile pool \"bad-policy\": "));
  // Reconcile wraps the cause with %w, so callers can still test for the kind of database error
  // behind the added text.
  EXPECT_TRUE(db::IsCheckViolation(r.error())) << "the database error stays reachable";
  EXPECT_TRUE(PoolByName("fine-first"));
  EXPECT_FALSE(PoolByName("bad-policy"));

  // Cancelled before the call, so the upsert of the first pool is what fails, and the message
  // names that pool.
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  cancel();
  auto cancelled = Reconcile(ctx, Pool(), {Config("never", "/srv/never")});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(platform::Is(cancelled.error(), platform::ErrCanceled));
  EXPECT_THAT(cancelled.error().message(), HasSubstr("reconcile pool \"never\""));
}

TEST_F(RegistryTest, LoadsAPIPoolsOldestFirst) {
  // Inserted newest first, so the expected order can come only from sorting by created_at. The
  // config row is the oldest of all and would come first if origin were not filtered. The quotas
  // cover a number, NULL and 0.
  Exec(R"sql(
    INSERT INTO storage_pools (name, base_path, policy, quota_bytes, kind, origin, created_at) VALUES
      ('api-new', '/mnt/new', 'failover', 77, 'nfs', 'api', '2026-03-01T00:00:00Z'),
      ('api-old', '/mnt/old', 'fill', NULL, 'smb', 'api', '2026-01-01T00:00:00Z'),
      ('api-mid', '/mnt/mid', 'round_robin', 0, 'iscsi', 'api', '2026-02-01T00:00:00Z'),
      ('cfg-only', '/srv/cfg', 'fill', NULL, 'local', 'config', '2025-01-01T00:00:00Z'))sql");

  auto pools = LoadAPIPools(Ctx(), Pool());
  ASSERT_TRUE(pools.has_value()) << pools.error().message();
  // Other tests of this suite may have added API pools of their own.
  std::vector<storage::Pool> mine;
  for (const auto& p : *pools) {
    // Checked on the full result, before the prefix filter below would hide the row.
    EXPECT_NE(p.config.name, "cfg-only");
    if (p.config.name.starts_with("api-")) mine.push_back(p);
  }
  std::vector<std::string> names;
  for (const auto& p : mine) names.push_back(p.config.name);
  // ASSERT, because the indexes into mine below need all three entries.
  ASSERT_THAT(names, ElementsAre("api-old", "api-mid", "api-new"));

  const storage::Pool& oldest = mine[0];
  EXPECT_EQ(oldest.id, PoolByName("api-old")->id);
  // Network is set on each loaded pool without reading its kind. Fields not named here, the
  // watermarks among them, are expected at their defaults.
  EXPECT_EQ(oldest.config, (PoolConfig{.name = "api-old", .base_path = "/mnt/old", .policy = "fill", .network = true}))
      << "no quota reads 0; watermarks stay 0 for the service to fill in";
  EXPECT_EQ(mine[2].config.quota_bytes, 77);
  EXPECT_EQ(mine[2].config.policy, "failover");
}

TEST_F(RegistryTest, ConfiguredPoolTakesOverAnAPIPoolOfTheSameName) {
  // Differs from the configuration below in path, policy and quota, so each updated column can be
  // seen to change, while kind and origin are not the defaults.
  Exec("INSERT INTO storage_pools (name, base_path, policy, quota_bytes, kind, origin) "
       "VALUES ('takeover', '/mnt/takeover', 'fill', 10, 'nfs', 'api')");
  auto pools = Reconcile(Ctx(), Pool(), {Config("takeover", "/srv/takeover", "round_robin", 0)});
  ASSERT_TRUE(pools.has_value()) << pools.error().message();
  auto row = PoolByName("takeover");
  EXPECT_EQ(row->id, (*pools)[0].id);
  // The upsert leaves origin and kind alone. The row therefore counts as configured and still
  // comes back from LoadAPIPools, so the same id reaches the service twice.
  EXPECT_EQ(row->origin, "api");
  EXPECT_EQ(row->kind, "nfs");
  EXPECT_EQ(row->base_path, "/srv/takeover");
  EXPECT_EQ(row->quota, std::nullopt);

  auto api = LoadAPIPools(Ctx(), Pool());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  // Points into the vector held by api, which must stay alive and unchanged while loaded is used.
  const storage::Pool* loaded = nullptr;
  for (const auto& p : *api)
    if (p.id == row->id) loaded = &p;
  ASSERT_NE(loaded, nullptr);

  // Registering the loaded copy keeps the configured watermarks.
  Service svc(SharedPool(), *pools, std::chrono::seconds(10));
  // The loaded copy has the id of a pool the service already holds, but watermarks of 0 and
  // network set to true.
  svc.AddPool(*loaded);
  auto snap = svc.Snapshot();
  // One entry, not two: the shared id must not register the pool a second time. The comparison of
  // the whole config then shows that the loaded copy's zeros and network flag did not replace the
  // configured values.
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].config, (*pools)[0].config);
}

TEST_F(RegistryTest, LoadFailureIsReturned) {
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  cancel();
  auto r = LoadAPIPools(ctx, Pool());
  ASSERT_FALSE(r.has_value());
  // The query's error comes back with its cause intact, so a caller can tell a cancelled load from
  // an empty list of pools.
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled));
}

}  // namespace
}  // namespace lw::storage
