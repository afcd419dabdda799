// The segment writer: one ffmpeg child that pulls one camera's RTSP stream
// and cuts it into fixed-length fragmented-MP4 segments in the camera's
// in-flight directory, plus four threads: the output reader, which reads
// the list of finished segments that ffmpeg prints (CSV on standard output)
// and times each one as its line arrives; the placer, which places the
// listed segments on a pool one after the other (a slow placement delays
// the next placement, never the next segment's times); the error reader,
// which logs ffmpeg's error lines with any stream login removed; and the
// waiter.
//
// The recording manager builds, starts and stops writers; a writer never
// restarts its ffmpeg. When ffmpeg ends on its own (the camera dropped the
// stream), the writer calls its on_exit callback so that the manager can
// start a new recorder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/recording/recording.h"

namespace lw::recording {

using platform::Time;

// Encoder settings, used only when transcoding.
struct EncParams {
  int fps = 25;
  std::string preset;
  std::string tune;
  std::string profile;
};

// Receives one placed copy: its final path, pool id and wall-clock start
// and end.
using IndexFunc = std::function<void(const std::string& path, const std::string& poolID, Time start, Time end)>;

struct WriterConfig {
  std::string camera_id;
  std::string tenant_id;
  std::string pinned_url;    // carries the stream login: never logged
  std::string inflight_dir;  // <spool base>/<tenant>/<camera>/_inflight
  std::string ffmpeg_bin;
  int seg_seconds = 5;
  std::string codec_target;  // "h264" transcodes; anything else copies
  EncParams enc;
  std::shared_ptr<media::TranscodeLimiter> limiter;
  std::shared_ptr<Placer> placer;
  bool redundant = false;
  IndexFunc index;
  // A pool that failed to take a segment (pool id, reason).
  std::function<void(const std::string& poolID, const std::string& reason)> mark_degraded;
  // A mirror copy that failed (tenant id, camera id).
  std::function<void(const std::string& tenantID, const std::string& cameraID)> mirror_degraded;
  // ffmpeg ended without Stop being called.
  std::function<void()> on_exit;
  std::function<Time()> now;  // the wall clock; null: the system's
  // Starts one of the writer's threads; throws std::system_error when no
  // thread can be had. Null: std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
};

class Writer {
 public:
  explicit Writer(WriterConfig cfg);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The pool the first segment should go to (the camera's configured pool,
  // possibly empty). Set before Start.
  void SetAffinity(std::string poolID);

  // Takes a transcode slot when transcoding (ErrRecordTranscodeBusy when
  // none is free), creates the in-flight directory, moves any unfinished
  // ".part" file of an earlier recorder aside so that ffmpeg cannot
  // overwrite it, and starts ffmpeg tied to ctx. When one of the writer's
  // threads cannot be started, ffmpeg is ended again and nothing is left
  // running. Errors:
  //   recording: mkdir inflight: <cause>
  //   recording: ffmpeg not found: <cause>
  //   recording: start: <cause>
  Error Start(const Context& ctx);

  // Asks ffmpeg to finish (SIGINT), so that the segment in flight is
  // closed, placed and indexed; kills it when it has not ended 5 s later.
  // Then waits up to 15 s for the placer to place what ffmpeg listed
  // last, and returns the transcode slot. Safe to call more than once and
  // before Start.
  void Stop();

  // True once ffmpeg has ended (on its own or by Stop).
  bool Exited() const;
  // The wall time taken right after ffmpeg started (its first segment ends
  // after it).
  Time StartWall() const;

  // Places one finished in-flight file as segment number `seq`: flush,
  // ask the placer, move it into place (failing over to another pool when
  // the first refuses it), index it, and copy it to the mirror pool when
  // there is one. The placer calls it for every listed segment.
  Error PlaceSegment(const std::string& partPath, Time start, Time end, int64_t seq);

  struct State;

 private:
  struct Threads;
  std::shared_ptr<State> st_;
  std::mutex threads_mu_;
  std::unique_ptr<Threads> threads_;
};

// The ffmpeg arguments of a recorder.
std::vector<std::string> RecordArgs(std::string_view url, std::string_view pattern, int segSeconds,
                                    std::string_view codecTarget, const EncParams& enc);

// Turns the times of ffmpeg's segment list (seconds on the stream's clock)
// into wall-clock times: each segment ends about when its list line
// arrives, consecutive segments meet while the stream and monotonic clocks
// agree within a fraction of a second, and each starts after its
// predecessor started. Lengths and spacing are measured on the monotonic
// clock (the arrival as both clocks read it); the wall clock only anchors
// them, and is taken afresh when it steps (NTP), so a step in either
// direction moves the following segments with it and leaves every segment
// its true length.
class SegmentClock {
 public:
  std::pair<Time, Time> Place(Time arrival, platform::Clock::time_point arrivalMono, double listStart,
                              double listEnd);

 private:
  bool anchored_ = false;
  platform::Clock::time_point zero_{};  // the list's time 0 on the monotonic clock
  platform::Nanos wallOffset_{0};       // wall minus monotonic reading
  struct Last {
    Time start, end;
    platform::Nanos wallOffset;
  };
  std::optional<Last> last_;  // the previous segment
};

// One line of ffmpeg's CSV segment list: "name,start,end".
struct SegmentLine {
  std::string name;
  double start = 0;
  double end = 0;
};
std::optional<SegmentLine> ParseSegmentLine(std::string_view line);

// The text with the user information ("user:password@") of every rtsp:// and
// rtsps:// URL in it removed.
std::string RedactStreamLogins(std::string_view text);

}  // namespace lw::recording
