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

// The timeline reads the window's rows in start order straight from the
// recordings key, which carries every column it needs (an index-only scan
// with no sort), and folds them into runs here as they come: a row
// continues the run of the row before it when it has the same mode and
// starts at most the tolerance after that row's end. Such a row always
// joins the range that holds the row before it (whose end is at least that
// row's end), so coalescing the runs gives exactly the ranges and gaps of
// coalescing the rows. Rows are handed over one at a time in binary form,
// so the server only reads and sends them, folding keeps pace with it, and
// a request holds one row whatever the window. $6 lists the offline pools:
// the last column tells whether a copy is on one of them.
const std::string kTimelineSQL =
    "SELECT r.start_ts, r.end_ts, r.mode, r.size_bytes, r.pool_id = ANY($6::uuid[])" + kOverlapping +
    " ORDER BY r.start_ts";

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

// Folds rows, given in start order, into runs: one row per start time
// (the first copy on an online pool, else the first copy), then runs of
// rows with the same mode each starting at most the tolerance after the end
// of the row before it. A run has its first row's start and mode, the
// latest end of its rows and the sum of their sizes.
class RunFolder {
 public:
  explicit RunFolder(int64_t tolerance_us) : tolerance_us_(tolerance_us) {}

  void Add(int64_t start, int64_t end, std::string_view mode, int64_t size, bool offline) {
    if (pending_ && start == row_.start) {
      // Another copy of the same start: only an online one replaces an
      // offline one.
      if (!row_.offline || offline) return;
    } else if (pending_) {
      Take(row_);
    }
    row_.start = start;
    row_.end = end;
    row_.mode.assign(mode);
    row_.size = size;
    row_.offline = offline;
    pending_ = true;
  }

  std::vector<Seg> Finish() {
    if (pending_) Take(row_);
    pending_ = false;
    Close();
    return std::move(out_);
  }

 private:
  struct Row {
    int64_t start = 0, end = 0;
    std::string mode;
    int64_t size = 0;
    bool offline = false;
  };

  void Take(const Row& r) {
    if (!open_ || r.mode != run_mode_ || r.start > prev_end_ + tolerance_us_) {
      Close();
      open_ = true;
      run_start_ = r.start;
      run_end_ = r.end;
      run_mode_ = r.mode;
      run_size_ = r.size;
    } else {
      run_end_ = std::max(run_end_, r.end);
      run_size_ += r.size;
    }
    prev_end_ = r.end;
  }

  void Close() {
    if (!open_) return;
    out_.push_back(Seg{Micros(run_start_), Micros(run_end_), run_mode_, run_size_});
    open_ = false;
  }

  static Time Micros(int64_t us) { return Time(std::chrono::microseconds(us)); }

  int64_t tolerance_us_;
  bool pending_ = false;
  Row row_;
  bool open_ = false;
  int64_t run_start_ = 0, run_end_ = 0, run_size_ = 0, prev_end_ = 0;
  std::string run_mode_;
  std::vector<Seg> out_;
};

int64_t UnixMicros(Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The folded segments of the rows starting in [lower, upper) that end after
// `from`, read in `tx`, which then commits.
platform::Result<std::vector<Seg>> ReadTimelineSlice(const Context& ctx, db::Tx& tx, const std::string& tenant_id,
                                                     const std::string& camera_id, Time from, Time lower, Time upper,
                                                     int64_t tolerance_us, const std::vector<std::string>& offline) {
  RunFolder folder(tolerance_us);
  auto each = [&](const db::Row& r) -> platform::Error {
    // Every column is NOT NULL in the table, and so is the flag.
    const std::optional<std::string_view> start = r.Raw(0), end = r.Raw(1), mode = r.Raw(2), size = r.Raw(3),
                                          off = r.Raw(4);
    if (!start || !end || !mode || !size || !off) return platform::Error::New("timeline: unexpected NULL");
    LW_TRY(Time s, db::BinaryTime(*start));
    LW_TRY(Time e, db::BinaryTime(*end));
    LW_TRY(int64_t z, db::BinaryInt64(*size));
    LW_TRY(bool o, db::BinaryBool(*off));
    folder.Add(UnixMicros(s), UnixMicros(e), *mode, z, o);
    return {};
  };
  LW_CHECK(tx.EachBinary(ctx, kTimelineSQL, each, tenant_id, camera_id, from, upper, lower, offline));
  LW_CHECK(tx.Commit(ctx));
  return folder.Finish();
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

  // A window of up to TimelineSliceAbove is one statement in this
  // transaction. A longer one is read as a few slices by start time, each
  // on a pooled connection of its own at the same time. A start time falls
  // in exactly one slice, so each keeps its copy per start time as the
  // whole window would; a run cut at a slice boundary only comes as two
  // segments, which coalescing joins again.
  const platform::Nanos window = to - from;
  int n = 1;
  if (window > TimelineSliceAbove) {
    const auto parts = (window + TimelineSliceAbove - platform::Nanos(1)) / TimelineSliceAbove;
    n = static_cast<int>(std::min<int64_t>(MaxTimelineSlices, parts));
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
