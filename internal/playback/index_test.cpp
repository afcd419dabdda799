// The index readers against a migrated database, with recordings seeded in
// bulk by generate_series.
#include "internal/playback/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"

namespace lw::playback {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Time;

// 2026-06-10T00:00:00Z, inside the month partition the schema creates.
const Time T0 = Time(std::chrono::sys_days(std::chrono::year(2026) / 6 / 10));
Time At(double seconds) {
  return T0 + std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds));
}

const std::string kTenant = "11111111-1111-4111-8111-111111111111";
const std::string kOtherTenant = "22222222-2222-4222-8222-222222222222";
const std::string kCam = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kOtherCam = "aaaaaaaa-0000-4000-8000-000000000002";
const std::string kLongCam = "aaaaaaaa-0000-4000-8000-000000000003";

// The same ranges and gaps, each field compared.
void ExpectSameTimeline(const Result& got, const Result& want) {
  ASSERT_EQ(got.ranges.size(), want.ranges.size());
  for (size_t i = 0; i < want.ranges.size(); ++i) {
    EXPECT_EQ(got.ranges[i].start, want.ranges[i].start) << i;
    EXPECT_EQ(got.ranges[i].end, want.ranges[i].end) << i;
    EXPECT_EQ(got.ranges[i].mode, want.ranges[i].mode) << i;
    EXPECT_EQ(got.ranges[i].size_bytes, want.ranges[i].size_bytes) << i;
  }
  ASSERT_EQ(got.gaps.size(), want.gaps.size());
  for (size_t i = 0; i < want.gaps.size(); ++i) {
    EXPECT_EQ(got.gaps[i].start, want.gaps[i].start) << i;
    EXPECT_EQ(got.gaps[i].end, want.gaps[i].end) << i;
  }
}

class IndexTest : public lw::testing::DatabaseTest {
 public:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    auto& db = Pool();
    // Pool A has no disk row (online), B's disk is offline, C's degraded
    // (online).
    for (auto [name, id] : {std::pair{"a", &pool_a}, {"b", &pool_b}, {"c", &pool_c}}) {
      auto row = db.QueryOne(Ctx(), "INSERT INTO storage_pools (name, base_path) VALUES ($1, $2) RETURNING id", name,
                             std::string("/srv/") + name);
      ASSERT_TRUE(row) << row.error().message();
      *id = row->Get<std::string>(0).value();
    }
    ASSERT_TRUE(db.Exec(Ctx(),
                        "INSERT INTO disks (pool_id, mount_point, total_bytes, free_bytes, status) VALUES "
                        "($1, '/srv/b', 1, 1, 'offline'), ($2, '/srv/c', 1, 1, 'degraded')",
                        pool_b, pool_c));

    // Camera kCam, window of interest [T0, T0+3h):
    //   continuous 10 s segments 0..3600 s, mirrored on the offline pool B
    //   for the first 10 minutes and on C for one segment;
    //   nothing 3600..3900 (but another tenant's row with the same camera id);
    //   motion 3900..4200; continuous 4200..7200, then one segment after a
    //   hole of exactly 2 s and one after a hole of 2.001 s;
    //   one segment at 7300 stored only on the offline pool.
    Seed(kTenant, kCam, pool_a, 0, 360, 10, 10000, 1000, "continuous");
    Seed(kTenant, kCam, pool_b, 0, 60, 10, 10000, 1000, "continuous");
    Seed(kTenant, kCam, pool_c, 100, 1, 10, 10000, 1000, "continuous");
    Seed(kOtherTenant, kCam, pool_a, 3700, 1, 10, 10000, 1000, "continuous");
    Seed(kTenant, kCam, pool_a, 3900, 30, 10, 10000, 500, "motion");
    Seed(kTenant, kCam, pool_a, 4200, 300, 10, 10000, 1000, "continuous");
    Seed(kTenant, kCam, pool_a, 7202, 1, 10, 10000, 1000, "continuous");
    Seed(kTenant, kCam, pool_a, 7214.001, 1, 10, 10000, 1000, "continuous");
    Seed(kTenant, kCam, pool_b, 7300, 1, 10, 10000, 1000, "continuous");
    // Another camera of the tenant, recording all the time.
    Seed(kTenant, kOtherCam, pool_a, -7200, 2000, 10, 10000, 1000, "continuous");
    // A camera with one-hour segments.
    Seed(kTenant, kLongCam, pool_a, -3000, 3, 3600, 3600000, 50, "continuous");
  }

  static void Seed(const std::string& tenant, const std::string& camera, const std::string& pool, double first,
                   int count, double step, int duration_ms, int64_t size, const std::string& mode) {
    auto n = Pool().Exec(
        Ctx(),
        "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
        "                        size_bytes, codec, mode)"
        " SELECT $1, $2, $3, '/srv/' || g, $4::timestamptz + make_interval(secs => $5::float8 + g * $6::float8),"
        "        $4::timestamptz + make_interval(secs => $5::float8 + g * $6::float8 + $7 / 1000.0), $7, $8, 'h264', $9"
        "   FROM generate_series(0, $10 - 1) g",
        tenant, camera, pool, T0, first, step, duration_ms, size, mode, count);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, count);
  }

  static std::string IdAt(const std::string& pool, double seconds) {
    auto row = Pool().QueryOne(Ctx(), "SELECT id FROM recordings WHERE camera_id = $1 AND pool_id = $2 AND start_ts = $3",
                               kCam, pool, At(seconds));
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->Get<std::string>(0).value() : "";
  }

  // The timeline of kCam over its first three hours is as seeded.
  void ExpectMainTimeline();

  static inline std::string pool_a, pool_b, pool_c;
};

TEST_F(IndexTest, TimelineMergesAndReportsGaps) {
  // With pool B's disk offline, and with it back online (the mirrored copies
  // are alike, so either may be taken).
  for (std::string status : {"offline", "healthy"}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE disks SET status = $1 WHERE pool_id = $2", status, pool_b));
    ExpectMainTimeline();
  }
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE disks SET status = 'offline' WHERE pool_id = $1", pool_b));
}

void IndexTest::ExpectMainTimeline() {
  auto segs = LoadTimelineSegs(Ctx(), Pool(), kTenant, kCam, At(0), At(3 * 3600), 2s);
  ASSERT_TRUE(segs) << segs.error().message();
  // 693 recordings arrive as their 5 runs.
  EXPECT_EQ(segs->size(), 5u);
  Result r = Coalesce(*segs, 2s);

  struct WantRange {
    double start, end;
    std::string mode;
    int64_t size;
  };
  const std::vector<WantRange> ranges = {
      {0, 3600, "continuous", 360 * 1000},  // mirrors counted once
      {3900, 4200, "motion", 30 * 500},     // the other tenant's row is not seen
      {4200, 7212, "continuous", 301 * 1000},
      {7214.001, 7224.001, "continuous", 1000},
      {7300, 7310, "continuous", 1000},  // only copy is offline: still shown
  };
  const std::vector<std::pair<double, double>> gaps = {{3600, 3900}, {7212, 7214.001}, {7224.001, 7300}};
  ASSERT_EQ(r.ranges.size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(r.ranges[i].start, At(ranges[i].start)) << i;
    EXPECT_EQ(r.ranges[i].end, At(ranges[i].end)) << i;
    EXPECT_EQ(r.ranges[i].mode, ranges[i].mode) << i;
    EXPECT_EQ(r.ranges[i].size_bytes, ranges[i].size) << i;
  }
  ASSERT_EQ(r.gaps.size(), gaps.size());
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_EQ(r.gaps[i].start, At(gaps[i].first)) << i;
    EXPECT_EQ(r.gaps[i].end, At(gaps[i].second)) << i;
  }
}

TEST_F(IndexTest, WindowSelectsOverlappingRecordings) {
  struct Case {
    const char* name;
    std::string camera;
    double from, to;
    std::vector<std::pair<double, double>> ranges;  // start, end
  };
  const Case cases[] = {
      // The segment at 600 ends at 610, after the window's start; the one at
      // 1200 starts before its end. Ranges are not cut to the window.
      {"partial segments at both ends", kCam, 605, 1205, {{600, 1210}}},
      {"a segment ending exactly at the start is out", kCam, 610, 620, {{610, 620}}},
      {"a segment starting exactly at the end is out", kCam, 600, 610, {{600, 610}}},
      {"inside a gap", kCam, 3610, 3890, {}},
      {"across a gap", kCam, 3500, 4000, {{3500, 3600}, {3900, 4000}}},
      // The one-hour segment that began almost an hour before the window.
      {"long segment reaching into the window", kLongCam, 500, 550, {{-3000, 600}}},
      {"other camera", kOtherCam, 0, 60, {{0, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = LoadTimelineSegs(Ctx(), Pool(), kTenant, c.camera, At(c.from), At(c.to), 2s);
    ASSERT_TRUE(segs) << segs.error().message();
    Result r = Coalesce(*segs, 2s);
    ASSERT_EQ(r.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r.ranges[i].start, At(c.ranges[i].first));
      EXPECT_EQ(r.ranges[i].end, At(c.ranges[i].second));
    }
  }
  // Another tenant sees nothing of this camera but its own row.
  auto other = LoadTimelineSegs(Ctx(), Pool(), kOtherTenant, kCam, At(0), At(8000), 2s);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ(other->front().start, At(3700));
  // Ids that are not UUIDs match nothing.
  auto junk = LoadTimelineSegs(Ctx(), Pool(), kTenant, "not-a-uuid", At(0), At(8000), 2s);
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->empty());
}

// Folding runs on the server must not change what coalescing gives: a
// camera with holes around the tolerance, mode changes, overlaps, segments
// inside others and mirror copies that differ, checked against coalescing
// every recording one by one.
TEST_F(IndexTest, ServerRunsCoalesceLikeTheRecordings) {
  const std::string cam = "aaaaaaaa-0000-4000-8000-0000000000ff";
  std::mt19937 rng(20260610);
  const std::string modes[] = {"continuous", "motion", "event"};
  // Holes in microseconds, around the 2 s tolerance; negative: overlap.
  const int64_t holes[] = {-3'000'000, -500'000, 0, 1'000'000, 1'999'999, 2'000'000, 2'000'001, 2'500'000, 30'000'000};
  auto at_us = [](int64_t us) { return T0 + std::chrono::microseconds(us); };
  int64_t start = 0;
  std::vector<Seg> expected_input;  // one per start, as the store keeps them
  for (int i = 0; i < 400; ++i) {
    const int64_t len_ms = 1000 * (1 + rng() % 12);
    const std::string& mode = modes[rng() % 10 < 7 ? 0 : 1 + rng() % 2];
    const int64_t size = 100 + rng() % 1000;
    const bool mirrored = rng() % 5 == 0;
    // A mirror's copy on the offline pool differs, so the choice shows.
    Seed(kTenant, cam, pool_a, start / 1e6, 1, 1, static_cast<int>(len_ms), size, mode);
    if (mirrored) Seed(kTenant, cam, pool_b, start / 1e6, 1, 1, static_cast<int>(len_ms * 2), size * 3, "motion");
    expected_input.push_back({at_us(start), at_us(start + len_ms * 1000), mode, size});
    int64_t next = start + len_ms * 1000 + holes[rng() % std::size(holes)];
    if (rng() % 10 == 0) next = start + 250'000;  // starts inside the segment before
    start = std::max(next, start + 1000);
  }
  Result want = Coalesce(expected_input, 2s);
  ASSERT_GT(want.gaps.size(), 10u);

  auto segs = LoadTimelineSegs(Ctx(), Pool(), kTenant, cam, At(-100), at_us(start) + 100s, 2s);
  ASSERT_TRUE(segs) << segs.error().message();
  EXPECT_LT(segs->size(), expected_input.size());
  ExpectSameTimeline(Coalesce(*segs, 2s), want);
}

// The latest end of a run can hide in any of its rows (a long segment with
// shorter ones inside it), and a row that starts a run can end before the
// row ahead of it; small cases of each, checked against coalescing the
// recordings one by one.
TEST_F(IndexTest, FoldedRunsKeepTheLatestEndWhereverItHides) {
  struct Rec {
    double start, seconds;
    const char* mode;
    int64_t size;
  };
  const std::vector<std::vector<Rec>> cases = {
      // Shorter segments inside a long one, then holes of 1.5 s and 3 s
      // after the long one's end.
      {{0, 100, "continuous", 1}, {10, 10, "continuous", 2}, {30, 10, "continuous", 4},
       {101.5, 8.5, "continuous", 8}, {113, 7, "continuous", 16}},
      // A mode change inside a long segment: the new run's first row ends
      // before the row ahead of it.
      {{0, 100, "continuous", 1}, {50, 10, "motion", 2}, {61, 9, "motion", 4}, {71, 129, "continuous", 8}},
      // The latest end in the middle of a run whose last row is shorter.
      {{0, 50, "motion", 1}, {10, 50, "motion", 2}, {20, 10, "motion", 4}, {62.5, 1, "motion", 8}},
      // One recording.
      {{5, 10, "event", 3}},
      // Inside the long one, each ending earlier than the one before.
      {{0, 300, "continuous", 1}, {1, 200, "continuous", 2}, {2, 100, "continuous", 4}, {3, 50, "event", 8},
       {4, 10, "event", 16}, {301, 5, "continuous", 32}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    const std::string cam = "aaaaaaaa-0000-4000-8000-0000000001" + std::to_string(10 + c);
    std::vector<Seg> rows;
    for (const Rec& r : cases[c]) {
      Seed(kTenant, cam, pool_a, r.start, 1, 1, static_cast<int>(r.seconds * 1000), r.size, r.mode);
      rows.push_back({At(r.start), At(r.start + r.seconds), r.mode, r.size});
    }
    auto segs = LoadTimelineSegs(Ctx(), Pool(), kTenant, cam, At(-10), At(1000), 2s);
    ASSERT_TRUE(segs) << segs.error().message();
    ExpectSameTimeline(Coalesce(*segs, 2s), Coalesce(rows, 2s));
  }
}

// Windows up to TimelineSliceAbove are read in one statement, longer ones in
// slices on several connections; the timeline is exactly that of the
// recordings one by one (one per start time, an online copy first), whatever
// the window, on either side of that length and wherever its slice
// boundaries cut: mirrors on online and offline pools, copies only on the
// offline pool, overlapping segments, mode changes, holes around the 2 s
// tolerance and hours without recordings.
TEST_F(IndexTest, SlicedLongWindowsGiveTheTimelineOfTheRecordings) {
  const std::string cam = "aaaaaaaa-0000-4000-8000-0000000000fe";
  std::mt19937_64 rng(20261217);
  const std::string modes[] = {"continuous", "motion", "event"};
  const int64_t holes[] = {-3'000'000, -500'000, 0, 1'000'000, 1'999'999, 2'000'000, 2'000'001, 2'500'000, 30'000'000};
  std::vector<std::string> pools, rmodes;
  std::vector<int64_t> starts, ends, sizes;
  auto add = [&](const std::string& pool, int64_t start, int64_t end, const std::string& mode, int64_t size) {
    pools.push_back(pool);
    starts.push_back(start);
    ends.push_back(end);
    rmodes.push_back(mode);
    sizes.push_back(size);
  };
  int64_t start = -3'600'000'000;  // an hour before T0, microseconds
  const int64_t last = 10 * 86'400'000'000LL;
  while (start < last) {
    const int64_t len = 1'000'000 * static_cast<int64_t>(1 + rng() % 400);
    const std::string& mode = modes[rng() % 10 < 7 ? 0 : 1 + rng() % 2];
    const int64_t size = 100 + static_cast<int64_t>(rng() % 1000);
    switch (rng() % 8) {
      case 0:  // mirrored on the offline pool, with a copy that differs
        add(pool_a, start, start + len, mode, size);
        add(pool_b, start, start + 2 * len, "motion", 3 * size);
        break;
      case 1:  // mirrored on a degraded (online) pool
        add(pool_a, start, start + len, mode, size);
        add(pool_c, start, start + len, mode, size);
        break;
      case 2:  // only on the offline pool
        add(pool_b, start, start + len, mode, size);
        break;
      default:
        add(pool_a, start, start + len, mode, size);
    }
    int64_t next = start + len + holes[rng() % std::size(holes)];
    if (rng() % 10 == 0) next = start + 250'000;                                      // overlaps
    if (rng() % 200 == 0) next = start + len + 3'600'000'000LL * (1 + rng() % 5);  // hours without
    start = std::max(next, start + 1000);
  }
  auto n = Pool().Exec(Ctx(),
                       "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms,"
                       "                        size_bytes, codec, mode)"
                       " SELECT $1, $2, p::uuid, '/srv/x', $3::timestamptz + s * interval '1 microsecond',"
                       "        $3::timestamptz + e * interval '1 microsecond', (e - s) / 1000, z, 'h264', m"
                       "   FROM unnest($4::text[], $5::int8[], $6::int8[], $7::text[], $8::int8[]) AS u(p, s, e, m, z)",
                       kTenant, cam, T0, pools, starts, ends, rmodes, sizes);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_GT(*n, 1500);

  // The recordings one by one, as the store keeps them.
  auto reference = [&](Time from, Time to) {
    auto rows = Pool().Query(Ctx(),
                             "SELECT r.start_ts, r.end_ts, r.mode, r.size_bytes,"
                             "       r.pool_id NOT IN (SELECT pool_id FROM disks WHERE status = 'offline')"
                             "  FROM recordings r WHERE r.camera_id = $1 AND r.tenant_id = $2"
                             "   AND r.start_ts < $4 AND r.end_ts > $3 ORDER BY r.start_ts",
                             cam, kTenant, from, to);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<Seg> segs;
    bool online_kept = false;
    for (const auto& r : *rows) {
      Seg s;
      bool online = false;
      EXPECT_FALSE(r.Scan(s.start, s.end, s.mode, s.size_bytes, online));
      if (!segs.empty() && segs.back().start == s.start) {
        if (online && !online_kept) segs.back() = s, online_kept = true;
        continue;
      }
      segs.push_back(s);
      online_kept = online;
    }
    return Coalesce(segs, 2s);
  };

  struct Window {
    double from_h, hours;
  };
  // In hours: the length above which slicing starts, and one second.
  const double slice_above = std::chrono::duration<double, std::ratio<3600>>(TimelineSliceAbove).count();
  const double second = 1.0 / 3600;
  std::vector<Window> windows = {
      {-2, 100}, {0, 24}, {0, 24.5}, {7.3, 48}, {13.1, 71.9}, {0.5, 90}, {1, 5}, {2, 11.5},
      // Just under, at and just over the slicing length, then two, three and
      // MaxTimelineSlices slices.
      {0, slice_above - second}, {0, slice_above}, {0, slice_above + second}, {3.7, slice_above - 0.01},
      {3.7, slice_above + 0.01}, {5, 2 * slice_above + 1}, {-2, 240}};
  for (int i = 0; i < 6; ++i)
    windows.push_back({static_cast<double>(rng() % 3000) / 100.0, 20.0 + static_cast<double>(rng() % 21000) / 100.0});
  for (const Window& w : windows) {
    const Time from = At(w.from_h * 3600), to = At((w.from_h + w.hours) * 3600);
    SCOPED_TRACE(::testing::Message() << "window from " << w.from_h << " h for " << w.hours << " h");
    Result want = reference(from, to);
    auto segs = LoadTimelineSegs(Ctx(), Pool(), kTenant, cam, from, to, 2s);
    ASSERT_TRUE(segs) << segs.error().message();
    ASSERT_GT(want.ranges.size(), 10u);
    ExpectSameTimeline(Coalesce(*segs, 2s), want);
  }
}

TEST_F(IndexTest, ManifestRowsPreferTheOnlineCopy) {
  auto rows = LoadManifestRows(Ctx(), Pool(), kTenant, kCam, At(0), At(30));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].recording_id, IdAt(pool_a, i * 10)) << i;  // not the copy on offline B
    EXPECT_EQ((*rows)[i].start_ts, At(i * 10));
    EXPECT_EQ((*rows)[i].end_ts, At(i * 10 + 10));
    EXPECT_EQ((*rows)[i].duration_ms, 10000);
  }
  // A segment kept only on the offline pool is still listed.
  auto offline_only = LoadManifestRows(Ctx(), Pool(), kTenant, kCam, At(7300), At(7301));
  ASSERT_TRUE(offline_only);
  ASSERT_EQ(offline_only->size(), 1u);
  EXPECT_EQ(offline_only->front().recording_id, IdAt(pool_b, 7300));

  auto playlist = BuildManifest(*rows, "segment");
  ASSERT_TRUE(playlist);
  EXPECT_NE(playlist->find("#EXTINF:10.000,\nsegment/" + IdAt(pool_a, 10) + ".mp4\n"), std::string::npos);
}

TEST_F(IndexTest, RecordingsPagesNewestFirstOnePerStart) {
  RecordingsQuery q{kTenant, kCam, At(0), At(3 * 3600), "", std::nullopt, 5};
  auto first = LoadRecordingsPage(Ctx(), Pool(), q);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 5u);
  const double want_starts[] = {7300, 7214.001, 7202, 7190, 7180};
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*first)[i].start, At(want_starts[i])) << i;
  const RecordingEntry& e = (*first)[2];
  EXPECT_EQ(e.camera_id, kCam);
  EXPECT_EQ(e.end, At(7212));
  EXPECT_EQ(e.duration_ms, 10000);
  EXPECT_EQ(e.size_bytes, 1000);
  EXPECT_EQ(e.codec, "h264");
  EXPECT_EQ(e.mode, "continuous");

  // Paging by the last start continues without repeats; walking every page
  // sees each start once.
  std::set<Time> seen;
  q.limit = 200;
  q.before.reset();
  for (;;) {
    auto page = LoadRecordingsPage(Ctx(), Pool(), q);
    ASSERT_TRUE(page) << page.error().message();
    for (const RecordingEntry& r : *page) EXPECT_TRUE(seen.insert(r.start).second);
    if (page->size() < 200u) break;
    q.before = page->back().start;
  }
  EXPECT_EQ(seen.size(), 693u);
}

TEST_F(IndexTest, RecordingsPageFiltersAndChoosesCopies) {
  struct Case {
    const char* name;
    double from, to;
    std::string mode;
    std::optional<double> before;
    int limit;
    size_t count;
  };
  const Case cases[] = {
      {"mode filter", 0, 3 * 3600, "motion", std::nullopt, 100, 30},
      {"start must lie in the window", 605, 1205, "", std::nullopt, 100, 60},
      {"cursor narrows the window", 0, 3 * 3600, "", 100.0, 100, 10},
      {"cursor past the window's end", 0, 50, "", 1000.0, 100, 5},
      {"cursor before the window", 500, 600, "", 100.0, 100, 0},
      {"no limit reads nothing", 0, 3 * 3600, "", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingsQuery q{kTenant, kCam, At(c.from), At(c.to), c.mode, std::nullopt, c.limit};
    if (c.before) q.before = At(*c.before);
    auto page = LoadRecordingsPage(Ctx(), Pool(), q);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->size(), c.count);
    for (const RecordingEntry& r : *page) {
      EXPECT_GE(r.start, At(c.from));
      EXPECT_LT(r.start, At(c.to));
      if (!c.mode.empty()) {
        EXPECT_EQ(r.mode, c.mode);
      }
    }
  }

  // Copies: online before offline; of two online copies the higher id.
  RecordingsQuery q{kTenant, kCam, At(0), At(120), "", std::nullopt, 100};
  auto page = LoadRecordingsPage(Ctx(), Pool(), q);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 12u);
  for (const RecordingEntry& r : *page) {
    const double s = std::chrono::duration<double>(r.start - T0).count();
    if (s == 100) {
      EXPECT_EQ(r.id, std::max(IdAt(pool_a, 100), IdAt(pool_c, 100)));
    } else {
      EXPECT_EQ(r.id, IdAt(pool_a, s)) << s;
    }
  }
}

TEST_F(IndexTest, SegmentRefByIdCameraAndTenant) {
  const std::string id = IdAt(pool_a, 20);
  auto ref = LoadSegmentRef(Ctx(), Pool(), kTenant, kCam, id);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->recording_id, id);
  EXPECT_EQ(ref->path, "/srv/2");
  EXPECT_EQ(ref->codec, "h264");

  struct Case {
    std::string tenant, camera, id;
  };
  const Case missing[] = {
      {kOtherTenant, kCam, id},
      {kTenant, kOtherCam, id},
      {kTenant, kCam, platform::NewUUID().String()},
      {kTenant, kCam, "../etc/passwd"},
  };
  for (const Case& c : missing) {
    auto got = LoadSegmentRef(Ctx(), Pool(), c.tenant, c.camera, c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error(), ErrRecordingNotFound);
  }
}

}  // namespace
}  // namespace lw::playback
