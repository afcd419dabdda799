// Live view over HLS.
//
// The first request for a stream (a Key: tenant, camera, profile) starts one
// `ffmpeg` that pulls the camera's RTSP stream and writes a short rolling
// playlist with fragmented-MP4 segments into the stream's own directory under
// the cache directory; every later viewer of that stream shares the process
// and reads the same files. A session nobody asked for during the idle
// time-out is stopped and its directory deleted by the reaper (Run).
//
// A session whose `ffmpeg` has ended (camera lost, stream over, process
// killed) counts as gone: Lookup no longer finds it, the reaper removes it,
// and the next Acquire for its key stops it and starts a fresh one.
//
// Starts of one key are serialised: a request that arrives while the key's
// session is starting waits for that start and shares its outcome, and a new
// start waits until an earlier session of the key has been stopped and its
// directory removed, so two processes never write one directory and a stop
// never deletes the files of the session that replaced it.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/media/media.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::live {

using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Nanos;
using platform::Result;

// "live: unavailable": `ffmpeg` cannot be found; also wrapped by the other
// failures to set a session up (no frame rate for transcoding, mkdir, start).
extern const Error ErrLiveUnavailable;
// "live: capacity exhausted": the session limit is reached or no transcode
// slot is free.
extern const Error ErrLiveBusy;
// "live: start timeout": no playlist within the start time-out.
extern const Error ErrLiveStartTimeout;
// "live: stream unreachable": `ffmpeg` ended before writing a playlist, and
// not because the camera refused the login (that is
// media::ErrStreamUnauthorized).
extern const Error ErrStreamUnreachable;
// "live: segment not found": the playlist or a segment is not readable, or
// the name is not one a session serves.
extern const Error ErrSegmentNotFound;

// One delivered stream.
struct Key {
  std::string Tenant;
  std::string Camera;
  std::string Profile;

  // The session directory's name: tenant "_" camera "_" profile.
  std::string dir() const;

  friend auto operator<=>(const Key&, const Key&) = default;
};

// The settings of a Manager. NewManager replaces an empty or non-positive
// value by its default.
struct Config {
  std::string CacheDir;             // parent of the session directories ("/var/cache/vms")
  std::string FFmpegBin;            // program to run ("ffmpeg")
  int MaxSessions = 0;              // most sessions registered or starting (8)
  Nanos SegmentDuration{0};         // target segment length (1 s)
  Nanos IdleTimeout{0};             // a session not requested for longer is stopped (30 s)
  Nanos StartTimeout{0};            // longest wait for the first playlist (10 s)
  // The transcode budget shared with WebRTC and playback; null: no limit.
  std::shared_ptr<media::TranscodeLimiter> Transcode;
  // Encoder settings for transcoded sessions, used as given.
  int EncoderFPS = 0;
  std::string EncoderPreset;
  std::string EncoderTune;
  std::string EncoderProfile;
};

// A file of a session with its content type.
struct SegmentFile {
  std::string data;
  std::string content_type;
};

// One running `ffmpeg` and its directory. Shared by the manager and every
// request that uses it; the files may disappear at any time once the session
// is stopped, which Manifest and Segment report as ErrSegmentNotFound.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The current playlist "index.m3u8"; ErrSegmentNotFound when unreadable.
  // Its #EXT-X-TARGETDURATION is the session's own, which never changes
  // while the stream lasts (ffmpeg's follows the segments in its window).
  Result<std::string> Manifest() const;
  // The file `name` of the session: "init.mp4" ("video/mp4") or
  // "seg_<digits>.m4s" ("video/iso.segment"); any other name, or a file that
  // cannot be read, gives ErrSegmentNotFound.
  Result<SegmentFile> Segment(std::string_view name) const;

  // The session directory.
  const std::filesystem::path& Dir() const { return dir_; }
  // True once the session's `ffmpeg` has ended and been waited for.
  bool Exited() const { return done_.Done(); }

 private:
  friend class Manager;
  Session() = default;

  // Kills `ffmpeg` (without waiting).
  void kill() const { cancel_(); }
  // Kills `ffmpeg`, waits for it at most 3 s, deletes the directory and
  // returns the transcode slot (once).
  void stop();

  std::filesystem::path dir_;
  platform::CancelFunc cancel_;
  platform::Context done_ = platform::Context::Background();  // ends when ffmpeg has been waited for
  std::thread waiter_;
  Clock::time_point lastAccess_{};  // guarded by the manager's mutex
  bool transcode_ = false;
  // The target duration served, in whole seconds: set at start to the
  // longest segment the session's settings can produce, raised only when a
  // segment of a passed-through stream turns out longer (its keyframe
  // interval is the camera's).
  mutable std::atomic<int64_t> target_{1};
  std::shared_ptr<media::TranscodeLimiter> limiter_;
  std::once_flag released_;
};

// The result of Acquire: the session and whether this call started it.
struct Acquired {
  std::shared_ptr<Session> session;
  bool created = false;
};

class Manager {
 public:
  Manager(egress::Policy policy, Config cfg);
  // Stops every session still registered.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The running session of the key, or a newly started one: the URL is pinned
  // with creds through the egress policy, a transcode slot is taken for
  // media::PipelineTranscode, `ffmpeg` is started in the key's directory and
  // the call waits (up to the start time-out) for the first playlist. Fails
  // with ErrLiveBusy at the session limit or without a transcode slot, with
  // media::PinURL's errors, ErrLiveUnavailable (itself when `ffmpeg` is
  // missing), ErrLiveStartTimeout, media::ErrStreamUnauthorized or
  // ErrStreamUnreachable. `created` is true only for the call that started
  // the session. A request that finds the key's session starting waits for
  // that start (or for ctx to end) and shares its outcome.
  Result<Acquired> Acquire(const Context& ctx, const Key& key, std::string_view rawURL,
                           const media::Credentials* creds, media::Pipeline pipeline);

  // The registered, running session of the key with its last access set to
  // now; null when there is none. Never starts a session.
  std::shared_ptr<Session> Lookup(const Key& key);

  // The reaper: every 2 s stops the sessions idle for longer than the idle
  // time-out and those whose `ffmpeg` has ended; when ctx ends, stops every
  // session and returns. Acquire refuses new sessions from then on.
  void Run(const Context& ctx);

  // One pass of the reaper.
  void ReapIdle();

  // Stops every registered session of the camera (all its profiles), as
  // the reaper does; a session still starting is left to the reaper.
  void StopCamera(std::string_view tenant, std::string_view camera);

  // Replaces the clock that stamps and judges last access (for tests).
  void SetClock(std::function<Clock::time_point()> now);

  // The configuration with its defaults applied.
  const Config& config() const { return cfg_; }

 private:
  struct Pending;
  struct EncParams {
    int FPS = 0;
    std::string Preset;
    std::string Tune;
    std::string Profile;
  };

  Result<std::shared_ptr<Session>> startSession(const std::filesystem::path& dir, const std::string& pinned,
                                                media::Pipeline pipeline) const;
  std::vector<std::string> hlsArgs(const std::filesystem::path& dir, const std::string& pinned,
                                   media::Pipeline pipeline) const;
  // Starts the key's session as the one caller allowed to (the key is in
  // starting_); `dead` is a session of the key to stop first, or null.
  Result<std::shared_ptr<Session>> lead(const Context& ctx, const Key& key, std::string_view rawURL,
                                        const media::Credentials* creds, media::Pipeline pipeline,
                                        std::shared_ptr<Session> dead);
  // Stops sessions already taken out of the map (their keys counted in
  // retiring_), then uncounts them.
  void retire(std::vector<std::pair<Key, std::shared_ptr<Session>>> gone);
  // Takes the registered sessions for which pred holds (called under mu_)
  // out of the registry and retires them.
  void retireWhere(const std::function<bool(const Key&, const Session&)>& pred);
  void stopAll();

  egress::Policy policy_;
  Config cfg_;
  EncParams enc_;

  std::mutex mu_;
  std::condition_variable cv_;  // a start finished, a stop finished, or a waiter's ctx ended
  std::map<Key, std::shared_ptr<Session>> sessions_;
  std::map<Key, std::shared_ptr<Pending>> starting_;
  std::map<Key, int> retiring_;  // stops in progress per key
  bool closed_ = false;
  std::function<Clock::time_point()> now_;
};

// A Manager with the defaults applied to cfg. Never fails.
std::shared_ptr<Manager> NewManager(egress::Policy policy, Config cfg);

}  // namespace lw::live
