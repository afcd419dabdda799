// Playback: the read side of recorded video over the recording index and
// the playback service. Nothing here writes the database or the audit
// chain.
#include <algorithm>
#include <set>

#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/camera/video.h"
#include "internal/platform/uuid.h"
#include "internal/playback/index.h"
#include "internal/playback/playback.h"

namespace lw::camera {

namespace {

// Answers timeline, recording list, manifest and segment requests for a tenant's cameras. Methods
// that take a time window call validateWindow first, which also makes sure the playback service
// exists, and the camera is checked against the tenant before its recordings are loaded. Timelines
// are merged from single segments, lists are paged by start time, and manifests and segments also
// need the playback service itself.
constexpr int64_t kDefaultRecordingsLimit = 200;
constexpr int64_t kMaxRecordingsLimit = 500;

// The frame rate of the camera's "main" profile (0 without one), read with
// the camera's existence in one statement; ErrCameraNotFound for a camera
// that is not the tenant's or is deleted.
Result<int32_t> cameraMainFPS(const Context& ctx, db::Querier& q, std::string_view tenantID,
                              std::string_view cameraID) {
  // A malformed id is answered as an unknown camera; in the query PostgreSQL would raise a
  // conversion error instead of finding no row.
  if (!platform::IsUUID(cameraID) || !platform::IsUUID(tenantID)) return Fail(ErrCameraNotFound);
  LW_TRY(std::optional<db::Row> row,
         q.QueryRow(ctx,
                    "SELECT (SELECT p.fps FROM camera_profiles p WHERE p.camera_id=c.id AND p.tenant_id=c.tenant_id "
                    "AND p.kind='main') FROM cameras c WHERE c.id=$1 AND c.tenant_id=$2 AND c.deleted_at IS NULL",
                    cameraID, tenantID));
  if (!row) return Fail(ErrCameraNotFound);
  // The inner SELECT yields NULL when there is no main profile or it has no frame rate, and both
  // become 0. A missing camera yields no row at all, which keeps the two cases apart.
  LW_TRY(std::optional<int32_t> fps, row->Get<std::optional<int32_t>>(0));
  return fps.value_or(0);
}

}  // namespace

Error Store::validateWindow(platform::Time from, platform::Time to) const {
  if (!opt_.playback) return ErrPlaybackUnavailable;
  // A zero time counts as not given, and an empty window with from equal to to is refused.
  if (from == platform::Time{} || to == platform::Time{} || !(from < to)) return ErrWindowInvalid;
  platform::Nanos max = opt_.playback->MaxWindow();
  // A maximum of zero or less means no upper bound. A window exactly as long as the maximum
  // passes.
  if (max > platform::Nanos::zero() && to - from > max) return windowTooLarge(max);
  return {};
}

Result<TimelineResult> Store::Timeline(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                       platform::Time from, platform::Time to, const Actor& actor) {
  (void)actor;
  LW_CHECK(validateWindow(from, to));
  LW_TRY(int32_t fps, cameraMainFPS(ctx, *opt_.pool, tenantID, cameraID));
  // The loader and Coalesce get the same tolerance, so a change to it must reach both.
  LW_TRY(std::vector<playback::Seg> segs,
         playback::LoadTimelineSegs(ctx, *opt_.pool, std::string(tenantID), std::string(cameraID), from, to,
                                    timelineTolerance));
  playback::Result merged = playback::Coalesce(segs, timelineTolerance);
  TimelineResult out{.camera_id = std::string(cameraID), .segments = {}, .gaps = {}, .fps = fps};
  out.segments.reserve(merged.ranges.size());
  for (playback::Range& r : merged.ranges)
    out.segments.push_back(
        TimelineRange{.start = r.start, .end = r.end, .mode = std::move(r.mode), .size_bytes = r.size_bytes});
  out.gaps.reserve(merged.gaps.size());
  for (const playback::Gap& g : merged.gaps) out.gaps.push_back(TimelineGap{.start = g.start, .end = g.end});
  return out;
}

Result<std::vector<TimelineResult>> Store::TimelinesBatch(const Context& ctx, std::string_view tenantID,
                                                          const std::vector<std::string>& cameraIDs,
                                                          platform::Time from, platform::Time to, const Actor& actor) {
  // Counts the ids as given, before duplicates are dropped, so repeats use up the allowance too.
  if (cameraIDs.size() > MaxBatchTimelines)
    return Fail(platform::Errorf("%w: at most %d", ErrTooManyCameras, MaxBatchTimelines));
  std::vector<TimelineResult> out;
  out.reserve(cameraIDs.size());
  // Holds views into cameraIDs, which stays unchanged for the whole loop; copies are not needed.
  std::set<std::string_view> seen;
  for (const std::string& id : cameraIDs) {
    if (!seen.insert(id).second) continue;
    auto one = Timeline(ctx, tenantID, id, from, to, actor);
    if (!one) {
      // An unknown camera is left out instead of failing the batch. The result can therefore be
      // shorter than the request, and callers must match entries by camera_id, not by position.
      // Any other error, such as an invalid window, ends the whole batch.
      if (platform::Is(one.error(), ErrCameraNotFound)) continue;
      return Fail(one.error());
    }
    out.push_back(std::move(*one));
  }
  return out;
}

Result<RecordingPage> Store::ListRecordings(const Context& ctx, std::string_view tenantID, const RecordingFilter& f,
                                            const Actor& actor) {
  (void)actor;
  LW_CHECK(validateWindow(f.from, f.to));
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, f.camera_id));
  // An empty restriction list means no restriction. A camera that exists but is not on the list
  // gives an empty page, while an unknown one has already failed above.
  if (!f.restrict_cameras.empty() &&
      std::find(f.restrict_cameras.begin(), f.restrict_cameras.end(), f.camera_id) == f.restrict_cameras.end())
    return RecordingPage{};
  // A limit out of range becomes the default and is not clamped: 501 gives 200, not 500.
  const int64_t limit = f.limit >= 1 && f.limit <= kMaxRecordingsLimit ? f.limit : kDefaultRecordingsLimit;
  playback::RecordingsQuery q{.tenant_id = std::string(tenantID),
                              .camera_id = f.camera_id,
                              .from = f.from,
                              .to = f.to,
                              .mode = f.mode,
                              .before = std::nullopt,
                              .limit = static_cast<int>(limit + 1)};
  if (!f.cursor.empty()) {
    auto cur = decodeCursor(f.cursor);
    // A cursor that cannot be decoded is reported with the window error, unlike in ListDeliveries,
    // which has an error for cursors.
    if (!cur) return Fail(ErrWindowInvalid);
    q.before = cur->first;  // start times are unique within the list, so the time alone continues it
  }
  LW_TRY(std::vector<playback::RecordingEntry> entries, playback::LoadRecordingsPage(ctx, *opt_.pool, q));
  RecordingPage page;
  // The query asked for limit + 1 entries. With a limit of 200, a 201st entry proves that another
  // page exists; it is cut off, and the cursor names the 200th, the last one returned.
  if (static_cast<int64_t>(entries.size()) > limit) {
    entries.resize(static_cast<size_t>(limit));
    page.next_cursor = encodeCursor(entries.back().start, entries.back().id);
  }
  page.rows.reserve(entries.size());
  for (playback::RecordingEntry& e : entries)
    page.rows.push_back(RecordingRow{.id = std::move(e.id),
                                     .camera_id = std::move(e.camera_id),
                                     .start = e.start,
                                     .end = e.end,
                                     .duration_ms = e.duration_ms,
                                     .size_bytes = e.size_bytes,
                                     .codec = std::move(e.codec),
                                     .mode = std::move(e.mode)});
  return page;
}

Result<std::string> Store::PlaybackManifest(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                            platform::Time from, platform::Time to, std::string_view segmentURLBase,
                                            const Actor& actor) {
  (void)actor;
  LW_CHECK(validateWindow(from, to));
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  LW_TRY(std::vector<playback::ManifestRow> rows,
         playback::LoadManifestRows(ctx, *opt_.pool, std::string(tenantID), std::string(cameraID), from, to));
  // Must come after loading and before BuildManifest, which takes the completed rows. The service
  // pointer is known to be set, because validateWindow has passed.
  opt_.playback->FillInitSections(rows);
  return playback::BuildManifest(rows, segmentURLBase);
}

Result<SegmentFileRef> Store::PlaybackSegment(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                              std::string_view recordingID, const Actor& actor) {
  (void)actor;
  // There is no window to validate here, so the service is tested directly before it is used
  // below.
  if (!opt_.playback) return Fail(ErrPlaybackUnavailable);
  LW_CHECK(requireCamera(ctx, *opt_.pool, tenantID, cameraID));
  LW_TRY(playback::SegmentRef ref, playback::LoadSegmentRef(ctx, *opt_.pool, std::string(tenantID),
                                                            std::string(cameraID), std::string(recordingID)));
  // The database gives only a reference; the service turns it into a file to serve. The lease is
  // moved into the result together with the path, so it stays with the caller for as long as the
  // returned value is kept.
  LW_TRY(playback::ServedFile file, opt_.playback->SegmentFile(ctx, ref));
  return SegmentFileRef{
      .path = std::move(file.path), .content_type = std::move(file.content_type), .lease = std::move(file.lease)};
}

}  // namespace lw::camera
