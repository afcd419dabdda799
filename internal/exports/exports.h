// Export jobs: recorded segments turned into a downloadable file.
//
// A job is one row of table `exports`, of kind "clip" (one camera, one
// window, one MP4 file made by ffmpeg's concat demuxer, stream-copied when
// every segment is H.264, else transcoded to H.264) or "bundle" (clips of
// several cameras and moments packed into one stored ZIP with a
// "manifest.csv"). The domain store inserts the rows and calls Notify; the
// Manager's workers claim queued rows round-robin by tenant and then by user
// (a row is taken by one claim only), build the artifact in the export
// directory, named by the job id, and write the outcome into the row. A
// sweep expires completed artifacts after their TTL.
//
// States: queued -> running -> completed | failed; completed -> expired. At
// start every row left "running" by an earlier run becomes failed
// "interrupted by restart". Failure reasons are short words:
// "internal_error", "no_recordings_in_window", "unsupported_codec",
// "transcode_failed" and, for bundles, "no_clips_produced".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exports/fair.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::exports {

using platform::Context;
using platform::Error;
using platform::Nanos;
using platform::Result;
using platform::Time;

// Returned by the domain store when no manager exists.
extern const Error ErrExportUnavailable;  // "export unavailable"
// The tenant has no such job.
extern const Error ErrExportNotFound;  // "export not found"
// The job is not completed or has no file.
extern const Error ErrExportNotReady;  // "export not ready"
// ResolveArtifact: the file no longer exists.
extern const Error ErrExportFileGone;  // "export file gone"
// ResolveArtifact: the file resolves outside the export directory.
extern const Error ErrPathEscapesRoot;  // "export path escapes root"

// Supplies further storage roots on every job (the base paths of the pools
// that the storage service holds now).
using RootsSource = std::function<std::vector<std::string>()>;

struct Options {
  std::shared_ptr<platform::db::Pool> pool;
  // The storage pools' base paths; segments are read only from inside them.
  std::vector<std::string> roots;
  RootsSource roots_source;
  std::string export_dir;
  std::string ffmpeg_bin;  // "ffmpeg" when empty
  // Workers, 1 when below 1. Also the most ffmpeg encodes of all jobs at
  // once; stream copies may run kCopyClipsPerWorker times as many.
  int max_concurrent = 1;
  Nanos ttl{0};
  Nanos sweep_interval{0};  // 15 min when below 1
  Nanos max_window{0};
  std::string encoder_preset;
  std::string encoder_tune;
  std::string encoder_profile;
};

// Stream-copy ffmpeg runs allowed at once per worker. A copy decodes
// nothing: it is mostly process start-up, probing and file I/O, so a few of
// them cost less than the one encode a worker may run.
inline constexpr int kCopyClipsPerWorker = 4;

// ---- Building blocks (also used by tests) ----------------------------------------

// A claimed row.
struct claimedJob {
  std::string id;
  std::string tenant_id;
  std::string camera_id;  // empty for a bundle
  std::string requested_by;
  Time from{}, to{};
  std::string kind;
  std::string items;  // raw JSON; empty for a clip
};

// One selected segment.
struct segRow {
  std::string path;
  Time start{}, end{};
  std::string codec;
};

struct clipPlan {
  bool transcode = false;
  bool unsupported = false;
};

struct encoder {
  std::string preset, tune, profile;
};

// The next queued job in turn, now running; nullopt when none is queued.
// Turns go round-robin by tenant, then by user (see `turns`); each user's
// jobs keep their order of creation.
Result<std::optional<claimedJob>> claimNext(const Context& ctx, platform::db::Pool& pool, turns& order);
Error markCompleted(const Context& ctx, platform::db::Pool& pool, const std::string& id, const std::string& path,
                    int64_t size, std::string_view codec, Time coveredStart, Time coveredEnd, Time expires);
Error markFailed(const Context& ctx, platform::db::Pool& pool, const std::string& id, std::string_view reason);
// Every running row becomes failed "interrupted by restart".
Error recoverOrphans(const Context& ctx, platform::db::Pool& pool);

// The camera's segments overlapping [from, to), one per start time (an
// online copy first), in start order.
Result<std::vector<segRow>> selectSegments(const Context& ctx, platform::db::Pool& pool, const std::string& tenantID,
                                           const std::string& cameraID, Time from, Time to);
bool isH265(std::string_view codec);
clipPlan planClip(const std::vector<segRow>& segs);

// The concat demuxer's list: "file '<path>'" per line, a quote in the path
// written as '\''. A path holding a line feed or carriage return cannot be
// written and fails (nothing is written).
Error writeConcatList(const std::string& listPath, const std::vector<std::string>& paths);
std::vector<std::string> clipArgs(const std::string& listPath, const std::string& outPath, bool transcode,
                                  const encoder& enc);
// One ffmpeg run over the list (concat demuxer), limited to `timeout`.
Error runClip(const Context& ctx, const std::string& ffmpeg, const std::string& listPath, const std::string& outPath,
              bool transcode, const encoder& enc, Nanos timeout);
// The arguments that encode the segments of a concat list into one H.264
// MPEG-TS part.
std::vector<std::string> partArgs(const std::string& listPath, const std::string& partPath, const encoder& enc);
// The clip of the segments at `paths` (their codec names in `codecs`), whose
// concat list is at `listPath`: copied through the list, or, when
// transcoding, each run of consecutive segments of one codec encoded into an
// H.264 part (beside outPath, with its own list; both removed afterwards)
// and the parts joined by stream copy through a list of them written to
// `listPath`. The whole takes at most `timeout`.
Error makeClip(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& paths,
               const std::vector<std::string>& codecs, const std::string& listPath, const std::string& outPath,
               bool transcode, const encoder& enc, Nanos timeout);
// Three times the window, at least 2 minutes.
Nanos clipTimeout(Nanos window);

// path lies inside root (both cleaned and absolute).
bool withinRoot(std::string_view path, std::string_view root);
// Removes the files of completed rows past expires_at and marks them
// expired; gives the number of rows expired.
Result<int> sweepExpired(const Context& ctx, platform::db::Pool& pool, const std::string& exportRoot);

// ---- Bundles ---------------------------------------------------------------------

// An instant with the UTC offset it was written with.
struct zonedTime {
  Time t{};
  int offset_seconds = 0;
};
// Parses RFC 3339, keeping the offset.
Result<zonedTime> parseZoned(std::string_view text);
// RFC 3339 in the time's own offset ("Z" for zero); with up to nine
// fractional digits when `fraction`, else whole seconds.
std::string formatZoned(const zonedTime& z, bool fraction);

struct bundleItem {
  std::string camera_id;
  zonedTime ts;
  std::string label;
  zonedTime from, to;
};

struct mergedWindow {
  zonedTime from, to;
  std::vector<int> item_idx;
};

struct manifestRow {
  int index = 0;
  std::string camera_id;
  zonedTime requested_ts;
  std::optional<zonedTime> window_start, window_end;
  std::string status, reason, clip_file;
};

struct clipEntry {
  std::string name;
  std::string path;
};

Result<std::vector<bundleItem>> parseBundleItems(std::string_view raw);
std::map<std::string, std::vector<mergedWindow>> mergeWindows(const std::vector<bundleItem>& items);
Error writeManifestCSV(std::ostream& out, const std::vector<manifestRow>& rows);
Error writeBundleZip(const std::string& archivePath, const std::vector<clipEntry>& clips,
                     const std::vector<manifestRow>& rows);
// "", or RFC 3339 at whole seconds in the time's own offset.
std::string fmtTS(const std::optional<zonedTime>& z);

// ---- The manager -------------------------------------------------------------------

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options opts);  // use NewManager
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The longest window of one clip export.
  Nanos MaxWindow() const { return max_window_; }
  // Wakes the workers; never blocks. Two calls in a row leave one wake-up.
  void Notify();
  // The finished artifact's real path inside the export directory
  // (ErrExportFileGone, ErrPathEscapesRoot).
  Result<std::string> ResolveArtifact(std::string_view path) const;
  // Creates the export directory (its failure is the only error), recovers
  // orphans, starts the workers and wakes them on Notify, every 30 s and
  // sweeps on its interval until ctx ends. Does not wait for the workers;
  // their jobs are cut short with the manager's own scope.
  Error Run(const Context& ctx);

  // One job, as a worker processes it.
  void process(const claimedJob& job);

 private:
  void processClip(const claimedJob& job);
  void processBundle(const claimedJob& job);
  // makeClip under the manager's own scope, holding a slot of the budget
  // its kind of run takes for as long as it runs (slots go round-robin by
  // the job's tenant and user); the scope's error when it ends while
  // waiting for the slot.
  Error makeClipInBudget(const claimedJob& job, const std::vector<std::string>& paths, const std::vector<std::string>& codecs,
                         const std::string& listPath, const std::string& outPath, bool transcode, Nanos timeout);
  void worker();
  void wakeWorkers();
  std::vector<std::string> roots() const;

  std::shared_ptr<platform::db::Pool> pool_;
  std::vector<std::string> roots_;
  RootsSource roots_source_;
  std::string export_dir_;
  std::string ffmpeg_bin_;
  int workers_;
  Nanos ttl_;
  Nanos sweep_every_;
  Nanos max_window_;
  encoder enc_;
  // The ffmpeg runs of all jobs, a slot per run: encodes (H.265 material)
  // at most workers_ at once, as many as when every worker ran one clip at a
  // time; stream copies at most kCopyClipsPerWorker * workers_. A bundle
  // runs its clips side by side within them, taking its turns like any
  // other job.
  fairSlots encode_slots_;
  fairSlots copy_slots_;
  fairSlots& slotsFor(bool transcode) { return transcode ? encode_slots_ : copy_slots_; }

  // The workers' claims, one at a time, and whose turn it is.
  std::mutex claim_mu_;
  turns claim_turns_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // the one-slot wake-up queue
  int tokens_ = 0;         // the work queue (at most workers_)
  bool stopping_ = false;

  Context life_ctx_ = Context::Background();
  platform::CancelFunc life_cancel_;
};

std::shared_ptr<Manager> NewManager(Options opts);

}  // namespace lw::exports
