// Export work shared by tenant, then by user: the order in which the
// manager takes queued jobs, and the order in which waiting ffmpeg runs get
// a slot of a budget.
#include "internal/exports/fair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/exports/exports.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExportTurnsTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM exports"));
    root_ = tmp_ / "pool";
    fs::create_directories(root_);
    fs::create_directories(tmp_ / "exports");
    // An ffmpeg that notes the artifact it was asked for (named by the job
    // id) and writes it.
    lw::testing::WriteFile(tmp_ / "ffmpeg",
                           "#!/bin/sh\n"
                           "for a in \"$@\"; do out=$a; done\n"
                           "echo \"$(basename \"$out\" .tmp.mp4)\" >> '" + (tmp_ / "runs").string() + "'\n"
                           "echo clip > \"$out\"\n");
    fs::permissions(tmp_ / "ffmpeg", fs::perms::owner_all);
  }

  std::string NewTenant() {
    return Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 'f-" + platform::NewUUIDString() +
                  "') RETURNING id::text");
  }

  // A clip job of the tenant's user over one recorded segment.
  std::string Job(const std::string& tenant, const std::string& user) {
    const std::string cam = platform::NewUUIDString();
    const fs::path seg = root_ / (cam + ".mp4");
    lw::testing::WriteFile(seg, "segment");
    EXPECT_TRUE(Pool().Exec(Ctx(),
                            "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts,"
                            " duration_ms, size_bytes, codec, mode) VALUES ($1, $2, gen_random_uuid(), $3,"
                            " '2026-06-01T10:00:00Z', '2026-06-01T10:00:05Z', 5000, 1, 'h264', 'continuous')",
                            tenant, cam, seg.string()));
    return Scalar("INSERT INTO exports (tenant_id, camera_id, requested_by, from_ts, to_ts) VALUES ('" + tenant +
                  "', '" + cam + "', '" + user + "', '2026-06-01T10:00:00Z', '2026-06-01T10:00:05Z') RETURNING id::text");
  }

  // The jobs in the order ffmpeg ran them.
  std::vector<std::string> Runs() {
    std::ifstream in(tmp_ / "runs");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  lw::testing::TempDir tmp_;
  fs::path root_;
};

TEST_F(ExportTurnsTest, QueuedJobsAreTakenRoundRobinByTenantThenUser) {
  // One tenant fills its queue (user A), then its user B and another
  // tenant's user C order one clip each.
  const std::string t1 = NewTenant(), t2 = NewTenant();
  const std::string a = platform::NewUUIDString(), b = platform::NewUUIDString(), c = platform::NewUUIDString();
  std::map<std::string, std::string> owner;
  for (int i = 0; i < 10; ++i) owner[Job(t1, a)] = "A";
  owner[Job(t1, b)] = "B";
  owner[Job(t2, c)] = "C";

  Options o;
  o.pool = SharedPool();
  o.roots = {root_.string()};
  o.export_dir = (tmp_ / "exports").string();
  o.ffmpeg_bin = (tmp_ / "ffmpeg").string();
  o.ttl = 1h;
  o.max_concurrent = 1;  // one job at a time: the order of runs is the order of claims
  auto m = NewManager(o);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(m->Run(ctx)); });
  for (int i = 0; i < 1200 && Scalar("SELECT count(*) FROM exports WHERE state = 'completed'") != "12"; ++i)
    std::this_thread::sleep_for(50ms);
  cancel();
  run.join();
  ASSERT_EQ(Scalar("SELECT count(*) FROM exports WHERE state = 'completed'"), "12")
      << Scalar("SELECT string_agg(DISTINCT COALESCE(error, state), ',') FROM exports");

  std::string order;
  for (const std::string& id : Runs()) order += owner.at(id);
  // The other tenant waits for one job, not ten; within the first tenant,
  // B waits for one of A's jobs; A's own jobs keep their order.
  EXPECT_EQ(order, "ACBAAAAAAAAA");
}

TEST(FairSlots, AFreedSlotGoesToTheTenantThenTheUserServedLongestAgo) {
  fairSlots slots(1);
  const platform::Context bg = platform::Context::Background();
  ASSERT_FALSE(slots.Acquire(bg, "t1", "u1"));

  std::mutex mu;
  std::vector<std::string> granted;
  std::vector<std::thread> waiters;
  // They arrive in this order, each once the one before is waiting.
  const std::vector<std::pair<std::string, std::string>> arrivals = {
      {"t1", "u1"}, {"t1", "u1"}, {"t1", "u2"}, {"t2", "u3"}};
  for (size_t i = 0; i < arrivals.size(); ++i) {
    waiters.emplace_back([&, who = arrivals[i]] {
      ASSERT_FALSE(slots.Acquire(bg, who.first, who.second));
      {
        std::lock_guard lk(mu);
        granted.push_back(who.first + "/" + who.second);
      }
      slots.Release();
    });
    for (int k = 0; k < 2000 && slots.waiting() != i + 1; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(slots.waiting(), i + 1);
  }
  // A waiter whose scope ends leaves without a slot.
  auto [ctx, cancel] = platform::WithCancel(bg);
  std::thread quitter([&, ctx = ctx] { EXPECT_TRUE(slots.Acquire(ctx, "t3", "u4")); });
  for (int k = 0; k < 2000 && slots.waiting() != arrivals.size() + 1; ++k) std::this_thread::sleep_for(1ms);
  cancel();
  quitter.join();
  EXPECT_EQ(slots.waiting(), arrivals.size());

  slots.Release();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(granted, (std::vector<std::string>{"t2/u3", "t1/u2", "t1/u1", "t1/u1"}));
  // Every slot came back.
  ASSERT_FALSE(slots.Acquire(bg, "t1", "u1"));
  slots.Release();
}

// Turns are remembered for a bounded number of them: users served long ago
// are forgotten and read as never served (first in line, as they were), and
// the recent ones keep their order.
TEST(Turns, OnlyRecentTurnsAreRememberedAndTheOrderHolds) {
  turns t;
  const int n = static_cast<int>(3 * turns::kRemembered);
  for (int i = 0; i < n; ++i) t.serve("tenant" + std::to_string(i % 7), "user" + std::to_string(i));
  EXPECT_EQ(t.userLast("tenant0", "user0"), 0u);
  const uint64_t recent = t.userLast("tenant" + std::to_string((n - 2) % 7), "user" + std::to_string(n - 2));
  const uint64_t last = t.userLast("tenant" + std::to_string((n - 1) % 7), "user" + std::to_string(n - 1));
  EXPECT_GT(recent, 0u);
  EXPECT_LT(recent, last);
  EXPECT_EQ(t.tenantLast("tenant" + std::to_string((n - 1) % 7)), last);
}

}  // namespace
}  // namespace lw::exports
