// Reading the recording index (table recordings) for playback.
//
// A segment mirrored to several pools has one row per pool, all with the same
// camera and start time. Every reader here shows each start time once,
// choosing an online copy when there is one: its pool has no disk row marked
// "offline" (a pool without any disk row counts as online).
//
// Every query is bounded by camera, tenant and start_ts on both sides, so it
// runs as a range scan of the (camera_id, start_ts, pool_id) index over the
// month partitions that the window touches. A recording that overlaps the
// window's start is found when it starts at most SegmentLookback earlier:
// segments are cut at the configured segment length, at most one hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/playback/playback.h"

namespace lw::playback {

// How long before a window's start a recording overlapping it may begin.
inline constexpr platform::Nanos SegmentLookback = std::chrono::hours(2);

// A timeline window up to this long is read in one statement on one
// connection: a day or two of ten-second segments take a few milliseconds
// that way, and slices would add a transaction, a connection and a thread
// each, whose waits on a busy machine cost more than they share out. A
// longer window is read in slices, in parallel (one per this much of the
// window, up to MaxTimelineSlices): a month takes a fraction of its time in
// one piece.
inline constexpr platform::Nanos TimelineSliceAbove = std::chrono::hours(48);
// The most slices (and pooled connections) one timeline read uses.
inline constexpr int MaxTimelineSlices = 4;

// The camera's recordings overlapping [from, to) (start before `to`, end
// after `from`), one per start time, in start order, ready for Coalesce with
// `tolerance`. Runs of recordings that coalescing merges in any case (same
// mode, each starting at most `tolerance` after the end of the one before)
// come folded into one Seg (first start, latest end, summed size) as they
// are read, a batch at a time, so a month of segments never sits in memory
// at once; Coalesce with the same tolerance gives exactly the ranges and
// gaps it gives for the recordings one by one. A window up to
// TimelineSliceAbove is read in one short transaction; a longer one as up
// to MaxTimelineSlices slices by start time, at the same time on pooled
// connections (each slice in a short transaction of its own); runs cut at a
// slice boundary come as separate segments, which changes nothing after
// coalescing.
platform::Result<std::vector<Seg>> LoadTimelineSegs(const platform::Context& ctx, platform::db::Pool& pool,
                                                     const std::string& tenant_id, const std::string& camera_id,
                                                     platform::Time from, platform::Time to,
                                                     platform::Nanos tolerance);

// The recordings overlapping [from, to), one per start time, in start order,
// as playlist rows ready for BuildManifest.
platform::Result<std::vector<ManifestRow>> LoadManifestRows(const platform::Context& ctx, platform::db::Querier& q,
                                                            const std::string& tenant_id,
                                                            const std::string& camera_id, platform::Time from,
                                                            platform::Time to);

// One recording as listed.
struct RecordingEntry {
  std::string id;
  std::string camera_id;
  platform::Time start{};
  platform::Time end{};
  int64_t duration_ms = 0;
  int64_t size_bytes = 0;
  std::string codec;
  std::string mode;
};

// A page of a camera's recordings, newest first.
struct RecordingsQuery {
  std::string tenant_id;
  std::string camera_id;
  platform::Time from{};  // start_ts in [from, to)
  platform::Time to{};
  std::string mode;                     // empty: every mode
  std::optional<platform::Time> before;  // only starts strictly before it (the paging cursor's time)
  int limit = 0;                        // rows to read (callers ask one more than a page to see if more follow)
};

// Up to `limit` recordings, one per start time (an online copy first, then
// the highest id), by start time descending.
platform::Result<std::vector<RecordingEntry>> LoadRecordingsPage(const platform::Context& ctx,
                                                                 platform::db::Querier& q,
                                                                 const RecordingsQuery& query);

// The stored path and codec of one recording of the camera and tenant, as
// SegmentFile takes them; ErrRecordingNotFound when there is none.
platform::Result<SegmentRef> LoadSegmentRef(const platform::Context& ctx, platform::db::Querier& q,
                                            const std::string& tenant_id, const std::string& camera_id,
                                            const std::string& recording_id);

// The statements behind the readers above, for plan checks. Parameters:
// timeline and manifest: $1 tenant id, $2 camera id, $3 from, $4 to, $5 the
// lowest start read (from - SegmentLookback), and for the timeline $6 the
// offline pools (uuid[]); recordings page: $1 tenant id,
// $2 camera id, $3 from, $4 the upper bound (to, or the cursor's time when
// earlier), $5 mode ("" for every mode), $6 the row limit.
std::string_view TimelineSQL();
std::string_view ManifestSQL();
std::string_view RecordingsPageSQL();

}  // namespace lw::playback
