#include "internal/playback/index.h"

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

const std::string kOverlapWhere =
    " FROM recordings r"
    " WHERE r.camera_id = $2 AND r.tenant_id = $1"
    "   AND r.start_ts >= $5 AND r.start_ts < $4 AND r.end_ts > $3"
    " ORDER BY r.start_ts";

const std::string kTimelineSQL =
    "SELECT r.start_ts, r.end_ts, r.mode, r.size_bytes, " + std::string(kOnline) + kOverlapWhere;

const std::string kManifestSQL =
    "SELECT r.id, r.start_ts, r.end_ts, r.duration_ms, " + std::string(kOnline) + kOverlapWhere;

const std::string kPageSQL =
    "SELECT DISTINCT ON (r.start_ts) r.id, r.camera_id, r.start_ts, r.end_ts, r.duration_ms, r.size_bytes,"
    "       r.codec, r.mode"
    "  FROM recordings r"
    " WHERE r.camera_id = $2 AND r.tenant_id = $1 AND r.start_ts >= $3 AND r.start_ts < $4"
    "   AND ($5 = '' OR r.mode = $5)"
    " ORDER BY r.start_ts DESC, " +
    std::string(kOnline) +
    " DESC, r.id DESC"
    " LIMIT $6";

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

platform::Result<std::vector<Seg>> LoadTimelineSegs(const Context& ctx, db::Querier& q, const std::string& tenant_id,
                                                     const std::string& camera_id, Time from, Time to) {
  std::vector<Seg> segs;
  if (!platform::IsUUID(tenant_id) || !platform::IsUUID(camera_id)) return segs;
  LW_TRY(db::Rows rows, q.Query(ctx, kTimelineSQL, tenant_id, camera_id, from, to, from - SegmentLookback));
  segs.reserve(rows.size());
  LW_CHECK(OnePerStart(rows, 0, 4, [&](const db::Row& r) -> platform::Error {
    Seg s;
    LW_CHECK(r.GetInto(0, s.start));
    LW_CHECK(r.GetInto(1, s.end));
    LW_CHECK(r.GetInto(2, s.mode));
    LW_CHECK(r.GetInto(3, s.size_bytes));
    segs.push_back(std::move(s));
    return {};
  }));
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
