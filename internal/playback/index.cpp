#include "internal/playback/index.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "internal/platform/uuid.h"

namespace lw::playback {

using platform::Context;
using platform::Fail;
using platform::Time;
namespace db = platform::db;

namespace {

// Whether a row's pool is online, computed once per statement as a hashed
// subplan over the few offline disks.
constexpr std::string_view kOnline =
    "(r.pool_id NOT IN (SELECT d.pool_id FROM disks d WHERE d.status = 'offline'))";

// The rows overlapping [$3, $4) that start at or after $5.
const std::string kOverlapping =
    " FROM recordings r"
    " WHERE r.camera_id = $2 AND r.tenant_id = $1"
    "   AND r.start_ts >= $5 AND r.start_ts < $4 AND r.end_ts > $3";

// The timeline's segments come folded into runs: a row continues the run of
// the row before it when it has the same mode and starts at most the
// tolerance ($6, microseconds) after that row's end. Such a row always joins
// the range that holds the row before it (whose end is at least that row's
// end), so coalescing the runs gives exactly the ranges and gaps of
// coalescing the rows, while only a handful of rows travel and the memory
// of a request stays small whatever the window.
//
// The server reads each row once, in start order, with the row before it
// and the running total of sizes at hand (one window pass), and sends only
// the rows FoldRuns needs to rebuild every run: the first row of each run
// (`brk`), each row that ends before the row preceding it (the only places
// where a run's latest end can hide before its last row) and the window's
// last row. Each comes with the end of the row before it (`pe`) and the
// running size total (`cum`).
//
// `order` picks the copy kept per start time. With no pool offline any copy
// will do and the rows stream in index order without a sort; otherwise $7
// lists the offline pools and their copies sort last.
std::string TimelineStatement(std::string_view order) {
  return "WITH kept AS ("
         "  SELECT DISTINCT ON (r.start_ts) r.start_ts, r.end_ts, r.mode, r.size_bytes" +
         kOverlapping + " ORDER BY " + std::string(order) +
         "), marked AS ("
         "  SELECT start_ts, end_ts, mode, size_bytes,"
         "         pe IS NULL OR mode <> pm"
         "           OR start_ts > pe + $6::int8 * interval '1 microsecond' AS brk,"
         "         pe, cum, last"
         "    FROM (SELECT start_ts, end_ts, mode, size_bytes, lag(mode) OVER w AS pm, lag(end_ts) OVER w AS pe,"
         "                 sum(size_bytes) OVER w AS cum, lead(start_ts) OVER w IS NULL AS last"
         "            FROM kept WINDOW w AS (ORDER BY start_ts ROWS UNBOUNDED PRECEDING)) s"
         ")"
         " SELECT start_ts, end_ts, mode, size_bytes, pe, cum::int8, brk, last"
         "   FROM marked WHERE brk OR end_ts < pe OR last ORDER BY start_ts";
}
const std::string kTimelineSQL = TimelineStatement("r.start_ts");
const std::string kTimelineOfflineSQL = TimelineStatement("r.start_ts, r.pool_id = ANY($7::uuid[])");

constexpr std::string_view kOfflinePoolsSQL = "SELECT DISTINCT d.pool_id::text FROM disks d WHERE d.status = 'offline'";

const std::string kManifestSQL =
    "SELECT r.id, r.start_ts, r.end_ts, r.duration_ms, " + std::string(kOnline) + ", r.path, r.codec" + kOverlapping +
    " ORDER BY r.start_ts";

// A page of recordings: the newest start times first (read in index order,
// so the scan stops after the page), then for each start the copy to show,
// an online one first, then the highest id. Choosing the copy per start time
// keeps the server from sorting every row of the window to find a page.
const std::string kPageFilter =
    " r.camera_id = $2 AND r.tenant_id = $1 AND r.start_ts >= $3 AND r.start_ts < $4 AND ($5 = '' OR r.mode = $5)";
const std::string kPageSQL =
    "SELECT c.id, c.camera_id, c.start_ts, c.end_ts, c.duration_ms, c.size_bytes, c.codec, c.mode"
    "  FROM (SELECT DISTINCT r.start_ts FROM recordings r WHERE" +
    kPageFilter +
    "         ORDER BY r.start_ts DESC LIMIT $6) s"
    " CROSS JOIN LATERAL ("
    "   SELECT r.id, r.camera_id, r.start_ts, r.end_ts, r.duration_ms, r.size_bytes, r.codec, r.mode"
    "     FROM recordings r"
    "    WHERE r.start_ts = s.start_ts AND" +
    kPageFilter + "    ORDER BY " + std::string(kOnline) +
    " DESC, r.id DESC LIMIT 1) c"
    " ORDER BY c.start_ts DESC";

constexpr std::string_view kSegmentRefSQL =
    "SELECT r.path, r.codec FROM recordings r WHERE r.id = $1 AND r.camera_id = $2 AND r.tenant_id = $3";

// Walks rows ordered by start time and calls take(row) for one row per start
// time: the first online one, else the first. `start_col` and `online_col`
// are the columns of the start time and the online flag. Start times are
// compared as the server's text, which is the same for the same instant.
template <class Take>
platform::Error OnePerStart(const db::Rows& rows, int start_col, int online_col, Take take) {
  const size_t n = rows.size();
  size_t i = 0;
  while (i < n) {
    const std::optional<std::string_view> start = rows[i].Raw(start_col);
    size_t chosen = i;
    bool chosen_online = false;
    size_t j = i;
    for (; j < n && rows[j].Raw(start_col) == start; ++j) {
      if (chosen_online) continue;
      LW_TRY(bool online, rows[j].Get<bool>(online_col));
      if (online) {
        chosen = j;
        chosen_online = true;
      }
    }
    LW_CHECK(take(rows[chosen]));
    i = j;
  }
  return {};
}

}  // namespace

std::string_view TimelineSQL() { return kTimelineSQL; }
std::string_view ManifestSQL() { return kManifestSQL; }
std::string_view RecordingsPageSQL() { return kPageSQL; }

std::vector<Seg> FoldRuns(const std::vector<FoldRow>& rows) {
  std::vector<Seg> out;
  bool open = false;
  Seg run;
  int64_t size_before = 0;  // the running size total before the run's first row
  for (const FoldRow& r : rows) {
    if (r.first) {
      if (open) {
        // The row before this one is the run's last.
        if (r.prev_end && *r.prev_end > run.end) run.end = *r.prev_end;
        run.size_bytes = r.cum_size - r.size_bytes - size_before;
        out.push_back(std::move(run));
      }
      run = Seg{r.start, r.end, r.mode, 0};
      size_before = r.cum_size - r.size_bytes;
      open = true;
    } else if (open && r.prev_end && *r.prev_end > run.end) {
      // The row before this one, in the same run, ends later than it.
      run.end = *r.prev_end;
    }
    if (r.last && open) {
      if (r.end > run.end) run.end = r.end;
      run.size_bytes = r.cum_size - size_before;
      out.push_back(std::move(run));
      open = false;
    }
  }
  return out;
}

namespace {

// A short transaction for reading timeline slices. A month of rows makes
// the plan look expensive enough for the server to compile it to machine
// code first, which costs far more than running it; and the plan is made
// for the window at hand each time (planning is a small part of reading a
// timeline), not a generic one reused for every window. When `offline` is
// given, the same statement also lists the offline pools into it.
platform::Result<db::Tx> BeginTimeline(const Context& ctx, db::Pool& pool, std::vector<std::string>* offline) {
  LW_TRY(db::Tx tx, pool.Begin(ctx));
  if (offline == nullptr) {
    LW_CHECK(tx.Exec(ctx,
                     "SELECT set_config('jit', 'off', true),"
                     "       set_config('plan_cache_mode', 'force_custom_plan', true)"));
    return tx;
  }
  LW_TRY(db::Row row, tx.QueryOne(ctx,
                                  "SELECT set_config('jit', 'off', true),"
                                  "       set_config('plan_cache_mode', 'force_custom_plan', true),"
                                  "       ARRAY(" +
                                      std::string(kOfflinePoolsSQL) + ")"));
  LW_CHECK(row.GetInto(2, *offline));
  return tx;
}

// The folded segments of the rows starting in [lower, upper) that end after
// `from`, read in `tx`, which then commits.
platform::Result<std::vector<Seg>> ReadTimelineSlice(const Context& ctx, db::Tx& tx, const std::string& tenant_id,
                                                     const std::string& camera_id, Time from, Time lower, Time upper,
                                                     int64_t tolerance_us, const std::vector<std::string>& offline) {
  platform::Result<db::Rows> rows =
      offline.empty() ? tx.Query(ctx, kTimelineSQL, tenant_id, camera_id, from, upper, lower, tolerance_us)
                      : tx.Query(ctx, kTimelineOfflineSQL, tenant_id, camera_id, from, upper, lower, tolerance_us,
                                 offline);
  if (!rows) return Fail(rows.error());
  LW_CHECK(tx.Commit(ctx));
  std::vector<FoldRow> marked;
  marked.reserve(rows->size());
  for (const db::Row& r : *rows) {
    FoldRow m;
    LW_CHECK(r.Scan(m.start, m.end, m.mode, m.size_bytes, m.prev_end, m.cum_size, m.first, m.last));
    marked.push_back(std::move(m));
  }
  return FoldRuns(marked);
}

}  // namespace

platform::Result<std::vector<Seg>> LoadTimelineSegs(const Context& ctx, db::Pool& pool, const std::string& tenant_id,
                                                     const std::string& camera_id, Time from, Time to,
                                                     platform::Nanos tolerance) {
  std::vector<Seg> segs;
  if (!platform::IsUUID(tenant_id) || !platform::IsUUID(camera_id) || !(from < to)) return segs;
  const int64_t tolerance_us = std::chrono::duration_cast<std::chrono::microseconds>(tolerance).count();
  std::vector<std::string> offline;
  LW_TRY(db::Tx first, BeginTimeline(ctx, pool, &offline));

  // A long window is read as a few slices by start time, each on a pooled
  // connection of its own at the same time. A start time falls in exactly
  // one slice, so each keeps its copy per start time as the whole window
  // would; a run cut at a slice boundary only comes as two segments, which
  // coalescing joins again.
  const platform::Nanos window = to - from;
  int n = 1;
  if (window > TimelineSliceAbove) {
    const auto days = (window + TimelineSliceAbove - platform::Nanos(1)) / TimelineSliceAbove;
    n = static_cast<int>(std::min<int64_t>(MaxTimelineSlices, days));
  }
  std::vector<Time> bounds(static_cast<size_t>(n) + 1);
  bounds[0] = from - SegmentLookback;
  for (int i = 1; i < n; ++i) bounds[static_cast<size_t>(i)] = from + window / n * i;
  bounds[static_cast<size_t>(n)] = to;

  std::vector<platform::Result<std::vector<Seg>>> parts(static_cast<size_t>(n), std::vector<Seg>{});
  {
    std::vector<std::jthread> others;
    others.reserve(static_cast<size_t>(n) - 1);
    auto run = [&](size_t i) {
      platform::Result<db::Tx> tx = BeginTimeline(ctx, pool, nullptr);
      if (!tx) {
        parts[i] = Fail(tx.error());
        return;
      }
      parts[i] = ReadTimelineSlice(ctx, *tx, tenant_id, camera_id, from, bounds[i], bounds[i + 1], tolerance_us,
                                   offline);
    };
    for (size_t i = 1; i < parts.size(); ++i) others.emplace_back(run, i);
    parts[0] = ReadTimelineSlice(ctx, first, tenant_id, camera_id, from, bounds[0], bounds[1], tolerance_us, offline);
  }
  size_t total = 0;
  for (auto& p : parts) {
    if (!p) return Fail(p.error());
    total += p->size();
  }
  segs.reserve(total);
  for (auto& p : parts) std::move(p->begin(), p->end(), std::back_inserter(segs));
  return segs;
}

platform::Result<std::vector<ManifestRow>> LoadManifestRows(const Context& ctx, db::Querier& q,
                                                            const std::string& tenant_id,
                                                            const std::string& camera_id, Time from, Time to) {
  std::vector<ManifestRow> out;
  if (!platform::IsUUID(tenant_id) || !platform::IsUUID(camera_id)) return out;
  LW_TRY(db::Rows rows, q.Query(ctx, kManifestSQL, tenant_id, camera_id, from, to, from - SegmentLookback));
  out.reserve(rows.size());
  LW_CHECK(OnePerStart(rows, 1, 4, [&](const db::Row& r) -> platform::Error {
    ManifestRow m;
    LW_CHECK(r.GetInto(0, m.recording_id));
    LW_CHECK(r.GetInto(1, m.start_ts));
    LW_CHECK(r.GetInto(2, m.end_ts));
    LW_CHECK(r.GetInto(3, m.duration_ms));
    LW_CHECK(r.GetInto(5, m.path));
    LW_CHECK(r.GetInto(6, m.codec));
    out.push_back(std::move(m));
    return {};
  }));
  return out;
}

platform::Result<std::vector<RecordingEntry>> LoadRecordingsPage(const Context& ctx, db::Querier& q,
                                                                 const RecordingsQuery& query) {
  std::vector<RecordingEntry> out;
  if (query.limit <= 0 || !platform::IsUUID(query.tenant_id) || !platform::IsUUID(query.camera_id)) return out;
  // The cursor narrows the upper bound, so both bounds stay index conditions.
  Time upper = query.to;
  if (query.before && *query.before < upper) upper = *query.before;
  if (upper <= query.from) return out;
  LW_TRY(db::Rows rows, q.Query(ctx, kPageSQL, query.tenant_id, query.camera_id, query.from, upper, query.mode,
                                static_cast<int64_t>(query.limit)));
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    RecordingEntry e;
    LW_CHECK(r.Scan(e.id, e.camera_id, e.start, e.end, e.duration_ms, e.size_bytes, e.codec, e.mode));
    out.push_back(std::move(e));
  }
  return out;
}

platform::Result<SegmentRef> LoadSegmentRef(const Context& ctx, db::Querier& q, const std::string& tenant_id,
                                            const std::string& camera_id, const std::string& recording_id) {
  if (!platform::IsUUID(tenant_id) || !platform::IsUUID(camera_id) || !platform::IsUUID(recording_id))
    return Fail(ErrRecordingNotFound);
  LW_TRY(std::optional<db::Row> row, q.QueryRow(ctx, kSegmentRefSQL, recording_id, camera_id, tenant_id));
  if (!row) return Fail(ErrRecordingNotFound);
  SegmentRef ref;
  ref.recording_id = recording_id;
  LW_CHECK(row->Scan(ref.path, ref.codec));
  return ref;
}

}  // namespace lw::playback
