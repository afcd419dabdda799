/*
 * Runs the scanner's steps against a real database, real directories and the ffmpeg and ffprobe
 * programs. Each test lays out files with PutSegment or WriteFile and rows with InsertRow, runs
 * one step or the whole Reconcile at a fixed time, and then compares the table, the directories
 * and the captured log lines. The log counts matter as much as the rows: they show which branch
 * handled a file when the outcome on disk would look the same.
 */
#include "internal/recording/scanner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/platform/process.h"
#include "internal/recording/segment.h"
#include "internal/recording/test_helpers.h"
#include "internal/testing/pgtest.h"

namespace lw::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::testing::ReadFile;
using lw::testing::TempDir;
using lw::testing::WriteFile;
using platform::Time;
using testhelp::FilesUnder;
using testhelp::LogCapture;

// The scanner accepts only UUIDs as tenant and camera directories, so both constants have to be
// well formed.
const std::string kTenant = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kCamera = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// 2026-12-17 04:00:00 UTC: the scanner's "now".
const Time kNow = Time(std::chrono::seconds(1797480000));

// A 4 s fragmented MP4 as the recorder writes it, made once.
const std::string& Sample() {
  // Encoded on first use and then shared by the tests, which must cut copies of it and not change
  // it.
  static const std::string bytes = [] {
    TempDir dir;
    const auto out = dir / "sample.mp4";
    platform::Command cmd;
    cmd.program = "ffmpeg";
    // At 25 frames per second, -g 25 puts a keyframe at least once a second and frag_keyframe
    // starts a fragment at each, so 4 s give four fragments. The tests that cut the file rely on
    // this.
    cmd.args = {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                "-c:v", "libx264", "-g", "25", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                "-f", "mp4", out.string()};
    auto run = platform::RunCapture(platform::Context::Background(), cmd);
    // The ASSERT macros return without a value and cannot be used in a lambda that returns a
    // string, hence EXPECT.
    EXPECT_FALSE(run.error) << run.errors;
    return ReadFile(out);
  }();
  return bytes;
}

// Salvage names a segment after the file's modification time, so tests set it exactly. The count
// is taken as nanoseconds and split: 1.5 s becomes 1 s and 500000000 ns.
void SetMtime(const fs::path& p, Time t) {
  const auto ns = t.time_since_epoch().count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Gives each test two pools with fresh ids in its own temporary directory. The pools start out
// empty, so PoolPresent is false for them until a test puts something inside.
class ScannerTest : public lw::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The setup clears only recordings. A test that writes to other tables has to remove those
    // rows itself.
    ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM recordings").has_value());
    poolA_ = {platform::NewUUIDString(), (dir_ / "a").string()};
    poolB_ = {platform::NewUUIDString(), (dir_ / "b").string()};
    fs::create_directories(poolA_.base_path);
    fs::create_directories(poolB_.base_path);
  }

  Scanner Make(std::vector<ScanPool> pools) {
    // The quarantine directory lies outside both pools, so it is never walked, and it is not
    // created here: tests take its absence as proof that nothing was quarantined. The 48 h
    // look-back takes effect through Reconcile; steps called directly get their window as an
    // argument.
    return Scanner(SharedPool(), std::move(pools), "ffmpeg", "ffprobe", (dir_ / "quarantine").string(), 48h,
                   [] { return kNow; });
  }

  // Writes a segment file at its canonical place.
  std::string PutSegment(const ScanPool& pool, Time start, const std::string& bytes, std::string tenant = kTenant) {
    // The path alone makes the file a segment, so the bytes may be anything unless the test needs
    // a successful probe. No row is written.
    const std::string path = SegmentPath(pool.base_path, tenant, kCamera, platform::UnixMilli(start), 1);
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
    return path;
  }

  // Registers a row without touching the disk, so a test can describe a file that is gone. The
  // recording spans 2 s from start, which matters where holds are compared with it.
  void InsertRow(const ScanPool& pool, const std::string& path, Time start) {
    SegmentRow row{kTenant, kCamera, pool.id, path, start, start + 2s, 2000, 10, "h264", 0, 1, ""};
    ASSERT_FALSE(Register(Ctx(), Pool(), row));
  }

  struct Row {
    std::string pool, path, mode, codec;
    int64_t startMS, durationMS, size;
  };
  std::vector<Row> Rows() {
    // The start is reduced to milliseconds just as the scanner does it. Ordering by path also
    // orders segments of one camera by start time, because the time is part of the name.
    auto rows = Pool().Query(Ctx(),
                             "SELECT pool_id::text, path, mode, codec, floor(extract(epoch FROM start_ts) * 1000)::bigint, "
                             "duration_ms, size_bytes FROM recordings ORDER BY path");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<Row> out;
    for (const auto& r : *rows) {
      Row x;
      EXPECT_FALSE(r.Scan(x.pool, x.path, x.mode, x.codec, x.startMS, x.durationMS, x.size));
      out.push_back(x);
    }
    return out;
  }

  TempDir dir_;
  ScanPool poolA_, poolB_;
};

TEST_F(ScannerTest, IndexesFilesWithoutRowsInsideTheWindow) {
  LogCapture logs;
  // The extra 123 ms show that milliseconds survive the way from the file name into the row.
  const Time recent = kNow - 1h + 123ms;
  const std::string fresh = PutSegment(poolA_, recent, Sample());
  // One hour older than the 48 h window, so it gets no row although its content is valid.
  const std::string old = PutSegment(poolA_, kNow - 49h, Sample());
  const std::string unreadable = PutSegment(poolA_, kNow - 2h, "not a video");
  // Also not a video, but its row exists, so it must never reach the probe. The count of one
  // failed probe below depends on that.
  const std::string known = PutSegment(poolA_, kNow - 3h, "not a video either");
  InsertRow(poolA_, known, kNow - 3h);
  // Not segments of the pool: a file in the in-flight directory, one under a
  // tenant directory that is no UUID, and a link named like a segment.
  const fs::path inflight = fs::path(poolA_.base_path) / kTenant / kCamera / "_inflight";
  fs::create_directories(inflight);
  WriteFile(inflight / (kCamera + "_1797476400000_0000000001.mp4"), Sample());
  // The shifted times here and for the link keep their names apart from the fresh segment's, so
  // each file is judged on its own.
  PutSegment(poolA_, recent + 5s, Sample(), "not-a-tenant");
  const std::string link = SegmentPath(poolA_.base_path, kTenant, kCamera, platform::UnixMilli(recent + 10s), 1);
  fs::create_symlink(fresh, link);

  ASSERT_FALSE(Make({poolA_}).DiskToIndex(Ctx(), kNow - 48h, poolA_));

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // Only the known file and the fresh one have rows; this picks the fresh one whatever the order
  // of the paths.
  const Row& added = rows[0].path == fresh ? rows[0] : rows[1];
  EXPECT_EQ(added.path, fresh);
  EXPECT_EQ(added.pool, poolA_.id);
  EXPECT_EQ(added.mode, "continuous");
  EXPECT_EQ(added.codec, "h264");
  EXPECT_EQ(added.startMS, platform::UnixMilli(recent));
  EXPECT_EQ(added.durationMS, 4000);
  EXPECT_EQ(added.size, static_cast<int64_t>(Sample().size()));
  EXPECT_EQ(logs.Count("scanner: probe failed, leaving for later"), 1u);  // only the unindexed garbage
  EXPECT_EQ(logs.Count("scanner: rejecting symlink"), 1u);
  EXPECT_EQ(logs.Count("scanner: non-uuid tenant dir, skipping"), 1u);
  EXPECT_EQ(logs.Count("scanner: re-added segment to index"), 1u);
  (void)old;
  (void)unreadable;

  // A second pass finds everything indexed.
  ASSERT_FALSE(Make({poolA_}).DiskToIndex(Ctx(), kNow - 48h, poolA_));
  EXPECT_EQ(Rows().size(), 2u);
  // The capture covers both passes, so a count still at one means the second pass added nothing.
  EXPECT_EQ(logs.Count("scanner: re-added segment to index"), 1u);
}

TEST_F(ScannerTest, DeletesDeadRowsOnlyOnPresentPools) {
  LogCapture logs;
  const Time t = kNow - 1h;
  // Pool A holds a live file; pool B is mounted and holds files too.
  const std::string live = PutSegment(poolA_, t, "x");
  InsertRow(poolA_, live, t);
  InsertRow(poolA_, poolA_.base_path + "/gone-a.mp4", t + 2s);
  // Its file is missing too, but at 50 h it lies outside the window and the row must survive.
  InsertRow(poolA_, poolA_.base_path + "/gone-old.mp4", kNow - 50h);
  // This file has no row and cannot be probed, so it adds none. It is here to make pool B count as
  // present.
  PutSegment(poolB_, t, "y");
  InsertRow(poolB_, poolB_.base_path + "/gone-b.mp4", t + 4s);
  // Pool C is not mounted (its base path is missing), pool D is an empty
  // mount point, pool E was added through the API: their rows stay.
  ScanPool poolC{platform::NewUUIDString(), (dir_ / "c").string()};
  ScanPool poolD{platform::NewUUIDString(), (dir_ / "d").string()};
  fs::create_directories(poolD.base_path);
  // Pool E is not handed to the scanner, so its id never enters the query that looks for dead
  // rows.
  const std::string poolE = platform::NewUUIDString();
  InsertRow(poolC, poolC.base_path + "/x.mp4", t);
  InsertRow(poolD, poolD.base_path + "/x.mp4", t);
  InsertRow({poolE, "/srv/api"}, "/srv/api/x.mp4", t);

  ASSERT_FALSE(Make({poolA_, poolB_, poolC, poolD}).Reconcile(Ctx()));

  std::vector<std::string> paths;
  for (const auto& r : Rows()) paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> want = {poolC.base_path + "/x.mp4", poolD.base_path + "/x.mp4", live,
                                   poolA_.base_path + "/gone-old.mp4", "/srv/api/x.mp4"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
  // The two are gone-a and gone-b, the missing files inside the window on present pools.
  EXPECT_EQ(logs.Count("scanner: deleted dead index row"), 2u);
  // Pools C and D. Pool E gives no warning because the scanner does not know it.
  EXPECT_EQ(logs.Count("keeping its index rows"), 2u);
}

// The row of a held copy stays when its file is gone, whether its flag
// says locked or only a hold covers it: it tells what was held.
TEST_F(ScannerTest, DeadRowsUnderALegalHoldStay) {
  LogCapture logs;
  const Time t = kNow - 1h;
  PutSegment(poolA_, kNow - 50h, "x");  // the pool is present (the file is older than the window)
  // The held row covers t to t + 2 s and overlaps the hold from t to t + 1 s. The other row begins
  // at t + 10 s, after the hold has ended, and is deleted.
  InsertRow(poolA_, poolA_.base_path + "/held.mp4", t);
  InsertRow(poolA_, poolA_.base_path + "/gone.mp4", t + 10s);
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO legal_holds (tenant_id, camera_id, from_ts, to_ts) VALUES ($1, $2, $3, $4)",
                          kTenant, kCamera, t, t + 1s));
  ASSERT_FALSE(Make({poolA_}).Reconcile(Ctx()));
  std::vector<std::string> paths;
  for (const auto& r : Rows()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{poolA_.base_path + "/held.mp4"}));
  EXPECT_EQ(logs.Count("scanner: held copy's file is gone, keeping its row"), 1u);
  ASSERT_TRUE(Pool().Exec(Ctx(), "DELETE FROM legal_holds WHERE camera_id = $1", kCamera));
}

TEST_F(ScannerTest, IndexToDiskPagesThroughManyRows) {
  const Time t = kNow - 10h;
  // 2100 rows exceed one page of 2000, so the last 100 are reached only by the query that
  // continues after a key. Files exist for 0, 700 and 1400, all on the first page: if paging
  // stopped early, 103 rows would remain instead of 3.
  for (int i = 0; i < 2100; ++i) {
    if (i % 700 == 0) PutSegment(poolA_, t + std::chrono::seconds(i), "x");
    InsertRow(poolA_, SegmentPath(poolA_.base_path, kTenant, kCamera, platform::UnixMilli(t + std::chrono::seconds(i)), 1),
              t + std::chrono::seconds(i));
  }
  ASSERT_FALSE(Make({poolA_}).IndexToDisk(Ctx(), kNow - 48h, {poolA_.id}));
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(ScannerTest, SalvagesPartsAndQuarantinesGarbage) {
  LogCapture logs;
  const fs::path inflight = fs::path(poolA_.base_path) / kTenant / kCamera / "_inflight";
  fs::create_directories(inflight);
  // An interrupted segment: the first 60% of a recording.
  const std::string& sample = Sample();
  const fs::path part = inflight / (kCamera + "_0000000004.mp4.part");
  // The cut falls somewhere after the first fragments, so the checks below accept a range for the
  // duration and not an exact value.
  WriteFile(part, sample.substr(0, sample.size() * 6 / 10));
  const Time mtime = kNow - 100h + 456789us;  // older than the window: salvaged all the same
  SetMtime(part, mtime);
  // Garbage, a leftover of an interrupted salvage, a link, and a part file
  // outside any camera directory.
  const fs::path garbage = inflight / (kCamera + "_0000000005.mp4.part");
  WriteFile(garbage, "not a video at all");
  // Carries the suffix of remux output, so it is deleted and not quarantined.
  const fs::path leftover = inflight / (kCamera + "_0000000003.mp4.remux.mp4");
  WriteFile(leftover, "half-written");
  const fs::path target = dir_ / "elsewhere.mp4.part";
  WriteFile(target, "outside the pool");
  fs::create_symlink(target, inflight / (kCamera + "_0000000006.mp4.part"));
  // It lies directly in the pool root, where no tenant or camera can be read from its path.
  WriteFile(fs::path(poolA_.base_path) / "stray.mp4.part", "x");

  ASSERT_FALSE(Make({poolA_}).RepairParts(Ctx(), poolA_));

  const int64_t startMS = platform::UnixMilli(mtime);
  const std::string canonical = SegmentPath(poolA_.base_path, kTenant, kCamera, startMS, 1);
  EXPECT_TRUE(fs::exists(canonical));
  // Pins the file name format: the start in milliseconds, then sequence 1 padded to ten digits.
  EXPECT_TRUE(canonical.ends_with("_" + std::to_string(startMS) + "_0000000001.mp4"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, canonical);
  EXPECT_EQ(rows[0].startMS, startMS);
  EXPECT_EQ(rows[0].codec, "h264");
  EXPECT_GT(rows[0].durationMS, 1000);
  EXPECT_LT(rows[0].durationMS, 4000);
  EXPECT_EQ(rows[0].size, static_cast<int64_t>(fs::file_size(canonical)));

  EXPECT_TRUE(FilesUnder(inflight).empty()) << ::testing::PrintToString(FilesUnder(inflight));
  // The expected names show the flattening of paths. The double underscore comes from the slash
  // before "_inflight".
  EXPECT_EQ(FilesUnder(dir_ / "quarantine"),
            (std::vector<std::string>{kTenant + "_" + kCamera + "__inflight_" + kCamera + "_0000000005.mp4.part",
                                      kTenant + "_" + kCamera + "__inflight_" + kCamera + "_0000000006.mp4.part",
                                      "stray.mp4.part"}));
  EXPECT_EQ(ReadFile(dir_ / "quarantine" / (kTenant + "_" + kCamera + "__inflight_" + kCamera + "_0000000005.mp4.part")),
            "not a video at all");
  // The link was moved, not followed.
  EXPECT_EQ(ReadFile(target), "outside the pool");
  EXPECT_TRUE(fs::is_symlink(dir_ / "quarantine" / (kTenant + "_" + kCamera + "__inflight_" + kCamera + "_0000000006.mp4.part")));
  EXPECT_EQ(logs.Count("scanner: removed orphaned remux temp"), 1u);
  // Only the garbage file gets as far as ffmpeg and fails there. The link and the stray file are
  // turned away earlier, each with its own message below.
  EXPECT_EQ(logs.Count("scanner: .part remux failed, quarantining"), 1u);
  EXPECT_EQ(logs.Count("scanner: .part is a symlink, quarantining"), 1u);
  EXPECT_EQ(logs.Count("scanner: .part path too shallow, quarantining"), 1u);
  EXPECT_EQ(logs.Count("scanner: salvaged .part into segment"), 1u);
}

// The offsets of the top-level boxes of `type` in `bytes`.
std::vector<size_t> BoxOffsets(const std::string& bytes, std::string_view type) {
  std::vector<size_t> out;
  // A box header takes eight bytes, four for the size and four for the type, so the loop ends when
  // fewer remain.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // The size is big-endian and includes the header: the bytes 00 00 01 2C mean 300, and the next
    // box starts 300 bytes further on.
    const size_t size = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    if (bytes.compare(at + 4, 4, type) == 0) out.push_back(at);
    // Sizes 0 and 1 have special meanings in MP4 and are not lengths to step by; with 0 the loop
    // would never advance.
    if (size < 8) break;
    at += size;
  }
  return out;
}

TEST_F(ScannerTest, SalvagesThePartCutOffInsideAFragmentHeader) {
  // ffmpeg cannot open a file that ends inside a fragment's header: the
  // complete fragments before it are salvaged all the same.
  const std::string& sample = Sample();
  const std::vector<size_t> moofs = BoxOffsets(sample, "moof");
  ASSERT_EQ(moofs.size(), 4u) << "one fragment per second";
  const fs::path inflight = fs::path(poolA_.base_path) / kTenant / kCamera / "_inflight";
  fs::create_directories(inflight);
  // Both cuts leave the first two fragments whole and damage the third. At +40 the eight-byte box
  // header is complete but its content is not; at +5 the header itself is cut.
  const std::vector<size_t> cuts = {moofs[2] + 40, moofs[2] + 5};  // in the box, in its header
  std::vector<Time> mtimes;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const fs::path part = inflight / (kCamera + "_000000000" + std::to_string(i) + ".mp4.part");
    WriteFile(part, sample.substr(0, cuts[i]));
    // Ten seconds apart, so each part gets its own segment name, and the rows, sorted by path,
    // come back in the order of the cuts.
    mtimes.push_back(kNow - 1h + std::chrono::seconds(10 * i));
    SetMtime(part, mtimes.back());
  }

  LogCapture logs;
  ASSERT_FALSE(Make({poolA_}).RepairParts(Ctx(), poolA_));

  auto rows = Rows();
  ASSERT_EQ(rows.size(), cuts.size()) << ::testing::PrintToString(logs.Lines());
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].path, SegmentPath(poolA_.base_path, kTenant, kCamera, platform::UnixMilli(mtimes[i]), 1));
    EXPECT_EQ(rows[i].codec, "h264");
    EXPECT_NEAR(rows[i].durationMS, 2000, 100) << "the two whole fragments";
  }
  EXPECT_TRUE(FilesUnder(inflight).empty()) << ::testing::PrintToString(FilesUnder(inflight));
  // The directory is created on the first quarantined file, so its absence shows that both parts
  // were repaired.
  EXPECT_FALSE(fs::exists(dir_ / "quarantine"));
  // ffmpeg itself takes a header cut short for the end of the file.
  EXPECT_GE(logs.Count("scanner: .part ends inside a box, remuxing the whole boxes before it"), 1u);
}

TEST_F(ScannerTest, SalvageNeverReplacesAStoredSegment) {
  const fs::path inflight = fs::path(poolA_.base_path) / kTenant / kCamera / "_inflight";
  fs::create_directories(inflight);
  const fs::path part = inflight / (kCamera + "_0000000000.mp4.part");
  WriteFile(part, Sample());
  const Time mtime = kNow - 1h;
  SetMtime(part, mtime);
  // Takes exactly the name that the salvage would choose first, so it has to move on by one
  // millisecond.
  const std::string taken = PutSegment(poolA_, mtime, "stored earlier");
  // A quarantined file of an earlier boot under the same name stays too.
  fs::create_directories(dir_ / "quarantine");
  WriteFile(dir_ / "quarantine" / "stray.mp4.part", "earlier garbage");
  WriteFile(fs::path(poolA_.base_path) / "stray.mp4.part", "new garbage");

  ASSERT_FALSE(Make({poolA_}).RepairParts(Ctx(), poolA_));

  EXPECT_EQ(ReadFile(taken), "stored earlier");
  const std::string next = SegmentPath(poolA_.base_path, kTenant, kCamera, platform::UnixMilli(mtime) + 1, 1);
  EXPECT_TRUE(fs::exists(next));
  auto rows = Rows();
  // The stored segment has no row and RepairParts does not index finished files, so the salvaged
  // one stands alone.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, next);
  EXPECT_EQ(rows[0].startMS, platform::UnixMilli(mtime) + 1);
  EXPECT_EQ(ReadFile(dir_ / "quarantine" / "stray.mp4.part"), "earlier garbage");
  EXPECT_EQ(ReadFile(dir_ / "quarantine" / "stray.mp4.part.1"), "new garbage");
}

TEST_F(ScannerTest, CancelledPassLeavesPartsForTheNextStart) {
  LogCapture logs;
  const fs::path inflight = fs::path(poolA_.base_path) / kTenant / kCamera / "_inflight";
  fs::create_directories(inflight);
  WriteFile(inflight / (kCamera + "_0000000001.mp4.part"), "garbage");
  // Cancelled before the call, so the walk ends before its first entry and no .part is even
  // collected.
  auto [ctx, cancel] = platform::WithCancel(Ctx());
  cancel();
  // A shutdown is logged but not returned as an error by this step.
  EXPECT_FALSE(Make({poolA_}).RepairParts(ctx, poolA_));
  EXPECT_EQ(logs.Count("scanner: repairParts walk cancelled (shutdown)"), 1u);
  // The whole pass fails only where the index query could not run.
  Error err = Make({poolA_}).Reconcile(ctx);
  // The .part makes the pool count as present, so IndexToDisk gets as far as its query, which
  // fails on the ended context. The other two steps return no error, so its message comes first.
  EXPECT_TRUE(err.message().starts_with("indexToDisk: ")) << err.message();
  EXPECT_EQ(FilesUnder(inflight).size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "quarantine"));
}

}  // namespace
}  // namespace lw::recording
