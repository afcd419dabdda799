// Recording: one ffmpeg segment writer per armed camera that its schedule
// says should record now, segment placement on the storage pools, the
// recording index, the motion gate and the boot scanner.
//
// Start-up builds the Manager with NewManager and runs Run until shutdown;
// the domain store arms, disarms and re-tunes cameras with StartRecording,
// StopRecording and RestartRecording and reads IsRecording; the motion and
// analytics managers report motion through OnMotion.
//
//   auto mgr = recording::NewManager({.Pool = pool, .Box = box, .Policy = policy,
//                                     .Config = cfg, .Placer = placer, .Pools = pools,
//                                     .Audit = audit});
//   std::thread t([&] { mgr->Run(shutdown); });
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/platform/context.h"
#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/secret/secret.h"

namespace lw::audit {
class Writer;
}
namespace lw::media {
class TranscodeLimiter;
}

namespace lw::recording {

using platform::Context;
using platform::Error;
using platform::Result;

// "recording: camera has no rtsp_url": neither the camera nor its profile
// gives a stream URL.
extern const Error ErrNoStreamURL;
// "recording: record transcode budget full": a transcoding recorder found no
// free slot of the recording transcode budget.
extern const Error ErrRecordTranscodeBusy;

// One placement target: a pool and the directory its segments go under.
struct PoolTarget {
  std::string pool_id;
  std::string base_path;

  friend bool operator==(const PoolTarget&, const PoolTarget&) = default;
};

// Where one segment goes: the primary pool and, for a redundant camera when
// another pool is eligible, the pool of its mirror copy.
struct Placement {
  PoolTarget primary;
  std::optional<PoolTarget> mirror;
};

// Chooses the pools for each finished segment. Called concurrently by every
// running recorder, once per segment and again after a failed placement.
class Placer {
 public:
  virtual ~Placer() = default;
  // `affinityPoolID`: the pool the segment should go to if it can (empty:
  // no preference); `redundant`: ask for a mirror target as well.
  virtual Result<Placement> Place(std::string_view affinityPoolID, bool redundant) = 0;
  // The recorder is done with a placement Place gave: its copies are in
  // place and indexed, or failed.
  virtual void Release(const Placement&) {}
};

// Optionally implemented by a Placer: told about a pool that failed to take
// a segment.
class MarkDegrader {
 public:
  virtual ~MarkDegrader() = default;
  virtual void MarkDegraded(const Context& ctx, std::string_view poolID, std::string_view reason) = 0;
};

// A pool scanned at start and, first in the list, the one whose base path
// holds the in-flight directories.
struct PoolSpec {
  std::string ID;
  std::string BasePath;
};

struct Config {
  std::string Root;                                   // recording root
  std::string PoolName;                               // implicit pool under Root
  std::string PoolID;                                 // id of the implicit pool
  int SegmentSeconds = 5;                             // default segment length
  std::chrono::nanoseconds MotionPreroll = std::chrono::seconds(5);
  std::chrono::nanoseconds MotionPostroll = std::chrono::seconds(15);
  std::string FFmpegBin = "ffmpeg";
  std::string FFprobeBin = "ffprobe";
  std::chrono::nanoseconds ScanLookback = std::chrono::hours(48);
  std::string QuarantineDir;                          // where the scanner puts unusable files
  std::shared_ptr<media::TranscodeLimiter> Transcode;  // the recording budget; null admits all
  int EncoderFPS = 25;
  std::string EncoderPreset = "veryfast";
  std::string EncoderTune = "zerolatency";
  std::string EncoderProfile = "baseline";
};

struct Options {
  std::shared_ptr<platform::db::Pool> Pool;
  std::optional<secret::Box> Box;  // opens camera logins; absent: cameras with a login fail to start
  egress::Policy Policy;
  recording::Config Config;
  std::shared_ptr<recording::Placer> Placer;  // null: every segment under Root/PoolName as PoolID
  std::vector<PoolSpec> Pools;                // the configured pools, in configuration order
  std::shared_ptr<const audit::Writer> Audit;  // null: failed mirror copies are only logged
};

class Manager {
 public:
  virtual ~Manager() = default;

  // True while a recorder runs for the camera (its ffmpeg has not ended).
  virtual bool IsRecording(std::string_view cameraID) = 0;
  // Notes motion on a camera at a time; does nothing unless the camera
  // records in motion mode.
  virtual void OnMotion(std::string_view cameraID, std::string_view tenantID, platform::Time at) = 0;
  // StopRecording, then StartRecording.
  virtual Error RestartRecording(const Context& ctx, std::string_view cameraID) = 0;
  // Reconciles the pools' files with the index, starts every armed camera,
  // then re-evaluates the schedules every 30 s until ctx ends (stopping the
  // recorders of cameras no longer armed or deleted); then stops every
  // recorder, each closing and indexing its segment in flight. Always
  // returns no error.
  virtual Error Run(const Context& ctx) = 0;
  // Starts the camera's recorder unless one runs or its schedule is idle.
  // Errors: ErrNoStreamURL, ErrRecordTranscodeBusy, database, decryption and
  // stream-URL errors, and the recorder's start errors.
  virtual Error StartRecording(const Context& ctx, std::string_view cameraID) = 0;
  // What StartRecording would answer about the camera's stream, without
  // starting anything: ErrNoStreamURL, the stream URL's errors (a blocked
  // or unresolvable address), database and decryption errors; nothing for
  // a camera whose schedule is idle or whose stream may be dialled.
  virtual Error CheckStart(const Context& ctx, std::string_view cameraID) {
    (void)ctx;
    (void)cameraID;
    return {};
  }
  // Stops and forgets the camera's recorder and motion state; the segment
  // in flight is closed and indexed first. Always returns no error.
  virtual Error StopRecording(const Context& ctx, std::string_view cameraID) = 0;
};

// Builds the manager; starts nothing and never fails.
std::shared_ptr<Manager> NewManager(Options options);

}  // namespace lw::recording
