// The sweeper against a real database and real files: policy resolution,
// the age, byte-cap and capacity rules, legal hold (also when a hold is set
// between a copy's selection and its deletion) and the guarded deletion.
#include "internal/retention/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/uuid.h"
#include "internal/testing/logcapture.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks policy resolution, the age cutoff and guarded removal as plain function calls, then runs
// sweeps over database rows paired with files in a temporary directory. The sweep tests insert
// policies and copies through the fixture, build a service with the default or a smaller batch,
// run one rule or a whole sweep, and compare the surviving files with the surviving rows. Hooks on
// the service lock rows or fail unlinks in the middle of a sweep. Copies are placed by their
// distance from this fixed instant, which is also the service's clock, so which copies are expired
// does not depend on when the tests run.
const Time kNow = *platform::ParseRFC3339("2026-06-20T12:00:00Z");

// ---- Resolution --------------------------------------------------------------

Policy Pol(std::string name, std::string scope, std::string scopeID, std::optional<int64_t> age,
           std::optional<int64_t> bytes, std::vector<std::string> modes = {}) {
  // The name doubles as the id. The tenant is fixed at "T" to agree with the lineage the
  // resolution cases use.
  return Policy{.id = name, .tenant_id = "T", .name = name, .scope = std::move(scope),
                .scope_id = std::move(scopeID), .max_age_days = age, .max_bytes = bytes,
                .mode_filter = std::move(modes)};
}

// The expected limits come from one winning policy as a whole. With site policies a (9 days, 1
// byte) and b (5 days, 99 bytes), b wins on age and brings its cap of 99 along, although 1 is the
// smaller cap.
TEST(Resolve, MostSpecificPolicyWinsAndLimitsAreNeverCombined) {
  // The camera sits in two groups, and the matching group policy names the second one, so looking
  // at the first group alone would fail the case.
  const Lineage cam{.camera_id = "C", .group_ids = {"G1", "G2"}, .site_id = "S", .tenant_id = "T"};
  struct Case {
    const char* name;
    std::vector<Policy> policies;
    std::string mode;
    // An unset expectation means no limit at all, which is how both "nothing matched" and "the
    // winner leaves this limit out" show themselves.
    std::optional<int64_t> age, bytes;
  } cases[] = {
      {"camera age only beats a tenant byte cap",
       {Pol("t", "tenant", "", std::nullopt, 100), Pol("c", "camera", "C", 7, std::nullopt)}, "continuous", 7,
       std::nullopt},
      {"group beats site beats tenant",
       {Pol("t", "tenant", "", 1, 1), Pol("s", "site", "S", 2, 2), Pol("g", "group", "G2", 3, 3)}, "continuous", 3, 3},
      {"two site policies: smaller age", {Pol("a", "site", "S", 9, 1), Pol("b", "site", "S", 5, 99)}, "continuous", 5,
       99},
      {"equal ages: smaller bytes", {Pol("a", "site", "S", 5, 10), Pol("b", "site", "S", 5, 3)}, "continuous", 5, 3},
      {"all equal: name sorts first", {Pol("b", "site", "S", 5, 3), Pol("a", "site", "S", 5, 3)}, "continuous", 5, 3},
      {"absent age counts as infinite", {Pol("a", "site", "S", std::nullopt, 1), Pol("b", "site", "S", 30, 2)},
       "continuous", 30, 2},
      {"mode filter admits motion only", {Pol("m", "camera", "C", 1, 5, {"motion"})}, "continuous", std::nullopt,
       std::nullopt},
      {"mode filter matches", {Pol("m", "camera", "C", 1, 5, {"motion"})}, "motion", 1, 5},
      {"other camera, site, group and a bad scope do not match",
       {Pol("x", "camera", "X", 1, 1), Pol("y", "site", "Y", 1, 1), Pol("z", "group", "Z", 1, 1),
        Pol("w", "world", "C", 1, 1)},
       "continuous", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Effective e = Resolve(cam, c.mode, c.policies);
    EXPECT_EQ(e.max_age_days, c.age) << c.name;
    EXPECT_EQ(e.max_bytes, c.bytes) << c.name;
  }
  // Only the tenant differs here. A tenant policy has an empty scope_id, so it must be told apart
  // by its tenant_id.
  Lineage other = cam;
  other.tenant_id = "U";
  EXPECT_FALSE(Resolve(other, "continuous", {Pol("t", "tenant", "", 1, 1)}).max_age_days);
}

TEST(AgeCutoff, SpansBeyondSixtyFourBitNanosecondsMeanNoLimit) {
  EXPECT_EQ(AgeCutoff(kNow, 0), kNow);
  EXPECT_EQ(AgeCutoff(kNow, 1), kNow - 24h);
  // A signed 64-bit count of nanoseconds holds about 106751.99 days, so 106751 is the last whole
  // number of days that fits and 106752 the first that does not.
  EXPECT_TRUE(AgeCutoff(kNow, 106751).has_value());
  EXPECT_LT(*AgeCutoff(kNow, 106751), kNow);
  EXPECT_FALSE(AgeCutoff(kNow, 106752).has_value());
  EXPECT_FALSE(AgeCutoff(kNow, 2147483647).has_value());
  // Multiplying this value by the nanoseconds in a day would overflow, so the range has to be
  // decided before any such product is formed.
  EXPECT_FALSE(AgeCutoff(kNow, std::numeric_limits<int64_t>::max()).has_value());
}

// ---- Guarded deletion ----------------------------------------------------------

TEST(SafeUnlink, RefusesOutsideTheRootsAndSymlinks) {
  lw::testing::TempDir tmp;
  const fs::path root = tmp / "pool";
  fs::create_directories(root / "a");
  fs::create_directories(tmp / "else");
  // Creates the file and returns its path, so the entries of the table below that use it exist on
  // disk before the loop starts.
  auto file = [&](const fs::path& p) {
    lw::testing::WriteFile(p, "x");
    return p.string();
  };
  lw::testing::LogCapture logs;
  // `ok` is the expected return value; `survives` asks for a check that the file is still there
  // afterwards. A missing file gives ok without anything having been removed.
  struct Case {
    std::string name, path;
    bool ok, survives;
  } cases[] = {
      {"inside", file(root / "a" / "f.mp4"), true, false},
      {"outside", file(tmp / "else" / "f.mp4"), false, true},
      {"dot-dot escape", (root / "a" / ".." / ".." / "else" / "g.mp4").string(), false, true},
      {"relative", "pool/a/f.mp4", false, true},
      {"missing counts as gone", (root / "a" / "none.mp4").string(), true, false},
  };
  // The dot-dot case only spells out a path to this file. It has to exist, or the survival check
  // for that case would fail whatever safeUnlink did.
  file(tmp / std::string("else") / "g.mp4");
  for (const Case& c : cases) {
    EXPECT_EQ(safeUnlink(c.path, {root.string()}), c.ok) << c.name;
    // A relative path would be looked up from the process's working directory, where this test
    // creates nothing, so only the return value is checked for it.
    if (c.survives && c.name != "relative") {
      EXPECT_TRUE(fs::exists(c.path)) << c.name;
    }
  }
  // A symbolic link inside the root is not followed nor removed.
  const std::string target = file(tmp / "else" / "target.mp4");
  // The link itself lies inside the root while its target lies outside, so the location of the
  // path alone gives no ground for refusal.
  fs::create_symlink(target, root / "a" / "link.mp4");
  EXPECT_FALSE(safeUnlink((root / "a" / "link.mp4").string(), {root.string()}));
  EXPECT_TRUE(fs::is_symlink(root / "a" / "link.mp4"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(logs.Count("retention: refusing to delete a symlink"), 1u);
  // The three are the outside, dot-dot and relative cases. The link is refused with its own
  // message and does not count here.
  EXPECT_EQ(logs.Count("retention: path outside pool roots, refusing to delete"), 3u);
}

// ---- Sweeps over the database ----------------------------------------------------

class FakeCapacity : public CapacityReader {
 public:
  // Tests fill this directly. The same figures come back on each call whatever a sweep deletes, so
  // free space does not rise here by itself.
  std::vector<PoolCapacity> pools;
  std::vector<PoolCapacity> Pools() override { return pools; }
};

// Gives each test its own tenant, site, two pool ids and two root directories. The pools exist
// only as ids in the recording rows and as directories; what the sweeper knows of them comes from
// the roots passed to New and from the capacity reader.
class SweepTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The slug carries a fresh UUID so that tenants inserted by several tests cannot clash on it.
    tenant_ = Scalar("INSERT INTO tenants (name, slug) VALUES ('T', 'r-" + platform::NewUUIDString() +
                     "') RETURNING id::text");
    site_ = Scalar("INSERT INTO sites (tenant_id, name) VALUES ('" + tenant_ + "', 'S') RETURNING id::text");
    poolA_ = platform::NewUUIDString();
    poolB_ = platform::NewUUIDString();
    rootA_ = (tmp_ / "a").string();
    rootB_ = (tmp_ / "b").string();
    fs::create_directories(rootA_);
    fs::create_directories(rootB_);
  }

  std::string Camera() {
    return Scalar("INSERT INTO cameras (tenant_id, site_id, name) VALUES ('" + tenant_ + "', '" + site_ + "', 'c-" +
                  platform::NewUUIDString() + "') RETURNING id::text");
  }

  // Inside the fixture and its tests this name hides the Policy struct of the namespace. The
  // function returns void because the fatal assertion at its end requires that.
  void Policy(const std::string& scope, const std::string& scopeID, std::optional<int64_t> age,
              std::optional<int64_t> bytes, std::vector<std::string> modes = {}) {
    // Empty arguments become NULL: an empty scopeID for a tenant policy, and an empty mode list
    // for a policy that covers every mode.
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO retention_policies (tenant_id, name, scope, scope_id, max_age_days, max_bytes,"
                         " mode_filter) VALUES ($1, $2, $3, NULLIF($4, '')::uuid, $5, $6, NULLIF($7::text[], '{}'))",
                         tenant_, "p-" + platform::NewUUIDString(), scope, scopeID, age, bytes,
                         modes);
    ASSERT_TRUE(r) << r.error().message();
  }

  // A copy with its file; `minutesAgo` before kNow.
  std::string Copy(const std::string& cam, int minutesAgo, const std::string& poolID, const std::string& root,
                   int64_t size = 100, const std::string& mode = "continuous", bool locked = false) {
    // The age is counted back from kNow, not from the database's clock, to agree with the clock
    // the service is given.
    const Time start = kNow - std::chrono::minutes(minutesAgo);
    // The file is named after its minute, so two copies of one camera at the same minute need
    // different roots. Mirror copies meet this by using pool B.
    const fs::path p = fs::path(root) / cam / (std::to_string(minutesAgo) + ".mp4");
    fs::create_directories(p.parent_path());
    // The file really holds `size` bytes, so disk and size_bytes agree.
    lw::testing::WriteFile(p, std::string(static_cast<size_t>(size), 'x'));
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode, locked) VALUES ($1, $2, $3, $4, $5, $6, 5000, $7, 'h264', $8, $9)",
                         tenant_, cam, poolID, p.string(), start, start + 5s, size, mode, locked);
    // A non-fatal check, since fatal assertions cannot be used in a function that returns a value.
    EXPECT_TRUE(r) << r.error().message();
    return p.string();
  }

  int Rows(const std::string& cam) {
    // Counts copies, not segments, and includes locked ones: a mirrored segment adds two.
    return std::stoi(Scalar("SELECT count(*) FROM recordings WHERE camera_id = '" + cam + "'"));
  }

  // Builds a separate service for each call, so hooks and totals start fresh. The one-hour
  // interval plays no part because the tests call the sweeps directly and not Run.
  std::shared_ptr<Service> New(std::shared_ptr<CapacityReader> cap = nullptr, RootsSource src = {},
                               int batch = 500) {
    return NewService(SharedPool(), std::move(cap), {rootA_, rootB_}, batch, 1h, [] { return kNow; },
                      std::move(src));
  }

  // Both roots are subdirectories of this one, which lets tests place files beside them that are
  // real but outside every deletion root.
  lw::testing::TempDir tmp_;
  std::string tenant_, site_, poolA_, poolB_, rootA_, rootB_;
};

// With zero days the cutoff is kNow itself, so every copy in the past is over the limit and only
// the lock can save one.
TEST_F(SweepTest, AgeZeroDeletesUnlockedCopiesAndKeepsHeldOnes) {
  const std::string cam = Camera();
  Policy("camera", cam, 0, std::nullopt);
  const std::string a1 = Copy(cam, 30, poolA_, rootA_);
  const std::string b1 = Copy(cam, 30, poolB_, rootB_);  // the mirror copy of the same segment
  const std::string held = Copy(cam, 20, poolA_, rootA_, 100, "continuous", true);
  // The policy has no mode filter, so it must reach this copy as well as the continuous ones.
  const std::string motion = Copy(cam, 10, poolA_, rootA_, 100, "motion");
  New()->SweepOnce(Ctx());
  EXPECT_FALSE(fs::exists(a1));
  EXPECT_FALSE(fs::exists(b1));
  EXPECT_FALSE(fs::exists(motion));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(Rows(cam), 1);
  EXPECT_EQ(Scalar("SELECT locked FROM recordings WHERE camera_id = '" + cam + "'"), "t");
}

TEST_F(SweepTest, AgesBeyondTheRepresentableSpanDeleteNothing) {
  // The first value is just past what 64-bit nanoseconds can span, the second is the largest
  // 32-bit integer. Both have to end as no limit, not as a cutoff that catches old copies.
  for (int64_t days : {int64_t{106752}, int64_t{2147483647}}) {
    const std::string cam = Camera();
    Policy("camera", cam, days, std::nullopt);
    const std::string f = Copy(cam, 60 * 24 * 365 * 50, poolA_, rootA_);  // fifty years old
    New()->SweepOnce(Ctx());
    EXPECT_TRUE(fs::exists(f)) << days;
    EXPECT_EQ(Rows(cam), 1) << days;
  }
  // A limit just inside the span still ages.
  const std::string cam = Camera();
  // Ten years is well inside the span: the fifty-year-old copy falls before the cutoff and the
  // five-minute-old one after it.
  Policy("camera", cam, 3650, std::nullopt);
  const std::string old = Copy(cam, 60 * 24 * 365 * 50, poolA_, rootA_);
  const std::string fresh = Copy(cam, 5, poolA_, rootA_);
  New()->SweepOnce(Ctx());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(SweepTest, AHoldSetBetweenSelectionAndDeletionKeepsFileAndRow) {
  const std::string cam = Camera();
  // Zero for both limits puts the copies in reach of the age rule and of the byte-cap rule; the
  // full pool below does the same for the capacity rule.
  Policy("camera", cam, 0, 0);
  const std::string a = Copy(cam, 30, poolA_, rootA_);
  const std::string b = Copy(cam, 20, poolA_, rootA_);
  auto cap = std::make_shared<FakeCapacity>();
  cap->pools = {PoolCapacity{poolA_, rootA_, 0, 1000, true}};
  auto svc = New(cap);
  std::atomic<int> seen{0};
  // Locks by camera and start time, hence all copies of the segment. The lock lands after
  // selection, so only a test made again by the deleting statement can spare the row.
  svc->SetBeforeDelete([&](const CopyRef& c) {
    ++seen;
    auto r = Pool().Exec(Ctx(), "UPDATE recordings SET locked = true WHERE camera_id = $1 AND start_ts = $2",
                         c.camera_id, c.start_ts);
    ASSERT_TRUE(r);
  });
  // A copy held in the meantime is an ordinary outcome and must not surface as an error.
  EXPECT_EQ(svc->SweepAge(Ctx()), Error());
  EXPECT_EQ(svc->SweepByteCaps(Ctx()), Error());
  CapacityOutcome out = svc->SweepCapacity(Ctx());
  EXPECT_EQ(out.deleted, 0);
  // Shows that copies were in fact selected. Without this the test would also pass if no rule had
  // ever tried to delete anything.
  EXPECT_GE(seen.load(), 2);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(Rows(cam), 2);
}

TEST_F(SweepTest, AHoldOnOneCopyOfABatchKeepsOnlyThatCopy) {
  const std::string cam = Camera();
  Policy("camera", cam, 0, std::nullopt);
  const std::string a = Copy(cam, 30, poolA_, rootA_);
  const std::string b = Copy(cam, 30, poolB_, rootB_);  // the mirror copy
  const std::string c = Copy(cam, 20, poolA_, rootA_);
  auto svc = New();
  bool first = true;
  svc->SetBeforeDelete([&](const CopyRef& ref) {
    // std::exchange hands back the old value and stores false, so only the first call goes on to
    // the lock.
    if (!std::exchange(first, false)) return;
    ASSERT_TRUE(Pool().Exec(Ctx(),
                            "UPDATE recordings SET locked = true WHERE camera_id = $1 AND start_ts = $2 AND pool_id = $3",
                            ref.camera_id, ref.start_ts, ref.pool_id));
  });
  EXPECT_EQ(svc->SweepAge(Ctx()), Error());
  // The segment at 30 minutes comes before the one at 20, so the lock falls on one of its two
  // copies. Which of them comes first is left open, so exactly one survivor is asked for.
  EXPECT_EQ(int(fs::exists(a)) + int(fs::exists(b)), 1);
  EXPECT_FALSE(fs::exists(c));
  EXPECT_EQ(Rows(cam), 1);
  EXPECT_EQ(Scalar("SELECT locked FROM recordings WHERE camera_id = '" + cam + "'"), "t");
}

TEST_F(SweepTest, ByteCapTrimsOldestFirstAndCountsLockedRows) {
  const std::string cam = Camera();
  // The four copies hold 400 bytes, 150 over the cap. Deleting one leaves 300, still too much;
  // deleting two leaves 200.
  Policy("camera", cam, std::nullopt, 250);
  const std::string held = Copy(cam, 50, poolA_, rootA_, 100, "continuous", true);
  const std::string oldest = Copy(cam, 40, poolA_, rootA_);
  const std::string older = Copy(cam, 30, poolA_, rootA_);
  const std::string newer = Copy(cam, 20, poolA_, rootA_);
  New()->SweepOnce(Ctx());
  // 400 bytes in all, 100 of them held: the two oldest unlocked go.
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(oldest));
  // This copy proves that held bytes count. If they were left out, the total would be 300 and
  // deleting the oldest copy alone would reach 200.
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_EQ(Rows(cam), 2);

  // A tenant byte cap does not reach a camera whose own policy has none.
  const std::string cam2 = Camera();
  // This policy sets only an age, yet as the more specific one it governs the camera entirely. If
  // limits were merged, the tenant's cap of 0 below would remove the copy.
  Policy("camera", cam2, 3650, std::nullopt);
  Policy("tenant", "", std::nullopt, 0);
  const std::string kept = Copy(cam2, 10, poolA_, rootA_);
  New()->SweepByteCaps(Ctx());
  EXPECT_TRUE(fs::exists(kept));
}

// No policy is set, as the capacity rule works without one.
TEST_F(SweepTest, CapacityReclaimsOnlyTheFullPoolToItsHighWatermark) {
  const std::string cam = Camera();
  std::vector<std::string> onA;
  // Start times run from 60 to 55 minutes ago, so index 0 is the oldest and deletions should
  // proceed from the front.
  for (int i = 0; i < 6; ++i) onA.push_back(Copy(cam, 60 - i, poolA_, rootA_));
  const std::string mirror = Copy(cam, 60, poolB_, rootB_);
  auto cap = std::make_shared<FakeCapacity>();
  // Pool A lacks 300 - 50 = 250 bytes. Pool B is further below its watermark but does not report
  // itself full, and that flag decides.
  cap->pools = {PoolCapacity{poolA_, rootA_, 50, 300, true}, PoolCapacity{poolB_, rootB_, 0, 1000, false}};
  lw::testing::LogCapture logs;
  // Three deletions do not fit in a batch of two, so the rule has to carry its progress over to
  // another batch and stop partway through it.
  CapacityOutcome out = New(cap, {}, 2)->SweepCapacity(Ctx());
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.deleted, 3);  // 250 bytes to free, 100 each
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(onA[i])) << i;
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(fs::exists(onA[i])) << i;
  // Capacity is judged per pool: this copy stays although the pool A copy of the same segment was
  // deleted.
  EXPECT_TRUE(fs::exists(mirror));
}

TEST_F(SweepTest, CapacityBlockedByHoldAndStalledByRefusedFiles) {
  const std::string cam = Camera();
  const std::string held = Copy(cam, 10, poolA_, rootA_, 100, "continuous", true);
  // On pool B: a symbolic link and a path outside every root.
  const std::string outside = (tmp_ / "elsewhere.mp4").string();
  lw::testing::WriteFile(outside, "x");
  fs::create_directories(fs::path(rootB_) / cam);
  const std::string link = (fs::path(rootB_) / cam / "link.mp4").string();
  fs::create_symlink(outside, link);
  // The rows are inserted by hand because Copy would write a regular file inside a root, and
  // neither path here is one.
  for (auto [p, m] : {std::pair{link, 5}, std::pair{outside, 6}}) {
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                         " size_bytes, codec, mode) VALUES ($1, $2, $3, $4, $5, $6, 5000, 100, 'h264', 'continuous')",
                         tenant_, cam, poolB_, p, kNow - std::chrono::minutes(m), kNow);
    ASSERT_TRUE(r) << r.error().message();
  }
  auto cap = std::make_shared<FakeCapacity>();
  cap->pools = {PoolCapacity{poolA_, rootA_, 0, 1000, true}, PoolCapacity{poolB_, rootB_, 0, 1000, true}};
  lw::testing::LogCapture logs;
  auto svc = New(cap);
  // A whole sweep is run, not the capacity rule alone, because the completion line is checked
  // below.
  svc->SweepOnce(Ctx());
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
  // The held copy and both refused ones keep their rows. This differs from a failed unlink, where
  // the row goes and a note in recording_unlinks remains.
  EXPECT_EQ(Rows(cam), 3);
  EXPECT_EQ(logs.Count("retention: capacity reclaim blocked by legal hold"), 1u);
  // Pool B's copies are unlocked, so it is not blocked by a hold. The rule must notice that a
  // batch freed nothing and give up, or it would select the same two copies again and again.
  EXPECT_EQ(logs.Count("retention: capacity reclaim stalled, no progress on batch"), 1u);
  EXPECT_EQ(logs.Count("retention: sweep complete"), 1u);
  EXPECT_NE(logs.Matching("retention: sweep complete").at(0).find("blocked_by_hold=true"), std::string::npos);
}

TEST_F(SweepTest, FilesOnPoolsFromTheRootsSourceAreAgedToo) {
  const std::string cam = Camera();
  Policy("camera", cam, 0, std::nullopt);
  // Lies beside the two fixed roots, so only the roots source can bring it into reach.
  const std::string apiRoot = (tmp_ / "api").string();
  const std::string apiPool = platform::NewUUIDString();
  const std::string f = Copy(cam, 30, apiPool, apiRoot);
  // Without the source the file lies outside every root and stays.
  New()->SweepOnce(Ctx());
  EXPECT_TRUE(fs::exists(f));
  // The row stays together with the refused file, which is what lets the second sweep find and
  // delete both.
  EXPECT_EQ(Rows(cam), 1);
  New(nullptr, [&] { return std::vector<std::string>{apiRoot}; })->SweepOnce(Ctx());
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(Rows(cam), 0);
}

TEST_F(SweepTest, SoftDeletedCamerasAreNotAgedAndNoReaderStillCompletes) {
  const std::string cam = Camera();
  // Both limits are zero, so the copy would be deleted if the camera were still considered.
  Policy("camera", cam, 0, 0);
  const std::string f = Copy(cam, 30, poolA_, rootA_);
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE cameras SET deleted_at = now() WHERE id = $1", cam));
  lw::testing::LogCapture logs;
  // The service has no capacity reader, and the sweep must still reach its completion line with a
  // capacity count of zero.
  New()->SweepOnce(Ctx());
  EXPECT_TRUE(fs::exists(f));
  ASSERT_EQ(logs.Count("retention: sweep complete"), 1u);
  EXPECT_NE(logs.Matching("retention: sweep complete")[0].find("capacity_deleted=0"), std::string::npos);
}

// What each rule removed is in the sweep's line, and each camera's
// deletions by a policy are in its tenant's audit trail with the rule and
// the policy.
TEST_F(SweepTest, SweepLineAndAuditTellWhatEachRuleRemoved) {
  const std::string aged = Camera(), capped = Camera();
  // The filter leaves the camera's continuous copy without any governing policy.
  Policy("camera", aged, 0, std::nullopt, {"motion"});
  Policy("camera", capped, std::nullopt, 250);
  Copy(aged, 40, poolA_, rootA_, 100, "motion");
  Copy(aged, 30, poolA_, rootA_, 100, "motion");
  Copy(aged, 20, poolA_, rootA_, 100);  // continuous: no age limit
  // Five copies make 500 bytes against a cap of 250. Two deletions leave 300, so a third is
  // needed, leaving 200 and two rows.
  for (int m : {50, 40, 30, 20, 10}) Copy(capped, m, poolA_, rootA_, 100);
  lw::testing::LogCapture logs;
  auto svc = New();
  svc->SweepOnce(Ctx());
  EXPECT_EQ(Rows(aged), 1);
  EXPECT_EQ(Rows(capped), 2);
  ASSERT_EQ(logs.Count("retention: sweep complete"), 1u);
  const std::string line = logs.Matching("retention: sweep complete").at(0);
  for (const char* field : {"capacity_deleted=0", "blocked_by_hold=false", "age_deleted=2", "age_bytes=200",
                            "byte_cap_deleted=3", "byte_cap_bytes=300", "capacity_bytes=0", "unlink_pending=0"})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  EXPECT_EQ(svc->LastSweep().byte_cap.copies, 3);

  auto audit = [&](const std::string& cam) {
    // A missing metadata key makes the whole concatenation NULL, which string_agg skips, so the
    // comparison fails. Several records for one camera would show up joined by "; ", so the
    // expected strings also prove there is one record per camera.
    return Scalar("SELECT string_agg(actor_type || ' ' || action || ' ' || (metadata->>'rule') || ' ' ||"
                  " (metadata->>'copies') || ' ' || (metadata->>'bytes') || ' ' ||"
                  " ((metadata->>'policy_id') IS NOT NULL)::text, '; ' ORDER BY seq) FROM audit_log"
                  " WHERE target_id = '" + cam + "'");
  };
  EXPECT_EQ(audit(aged), "system recording.retention.delete age 2 200 true");
  EXPECT_EQ(audit(capped), "system recording.retention.delete byte_cap 3 300 true");

  // A sweep that removes nothing writes no record.
  svc->SweepOnce(Ctx());
  // The first sweep left one record for each of the two cameras. Now one has only its ungoverned
  // copy and the other is under its cap, so the count must stay at 2.
  EXPECT_EQ(Scalar("SELECT count(*) FROM audit_log WHERE tenant_id = '" + tenant_ + "'"), "2");
}

// The row goes before the file. When the file cannot be unlinked it is
// reported once, kept in recording_unlinks and removed by a later sweep
// once it can be; a file whose copy is indexed again is left alone.
TEST_F(SweepTest, AFailedUnlinkIsReportedOnceAndRetriedUntilTheFileIsGone) {
  const std::string cam = Camera();
  Policy("camera", cam, 0, std::nullopt);
  const std::string stuck = Copy(cam, 30, poolA_, rootA_);
  const std::string fine = Copy(cam, 20, poolA_, rootA_);
  auto svc = New();
  // The unlink hook captures this by reference; changing it later makes the same service's
  // removals succeed.
  bool readOnly = true;
  // Follows the UnlinkFn contract: 0 on success, otherwise the errno. Files other than the stuck
  // one are really removed.
  svc->SetUnlink([&](const std::string& path) -> int {
    if (readOnly && path == stuck) return EROFS;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  });
  lw::testing::LogCapture logs;
  svc->SweepOnce(Ctx());
  // Both rows are gone although one file remains, so from here on the note is what leads back to
  // that file.
  EXPECT_EQ(Rows(cam), 0);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(fine));
  ASSERT_EQ(logs.Count("retention: unlink failed"), 1u);
  EXPECT_NE(logs.Matching("retention: unlink failed")[0].find(stuck), std::string::npos);
  EXPECT_EQ(svc->LastSweep().unlink_pending, 1);
  EXPECT_EQ(Scalar("SELECT path || ' ' || (last_error IS NOT NULL)::text FROM recording_unlinks WHERE camera_id = '" +
                   cam + "'"),
            stuck + " true");

  svc->SweepOnce(Ctx());  // still read-only: retried, not reported again
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(logs.Count("retention: unlink failed"), 1u);

  readOnly = false;
  svc->SweepOnce(Ctx());
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_EQ(svc->LastSweep().unlink_pending, 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM recording_unlinks WHERE camera_id = '" + cam + "'"), "0");

  // A note left without an attempt (the process ended between the row and
  // the file), and one whose copy was indexed again meanwhile under a hold:
  // the first file goes, the second stays with its row.
  const std::string orphan = Copy(cam, 15, poolA_, rootA_);
  const std::string owned = Copy(cam, 10, poolA_, rootA_, 100, "continuous", true);
  // Removes the row by hand and leaves the file, as if the process had stopped between the two
  // steps.
  ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM recordings WHERE path = $1", orphan));
  // The notes carry no failure time or error, as if no attempt had been made. The first is built
  // from parameters, the second copied from the row that still names its file.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO recording_unlinks (camera_id, start_ts, pool_id, path)"
                          " SELECT $1::uuid, $2::timestamptz, $3::uuid, $4::text"
                          " UNION ALL SELECT camera_id, start_ts, pool_id, path"
                          " FROM recordings WHERE path = $5",
                          cam, kNow - 15min, poolA_, orphan, owned));
  svc->SweepOnce(Ctx());
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(owned));
  EXPECT_EQ(Rows(cam), 1);
  // Both notes are gone for different reasons: one because its file was removed, the other because
  // a row names the file again.
  EXPECT_EQ(Scalar("SELECT count(*) FROM recording_unlinks WHERE camera_id = '" + cam + "'"), "0");
}

// Files that keep failing do not keep the others from their turn: with a
// batch of three and four stuck files noted before them, the two files
// behind them are removed within three sweeps.
TEST_F(SweepTest, FilesThatKeepFailingDoNotBlockTheRetriesBehindThem) {
  const std::string cam = Camera();
  // Writes a file and its note without any recording row, so only the retry step can remove the
  // file. The failure time is set back from the database's clock and decides the order of the
  // retries.
  auto note = [&](int minutesAgo, const std::string& failedAgo) {
    const fs::path p = fs::path(rootA_) / cam / ("n" + std::to_string(minutesAgo) + ".mp4");
    fs::create_directories(p.parent_path());
    lw::testing::WriteFile(p, "x");
    auto r = Pool().Exec(Ctx(),
                         "INSERT INTO recording_unlinks (camera_id, start_ts, pool_id, path, failed_at, last_error)"
                         " VALUES ($1, $2, $3, $4, now() - $5::interval, 'EROFS')",
                         cam, kNow - std::chrono::minutes(minutesAgo), poolA_, p.string(), failedAgo);
    EXPECT_TRUE(r) << r.error().message();
    return p.string();
  };
  std::vector<std::string> stuck, behind;
  // The stuck files failed longer ago, which puts all four ahead of the other two.
  for (int i = 0; i < 4; ++i) stuck.push_back(note(100 + i, "2 hours"));
  for (int i = 0; i < 2; ++i) behind.push_back(note(50 + i, "1 hour"));
  auto svc = New(nullptr, {}, /*batch=*/3);
  svc->SetUnlink([&](const std::string& path) -> int {
    if (std::find(stuck.begin(), stuck.end(), path) != stuck.end()) return EROFS;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  });
  // With only these notes waiting, the first sweep tries three stuck files, which fail and move to
  // the back. The second takes the fourth stuck file and both files behind it.
  for (int sweep = 0; sweep < 3; ++sweep) svc->SweepOnce(Ctx());
  for (const std::string& f : behind) EXPECT_FALSE(fs::exists(f)) << f;
  for (const std::string& f : stuck) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(Scalar("SELECT count(*) FROM recording_unlinks WHERE camera_id = '" + cam + "'"), "4");
  // Four is more than the batch of three, so the total cannot be just the result of the last retry
  // batch.
  EXPECT_EQ(svc->LastSweep().unlink_pending, 4);
  // The stuck notes are left over on purpose; removing them keeps them away from any later sweep
  // over the same database.
  ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM recording_unlinks WHERE camera_id = $1", cam));
}

// A copy whose flag missed its hold (indexed while the hold was being set)
// is still spared by every rule: the deleting statements ask the holds.
TEST_F(SweepTest, EveryRuleSparesACopyAHoldCoversWhateverItsFlag) {
  const std::string cam = Camera();
  Policy("camera", cam, 0, 0);
  const std::string held = Copy(cam, 30, poolA_, rootA_);
  const std::string free = Copy(cam, 20, poolA_, rootA_);
  // The hold arrives after the copy's row, without touching its flag.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO legal_holds (tenant_id, camera_id, from_ts, to_ts) VALUES ($1, $2, $3, $4)",
                          tenant_, cam, kNow - 31min, kNow - 29min));
  // Confirms that adding the hold did not set the flag. Otherwise the flag alone could spare the
  // copy and the hold lookup would go untested.
  ASSERT_EQ(Scalar("SELECT count(*) FROM recordings WHERE locked AND camera_id = '" + cam + "'"), "0");
  auto cap = std::make_shared<FakeCapacity>();
  // The watermark is 1 MiB, far more than the few hundred bytes stored, so the capacity rule wants
  // every copy it can get.
  cap->pools = {PoolCapacity{poolA_, rootA_, 0, 1 << 20, true}};
  auto svc = New(cap);
  lw::testing::LogCapture logs;
  EXPECT_EQ(svc->SweepAge(Ctx()), Error());
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(free));
  EXPECT_EQ(svc->SweepByteCaps(Ctx()), Error());
  CapacityOutcome out = svc->SweepCapacity(Ctx());
  EXPECT_FALSE(out.err);
  // The remaining copy is unlocked by its flag, so this is true only if the check for blocking
  // asks the holds as well.
  EXPECT_TRUE(out.blocked_by_hold);
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(Rows(cam), 1);
  ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM legal_holds WHERE camera_id = $1", cam));
}

}  // namespace
}  // namespace lw::retention
