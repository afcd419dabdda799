// Playback reads over a month of recordings:
//   - the 30-day timeline of one camera (259,200 ten-second segments): the
//     index read and the coalescing; beside it the least any exact timeline
//     must do, reading each of those rows once; and, without the database,
//     coalescing that many segments one by one;
//   - the timeline of the last day (8,640 segments), the longest window
//     playback allows by default, with its 50th and 99th percentiles; of the
//     last two days; and of windows just under and just over the length
//     above which a timeline is read in slices;
//   - the 30-day timeline of a second month whose last days are freshly
//     written (ANALYZEd, not vacuumed), as written and again once autovacuum
//     has had its chance (see the fresh month below);
//   - the first page (200 rows + 1) of that camera's recordings list over the
//     last day and over the whole month;
//   - the playlist of the last day.
// The recording index holds the camera's rows among those of 99 other
// cameras written at the same times (LW_BENCH_OTHER_CAMERAS changes that
// number), interleaved in time order as recorders write them, so the
// camera's rows are spread over the table's pages as in a running system.
// Seeding 26 million rows takes a quarter of an hour. Before the benchmarks
// run, the plans of the timeline and page statements are printed with their
// buffer counts.
//
// Every exact timeline reads each of the camera's rows once: the raw query
// beside each timeline (a count and the latest end of the same rows, run on
// one connection after each timeline read, outside its measured time) is
// that floor; the counters give the median times of both (ours_ms, raw_ms)
// and their ratio. The recordings key carries every column the timeline reads,
// so both are read from the index alone once the table is vacuumed. The
// 30-day timeline is read in slices on several connections at once.
//
// The fresh month (July 2026) is written the way a running system fills a
// month: its partition made by the partition ensurer, 26 days written and
// vacuumed (autovacuum has been through them), then 4 more days written and
// only ANALYZEd. Rows autovacuum has not visited are not all-visible, so an
// index-only scan must look each one up in the table. With PostgreSQL's
// default insert thresholds (a fifth of the table) those 4 days would wait
// for about a week of further writes; the partition's own thresholds should
// have them visited at autovacuum's next round. The second fresh benchmark
// waits for that (at most LW_BENCH_AUTOVACUUM_WAIT seconds, 150 by default:
// two and a half rounds of the default autovacuum_naptime) and prints
// whether it came. Beside each fresh timeline: the raw query of the same
// rows (ratio) and of the vacuumed June month (ratio_to_visible).
//
// Needs a PostgreSQL server: a fresh migrated database on the server named
// by LW_TEST_PG_URL (dropped at the end); skipped when it is not set. To
// run again without seeding, LW_BENCH_PLAYBACK_URL names a database seeded
// earlier the same way (it is read, never changed).
//   playback_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/partition/partition.h"
#include "internal/platform/time.h"
#include "internal/playback/index.h"
#include "internal/playback/playback.h"
#include "internal/testing/pgtest.h"

namespace {

using namespace std::chrono_literals;
using lw::platform::Context;
using lw::platform::Time;

const std::string kTenant = "bbbbbbbb-0000-4000-8000-000000000000";
const std::string kCamera = "aaaaaaaa-0000-4000-8000-000000000000";
// June 2026: 30 days inside one month partition of the schema.
const Time kStart = Time(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1));
const Time kEnd = kStart + std::chrono::days(30);
constexpr int kSlotsPerDay = 8640;  // ten-second segments
// July 2026: the fresh month, its last kFreshDays days not vacuumed.
const Time kFreshStart = Time(std::chrono::sys_days(std::chrono::year(2026) / 7 / 1));
const Time kFreshEnd = kFreshStart + std::chrono::days(30);
constexpr int kFreshDays = 4;
constexpr const char* kFreshPartition = "recordings_2026_07";

struct Setup {
  std::unique_ptr<lw::testing::TestDatabase> db;
  std::shared_ptr<lw::platform::db::Pool> pool;
  bool fresh = false;  // the fresh month was written (not with LW_BENCH_PLAYBACK_URL)
  int64_t autovacuums = 0;  // autovacuum_count of the fresh partition once written
};
Setup* setup = nullptr;

lw::platform::db::Pool& Pool() { return *setup->pool; }

bool Ready(benchmark::State& state) {
  if (setup != nullptr) return true;
  state.SkipWithError("LW_TEST_PG_URL not set or seeding failed");
  return false;
}

// The raw query of the window [from, to): what any exact timeline must at
// least do, reading every row of the window once (a count and the latest
// end). Returns its time in milliseconds, or a negative number on failure.
double RawQueryMillis(Time from, Time to) {
  const auto t0 = std::chrono::steady_clock::now();
  auto row = Pool().QueryOne(Context::Background(),
                             "SELECT count(*), max(end_ts) FROM recordings r"
                             " WHERE r.camera_id = $1 AND r.tenant_id = $2 AND r.start_ts >= $3 AND r.start_ts < $4",
                             kCamera, kTenant, from, to);
  if (!row) return -1;
  benchmark::DoNotOptimize(row);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The q-th quantile (0..1) of v, the nearest rank.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}
double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

// The timeline of [from, to) as the API reads it (the index read and the
// coalescing), each time followed (outside the measured time) by the raw
// query of the same window on one connection; the counters give the
// 50th and 99th percentiles of both and their ratios. With `visible_from`,
// the raw query of that window of the vacuumed month is run too (outside
// the measured time) and ratio_to_visible compares the medians.
void RunTimeline(benchmark::State& state, Time from, Time to, std::optional<Time> visible_from = std::nullopt) {
  size_t ranges = 0;
  std::vector<double> ours, raw, visible;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto segs = lw::playback::LoadTimelineSegs(Context::Background(), Pool(), kTenant, kCamera, from, to, 2s);
    if (!segs) {
      state.SkipWithError(segs.error().message().c_str());
      break;
    }
    lw::playback::Result r = lw::playback::Coalesce(*segs, 2s);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ranges = r.ranges.size();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    const double ms = RawQueryMillis(from, to);
    const double vis = visible_from ? RawQueryMillis(*visible_from, *visible_from + (to - from)) : 0;
    state.ResumeTiming();
    if (ms < 0 || vis < 0) {
      state.SkipWithError("raw query failed");
      break;
    }
    raw.push_back(ms);
    if (visible_from) visible.push_back(vis);
  }
  state.counters["ranges"] = static_cast<double>(ranges);
  state.counters["ours_ms"] = Median(ours);
  state.counters["ours_p99_ms"] = Quantile(ours, 0.99);
  state.counters["raw_ms"] = Median(raw);
  state.counters["raw_p99_ms"] = Quantile(raw, 0.99);
  state.counters["ratio"] = Median(raw) > 0 ? Median(ours) / Median(raw) : 0;
  state.counters["ratio_p99"] = Quantile(raw, 0.99) > 0 ? Quantile(ours, 0.99) / Quantile(raw, 0.99) : 0;
  if (visible_from) {
    state.counters["visible_raw_ms"] = Median(visible);
    state.counters["ratio_to_visible"] = Median(visible) > 0 ? Median(ours) / Median(visible) : 0;
  }
}

void BM_Timeline30Days(benchmark::State& state) {
  if (!Ready(state)) return;
  RunTimeline(state, kStart, kEnd);
}
BENCHMARK(BM_Timeline30Days)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The timeline of the last day: the longest window playback allows unless
// playback.max_window is raised.
void BM_Timeline1Day(benchmark::State& state) {
  if (!Ready(state)) return;
  RunTimeline(state, kEnd - std::chrono::days(1), kEnd);
}
// Enough rounds for a 99th percentile.
BENCHMARK(BM_Timeline1Day)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the window in days, ending at the month's end.
void BM_TimelineDays(benchmark::State& state) {
  if (!Ready(state)) return;
  RunTimeline(state, kEnd - std::chrono::days(state.range(0)), kEnd);
}
BENCHMARK(BM_TimelineDays)->Arg(2)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// Windows just under and just over TimelineSliceAbove (arg: minutes more
// or less), ending at the month's end: one statement, then two slices.
void BM_TimelineAtSliceThreshold(benchmark::State& state) {
  if (!Ready(state)) return;
  const auto window = lw::playback::TimelineSliceAbove + std::chrono::minutes(state.range(0));
  RunTimeline(state, kEnd - window, kEnd);
}
BENCHMARK(BM_TimelineAtSliceThreshold)->Arg(-10)->Arg(10)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

bool NeedFresh(benchmark::State& state) {
  if (!Ready(state)) return false;
  if (setup->fresh) return true;
  state.SkipWithError("the fresh month is written only into a fresh database (not with LW_BENCH_PLAYBACK_URL)");
  return false;
}

// The fresh month's 30-day timeline as written: its last days not yet
// visited by autovacuum.
void BM_Timeline30DaysFreshAsWritten(benchmark::State& state) {
  if (!NeedFresh(state)) return;
  RunTimeline(state, kFreshStart, kFreshEnd, kStart);
}
BENCHMARK(BM_Timeline30DaysFreshAsWritten)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

int64_t Autovacuums() {
  auto row = Pool().QueryOne(Context::Background(),
                             "SELECT autovacuum_count FROM pg_stat_all_tables WHERE relid = to_regclass($1)",
                             std::string(kFreshPartition));
  return row ? row->Get<int64_t>(0).value_or(-1) : -1;
}

// Whether autovacuum has visited the fresh partition after its last row
// was written.
bool FreshVisited() {
  auto row = Pool().QueryOne(Context::Background(),
                             "SELECT autovacuum_count > $2 AND n_ins_since_vacuum = 0 FROM pg_stat_all_tables"
                             " WHERE relid = to_regclass($1)",
                             std::string(kFreshPartition), setup->autovacuums);
  return row && row->Get<bool>(0).value_or(false);
}

// The same once autovacuum has visited the fresh partition after its last
// write, or the wait has run out (visited 0).
void BM_Timeline30DaysFreshAfterAutovacuum(benchmark::State& state) {
  if (!NeedFresh(state)) return;
  int wait_s = 150;
  if (const char* v = std::getenv("LW_BENCH_AUTOVACUUM_WAIT"); v != nullptr && *v != '\0') wait_s = std::atoi(v);
  const auto t0 = std::chrono::steady_clock::now();
  bool visited = false;
  while (!(visited = FreshVisited()) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(wait_s))
    std::this_thread::sleep_for(1s);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "fresh month: autovacuum %s after %.0f s\n", visited ? "visited it" : "did not visit it", waited);
  RunTimeline(state, kFreshStart, kFreshEnd, kStart);
  state.counters["visited"] = visited ? 1 : 0;
  state.counters["waited_s"] = waited;
}
BENCHMARK(BM_Timeline30DaysFreshAfterAutovacuum)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// What any exact timeline must at least do: read every row of the window
// once (a count and the latest end). Arg: the window in days, ending at the
// month's end.
void BM_RawQuery(benchmark::State& state) {
  if (!Ready(state)) return;
  const Time from = kEnd - std::chrono::days(state.range(0));
  for (auto _ : state) {
    auto row = Pool().QueryOne(Context::Background(),
                               "SELECT count(*), max(end_ts) FROM recordings r"
                               " WHERE r.camera_id = $1 AND r.tenant_id = $2 AND r.start_ts >= $3 AND r.start_ts < $4",
                               kCamera, kTenant, from, kEnd);
    if (!row) {
      state.SkipWithError(row.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_RawQuery)->Arg(30)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Coalescing 30 days of ten-second segments one by one, in memory.
void BM_Coalesce30DaysOfSegments(benchmark::State& state) {
  std::vector<lw::playback::Seg> segs;
  segs.reserve(30 * kSlotsPerDay);
  for (int i = 0; i < 30 * kSlotsPerDay; ++i)
    segs.push_back({kStart + i * 10s, kStart + (i + 1) * 10s, "continuous", 1250000});
  for (auto _ : state) benchmark::DoNotOptimize(lw::playback::Coalesce(segs, 2s));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(segs.size()));
}
BENCHMARK(BM_Coalesce30DaysOfSegments)->Unit(benchmark::kMillisecond);

// Arg: the window in days, ending at the month's end.
void BM_RecordingsFirstPage(benchmark::State& state) {
  if (!Ready(state)) return;
  lw::playback::RecordingsQuery q{kTenant, kCamera, kEnd - std::chrono::days(state.range(0)), kEnd, "",
                                  std::nullopt, 201};
  for (auto _ : state) {
    auto page = lw::playback::LoadRecordingsPage(Context::Background(), Pool(), q);
    if (!page || page->size() != 201u) {
      state.SkipWithError(page ? "short page" : page.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_RecordingsFirstPage)->Arg(1)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Manifest1Day(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    auto rows = lw::playback::LoadManifestRows(Context::Background(), Pool(), kTenant, kCamera,
                                               kEnd - std::chrono::days(1), kEnd);
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      break;
    }
    auto playlist = lw::playback::BuildManifest(*rows, "segment");
    benchmark::DoNotOptimize(playlist);
  }
}
BENCHMARK(BM_Manifest1Day)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Seeding -------------------------------------------------------------------

bool Check(const lw::platform::Error& err, const char* what) {
  if (!err) return true;
  std::fprintf(stderr, "playback_bench: %s: %s\n", what, err.message().c_str());
  return false;
}

// One day of segments of the month from `month` for every camera, in time
// order, camera 0 in kTenant and the others spread over nine more tenants.
bool SeedDay(Time month, int day, int others) {
  auto n = Pool().Exec(
      Context::Background(),
      "INSERT INTO recordings (tenant_id, camera_id, pool_id, path, start_ts, end_ts, duration_ms, size_bytes,"
      "                        codec, mode)"
      " SELECT cam.tenant_id, cam.id, 'cccccccc-0000-4000-8000-000000000000',"
      "        '/srv/vms/pools/local/' || cam.tenant_id || '/' || cam.id || '/' ||"
      "        to_char($1::timestamptz + t * interval '10 seconds', 'YYYY-MM-DD') || '/' || cam.id || '_' ||"
      "        (extract(epoch from $1::timestamptz) * 1000 + t::bigint * 10000) || '_' || lpad((t + 1)::text, 10, '0')"
      "        || '.mp4',"
      "        $1::timestamptz + t * interval '10 seconds', $1::timestamptz + (t + 1) * interval '10 seconds',"
      "        10000, 1250000 + (t % 97) * 1000, 'h264', 'continuous'"
      "   FROM generate_series($2::int, $3::int) t"
      "  CROSS JOIN (SELECT ('aaaaaaaa-0000-4000-8000-' || lpad(c::text, 12, '0'))::uuid AS id,"
      "                     ('bbbbbbbb-0000-4000-8000-' || lpad((c % 10)::text, 12, '0'))::uuid AS tenant_id"
      "                FROM generate_series(0, $4::int) c) cam"
      "  ORDER BY t, cam.id",
      month, day * kSlotsPerDay, (day + 1) * kSlotsPerDay - 1, others);
  return Check(n ? lw::platform::Error() : n.error(), "seed");
}

// The plan as the readers run it: without JIT compilation (see index.cpp).
void PrintPlan(const char* title, std::string_view sql, const auto&... args) {
  auto tx = Pool().Begin(Context::Background());
  if (!Check(tx ? lw::platform::Error() : tx.error(), title)) return;
  if (auto set = tx->Exec(Context::Background(), "SET LOCAL jit = off"); !set) return void(Check(set.error(), title));
  std::string explain = "EXPLAIN (ANALYZE, BUFFERS) " + std::string(sql);
  auto rows = tx->Query(Context::Background(), explain, args...);
  if (!Check(rows ? lw::platform::Error() : rows.error(), title)) return;
  std::fprintf(stderr, "---- %s\n", title);
  for (const lw::platform::db::Row& r : *rows) std::fprintf(stderr, "%s\n", r.Get<std::string>(0).value_or("?").c_str());
}

void PrintPlans() {
  PrintPlan("timeline, 30 days", lw::playback::TimelineSQL(), kTenant, kCamera, kStart, kEnd,
            kStart - lw::playback::SegmentLookback, std::vector<std::string>{});
  PrintPlan("recordings, first page of 30 days", lw::playback::RecordingsPageSQL(), kTenant, kCamera, kStart, kEnd,
            std::string(), int64_t{201});
}

// The fresh month: its partition as the partition ensurer makes it, 26
// days written and vacuumed, then the last kFreshDays days written and
// ANALYZEd only.
bool SeedFresh(int others) {
  auto ensurer = lw::partition::NewEnsurer(setup->pool, 0, std::chrono::hours(24), [] { return kFreshStart; });
  if (!Check(ensurer.EnsureOnce(Context::Background()), "fresh partition")) return false;
  for (int day = 0; day < 30; ++day) {
    if (day == 30 - kFreshDays) {
      if (!Check(Pool().ExecScript(Context::Background(), std::string("VACUUM ANALYZE ") + kFreshPartition), "vacuum"))
        return false;
      setup->autovacuums = Autovacuums();
    }
    if (!SeedDay(kFreshStart, day, others)) return false;
    std::fprintf(stderr, "\rseeded fresh day %d of 30", day + 1);
  }
  if (!Check(Pool().ExecScript(Context::Background(), std::string("ANALYZE ") + kFreshPartition), "analyze"))
    return false;
  auto opts = Pool().QueryOne(Context::Background(),
                              "SELECT coalesce(array_to_string(reloptions, ', '), '') FROM pg_class"
                              " WHERE oid = to_regclass($1)",
                              std::string(kFreshPartition));
  std::fprintf(stderr, "\rfresh month written; %s options: %s\n", kFreshPartition,
               opts ? opts->Get<std::string>(0).value_or("?").c_str() : "?");
  setup->fresh = true;
  return true;
}

bool Seed() {
  if (const char* seeded = std::getenv("LW_BENCH_PLAYBACK_URL"); seeded != nullptr && *seeded != '\0') {
    auto pool = lw::platform::db::Connect(Context::Background(), seeded);
    if (!Check(pool ? lw::platform::Error() : pool.error(), "connect")) return false;
    setup->pool = *pool;
    PrintPlans();
    return true;
  }
  int others = 99;
  if (const char* v = std::getenv("LW_BENCH_OTHER_CAMERAS"); v != nullptr && *v != '\0') others = std::atoi(v);
  setup->db = lw::testing::NewMigratedDatabase();
  setup->pool = setup->db->shared_pool();
  const auto t0 = std::chrono::steady_clock::now();
  for (int day = 0; day < 30; ++day) {
    if (!SeedDay(kStart, day, others)) return false;
    std::fprintf(stderr, "\rseeded day %d of 30", day + 1);
  }
  if (!Check(Pool().ExecScript(Context::Background(), "VACUUM ANALYZE recordings"), "vacuum")) return false;
  auto count = Pool().QueryOne(Context::Background(), "SELECT count(*) FROM recordings");
  std::fprintf(stderr, "\r%lld rows (%d cameras) seeded in %.0f s\n",
               count ? static_cast<long long>(count->Get<int64_t>(0).value_or(0)) : -1LL, others + 1,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  if (!SeedFresh(others)) return false;
  PrintPlans();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* url = std::getenv("LW_TEST_PG_URL");
  if (url != nullptr && *url != '\0') {
    setup = new Setup;
    bool ok = false;
    try {
      ok = Seed();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "playback_bench: %s\n", e.what());
    }
    if (!ok) {
      delete setup;
      setup = nullptr;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete setup;
  return 0;
}
