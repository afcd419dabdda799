// Playback of recorded video: what a player needs from the recording index.
//
//   - BuildManifest: an HLS video-on-demand playlist over a window, one entry
//     per recording, each a self-contained fragmented-MP4 file preceded by a
//     discontinuity tag;
//   - Coalesce: the timeline of a camera, recorded ranges and the gaps
//     between them, from the recordings in start order;
//   - Service::SegmentFile: the file to send for one recording, the stored
//     file itself when its codec plays unchanged, else an H.264 copy made
//     once by ffmpeg and kept in a size-capped cache directory;
//   - ContainedPath: the guard of every served file; a path is accepted only
//     when, with symbolic links resolved, it lies inside one of the roots.
//
// The roots are the base paths of the storage pools. They can be a fixed
// list and, in addition, a function that is asked on every call, so that
// pools added or removed while the daemon runs are followed without
// rebuilding the service.
//
// Reading the recording index for these operations (one copy per start time,
// online copies preferred) is in index.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace lw::media {
class TranscodeLimiter;
}

namespace lw::playback {

class TranscodeCache;

// ---- Errors ------------------------------------------------------------------

// Returned by the domain store when no playback service was built.
extern const platform::Error ErrPlaybackUnavailable;  // "playback unavailable"
// A bound of the window is missing or the start is not before the end.
extern const platform::Error ErrWindowInvalid;  // "invalid playback window"
// The window is longer than the service's MaxWindow.
extern const platform::Error ErrWindowTooLarge;  // "playback window too large"
// No recording of that id for that camera and tenant.
extern const platform::Error ErrRecordingNotFound;  // "recording not found"
// SegmentFile: the stored path no longer exists.
extern const platform::Error ErrSegmentGone;  // "recording file gone"
// ContainedPath (wrapped) and through it SegmentFile.
extern const platform::Error ErrPathEscapesRoot;  // "recording path escapes root"
// SegmentFile: the shared transcode budget has no free slot.
extern const platform::Error ErrTranscodeBusy;  // "transcode at capacity"
// SegmentFile (wrapped with ffmpeg's output): the transcode failed.
extern const platform::Error ErrTranscodeFailed;  // "transcode failed"
// SegmentFile: the codec can be neither passed through nor transcoded.
extern const platform::Error ErrUnsupportedCodec;  // "unsupported codec"

// ---- Playlists ---------------------------------------------------------------

// One playlist entry. The playlist itself uses recording_id, duration_ms
// and init_bytes; path and codec say which file init_bytes is read from.
struct ManifestRow {
  std::string recording_id;
  platform::Time start_ts{};
  platform::Time end_ts{};
  int64_t duration_ms = 0;
  std::string path;   // the stored file
  std::string codec;  // the stored codec name
  // The length of the served file's initialisation section (its leading
  // ftyp and moov boxes); zero when it is not known.
  int64_t init_bytes = 0;
};

// The length of the initialisation section of a fragmented MP4 file: the
// "ftyp" box, then the "moov" box, followed by a "moof" box (or a "styp" or
// "sidx" box before it), read from the box headers only. Zero when the file
// cannot be read or does not start that way (such as a salvaged file with
// its samples in one "mdat").
int64_t InitSectionBytes(const std::string& path);

// The HLS VOD playlist of the rows, in the given order: the header
// (#EXTM3U, version 7, playlist type VOD, the target duration as the longest
// duration rounded up to whole seconds, at least 1, media sequence 0), then
// per row a discontinuity tag, when the row's init_bytes is known an
// #EXT-X-MAP naming the row's own URL with the byte range of its
// initialisation section, #EXTINF with the duration in seconds to three
// decimals and the URL `segment_url_base` (trailing slashes removed) + "/" +
// recording id + kSegmentExtension, then #EXT-X-ENDLIST. A row with an empty
// recording id fails the whole playlist with "manifest row <index>: empty
// recording id".
platform::Result<std::string> BuildManifest(const std::vector<ManifestRow>& rows,
                                            std::string_view segment_url_base);

// The extension of every playlist entry's name. Every served file is an MP4
// file, and HLS readers such as ffmpeg's refuse, by default, a segment whose
// name has no extension they know.
inline constexpr std::string_view kSegmentExtension = ".mp4";

// ---- Timelines ---------------------------------------------------------------

// One recorded segment (input of Coalesce).
struct Seg {
  platform::Time start{};
  platform::Time end{};
  std::string mode;  // "continuous", "motion", ...
  int64_t size_bytes = 0;
};

// A run of segments of one mode without a hole longer than the tolerance;
// size_bytes is the sum of its segments.
struct Range {
  platform::Time start{};
  platform::Time end{};
  std::string mode;
  int64_t size_bytes = 0;
};

// A hole longer than the tolerance between two ranges.
struct Gap {
  platform::Time start{};
  platform::Time end{};
};

// Ranges and gaps, each in time order.
struct Result {
  std::vector<Range> ranges;
  std::vector<Gap> gaps;
};

// Merges segments given in start order in one pass. A segment whose start
// lies more than `tolerance` after the current range's end opens a new range
// after a gap; one within the tolerance extends the range when its mode is
// the same (the end only ever moves later) and otherwise opens a new range
// with no gap. A hole of exactly the tolerance merges.
Result Coalesce(const std::vector<Seg>& segs, platform::Nanos tolerance);

// ---- Path containment --------------------------------------------------------

// The path with its symbolic links resolved, when that lies inside one of the
// roots (each cleaned and resolved in turn; a root that cannot be resolved is
// skipped). Otherwise ErrPathEscapesRoot, wrapped as
// `recording path escapes root: resolve "<path>": <cause>` when the path
// itself cannot be resolved, or `recording path escapes root: "<path>" not
// within configured roots`.
platform::Result<std::string> ContainedPath(const std::vector<std::string>& roots, std::string_view path);

// ---- The service ---------------------------------------------------------------

// Supplies the current roots; asked on every SegmentFile call. It must be
// safe to call from several threads at once.
using RootsSource = std::function<std::vector<std::string>()>;

struct Options {
  // Fixed roots, searched first.
  std::vector<std::string> roots;
  // Further roots read on every call, such as the base paths of the storage
  // pools that the storage service currently holds; may be empty.
  RootsSource roots_source;
  // Directory of transcoded copies; required. Created on first use.
  std::string cache_dir;
  // The ffmpeg program; "ffmpeg" when empty.
  std::string ffmpeg_bin;
  // The transcode budget shared with live delivery; null admits every
  // transcode.
  std::shared_ptr<media::TranscodeLimiter> limiter;
  // Cap on the bytes of finished cache files; zero or less: no cap.
  int64_t max_cache_bytes = 0;
  // The longest playback window the domain store accepts; zero: no limit.
  platform::Nanos max_window{0};
  // H.264 encoder settings of the transcoded copies; "baseline",
  // "veryfast" and "zerolatency" when empty.
  std::string encoder_profile;
  std::string encoder_preset;
  std::string encoder_tune;
  // Accepted with the other encoder settings; playback copies keep the
  // source's frame rate, so it is not used.
  int encoder_fps = 0;
};

// The file to send for a recording.
struct ServedFile {
  std::string path;
  std::string content_type;  // always "video/mp4"
  // For a transcoded copy: keeps the cache from evicting the file; held
  // until the file is sent.
  std::shared_ptr<void> lease;
};

// What SegmentFile needs of a recording row.
struct SegmentRef {
  std::string recording_id;
  std::string path;   // the stored file path
  std::string codec;  // the stored codec name
};

class Service {
 public:
  explicit Service(Options opts);  // use NewService
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The configured longest playback window.
  platform::Nanos MaxWindow() const { return max_window_; }

  // The roots in force now: the fixed ones, then those of the source.
  std::vector<std::string> Roots() const;

  // The file to send for one recording. The stored path must lie inside the
  // roots (ErrPathEscapesRoot, or ErrSegmentGone when it simply no longer
  // exists). An H.264 (or unnamed) codec is served as stored; HEVC, AV1,
  // MJPEG and MPEG-4 need a slot of the transcode budget for the whole call
  // (ErrTranscodeBusy when none is free, even for a cached copy) and are
  // served from the cache, transcoded at most once per recording however
  // many requests ask at the same time (ErrTranscodeFailed with ffmpeg's
  // output when that fails); any other codec gives ErrUnsupportedCodec.
  platform::Result<ServedFile> SegmentFile(const platform::Context& ctx, const SegmentRef& ref);

  // The directory of transcoded copies (symbolic links resolved when it
  // existed at construction).
  const std::string& CacheDir() const;

  // Sets init_bytes of each row from the file SegmentFile would send for it
  // now: the stored file for a codec that plays unchanged, the cached copy
  // for one that is transcoded (left at zero while there is none: the copy
  // is made on the first request for the segment, and a fragmented file
  // without a map still plays as a self-initialising one).
  void FillInitSections(std::vector<ManifestRow>& rows) const;

 private:
  platform::Error Transcode(const platform::Context& ctx, const std::string& src, const std::string& dst) const;

  std::vector<std::string> roots_;
  RootsSource roots_source_;
  std::string ffmpeg_bin_;
  std::shared_ptr<media::TranscodeLimiter> limiter_;
  platform::Nanos max_window_;
  struct Encoder {
    std::string preset;
    std::string tune;
    std::string profile;
  } encoder_;
  std::unique_ptr<TranscodeCache> cache_;
};

// A service over the options. Fails with "playback: CacheDir must not be
// empty" when no cache directory is given. Nothing is created on disk.
platform::Result<std::shared_ptr<Service>> NewService(Options opts);

}  // namespace lw::playback
