// The recording manager behind the Manager contract of recording.h.
//
// It keeps one Writer per camera that should record now, with the mode it
// was started for (continuous or motion) and, in motion mode, the camera's
// motion state. Run has the boot scanner reconcile the pools, starts every
// armed camera and then re-evaluates the schedules on every tick: a camera
// whose schedule turned idle is stopped, one whose mode changed is
// restarted, one without a recorder is started, and a recorder whose camera
// is no longer armed (disarmed or deleted) is stopped.
//
// A recorder whose ffmpeg ends on its own (the camera rebooted, the network
// dropped) is taken out at once, so IsRecording turns false, and is started
// again after a back-off: 1 s after the first exit, doubling after each run
// shorter than 30 s, at most 30 s. Stopping the camera cancels a pending
// restart.
//
// One recorder per camera at a time: a stopped recorder closes its files in
// the background (StopRecording returns at once), and a start asked for
// meanwhile waits until it is done, as it does while the boot scanner
// repairs the camera's unfinished files.
//
// Locks: mu_ guards the maps and is held only for map work and for a
// writer's Start; each motion state has its own mutex, taken after and
// never together with mu_.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/audit/writer.h"
#include "internal/media/media.h"
#include "internal/recording/motion.h"
#include "internal/recording/recording.h"
#include "internal/recording/scanner.h"
#include "internal/recording/schedule.h"
#include "internal/recording/writer.h"

namespace lw::recording {

// The placer of a manager built without one: every segment to one pool,
// never a mirror, never an error.
class LegacyPlacer : public Placer {
 public:
  LegacyPlacer(std::string poolID, std::string basePath) : target_{std::move(poolID), std::move(basePath)} {}
  Result<Placement> Place(std::string_view, bool) override { return Placement{target_, std::nullopt}; }

 private:
  PoolTarget target_;
};

// Timings that tests shorten; the defaults are the production values.
struct ManagerTuning {
  platform::Nanos tick = std::chrono::seconds(30);
  platform::Nanos first_retry = std::chrono::seconds(1);
  platform::Nanos max_retry = std::chrono::seconds(30);
  // A run at least this long resets the back-off.
  platform::Nanos steady_run = std::chrono::seconds(30);
  // The first wait before a copy that could not be indexed is tried again;
  // it doubles per attempt up to 30 s, for at most 10 attempts.
  platform::Nanos index_retry = std::chrono::seconds(1);
  std::function<platform::Time()> now;  // the wall clock; null: the system's
  // Called by the boot scanner with the path of each unfinished file it is
  // about to repair, once it holds the camera (a seam for tests).
  std::function<void(const std::string& path)> before_repair;
  // Starts the thread of a background task (a stop finishing, a deferred
  // start, a restart, the index retries); throws std::system_error when no
  // thread can be had (EAGAIN under a process or memory limit). Null:
  // std::thread.
  std::function<std::thread(std::function<void()>)> start_thread;
};

// What loadCamera reads for one camera.
struct CameraRec {
  std::string tenantID;
  std::string sourceURL;
  int segSeconds = 0;
  std::string codec;   // "copy" or "h264"
  std::string poolID;  // affinity; may be empty
  bool redundant = false;
  platform::Nanos preroll{0};
  platform::Nanos postroll{0};
};

class RecordingManager : public Manager, public std::enable_shared_from_this<RecordingManager> {
 public:
  RecordingManager(Options options, ManagerTuning tuning);
  ~RecordingManager() override;

  bool IsRecording(std::string_view cameraID) override;
  void OnMotion(std::string_view cameraID, std::string_view tenantID, platform::Time at) override;
  Error RestartRecording(const Context& ctx, std::string_view cameraID) override;
  Error Run(const Context& ctx) override;
  Error StartRecording(const Context& ctx, std::string_view cameraID) override;
  Error CheckStart(const Context& ctx, std::string_view cameraID) override;
  Error StopRecording(const Context& ctx, std::string_view cameraID) override;

  // One schedule pass over the armed cameras (Run calls it every tick).
  void Tick(const Context& ctx);

  // Waits until the camera's recorder, if one is stopping, has placed and
  // indexed its last segment.
  void WaitStopped(std::string_view cameraID);

  // Reads, exposed for tests.
  Result<CameraRec> LoadCamera(const Context& ctx, const std::string& cameraID);
  Result<std::vector<ScheduleRow>> LoadSchedule(const Context& ctx, const std::string& cameraID);
  // The mode a camera's recorder runs in; nullopt when none is registered.
  std::optional<RecordState> RunningMode(std::string_view cameraID);

 private:
  struct SegCopy {
    std::string path;
    std::string poolID;
    platform::Time startWall;
    platform::Time endWall;
  };
  struct DecidedCopies {
    bool keep = false;
    std::vector<SegCopy> copies;
  };
  struct MotionState {
    MotionState(platform::Nanos pre, platform::Nanos post) : gate(pre, post) {}
    std::mutex mu;
    MotionGate gate;
    std::map<int64_t, std::vector<SegCopy>> copies;
    // Takes the copies of decided segments out of `copies`. Call with mu held.
    std::vector<DecidedCopies> Collect(const std::vector<Decision>& decisions);
  };
  struct Entry {
    std::shared_ptr<Writer> writer;
    RecordState mode = StateIdle;  // the mode the recorder was started for
    uint64_t gen = 0;
    platform::Clock::time_point started{};
  };
  struct Restart {
    uint64_t gen = 0;
    platform::CancelFunc cancel;
  };

  // The armed, not deleted cameras; nullopt when they cannot be read.
  std::optional<std::vector<std::string>> ArmedCameras(const Context& ctx);
  // The cameras with a recorder or a pending restart, with its generation.
  std::map<std::string, uint64_t, std::less<>> RecorderGenerations();
  // Stops the recorders (and pending restarts) of `before` whose camera is
  // not in `armed`, unless replaced since.
  void StopUnarmed(const Context& ctx, const std::map<std::string, uint64_t, std::less<>>& before,
                   const std::vector<std::string>& armed);
  Result<std::optional<media::Credentials>> LoadCredentials(const Context& ctx, const std::string& cameraID);
  // What a start needs: the camera, the mode its schedule asks for now and
  // its stream URL pinned to a checked address. nullopt when the schedule
  // is idle (nothing to start).
  struct StartPlan {
    CameraRec cam;
    RecordState state = StateIdle;
    std::string url;
  };
  Result<std::optional<StartPlan>> PlanStart(const Context& ctx, const std::string& cameraID);
  // With mu_ held: true (and the start noted for later) when the camera's
  // previous recorder is still stopping or the boot scanner is repairing
  // its files.
  bool DeferStart(const std::string& cameraID);
  // A recorder's stop is complete: a start that waited for it is made.
  void FinishStop(const std::string& cameraID);
  void StartDeferred(const std::string& cameraID);
  void WaitStops();
  // The boot scanner's hold on a camera's in-flight files: refused while a
  // recorder runs or stops for the camera; no recorder starts while held.
  bool ClaimForScan(const std::string& cameraID);
  void ReleaseScanClaim(const std::string& cameraID);
  void OnWriterExit(const std::string& cameraID, uint64_t gen);
  void RestartAfterExit(const std::string& cameraID, uint64_t gen);
  void StopAll();
  // Runs fn on a detached thread counted in tasks_. False, with nothing
  // counted and fn not run, when no thread can be had: the caller then does
  // the work itself.
  bool Spawn(std::function<void()> fn);
  // The rest of a stop once the camera's writer left the map: the writer
  // closes its files, the motion state is flushed, a waiting start is made.
  void FinishStopping(const std::string& cameraID, const std::shared_ptr<Writer>& writer);
  void Flush(const std::shared_ptr<MotionState>& state);

  void IndexSegment(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy);
  void MotionIndexSegment(const std::string& tenantID, const std::string& cameraID,
                          const std::weak_ptr<MotionState>& owner, const SegCopy& copy);
  void ApplyDecisions(const std::string& tenantID, const std::string& cameraID,
                      const std::vector<DecidedCopies>& decided);
  // Probes and indexes one placed copy; one that cannot be indexed now
  // (descriptors or the database briefly unavailable) is queued for retry.
  void RegisterCopy(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy, bool motion);
  // One attempt of RegisterCopy: true once indexed (or the file is gone).
  bool TryRegister(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy, bool motion,
                   bool lastTry);
  void QueueIndexRetry(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy, bool motion);
  void RetryIndexLoop();
  void DiscardSeg(const SegCopy& copy);
  void AuditMirrorDegraded(const std::string& tenantID, const std::string& cameraID);

  platform::Time Now() const { return tuning_.now ? tuning_.now() : platform::Now(); }

  std::shared_ptr<platform::db::Pool> pool_;
  std::optional<secret::Box> box_;
  egress::Policy policy_;
  Config cfg_;
  std::shared_ptr<Placer> placer_;
  std::shared_ptr<const audit::Writer> audit_;
  std::vector<ScanPool> scanPools_;
  std::string spoolBase_;
  Scanner scanner_;
  ManagerTuning tuning_;

  Context life_ = Context::Background();
  platform::CancelFunc endLife_;
  platform::WaitGroup tasks_;

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> writers_;
  std::map<std::string, std::shared_ptr<MotionState>, std::less<>> motionStates_;
  std::map<std::string, Restart, std::less<>> restarts_;
  std::map<std::string, int, std::less<>> failures_;  // exits in a row without a steady run
  // Cameras whose recorder was taken out and is still closing its files;
  // no other recorder starts for them until it is done.
  std::set<std::string, std::less<>> stopping_;
  // Cameras whose in-flight files the boot scanner is repairing (count of
  // holds).
  std::map<std::string, int, std::less<>> scanClaims_;
  // Cameras whose start waits for a stop or a scanner's hold to end.
  std::set<std::string, std::less<>> deferred_;
  std::condition_variable stopCv_;
  uint64_t nextGen_ = 0;

  // Copies waiting for another indexing attempt, worked off by one task
  // that runs while any wait.
  struct IndexRetry {
    std::string tenantID;
    std::string cameraID;
    SegCopy copy;
    bool motion = false;
    int attempts = 0;
    platform::Clock::time_point due{};
  };
  std::mutex retryMu_;
  std::vector<IndexRetry> indexRetries_;
  bool retrying_ = false;
};

// The wait before a recorder is started again after `failures` earlier
// exits in a row: `first`, doubled per earlier exit, at most `max`.
platform::Nanos RestartDelay(int failures, platform::Nanos first, platform::Nanos max);

// NewManager with tuned timings.
std::shared_ptr<RecordingManager> NewTunedManager(Options options, ManagerTuning tuning);

}  // namespace lw::recording
