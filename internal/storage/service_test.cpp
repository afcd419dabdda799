/*
 * Tests the storage service against a real test database while file system sizes come from a fake.
 * The usual path is to create pools with their rows, set sizes in the fake, run PollOnce by hand,
 * and then compare the in-memory snapshot, the stored row and the placement. The fake can also
 * hang a measurement or run code in the middle of one, which lets tests reach time-outs, shutdown
 * and removal at a chosen moment. Tests of the background loop and of concurrent calls run the
 * poller on its own thread and must cancel and join it before they end. A few tests at the end use
 * the real measurement or a fake mount check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/db.h"
#include "internal/platform/log.h"
#include "internal/platform/uuid.h"
#include "internal/storage/storage.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"
#include "internal/testing/logcapture.h"

namespace lw::storage {

// Status words in failure messages.
void PrintTo(Status s, std::ostream* os) { *os << StatusWord(s); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using lw::testing::LogCapture;

// File systems as the tests want them, by path: a size, a failure, or a
// measurement that hangs until released. Shared with measuring threads,
// which may outlive a test's objects.
class FakeDisks : public std::enable_shared_from_this<FakeDisks> {
 public:
  // A path that was never set makes its measurement fail. The size is looked up after any hang
  // ends, so a value set while a measurement hangs is the one it returns.
  void Set(const std::string& path, uint64_t total, uint64_t free) {
    std::lock_guard lk(mu_);
    usage_[path] = DiskUsage{total, free};
  }
  void Hang(const std::string& path) {
    // Holds back measurements that have not yet passed the wait in Measure, including ones that
    // start later, until Release.
    std::lock_guard lk(mu_);
    hung_.insert(path);
  }
  void Release(const std::string& path) {
    {
      std::lock_guard lk(mu_);
      hung_.erase(path);
    }
    // All hung paths share one condition variable, so every waiter is woken and checks its own
    // path again.
    cv_.notify_all();
  }
  // Runs `fn` (on the measuring thread) at the next measurement of `path`.
  void OnMeasure(const std::string& path, std::function<void()> fn) {
    // One hook per path. A second call before the next measurement replaces the first.
    std::lock_guard lk(mu_);
    hooks_[path] = std::move(fn);
  }
  // Counts measurements begun, not finished, so a hung one is already included. Tests use this to
  // learn that a measurement is under way.
  int Calls(const std::string& path) {
    std::lock_guard lk(mu_);
    return calls_[path];
  }
  // The function holds a shared pointer to the fake, because the service measures on detached
  // threads that can still be running when the fixture is gone. The fake must therefore be owned
  // by a shared_ptr before this is called.
  DiskUsageFunc Func() {
    return [self = shared_from_this()](const std::string& path) { return self->Measure(path); };
  }

 private:
  // Runs on the service's measuring thread: it counts the call, waits out a hang, takes the hook,
  // copies the size, and then runs the hook without the lock.
  platform::Result<DiskUsage> Measure(const std::string& path) {
    std::function<void()> hook;
    std::unique_lock lk(mu_);
    // Counted before the wait. Counting afterwards would hide a hung measurement from tests that
    // wait for it to begin.
    ++calls_[path];
    cv_.wait(lk, [&] { return !hung_.contains(path); });
    if (auto h = hooks_.find(path); h != hooks_.end()) {
      // Moved out and erased, so it runs once. This also frees whatever the hook captured, such as
      // a service that itself holds this fake.
      hook = std::move(h->second);
      hooks_.erase(h);
    }
    auto it = usage_.find(path);
    const bool found = it != usage_.end();
    // Copied while locked. A hook that changes the size affects the next measurement, not this
    // one.
    const DiskUsage usage = found ? it->second : DiskUsage{};
    // The hook may call back into the fake or block on the service, so it must not run with this
    // mutex held.
    lk.unlock();
    if (hook) hook();
    if (!found) return platform::Fail(platform::Error::New("input/output error"));
    return usage;
  }

  // Guards all the maps below, which the test thread and the measuring threads both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, DiskUsage> usage_;
  std::set<std::string> hung_;
  std::map<std::string, std::function<void()>> hooks_;
  std::map<std::string, int> calls_;
};

// What the disks table stores for one pool. Comparing it as a whole checks the status word and
// both sizes at once.
struct DiskRow {
  std::string status;
  int64_t total = 0, free = 0;
  friend bool operator==(const DiskRow&, const DiskRow&) = default;
};
// Total comes first: a healthy pool with 600 of 1000 free prints as "healthy 1000/600".
void PrintTo(const DiskRow& d, std::ostream* os) { *os << d.status << " " << d.total << "/" << d.free; }

// Most tests use a total of 1000. Below 100 free a pool is full. At exactly 100 it is healthy but
// not placed on, because placement needs strictly more. From 100 to 299 it is healthy in the
// snapshot but reported as degraded by Capacity.
constexpr int64_t kLow = 100, kHigh = 300;

// Gives each test a fresh fake and a temporary directory on top of the database fixture. The
// inherited Pool() accessor hides the type of that name, so the type is written storage::Pool here
// and in the tests.
class ServiceTest : public lw::testing::DatabaseTest {
 protected:
  ServiceTest() : disks_(std::make_shared<FakeDisks>()) {}

  // A configured pool with its rows, under a fresh directory of the test.
  storage::Pool MakePool(const std::string& name, int64_t quota = 0, std::string policy = "fill") {
    const fs::path dir = tmp_ / name;
    // The directory must really exist: the service checks the path with stat before it calls the
    // fake.
    fs::create_directories(dir);
    // The running test's name is added, so two tests that both ask for "a" configure differently
    // named pools.
    PoolConfig cfg{.name = name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                   .base_path = dir.string(),
                   .policy = std::move(policy),
                   .quota_bytes = quota,
                   .low_watermark_bytes = kLow,
                   .high_watermark_bytes = kHigh};
    auto pools = Reconcile(Ctx(), Pool(), {cfg});
    EXPECT_TRUE(pools.has_value()) << pools.error().message();
    // On failure the test is already marked failed, and an empty pool keeps the caller from
    // reading a missing value.
    return pools ? (*pools)[0] : storage::Pool{};
  }

  // The interval has no effect on tests that call PollOnce themselves. The time-out limits how
  // long a pass waits for one measurement.
  std::shared_ptr<Service> NewSvc(std::vector<storage::Pool> pools, platform::Nanos timeout = 2s) {
    return NewService(SharedPool(), std::move(pools), 10s, ProbeOptions{.disk_usage = disks_->Func(), .timeout = timeout});
  }

  DiskRow DiskOf(const storage::Pool& p) {
    auto row = Pool().QueryOne(Ctx(), "SELECT status, total_bytes, free_bytes FROM disks WHERE pool_id = $1", p.id);
    EXPECT_TRUE(row.has_value()) << row.error().message();
    DiskRow d;
    if (row) {
      // Scan returns an error that converts to false on success.
      EXPECT_FALSE(row->Scan(d.status, d.total, d.free));
    }
    return d;
  }

  // Returns a copy, not a pointer, because callers pass temporary snapshots that are gone after
  // the call.
  static std::optional<PoolState> Find(const std::vector<PoolState>& snap, const std::string& id) {
    for (const auto& s : snap)
      if (s.id == id) return s;
    return std::nullopt;
  }

  // The pool's status word in a snapshot, or "(absent)".
  static std::string StatusOf(const std::vector<PoolState>& snap, const std::string& id) {
    auto s = Find(snap, id);
    return s ? ToText(s->status) : "(absent)";
  }

  // The primary pool of a placement without affinity, or the error text.
  static std::string PlacedOn(const Service& svc) {
    // Takes no lease, so it can be called repeatedly to watch placement change. Failure becomes
    // text rather than a pool id, so comparing it with an id shows the reason.
    auto r = svc.Place("", false);
    return r ? r->primary.pool_id : "error: " + r.error().message();
  }

  // Keeps the snapshot's order, which is the order of registration, so tests can check both
  // membership and order.
  static std::vector<std::string> Ids(const std::vector<PoolState>& snap) {
    std::vector<std::string> out;
    for (const auto& s : snap) out.push_back(s.id);
    return out;
  }

  lw::testing::TempDir tmp_;
  std::shared_ptr<FakeDisks> disks_;
};

// ---- Measurement and status -------------------------------------------------------

struct StatusCase {
  std::string name;
  // How the base path is prepared. kFails leaves the fake without a size. kMissing and kFile do
  // give it a size, so an offline result there can come only from the directory check made before
  // measuring.
  enum Setup { kSized, kFails, kMissing, kFile, kSymlink } setup = kSized;
  uint64_t total = 0, free = 0;
  int64_t quota = 0;
  Status want;
  int64_t want_total = 0, want_free = 0;
};

// Each case gets its own pool and service, runs one pass, and must show the same status and sizes
// in memory and in the database.
TEST_F(ServiceTest, PassGivesEachPoolItsStatusAndPersistsIt) {
  // The service stores signed sizes. Total and free both exceed the largest int64_t here, so both
  // must be capped to it rather than wrap to negative numbers.
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limits differ in direction. Full needs free strictly below the low watermark, so 100 is
  // healthy and 99 is full. The quota is reached at equality: 1000 - 600 = 400 used is full with a
  // quota of 400 and healthy with 401.
  const std::vector<StatusCase> cases = {
      {"roomy", StatusCase::kSized, 1000, 600, 0, Status::kHealthy, 1000, 600},
      {"free_at_low_watermark", StatusCase::kSized, 1000, kLow, 0, Status::kHealthy, 1000, kLow},
      {"free_below_low_watermark", StatusCase::kSized, 1000, kLow - 1, 0, Status::kFull, 1000, kLow - 1},
      {"used_at_quota", StatusCase::kSized, 1000, 600, 400, Status::kFull, 1000, 600},
      {"used_below_quota", StatusCase::kSized, 1000, 600, 401, Status::kHealthy, 1000, 600},
      {"measurement_fails", StatusCase::kFails, 0, 0, 0, Status::kOffline, 0, 0},
      {"base_path_missing", StatusCase::kMissing, 1000, 600, 0, Status::kOffline, 0, 0},
      {"base_path_is_a_file", StatusCase::kFile, 1000, 600, 0, Status::kOffline, 0, 0},
      {"base_path_links_to_a_directory", StatusCase::kSymlink, 1000, 600, 0, Status::kHealthy, 1000, 600},
      {"sizes_beyond_signed_range", StatusCase::kSized, kHuge, kHuge - 5, 0, Status::kHealthy, kMax, kMax},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Pool pool = MakePool(c.name, c.quota);
    const fs::path dir = pool.config.base_path;
    switch (c.setup) {
      case StatusCase::kSized:
        disks_->Set(dir, c.total, c.free);
        break;
      case StatusCase::kFails:
        break;
      case StatusCase::kMissing:
        disks_->Set(dir, c.total, c.free);
        fs::remove(dir);
        break;
      case StatusCase::kFile:
        disks_->Set(dir, c.total, c.free);
        fs::remove(dir);
        lw::testing::WriteFile(dir, "not a directory");
        break;
      case StatusCase::kSymlink: {
        const fs::path real = tmp_ / (c.name + "-target");
        fs::create_directories(real);
        fs::remove(dir);
        fs::create_directory_symlink(real, dir);
        // Set under the link's path, not the target's, since the service measures the configured
        // path as it stands.
        disks_->Set(dir, c.total, c.free);
        break;
      }
    }
    auto svc = NewSvc({pool});
    svc->PollOnce(Ctx());

    auto snap = svc->Snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].status, c.want) << ToText(snap[0].status);
    EXPECT_EQ(snap[0].total_bytes, c.want_total);
    EXPECT_EQ(snap[0].free_bytes, c.want_free);
    // Offline pools store zero sizes too, which replaces whatever the row held before.
    EXPECT_EQ(DiskOf(pool), (DiskRow{ToText(c.want), c.want_total, c.want_free}));
  }
}

// A new pool starts as healthy with zero bytes free. Zero is not above the low watermark of 100,
// so only a measurement makes the pool eligible.
TEST_F(ServiceTest, PlacementWaitsForTheFirstMeasurement) {
  storage::Pool a = MakePool("a"), b = MakePool("b");
  disks_->Set(a.config.base_path, 1000, 500);
  disks_->Set(b.config.base_path, 1000, 800);
  auto svc = NewSvc({a, b});

  auto before = svc->Place("", false);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), ErrNoEligiblePool);

  svc->PollOnce(Ctx());
  // Pool b has more room (0.8 against 0.5), but a has 500 free, above its high watermark of 300,
  // so affinity holds and b becomes the mirror.
  auto after = svc->Place(a.id, true);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->primary, (Target{a.id, a.config.base_path})) << "the camera stays on its pool";
  ASSERT_TRUE(after->secondary.has_value());
  EXPECT_EQ(after->secondary->pool_id, b.id);

  // A pool added at run time is not chosen until a pass has measured it.
  storage::Pool c = MakePool("c");
  disks_->Set(c.config.base_path, 1000, 990);
  svc->AddPool(c);
  // Still b: c has its size in the fake, but the service's entry for it holds zero free bytes
  // until the next pass.
  EXPECT_EQ(PlacedOn(*svc), b.id);
  svc->PollOnce(Ctx());
  EXPECT_EQ(PlacedOn(*svc), c.id);
}

// A pool being removed is placed on no more, and its removal waits for the
// segments on their way to it: Retire returns once the last lease is
// released, or with its context's error (the pool then taken again).
TEST_F(ServiceTest, RetiredPoolWaitsForItsLeases) {
  storage::Pool a = MakePool("a"), b = MakePool("b");
  // Pool a outranks b by 0.9 to 0.5, so PlacedOn returns a exactly as long as a is not retiring.
  // The waiting threads below rely on this.
  disks_->Set(a.config.base_path, 1000, 900);
  disks_->Set(b.config.base_path, 1000, 500);
  auto svc = NewSvc({a, b});
  svc->PollOnce(Ctx());
  // One lease is counted on a, so Retire has something to wait for.
  auto lease = svc->Lease(a.id, false);
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  ASSERT_EQ(lease->primary.pool_id, a.id);

  // The caller gives up while the lease is held: the pool stays.
  {
    auto [ctx, cancel] = platform::WithCancel(Ctx());
    std::thread giveUp([&, cancel] {
      // Once the pool is retiring it is no longer chosen.
      for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); PlacedOn(*svc) == a.id; std::this_thread::yield())
        if (std::chrono::steady_clock::now() > giveUp) {
          ADD_FAILURE() << "the pool was never taken out of placement";
          break;
        }
      // Reached even after the loop gives up. Otherwise Retire would wait forever for the lease
      // and the test would hang instead of failing.
      cancel();
    });
    // Retire takes its mark back before it returns the context's error, which is why a is chosen
    // again just below.
    EXPECT_TRUE(platform::Is(svc->Retire(ctx, a.id), platform::ErrCanceled));
    giveUp.join();
    EXPECT_EQ(PlacedOn(*svc), a.id);
  }

  // Released while the removal waits: it goes on.
  std::thread releaser([&] {
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); PlacedOn(*svc) == a.id; std::this_thread::yield())
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the pool was never taken out of placement";
        break;
      }
    // Released only once placement has left a, so the retiring mark is known to be set while the
    // lease was still held.
    svc->Release(*lease);
  });
  // An empty error converts to false and means success.
  EXPECT_FALSE(svc->Retire(Ctx(), a.id));
  releaser.join();
  // After a successful Retire the mark stays, so no new lease can reach the pool before the caller
  // removes it. Unretire is the way back if the removal is abandoned.
  EXPECT_EQ(PlacedOn(*svc), b.id);
  svc->Unretire(a.id);
  EXPECT_EQ(PlacedOn(*svc), a.id);
}

TEST_F(ServiceTest, DegradedMarkLastsUntilAHealthyMeasurement) {
  LogCapture logs;
  storage::Pool ok = MakePool("ok"), full = MakePool("full");
  disks_->Set(ok.config.base_path, 1000, 600);
  // 10 free is below the low watermark, so the first pass makes this pool full.
  disks_->Set(full.config.base_path, 1000, 10);
  auto svc = NewSvc({ok, full});
  svc->PollOnce(Ctx());

  svc->MarkDegraded(Ctx(), ok.id, "write segment: No space left on device");
  // The service remembers the mark, but neither the state in memory nor the row changes, because
  // both are updated only from healthy.
  svc->MarkDegraded(Ctx(), full.id, "write segment: Read-only file system");

  auto snap = svc->Snapshot();
  EXPECT_EQ(StatusOf(snap, ok.id), "degraded");
  EXPECT_EQ(StatusOf(snap, full.id), "full") << "a full pool keeps its word";
  // One pool is degraded and the other full, so nothing is left to place on.
  EXPECT_EQ(svc->Place("", false).error(), ErrNoEligiblePool);
  // With 600 free this pool is above its high watermark, so the word comes from the mark and not
  // from Capacity's own check.
  EXPECT_EQ(svc->Capacity()[0].status, Status::kDegraded);
  // The update for a mark changes only the status and leaves the measured sizes.
  EXPECT_EQ(DiskOf(ok), (DiskRow{"degraded", 1000, 600}));
  EXPECT_EQ(DiskOf(full), (DiskRow{"full", 1000, 10}));
  auto marked = logs.Matching("storage: pool marked degraded");
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_THAT(marked[0], HasSubstr("WARN"));
  EXPECT_THAT(marked[0], HasSubstr("pool_id=" + ok.id));
  EXPECT_THAT(marked[0], HasSubstr("reason=\"write segment: No space left on device\""));

  // The full pool has room again: its mark goes with the healthy pass too.
  disks_->Set(full.config.base_path, 1000, 700);
  // A healthy measurement erases the mark. Without that step Snapshot would go on turning healthy
  // into degraded.
  svc->PollOnce(Ctx());
  snap = svc->Snapshot();
  EXPECT_EQ(StatusOf(snap, ok.id), "healthy");
  EXPECT_EQ(StatusOf(snap, full.id), "healthy");
  EXPECT_EQ(DiskOf(ok), (DiskRow{"healthy", 1000, 600}));
  EXPECT_EQ(DiskOf(full), (DiskRow{"healthy", 1000, 700}));
  // Proves that the second pool's mark is gone: it wins with 0.7 free against 0.6.
  EXPECT_EQ(PlacedOn(*svc), full.id);
  EXPECT_TRUE(logs.Matching("persist").empty());
}

TEST_F(ServiceTest, CapacityReportsPoolsInOrderWithTheirWords) {
  // The quota of 5000 exceeds the total, so it can't make the pool full. "gone" gets no size in
  // the fake, so its measurement fails and it is offline.
  storage::Pool low = MakePool("low", 5000, "round_robin"), gone = MakePool("gone"), roomy = MakePool("roomy");
  disks_->Set(low.config.base_path, 1000, kHigh - 1);  // between the watermarks
  disks_->Set(roomy.config.base_path, 1000, kHigh);
  auto svc = NewSvc({low, gone, roomy});
  svc->PollOnce(Ctx());

  auto cap = svc->Capacity();
  ASSERT_EQ(cap.size(), 3u);
  EXPECT_EQ(cap[0].id, low.id);
  EXPECT_EQ(cap[0].name, low.config.name);
  EXPECT_EQ(cap[0].base_path, low.config.base_path);
  EXPECT_EQ(cap[0].policy, "round_robin");
  EXPECT_EQ(cap[0].quota_bytes, 5000);
  EXPECT_EQ(cap[0].total_bytes, 1000);
  EXPECT_EQ(cap[0].free_bytes, kHigh - 1);
  EXPECT_EQ(cap[0].status, Status::kDegraded) << "healthy but below its high watermark";
  EXPECT_EQ(cap[1].status, Status::kOffline);
  EXPECT_EQ(cap[2].status, Status::kHealthy) << "free at the high watermark is not below it";

  // The report's word changes neither the stored status nor eligibility.
  EXPECT_EQ(StatusOf(svc->Snapshot(), low.id), "healthy");
  EXPECT_EQ(DiskOf(low).status, "healthy");
  svc->RemovePool(roomy.id);
  // With the roomier pool removed and the other offline, this one is chosen although Capacity
  // calls it degraded: 299 free is above the low watermark, which is the limit that counts for
  // placement.
  EXPECT_EQ(PlacedOn(*svc), low.id);
}

// ---- Hanging file systems and shutdown ---------------------------------------------

TEST_F(ServiceTest, HangingFileSystemIsOfflineWithoutStallingOthers) {
  // The hung pool is registered first, and pools are measured in turn, so the other one is reached
  // only if the pass gives up waiting.
  storage::Pool hung = MakePool("hung"), fine = MakePool("fine");
  const std::string hungPath = hung.config.base_path;
  disks_->Set(hungPath, 1000, 600);
  disks_->Set(fine.config.base_path, 1000, 600);
  disks_->Hang(hungPath);
  // Long enough for the fine pool's measurement on a loaded machine; the
  // hung one never ends, so a pass that waited for it would never end either.
  auto svc = NewSvc({hung, fine}, 500ms);

  // The first pass starts a measurement and times out. The second finds that one still outstanding
  // and fails at once without starting another, so the call count stays at 1.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto start = std::chrono::steady_clock::now();
    svc->PollOnce(Ctx());
    // Well above the 500 ms time-out, to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto snap = svc->Snapshot();
    EXPECT_EQ(StatusOf(snap, hung.id), "offline");
    EXPECT_EQ(StatusOf(snap, fine.id), "healthy");
    EXPECT_EQ(DiskOf(hung), (DiskRow{"offline", 0, 0}));
    EXPECT_EQ(disks_->Calls(hungPath), 1) << "one outstanding measurement per pool";
  }

  disks_->Release(hungPath);
  // The hung measurement returns on its own thread; the first pass after it
  // has finished measures the pool again.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A pass that runs before the old measurement has cleared its mark reports offline again and
  // starts nothing, so retrying is harmless.
  while (StatusOf(svc->Snapshot(), hung.id) != "healthy" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    svc->PollOnce(Ctx());
  }
  EXPECT_EQ(StatusOf(svc->Snapshot(), hung.id), "healthy");
  EXPECT_EQ(DiskOf(hung), (DiskRow{"healthy", 1000, 600}));
  // The released call, whose late result is dropped, and the one that made the pool healthy. The
  // loop stops at that point, so there is no third.
  EXPECT_EQ(disks_->Calls(hungPath), 2);
}

TEST_F(ServiceTest, RunPollsOnEveryTickAndStopsWithItsContext) {
  storage::Pool pool = MakePool("ticking"), hung = MakePool("stuck");
  disks_->Set(pool.config.base_path, 1000, 600);
  disks_->Set(hung.config.base_path, 1000, 600);
  // The 30 s time-out is far beyond the limit checked at shutdown, so only cancellation can end
  // the wait for the stuck pool in time.
  auto svc = NewService(SharedPool(), {pool}, 20ms, ProbeOptions{.disk_usage = disks_->Func(), .timeout = 30s});

  auto [ctx, cancel] = platform::WithCancel(Ctx());
  std::thread runner([&, ctx = ctx] { svc->Run(ctx); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Run makes one pass at once and then one per tick, so three calls show that the ticks work.
  while (disks_->Calls(pool.config.base_path) < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(disks_->Calls(pool.config.base_path), 3);
  EXPECT_EQ(StatusOf(svc->Snapshot(), pool.id), "healthy");

  // A measurement that hangs under a long time-out does not hold up shutdown,
  // and the cut-short pass stores nothing for that pool.
  disks_->Hang(hung.config.base_path);
  // Hung before it is added, because the poller is running and may measure the new pool right
  // away.
  svc->AddPool(hung);
  // Waits until the measurement has begun, so that the cancellation lands in the middle of it. The
  // deadline is shared with the loop above.
  while (disks_->Calls(hung.config.base_path) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const auto stop = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  // Healthy with zero sizes is the starting state. Had the cut-short pass stored its result,
  // memory and row would both say offline.
  EXPECT_EQ(StatusOf(svc->Snapshot(), hung.id), "healthy");
  EXPECT_EQ(DiskOf(hung), (DiskRow{"healthy", 0, 0}));
  // Lets the detached measuring thread finish. It would otherwise stay blocked in the fake.
  disks_->Release(hung.config.base_path);
}

// ---- Registration ----------------------------------------------------------------------

TEST_F(ServiceTest, RegistrationKeepsOrderAndFirstSettings) {
  // No pass runs in this test, so the paths need not exist and the ids need no rows. The unusual
  // policy and quota would reveal a later registration overwriting the first.
  const storage::Pool a{.id = "pool-a", .config = {.name = "a", .base_path = "/a", .policy = "failover",
                                                   .quota_bytes = 9, .low_watermark_bytes = 1,
                                                   .high_watermark_bytes = 2}};
  const storage::Pool b{.id = "pool-b", .config = {.name = "b", .base_path = "/b", .policy = "fill",
                                                   .low_watermark_bytes = 1, .high_watermark_bytes = 2}};
  auto svc = NewSvc({a, b, a});
  EXPECT_THAT(Ids(svc->Snapshot()), ElementsAre("pool-a", "pool-b")) << "a repeated id is held once";

  // An API pool without policy, quota or watermarks gets the defaults.
  svc->AddPool(storage::Pool{.id = "pool-c", .config = {.name = "c", .base_path = "/mnt/c"}});
  auto c = Find(svc->Snapshot(), "pool-c");
  ASSERT_TRUE(c);
  // AddPool fills in a missing policy and non-positive watermarks: 5 and 10 times 2^30 bytes. A
  // quota of zero stays zero and means no limit.
  EXPECT_EQ(c->config, (PoolConfig{.name = "c", .base_path = "/mnt/c", .policy = "fill", .quota_bytes = 0,
                                   .low_watermark_bytes = 5368709120, .high_watermark_bytes = 10737418240}));
  // Healthy by default, but with zero free bytes it is not placed on before a measurement.
  EXPECT_EQ(ToText(c->status), "healthy");
  EXPECT_EQ(c->total_bytes, 0);
  EXPECT_EQ(c->free_bytes, 0);

  // A known id keeps its first registration.
  svc->AddPool(storage::Pool{.id = "pool-a", .config = {.name = "renamed", .base_path = "/elsewhere"}});
  auto kept = Find(svc->Snapshot(), "pool-a");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->config, a.config);

  // Removing an unknown id does nothing.
  svc->RemovePool("no-such-pool");
  EXPECT_THAT(Ids(svc->Snapshot()), ElementsAre("pool-a", "pool-b", "pool-c"));
  svc->RemovePool("pool-a");
  EXPECT_THAT(Ids(svc->Snapshot()), ElementsAre("pool-b", "pool-c"));
  svc->AddPool(a);
  // Removal forgets the old position, so a pool registered again goes to the end.
  EXPECT_THAT(Ids(svc->Snapshot()), ElementsAre("pool-b", "pool-c", "pool-a"));
  auto cap = svc->Capacity();
  ASSERT_EQ(cap.size(), 3u);
  EXPECT_EQ(cap[2].id, "pool-a");
}

TEST_F(ServiceTest, RemovedPoolIsNotRevivedAndItsMarksGo) {
  storage::Pool keep = MakePool("keep"), drop = MakePool("drop");
  disks_->Set(keep.config.base_path, 1000, 600);
  disks_->Set(drop.config.base_path, 1000, 600);
  auto svc = NewSvc({keep, drop});
  svc->MarkDegraded(Ctx(), drop.id, "write failed");

  // Removed while its measurement runs: the pass's result finds no entry.
  disks_->OnMeasure(drop.config.base_path, [svc, id = drop.id] { svc->RemovePool(id); });
  svc->PollOnce(Ctx());
  EXPECT_THAT(Ids(svc->Snapshot()), ElementsAre(keep.id));

  // Registered again: no degraded mark left over, and measured normally.
  svc->AddPool(drop);
  // RemovePool also erases the degraded mark. If it stayed, Snapshot would show the new
  // registration as degraded.
  EXPECT_EQ(StatusOf(svc->Snapshot(), drop.id), "healthy");
  svc->PollOnce(Ctx());
  auto again = Find(svc->Snapshot(), drop.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(ToText(again->status), "healthy");
  // Shows that the removed registration's measurement left no outstanding mark that would block
  // this one.
  EXPECT_EQ(again->free_bytes, 600);
}

// ---- Persistence failures ----------------------------------------------------------------

TEST_F(ServiceTest, PersistenceFailuresAreWarningsExceptOnCancellation) {
  LogCapture logs;
  // Set up without MakePool, since no row is wanted: the directory exists, so only the database
  // step can fail.
  const fs::path dir = tmp_ / "unstored";
  fs::create_directories(dir);
  disks_->Set(dir, 1000, 600);
  // An id the database cannot take makes every disks update fail.
  auto svc = NewSvc({storage::Pool{.id = "not-a-uuid",
                                   .config = {.name = "unstored", .base_path = dir.string(), .policy = "fill",
                                              .low_watermark_bytes = kLow, .high_watermark_bytes = kHigh}}});

  svc->PollOnce(Ctx());
  EXPECT_EQ(svc->Snapshot()[0].status, Status::kHealthy) << "memory is updated all the same";
  auto usage = logs.Matching("storage: persist disk usage failed");
  // One pool and one pass give one warning. The failed write doesn't stop the pass.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_THAT(usage[0], HasSubstr("WARN"));
  EXPECT_THAT(usage[0], HasSubstr("pool_id=not-a-uuid"));
  EXPECT_THAT(usage[0], HasSubstr("err="));

  svc->MarkDegraded(Ctx(), "not-a-uuid", "boom");
  auto degraded = logs.Matching("storage: persist degraded failed");
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_THAT(degraded[0], HasSubstr("pool_id=not-a-uuid"));

  // At shutdown: the mark still takes effect, the lost write is not logged,
  // and a pass stores nothing.
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  // Cancelled before either call. MakePool below still works because it uses the fixture's own
  // context.
  cancel();
  storage::Pool real = MakePool("real");
  auto svc2 = NewSvc({real});
  // The mark is set in memory before the database is tried, so it survives the cancelled write.
  svc2->MarkDegraded(ctx, real.id, "late");
  // Returns at the first check of the context, before any measurement, and so leaves the mark in
  // place.
  svc2->PollOnce(ctx);
  EXPECT_EQ(svc2->Snapshot()[0].status, Status::kDegraded);
  // Still the single warning from the first service: a cancelled write is not logged. The mark
  // itself is logged both times, hence two below.
  EXPECT_EQ(logs.Matching("storage: persist degraded failed").size(), 1u);
  EXPECT_EQ(logs.Matching("storage: persist disk usage failed").size(), 1u);
  EXPECT_EQ(logs.Matching("storage: pool marked degraded").size(), 2u);
  EXPECT_EQ(DiskOf(real), (DiskRow{"healthy", 0, 0}));
}

// ---- Concurrency ------------------------------------------------------------------------------

TEST_F(ServiceTest, CallsFromManyThreadsWhileThePollerRuns) {
  std::vector<storage::Pool> pools;
  for (int i = 0; i < 4; ++i) {
    pools.push_back(MakePool("busy" + std::to_string(i)));
    disks_->Set(pools.back().config.base_path, 1000, 200 + 100 * i);
  }
  // The fourth pool is left out here and is added and removed repeatedly below.
  auto svc = NewService(SharedPool(), {pools[0], pools[1], pools[2]}, 1ms,
                        ProbeOptions{.disk_usage = disks_->Func(), .timeout = 2s});
  // Gives placement eligible pools before the workers start.
  svc->PollOnce(Ctx());

  auto [ctx, cancel] = platform::WithCancel(Ctx());
  std::thread poller([&, ctx = ctx] { svc->Run(ctx); });
  std::atomic<bool> stop{false};
  std::atomic<int> placed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        // With 200 free the named pool is under its high watermark of 300, so affinity is not kept
        // and the full ranking runs. Only success is counted.
        if (svc->Place(pools[0].id, true)) ++placed;
        EXPECT_GE(svc->Capacity().size(), 2u);
      }
    });
  }
  workers.emplace_back([&] {
    // A fixed number of rounds that doesn't look at the stop flag, so it ends on a removal and the
    // final list is predictable.
    for (int i = 0; i < 200; ++i) {
      svc->AddPool(pools[3]);
      svc->RemovePool(pools[3].id);
    }
  });
  std::this_thread::sleep_for(200ms);
  stop = true;
  // The workers are joined before the poller is cancelled, so it keeps polling for as long as they
  // call the service.
  for (auto& t : workers) t.join();
  cancel();
  poller.join();
  EXPECT_GT(placed.load(), 0);
  EXPECT_THAT(Ids(svc->Snapshot()), ElementsAre(pools[0].id, pools[1].id, pools[2].id));
}

// ---- The real measurement ----------------------------------------------------------------------

TEST(DiskUsageTest, MeasuresRealFileSystems) {
  lw::testing::TempDir tmp;
  auto usage = MeasureDiskUsage(tmp.path().string());
  ASSERT_TRUE(usage.has_value()) << usage.error().message();
  EXPECT_GT(usage->total, 0u);
  // Free is the space open to ordinary users, so it can be less than the total even on an empty
  // file system.
  EXPECT_LE(usage->free, usage->total);

  const std::string missing = (tmp / "missing").string();
  auto err = MeasureDiskUsage(missing);
  ASSERT_FALSE(err.has_value());
  // The error must name the path, so a log line tells which pool failed.
  EXPECT_THAT(err.error().message(), HasSubstr(missing));
}

// Passing no probe options makes the service fall back to MeasureDiskUsage. The tiny watermarks
// keep the result healthy on almost any machine.
TEST_F(ServiceTest, MeasuresRealFileSystemsByDefault) {
  fs::create_directories(tmp_ / "pool");
  PoolConfig cfg{.name = "real", .base_path = (tmp_ / "pool").string(), .policy = "fill",
                 .low_watermark_bytes = 1, .high_watermark_bytes = 2};
  PoolConfig gone = cfg;
  gone.name = "gone";
  gone.base_path = (tmp_ / "gone").string();
  auto svc = NewService(SharedPool(),
                        {storage::Pool{.id = platform::NewUUIDString(), .config = cfg},
                         storage::Pool{.id = platform::NewUUIDString(), .config = gone}},
                        10s);
  svc->PollOnce(Ctx());
  auto snap = svc->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].status, Status::kHealthy);
  EXPECT_GT(snap[0].total_bytes, 0);
  // This directory was never created, so the check before the measurement fails.
  EXPECT_EQ(snap[1].status, Status::kOffline);
}

// A network pool whose share has dropped leaves an empty directory on the
// root file system: it reads "offline" until the share is mounted again,
// and placement goes to another pool meanwhile.
TEST_F(ServiceTest, NetworkPoolIsOfflineWhileNotMounted) {
  storage::Pool local = MakePool("local");
  storage::Pool net = MakePool("net");
  // Set on the test's copy before the service takes it, since the service reads the flag from its
  // own entry.
  net.config.network = true;
  disks_->Set(local.config.base_path, 1000, 500);
  disks_->Set(net.config.base_path, 1000, 900);
  // Declared before the service because its mount check refers to them.
  std::atomic<bool> mounted{false};
  std::vector<std::string> asked;
  std::mutex mu;
  auto svc = NewService(SharedPool(), {local, net}, 10s,
                        ProbeOptions{.disk_usage = disks_->Func(),
                                     .is_mounted =
                                         [&](const std::string& path) {
                                           std::lock_guard lk(mu);
                                           asked.push_back(path);
                                           return mounted.load();
                                         },
                                     .timeout = 2s});
  svc->PollOnce(Ctx());
  // The fake would report 900 free for this path. Offline shows that the measurement is skipped
  // while the mount check says no.
  EXPECT_EQ(StatusOf(svc->Snapshot(), net.id), "offline");
  EXPECT_EQ(DiskOf(net), (DiskRow{"offline", 0, 0}));
  EXPECT_EQ(PlacedOn(*svc), local.id);
  EXPECT_EQ(asked, std::vector<std::string>{net.config.base_path});  // a local pool is never asked

  // Takes effect at the next pass, which asks again; the service keeps no earlier answer.
  mounted = true;
  svc->PollOnce(Ctx());
  EXPECT_EQ(StatusOf(svc->Snapshot(), net.id), "healthy");
  EXPECT_EQ(PlacedOn(*svc), net.id);  // the larger free fraction
}

}  // namespace
}  // namespace lw::storage
