// The records of live view, snapshots and playback as the store hands them
// to the HTTP API, the stream choice shared by live view and snapshots, and
// the per-camera capture sharing of snapshots.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/camera/model.h"
#include "internal/media/media.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::audit {
class Writer;
}

namespace lw::camera {

struct Actor;
class Store;

// Bytes to send with their content type: a live playlist file or segment,
// or a still image.
struct MediaFile {
  std::string data;
  std::string content_type;
};

// ---- Stream choice ---------------------------------------------------------------------

// The stream of a requested profile: the stream path of the first profile
// whose kind equals `profile` exactly and whose path is not empty, with its
// codec; otherwise pickStreamPath with no codec (which the media pipeline
// passes through unchanged).
struct streamChoice {
  std::string path;
  std::string codec;
};
streamChoice pickProfile(const std::vector<Profile>& profiles, std::string_view profile, std::string_view templateURL);

// The first usable stream path: that of kind "sub", else "main", else
// "tertiary" (a later profile of a kind replaces an earlier one), else the
// first profile in list order with a path, else templateURL (possibly
// empty).
std::string pickStreamPath(const std::vector<Profile>& profiles, std::string_view templateURL);

// What live view and snapshots read of a camera: its own stream URL and its
// profiles in the order main, sub, tertiary. One statement;
// ErrCameraNotFound for a camera that is not the tenant's, is deleted, or
// whose id is not a UUID.
struct streamSource {
  std::string rtsp_url;
  std::vector<Profile> profiles;
};
platform::Result<streamSource> loadStreamSource(const platform::Context& ctx, platform::db::Querier& q,
                                                std::string_view tenantID, std::string_view cameraID);

// ErrCameraNotFound unless the tenant holds a camera of that id that is not
// deleted; an id that is not a UUID is not looked up.
platform::Error requireCamera(const platform::Context& ctx, platform::db::Querier& q, std::string_view tenantID,
                              std::string_view cameraID);

// The profiles a viewer may ask for: "main" or "sub", compared exactly; an
// empty one means "main". ErrBadProfile otherwise.
platform::Result<std::string> checkProfile(std::string_view profile);

// The stream URL, codec class and login a live HLS or WHEP session of a
// profile needs.
struct liveStream {
  std::string path;
  media::Pipeline pipeline = media::Pipeline::PipelinePassthrough;
  std::optional<media::Credentials> login;
};
// The steps a live playlist and a WHEP offer share once the profile is
// known: the camera, its profiles, the stream of the profile (ErrNoStreamPath
// when there is none) and its codec class (ErrUnsupportedCodec when it can be
// neither passed through nor transcoded). The login is left empty.
platform::Result<liveStream> chooseLiveStream(const platform::Context& ctx, platform::db::Pool& pool,
                                              std::string_view tenantID, std::string_view cameraID,
                                              std::string_view profile);

// The camera's stream login; none when it has no stored login.
platform::Result<std::optional<media::Credentials>> streamLogin(Store& store, const platform::Context& ctx,
                                                                std::string_view tenantID, std::string_view cameraID);

// The audit record of an audited read or device action, in a transaction of
// its own after the action: actor type "user", target type "camera".
platform::Error appendCameraAction(const platform::Context& ctx, audit::Writer* writer, std::string_view tenantID,
                                   const Actor& actor, std::string_view action, std::string_view cameraID);

// ---- Playback ------------------------------------------------------------------------------

// The most camera ids one batch timeline request may name.
inline constexpr size_t MaxBatchTimelines = 9;
// Recordings closer than this are one stretch of the timeline.
inline constexpr platform::Nanos timelineTolerance = std::chrono::seconds(2);

// A recorded stretch of one mode; size_bytes sums its recordings.
struct TimelineRange {
  platform::Time start{};
  platform::Time end{};
  std::string mode;
  int64_t size_bytes = 0;
};

// A hole between two stretches.
struct TimelineGap {
  platform::Time start{};
  platform::Time end{};
};

// One camera's timeline over a window. Stretches are not clipped to the
// window; no gap is reported before the first or after the last one.
struct TimelineResult {
  std::string camera_id;
  std::vector<TimelineRange> segments;  // ascending start
  std::vector<TimelineGap> gaps;        // ascending
  int32_t fps = 0;                      // of the "main" profile; 0 without one
};

// What ListRecordings reads: recordings of one camera starting in
// [from, to), of `mode` unless it is empty.
struct RecordingFilter {
  std::string camera_id;
  platform::Time from{};
  platform::Time to{};
  std::string mode;
  int64_t limit = 0;                          // 1 to 500, else 200
  std::string cursor;                         // empty for the first page
  std::vector<std::string> restrict_cameras;  // the caller's scope; empty: no restriction
};

// One stored segment as listed (one per start time).
struct RecordingRow {
  std::string id;
  std::string camera_id;
  platform::Time start{};
  platform::Time end{};
  int64_t duration_ms = 0;
  int64_t size_bytes = 0;
  std::string codec;
  std::string mode;
};

// A page of recordings, newest first, and the cursor of the next page
// (empty when no older recording follows).
struct RecordingPage {
  std::vector<RecordingRow> rows;
  std::string next_cursor;
};

// The file to send for one recording.
struct SegmentFileRef {
  std::string path;
  std::string content_type;
  std::shared_ptr<void> lease;  // held until the file is sent (see playback::ServedFile)
};

// ---- Snapshot capture sharing --------------------------------------------------------

// One capture per key at a time, shared by every caller that asks while it
// runs, and a successful picture served again for a while.
//
// A capture runs under a context of its own that ends only when every
// caller waiting for it has gone: a client that goes away does not fail the
// others waiting on the same capture, and a capture nobody waits for any
// more is stopped. Failures are never kept: the next call after a failed
// capture starts a new one. A capture that throws fails like one that
// returns an error.
class snapshotCache {
 public:
  using captureFunc = std::function<platform::Result<std::string>(const platform::Context&)>;
  using clockFunc = std::function<platform::Clock::time_point()>;

  snapshotCache() = default;
  // A cache that judges the age of pictures by `now` (for tests).
  explicit snapshotCache(clockFunc now) : now_(std::move(now)) {}
  snapshotCache(const snapshotCache&) = delete;
  snapshotCache& operator=(const snapshotCache&) = delete;

  // The picture of `key`: a cached one younger than `ttl` (strictly), else
  // the outcome of the capture running for the key, else that of a new
  // capture run on this thread. A caller whose ctx ends while it waits gets
  // ctx's error; the capture goes on for the others. The bytes are shared
  // and never changed.
  platform::Result<std::shared_ptr<const std::string>> get(const platform::Context& ctx, const std::string& key,
                                                           platform::Nanos ttl, const captureFunc& capture);

  // The callers waiting for the capture in progress for key, the one
  // running it included; 0 when none runs.
  int waiting(const std::string& key);

 private:
  struct inflight;
  struct picture {
    std::shared_ptr<const std::string> jpeg;
    platform::Clock::time_point at;
  };

  // Waits for f's outcome or ctx's end; the caller counted itself in f.
  platform::Result<std::shared_ptr<const std::string>> wait(const platform::Context& ctx,
                                                            const std::shared_ptr<inflight>& f);
  // One caller of f is gone; the last one stops the capture.
  void leave(const std::shared_ptr<inflight>& f);
  platform::Clock::time_point now() const { return now_ ? now_() : platform::Clock::now(); }

  clockFunc now_;
  std::mutex mu_;  // guards both maps and every inflight record
  std::map<std::string, std::shared_ptr<inflight>, std::less<>> inflight_;
  std::map<std::string, picture, std::less<>> cached_;
};

}  // namespace lw::camera
