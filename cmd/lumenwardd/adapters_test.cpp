// The retention sweeper over the storage service through the start-up
// adapter: a small tmpfs pool that fills up is reclaimed to its high
// watermark, and a pool added through the API carries the high watermark the
// service gave it.
#include "cmd/lumenwardd/adapters.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unit for the pool sizes below: the tmpfs holds 8 of these, and the watermarks are 3 and 5.
constexpr int64_t kMiB = 1 << 20;

class RetentionCapTest : public lw::testing::DatabaseTest {};

TEST_F(RetentionCapTest, APoolAddedThroughTheAPIGetsTheServicesHighWatermark) {
  // The last two numbers are the low and high watermarks; 7 bytes is a value easily told from a
  // default.
  auto svc = storage::NewService(SharedPool(), {storage::Pool{"p1", {"local", "/srv/a", "fill", 0, 1, 7}}}, 1h);
  // The adapter passes both watermarks as zero, which leaves the service to fill them in. The
  // temporary adapter may go at once, since the pool is kept by the shared service.
  storageAdminAdapter(svc).AddPool("p2", "nas", "/srv/b", "", 0);
  auto pools = retentionCap(svc).Pools();
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].high_watermark, 7);
  EXPECT_EQ(pools[1].pool_id, "p2");
  EXPECT_EQ(pools[1].base_path, "/srv/b");
  // 10 GiB, or 10,737,418,240 bytes; the shift needs int64_t because the result does not fit in 32
  // bits.
  EXPECT_EQ(pools[1].high_watermark, int64_t{10} << 30);
  EXPECT_FALSE(pools[1].full);
}

TEST_F(RetentionCapTest, AFullTmpfsPoolIsReclaimedToItsHighWatermark) {
  lw::testing::TempDir tmp;
  const fs::path base = tmp / "pool";
  fs::create_directories(base);
  if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  // Declared after tmp, the guard is destroyed first, so the mount is gone before tmp is torn
  // down, also when an assertion returns early.
  struct unmount {
    std::string p;
    ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } guard{base.string()};

  // Reconcile supplies the pool's id, which the recordings inserted below must carry.
  auto configured = storage::Reconcile(Ctx(), Pool(), {{"small", base.string(), "fill", 0, 3 * kMiB, 5 * kMiB}});
  ASSERT_TRUE(configured) << configured.error().message();
  const std::string poolID = (*configured)[0].id;
  auto svc = storage::NewService(SharedPool(), *configured, 1h);

  const std::string tenant = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 't') RETURNING id::text");
  const std::string cam = platform::NewUUIDString();
  const platform::Time t0 = platform::Now() - 1h;
  std::vector<fs::path> files;
  // Twelve files of 512 KiB leave at most 2 MiB free, under the low watermark of 3 MiB. A higher
  // index means a later recording, and only index 1 is locked.
  for (int i = 0; i < 12; ++i) {  // 6 MiB of the 8
    files.push_back(base / ("seg-" + std::to_string(i) + ".mp4"));
    lw::testing::WriteFile(files.back(), std::string(kMiB / 2, 'v'));
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode, locked) VALUES ($1, $2, $3, $4, $5, $6, 5000, $7, 'h264',"
                         " 'continuous', $8)",
                         tenant, cam, poolID, files.back().string(), t0 + std::chrono::seconds(5 * i),
                         t0 + std::chrono::seconds(5 * i + 5), kMiB / 2, i == 1);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The files were written behind the service's back, so it has to measure the pool before the
  // adapter can report it full.
  svc->PollOnce(Ctx());
  auto pools = retentionCap(svc).Pools();
  ASSERT_EQ(pools.size(), 1u);
  ASSERT_TRUE(pools[0].full) << pools[0].free_bytes;
  EXPECT_EQ(pools[0].high_watermark, 5 * kMiB);

  auto sweeper = retention::NewService(SharedPool(), std::make_shared<retentionCap>(svc), {base.string()}, 500, 1h,
                                       [] { return platform::Now(); });
  retention::CapacityOutcome out = sweeper->SweepCapacity(Ctx());
  EXPECT_FALSE(out.err);
  // Measured again, so that the figure below reflects the deletions.
  svc->PollOnce(Ctx());
  auto after = svc->Capacity();
  // Going from about 2 MiB free to 5 takes about six files: index 0, then 2 onwards, passing over
  // the locked one.
  EXPECT_GE(after[0].free_bytes, 5 * kMiB);
  // Oldest first, the held one kept: about 3 MiB freed in whole segments.
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[2]));
  EXPECT_TRUE(fs::exists(files.back()));
  // The reported count must match the files really gone from disk.
  EXPECT_EQ(out.deleted, static_cast<int>(std::count_if(files.begin(), files.end(),
                                                        [](const fs::path& p) { return !fs::exists(p); })));
}

}  // namespace
}  // namespace lw::daemon
