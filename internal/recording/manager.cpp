/*
 * Keeps a recorder running for each armed camera whose schedule asks for one, and indexes the
 * segments it closes. Run repairs leftovers, starts the armed cameras, then lets Tick bring the
 * recorders in line with the database until its context ends. The maps under mu_ keep a camera's
 * in-flight files with one owner: a running writer, a stopping one or the scanner; a start that
 * comes too early waits in deferred_. Closed segments are registered at once or held by a motion
 * gate until it decides. Slow work runs outside the lock, on tasks counted in tasks_.
 */
#include "internal/recording/manager.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <system_error>
#include <thread>

#include "internal/media/probe.h"
#include "internal/platform/log.h"
#include "internal/recording/segment.h"

namespace lw::recording {

using platform::Errorf;
using platform::Fail;
using platform::Time;
namespace db = platform::db;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kIndexTimeout = 10s;
constexpr auto kAuditTimeout = 5s;

// Fills in settings that were left out. For the two motion times only a negative value counts as
// left out, so an explicit 0 is kept; for the numbers of seconds and frames 0 is replaced too.
Config WithDefaults(Config c) {
  if (c.PoolName.empty()) c.PoolName = "local";
  if (c.SegmentSeconds <= 0) c.SegmentSeconds = 5;
  if (c.MotionPreroll < platform::Nanos(0)) c.MotionPreroll = 5s;
  if (c.MotionPostroll < platform::Nanos(0)) c.MotionPostroll = 15s;
  if (c.FFmpegBin.empty()) c.FFmpegBin = "ffmpeg";
  if (c.FFprobeBin.empty()) c.FFprobeBin = "ffprobe";
  if (c.ScanLookback < platform::Nanos(1)) c.ScanLookback = 48h;
  if (c.QuarantineDir.empty()) c.QuarantineDir = JoinPath({c.Root, "quarantine"});
  if (c.EncoderFPS <= 0) c.EncoderFPS = 25;
  if (c.EncoderPreset.empty()) c.EncoderPreset = "veryfast";
  if (c.EncoderTune.empty()) c.EncoderTune = "zerolatency";
  if (c.EncoderProfile.empty()) c.EncoderProfile = "baseline";
  return c;
}

// The result has at least one pool, which the constructor relies on when it takes the first as its
// spool base. Without configured pools it is the pool name under the root, so c must already carry
// its defaults.
std::vector<ScanPool> ScanPoolsOf(const Options& o, const Config& c) {
  std::vector<ScanPool> pools;
  for (const PoolSpec& p : o.Pools) pools.push_back({p.ID, p.BasePath});
  if (pools.empty()) pools.push_back({c.PoolID, JoinPath({c.Root, c.PoolName})});
  return pools;
}

Time TruncateToMillis(Time t) { return Time(std::chrono::milliseconds(platform::UnixMilli(t))); }

}  // namespace

// Turns the gate's decisions, which name segments by start time, into the files waiting under that
// time. The copies of a mirrored segment share one start and so leave together. The caller must
// hold the state's mutex.
std::vector<RecordingManager::DecidedCopies> RecordingManager::MotionState::Collect(
    const std::vector<Decision>& decisions) {
  std::vector<DecidedCopies> out;
  for (const Decision& d : decisions) {
    auto it = copies.find(d.StartMS);
    // A decision with no waiting copies is skipped, so a segment's files are handed out once.
    if (it == copies.end()) continue;
    out.push_back(DecidedCopies{d.Keep, std::move(it->second)});
    copies.erase(it);
  }
  return out;
}

// ---- construction ------------------------------------------------------------------------

RecordingManager::RecordingManager(Options options, ManagerTuning tuning)
    : pool_(std::move(options.Pool)),
      box_(std::move(options.Box)),
      policy_(options.Policy),
      cfg_(WithDefaults(std::move(options.Config))),
      placer_(options.Placer),
      audit_(std::move(options.Audit)),
      scanPools_(ScanPoolsOf(options, cfg_)),
      spoolBase_(scanPools_.front().base_path),
      scanner_(pool_, scanPools_, cfg_.FFmpegBin, cfg_.FFprobeBin, cfg_.QuarantineDir, cfg_.ScanLookback,
               tuning.now),
      tuning_(std::move(tuning)) {
  // Without a placer, segments go to the single pool under the root that ScanPoolsOf also falls
  // back to.
  if (!placer_) placer_ = std::make_shared<LegacyPlacer>(cfg_.PoolID, JoinPath({cfg_.Root, cfg_.PoolName}));
  // The scanner runs within Run, while the manager lives.
  scanner_.SetOwnership({.claim = [this](const std::string& id) { return ClaimForScan(id); },
                         .release = [this](const std::string& id) { ReleaseScanClaim(id); },
                         .before_repair = tuning_.before_repair});
  // The recorders live on a context of the manager's own. Were they tied to the one given to Run,
  // its end would cut them off before the last segment is closed and indexed.
  auto [life, cancel] = platform::WithCancel(Context::Background());
  life_ = life;
  endLife_ = cancel;
}

RecordingManager::~RecordingManager() {
  // Ending the context first keeps deferred starts and restarts from bringing up new recorders,
  // and lets the retry loop finish, so that the wait below can end.
  endLife_();
  StopAll();
  tasks_.Wait();
}

// The manager must be held by a shared_ptr, because its callbacks and tasks use weak_from_this and
// shared_from_this.
std::shared_ptr<Manager> NewManager(Options options) {
  return std::make_shared<RecordingManager>(std::move(options), ManagerTuning{});
}

std::shared_ptr<RecordingManager> NewTunedManager(Options options, ManagerTuning tuning) {
  return std::make_shared<RecordingManager>(std::move(options), std::move(tuning));
}

// ---- the loop ------------------------------------------------------------------------------

Error RecordingManager::Run(const Context& ctx) {
  // Leftovers are repaired before the first recorder starts. A failure here, or in a single start
  // below, is logged and does not end Run; the ticks try the cameras again.
  if (Error e = scanner_.Reconcile(ctx)) log::Warn("recording: boot reconcile failed", "err", e);
  for (const std::string& id : ArmedCameras(ctx).value_or(std::vector<std::string>{})) {
    if (Error e = StartRecording(ctx, id))
      log::Warn("recording: resume camera failed", "camera_id", id, "err", e);
  }
  while (ctx.Sleep(tuning_.tick)) Tick(ctx);
  // The recorders, those stopping in the background included, finish their
  // segments in flight while the manager's own context still lets them be
  // indexed; a recorder started meanwhile is killed with the context and
  // stopped by the second pass.
  StopAll();
  WaitStops();
  // After this the retry loop gives up its queue, and restarts and deferred starts return without
  // doing anything. Copies still not indexed are left for the boot scanner.
  endLife_();
  StopAll();
  tasks_.Wait();
  return {};
}

void RecordingManager::Tick(const Context& ctx) {
  // Taken before the armed list is read, so that a recorder started by a
  // request that armed its camera after the read is left alone.
  const auto before = RecorderGenerations();
  const std::optional<std::vector<std::string>> armed = ArmedCameras(ctx);
  // No list means the database could not be read, which is not the same as an empty list. Treating
  // it as empty would stop all recorders on a passing failure.
  if (!armed) return;
  StopUnarmed(ctx, before, *armed);
  for (const std::string& id : *armed) {
    auto rows = LoadSchedule(ctx, id);
    if (!rows.has_value()) {
      log::Warn("recording: tick load schedule failed", "camera_id", id, "err", rows.error());
      continue;
    }
    const RecordState state = ResolveState(*rows, Now());
    if (state == StateIdle) {
      if (Error e = StopRecording(ctx, id)) log::Warn("recording: tick stop failed", "camera_id", id, "err", e);
      continue;
    }
    // A recorder keeps the mode it was started in, so a schedule that moves between continuous and
    // motion needs a restart. With the mode unchanged the start below returns at once if a writer
    // exists, and otherwise brings the camera back.
    std::optional<RecordState> running = RunningMode(id);
    if (running && *running != state) {
      if (Error e = RestartRecording(ctx, id))
        log::Warn("recording: tick mode bounce failed", "camera_id", id, "err", e);
    } else if (Error e = StartRecording(ctx, id)) {
      log::Warn("recording: tick start failed", "camera_id", id, "err", e);
    }
  }
}

std::optional<std::vector<std::string>> RecordingManager::ArmedCameras(const Context& ctx) {
  auto rows = pool_->Query(ctx, "SELECT id::text FROM cameras WHERE recording_enabled AND deleted_at IS NULL");
  if (!rows.has_value()) {
    log::Warn("recording: list armed cameras failed", "err", rows.error());
    return std::nullopt;
  }
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const db::Row& r : *rows) {
    std::string id;
    // One unreadable row makes the whole list unknown, since a camera missing from a partial list
    // would be stopped as unarmed.
    if (Error e = r.Scan(id)) {
      log::Warn("recording: scan armed camera id failed", "err", e);
      return std::nullopt;
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

std::map<std::string, uint64_t, std::less<>> RecordingManager::RecorderGenerations() {
  std::map<std::string, uint64_t, std::less<>> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : writers_) out[id] = e.gen;
  // emplace does not overwrite, so a camera that has both a writer and a pending restart is listed
  // with the writer's generation.
  for (const auto& [id, r] : restarts_) out.emplace(id, r.gen);
  return out;
}

void RecordingManager::StopUnarmed(const Context& ctx, const std::map<std::string, uint64_t, std::less<>>& before,
                                   const std::vector<std::string>& armed) {
  if (before.empty()) return;
  const std::set<std::string_view> armedSet(armed.begin(), armed.end());
  for (const auto& [id, gen] : before) {
    if (armedSet.contains(id)) continue;
    {
      std::lock_guard lk(mu_);
      auto w = writers_.find(id);
      auto r = restarts_.find(id);
      // Stops only what was there when the tick began. If generation 7 was seen and 9 runs now,
      // the camera was started again meanwhile and is left alone.
      const bool same = (w != writers_.end() && w->second.gen == gen) || (r != restarts_.end() && r->second.gen == gen);
      if (!same) continue;
    }
    // The lock has been released by now, because StopRecording takes it itself.
    log::Info("recording: camera no longer armed, stopping its recorder", "camera_id", id);
    if (Error e = StopRecording(ctx, id)) log::Warn("recording: tick stop failed", "camera_id", id, "err", e);
  }
}

// ---- starting and stopping ---------------------------------------------------------------------

bool RecordingManager::IsRecording(std::string_view cameraID) {
  std::lock_guard lk(mu_);
  auto it = writers_.find(cameraID);
  // After ffmpeg ends, the entry stays until the restart task removes it, so the writer is asked
  // as well.
  return it != writers_.end() && !it->second.writer->Exited();
}

std::optional<RecordState> RecordingManager::RunningMode(std::string_view cameraID) {
  std::lock_guard lk(mu_);
  auto it = writers_.find(cameraID);
  if (it == writers_.end()) return std::nullopt;
  return it->second.mode;
}

// The caller must hold mu_. Returns true when a stop or a scan still owns the camera's files, and
// notes the wish once however often it is repeated. FinishStop or ReleaseScanClaim makes the start
// later.
bool RecordingManager::DeferStart(const std::string& cameraID) {
  if (!stopping_.count(cameraID) && !scanClaims_.count(cameraID)) return false;
  deferred_.insert(cameraID);
  return true;
}

// Gathers from the database what a start needs, without holding mu_. There are three results: an
// error, no plan because the schedule is idle now, or a full plan. The stream address is checked
// before the schedule, so a camera without one is reported even while idle.
Result<std::optional<RecordingManager::StartPlan>> RecordingManager::PlanStart(const Context& ctx,
                                                                                 const std::string& cameraID) {
  StartPlan plan;
  LW_TRY(plan.cam, LoadCamera(ctx, cameraID));
  if (plan.cam.sourceURL.empty()) return platform::Fail(ErrNoStreamURL);
  LW_TRY(auto rows, LoadSchedule(ctx, cameraID));
  plan.state = ResolveState(rows, Now());
  if (plan.state == StateIdle) return std::optional<StartPlan>();
  LW_TRY(auto creds, LoadCredentials(ctx, cameraID));
  // A camera without a stored login passes a null pointer.
  LW_TRY(plan.url, media::PinURL(ctx, plan.cam.sourceURL, creds ? &*creds : nullptr, policy_));
  return std::optional<StartPlan>(std::move(plan));
}

// A dry run of the planning. An idle schedule is no error here, since a start would also succeed
// without recording.
Error RecordingManager::CheckStart(const Context& ctx, std::string_view cameraID) {
  auto plan = PlanStart(ctx, std::string(cameraID));
  return plan ? Error() : plan.error();
}

// Checks under the lock, plans without it, then checks again before the writer starts. The
// database work thus does not block other cameras, and of two callers starting the same camera
// only the first gets a writer in.
Error RecordingManager::StartRecording(const Context& ctx, std::string_view cameraIDView) {
  const std::string cameraID(cameraIDView);
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (writers_.count(cameraID) || DeferStart(cameraID)) return {};
    // Drawn before the writer exists because its exit callback carries it. A start that comes to
    // nothing leaves a gap in the numbers, which does no harm since they are compared only for
    // equality.
    gen = ++nextGen_;
  }
  LW_TRY(std::optional<StartPlan> plan, PlanStart(ctx, cameraID));
  if (!plan) return {};
  const CameraRec& cam = plan->cam;
  const RecordState state = plan->state;
  std::string url = std::move(plan->url);

  // The manager holds the writer and the writer holds these callbacks, so a strong pointer would
  // form a cycle and keep both alive. A callback that comes after the manager is gone does
  // nothing.
  std::weak_ptr<RecordingManager> weak = weak_from_this();
  std::shared_ptr<MotionState> motion;
  IndexFunc index;
  const std::string tenantID = cam.tenantID;
  if (state == StateMotion) {
    motion = std::make_shared<MotionState>(cam.preroll, cam.postroll);
    // The callback remembers which gate belongs to its writer, so a late segment is not fed to the
    // gate of a newer recorder for the same camera.
    std::weak_ptr<MotionState> owner = motion;
    index = [weak, tenantID, cameraID, owner](const std::string& path, const std::string& poolID, Time start,
                                              Time end) {
      if (auto self = weak.lock()) self->MotionIndexSegment(tenantID, cameraID, owner, {path, poolID, start, end});
    };
  } else {
    index = [weak, tenantID, cameraID](const std::string& path, const std::string& poolID, Time start, Time end) {
      if (auto self = weak.lock()) self->IndexSegment(tenantID, cameraID, {path, poolID, start, end});
    };
  }

  WriterConfig wc;
  wc.camera_id = cameraID;
  wc.tenant_id = tenantID;
  wc.pinned_url = std::move(url);
  wc.inflight_dir = JoinPath({spoolBase_, tenantID, cameraID, "_inflight"});
  wc.ffmpeg_bin = cfg_.FFmpegBin;
  wc.seg_seconds = cam.segSeconds;
  wc.codec_target = cam.codec;
  wc.enc = EncParams{cfg_.EncoderFPS, cfg_.EncoderPreset, cfg_.EncoderTune, cfg_.EncoderProfile};
  wc.limiter = cfg_.Transcode;
  wc.placer = placer_;
  wc.redundant = cam.redundant;
  wc.index = std::move(index);
  wc.mark_degraded = [weak](const std::string& poolID, const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    // Only a placer that also implements MarkDegrader is told about a failing pool; with other
    // placers the report is dropped.
    if (auto* md = dynamic_cast<MarkDegrader*>(self->placer_.get())) md->MarkDegraded(self->life_, poolID, reason);
  };
  wc.mirror_degraded = [weak](const std::string& tenant, const std::string& camera) {
    if (auto self = weak.lock()) self->AuditMirrorDegraded(tenant, camera);
  };
  wc.on_exit = [weak, cameraID, gen] {
    if (auto self = weak.lock()) self->OnWriterExit(cameraID, gen);
  };
  wc.now = tuning_.now;
  auto writer = std::make_shared<Writer>(std::move(wc));
  writer->SetAffinity(cam.poolID);

  // The writer starts under the lock that claims of the boot scanner and
  // stopping writers take, so that it never shares the camera's in-flight
  // files with either.
  std::lock_guard lk(mu_);
  // The camera may have been started, stopped or claimed during planning. The writer built above
  // is then dropped without having been started.
  if (writers_.count(cameraID) || DeferStart(cameraID)) return {};
  // The writer gets the manager's context, not the caller's, so recording goes on after the
  // request that started it has ended.
  if (Error e = writer->Start(life_)) return e;
  // The lock is still held, so an ffmpeg that ends at once, or a first segment that closes early,
  // has its handler wait until the writer and its gate are registered. If Start fails, nothing is
  // entered.
  writers_[cameraID] = Entry{writer, state, gen, platform::Clock::now()};
  if (motion) motionStates_[cameraID] = motion;
  return {};
}

// Takes the camera off the books and returns, usually before its writer has ended. Until
// FinishStop the camera stays in stopping_, and new starts are deferred. Calling it for a camera
// that is not recording is harmless and also calls off a pending restart.
Error RecordingManager::StopRecording(const Context&, std::string_view cameraIDView) {
  const std::string cameraID(cameraIDView);
  std::shared_ptr<Writer> writer;
  {
    std::lock_guard lk(mu_);
    if (auto it = writers_.find(cameraID); it != writers_.end()) {
      writer = it->second.writer;
      writers_.erase(it);
      // Done under the same lock as the removal, so there is no moment in which the camera looks
      // free while its writer still uses the in-flight files.
      stopping_.insert(cameraID);
    }
    if (auto it = restarts_.find(cameraID); it != restarts_.end()) {
      it->second.cancel();
      restarts_.erase(it);
    }
    // A deliberate stop clears the failure count, so the next crash waits the shortest delay
    // again.
    if (auto it = failures_.find(cameraID); it != failures_.end()) failures_.erase(it);
    // A start waiting for an earlier stop is called off by this one.
    deferred_.erase(cameraID);
  }
  if (!writer) return {};
  // The writer closes, places and indexes its segment in flight in the
  // background (that may take the grace periods of a stuck ffmpeg); the
  // caller goes on at once, and Run waits for it before it returns. Without
  // a thread the caller waits for the stop instead.
  if (!Spawn([self = shared_from_this(), cameraID, writer] { self->FinishStopping(cameraID, writer); }))
    FinishStopping(cameraID, writer);
  return {};
}

// The writer stops first and without the lock: its last segment goes through the index callback,
// which takes mu_ and must still find the motion state. Only then is the state removed and what it
// had not decided thrown away.
void RecordingManager::FinishStopping(const std::string& cameraID, const std::shared_ptr<Writer>& writer) {
  writer->Stop();
  std::shared_ptr<MotionState> motion;
  {
    std::lock_guard lk(mu_);
    if (auto it = motionStates_.find(cameraID); it != motionStates_.end()) {
      motion = it->second;
      motionStates_.erase(it);
    }
  }
  if (motion) Flush(motion);
  FinishStop(cameraID);
}

// Runs fn on a detached thread and returns false, with fn not run, when no thread can be had; the
// caller then chooses what to do instead. The task holds a reference to the manager.
bool RecordingManager::Spawn(std::function<void()> fn) {
  // Counted before the thread exists, so a Wait cannot slip past a task that is about to begin.
  tasks_.Add();
  auto body = [self = shared_from_this(), fn = std::move(fn)] {
    fn();
    // Comes before the task lets go of its reference. If that was the last one, the destructor
    // runs on this thread, and its Wait must not count this task.
    self->tasks_.Done();
  };
  try {
    std::thread t = tuning_.start_thread ? tuning_.start_thread(body) : std::thread(body);
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    tasks_.Done();
    log::Warn("recording: start a background task failed", "err", e.what());
    return false;
  }
}

void RecordingManager::FinishStop(const std::string& cameraID) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    stopping_.erase(cameraID);
    // If the scanner still holds a claim, the deferred start stays noted and the last release
    // makes it. The start itself happens after the lock is given up, because StartRecording takes
    // it.
    start = !scanClaims_.count(cameraID) && deferred_.erase(cameraID) > 0;
  }
  stopCv_.notify_all();
  if (start) StartDeferred(cameraID);
}

// Goes through the full StartRecording, so the configuration and the schedule are read again; a
// camera that has become idle meanwhile is not started.
void RecordingManager::StartDeferred(const std::string& cameraID) {
  if (life_.Done()) return;
  if (Error e = StartRecording(life_, cameraID))
    log::Warn("recording: deferred start failed", "camera_id", cameraID, "err", e);
}

void RecordingManager::WaitStopped(std::string_view cameraID) {
  std::unique_lock lk(mu_);
  // Waits for this camera alone. FinishStop and StopAll wake the waiters after they change the
  // set.
  stopCv_.wait(lk, [&] { return !stopping_.count(cameraID); });
}

void RecordingManager::WaitStops() {
  std::unique_lock lk(mu_);
  stopCv_.wait(lk, [&] { return stopping_.empty(); });
}

// Gives the scanner the camera's files, or refuses while a writer runs or is stopping. Claims are
// counted, so several may be held for one camera; starts are deferred until the last is released.
bool RecordingManager::ClaimForScan(const std::string& cameraID) {
  std::lock_guard lk(mu_);
  if (writers_.count(cameraID) || stopping_.count(cameraID)) return false;
  ++scanClaims_[cameraID];
  return true;
}

void RecordingManager::ReleaseScanClaim(const std::string& cameraID) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    auto it = scanClaims_.find(cameraID);
    // Releasing a claim that is not held changes nothing, and with two claims held the first
    // release only lowers the count to 1.
    if (it == scanClaims_.end()) return;
    if (--it->second > 0) return;
    scanClaims_.erase(it);
    // At most one of this and FinishStop finds the deferred entry, since erase reports it to the
    // one that removed it. So one start follows.
    start = !stopping_.count(cameraID) && deferred_.erase(cameraID) > 0;
  }
  if (!start) return;
  // The scanner goes on with its pass; the recorder starts on a task of its
  // own, or on the scanner's when no thread can be had.
  if (!Spawn([self = shared_from_this(), cameraID] { self->StartDeferred(cameraID); })) StartDeferred(cameraID);
}

// The stop normally goes on in the background, so the start that follows finds the camera in
// stopping_ and is deferred. The new recorder then comes up from FinishStop, after this has
// returned.
Error RecordingManager::RestartRecording(const Context& ctx, std::string_view cameraID) {
  if (Error e = StopRecording(ctx, cameraID)) return e;
  return StartRecording(ctx, cameraID);
}

void RecordingManager::StopAll() {
  std::vector<std::shared_ptr<Writer>> writers;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : writers_) {
      writers.push_back(e.writer);
      // The writers leave the map and enter stopping_ in one step, as in StopRecording. Recorders
      // already stopping in the background are not in ids and are left to their own tasks.
      stopping_.insert(id);
      ids.push_back(id);
    }
    writers_.clear();
    for (auto& [id, r] : restarts_) r.cancel();
    restarts_.clear();
  }
  std::vector<std::thread> stops;
  stops.reserve(writers.size());
  // The writers stop side by side, so the wait is about as long as the slowest one and not the sum
  // of all.
  for (auto& w : writers) stops.emplace_back([w] { w->Stop(); });
  for (auto& t : stops) t.join();
  {
    // A start that waited for one of these stops is not made now.
    std::lock_guard lk(mu_);
    for (const std::string& id : ids) {
      stopping_.erase(id);
      deferred_.erase(id);
    }
  }
  stopCv_.notify_all();
  // The motion states of these recorders; one stopping in the background
  // flushes its own.
  std::vector<std::shared_ptr<MotionState>> states;
  {
    std::lock_guard lk(mu_);
    // Taken out only after the joins, because the last segments of the writers still needed their
    // gates.
    for (const std::string& id : ids)
      if (auto it = motionStates_.find(id); it != motionStates_.end()) {
        states.push_back(it->second);
        motionStates_.erase(it);
      }
  }
  for (auto& s : states) Flush(s);
}

// ---- a recorder whose ffmpeg ended on its own ------------------------------------------------

void RecordingManager::OnWriterExit(const std::string& cameraID, uint64_t gen) {
  // When the manager is shutting down, the exit is expected and StopAll deals with the writer.
  if (life_.Done()) return;
  // The waiter thread that reports the exit need not wait for its own
  // writer's Stop: the restart runs on a task of its own, or on the waiter
  // (whose writer then leaves it detached) when no thread can be had.
  if (!Spawn([self = shared_from_this(), cameraID, gen] { self->RestartAfterExit(cameraID, gen); }))
    RestartAfterExit(cameraID, gen);
}

// Cleans up after the dead writer, waits, then starts the camera again. The generation is checked
// before and after the wait, so a task belonging to an older recorder does not touch a newer one.
void RecordingManager::RestartAfterExit(const std::string& cameraID, uint64_t gen) {
  std::shared_ptr<Writer> writer;
  std::shared_ptr<MotionState> motion;
  platform::Nanos delay;
  Context wait = Context::Background();
  {
    std::lock_guard lk(mu_);
    auto it = writers_.find(cameraID);
    if (it == writers_.end() || it->second.gen != gen) return;  // stopped or replaced meanwhile
    writer = it->second.writer;
    // A run that lasted long enough counts as healthy and resets the failure count, so a rare
    // crash does not inherit the long delays of an earlier series.
    const bool steady = platform::Clock::now() - it->second.started >= tuning_.steady_run;
    writers_.erase(it);
    if (auto m = motionStates_.find(cameraID); m != motionStates_.end()) {
      motion = m->second;
      motionStates_.erase(m);
    }
    stopping_.insert(cameraID);
    int& failures = failures_[cameraID];
    if (steady) failures = 0;
    // The delay uses the count before it is raised, so the first exit waits first_retry and the
    // next ones twice and four times as long, up to the limit.
    delay = RestartDelay(failures, tuning_.first_retry, tuning_.max_retry);
    failures = std::min(failures + 1, 16);
    // Derived from the manager's context, so either a StopRecording for this camera or a shutdown
    // cuts the wait short.
    auto [ctx, cancel] = platform::WithCancel(life_);
    wait = ctx;
    if (auto r = restarts_.find(cameraID); r != restarts_.end()) r->second.cancel();
    restarts_[cameraID] = Restart{gen, cancel};
  }
  log::Warn("recording: ffmpeg exited, restarting", "camera_id", cameraID, "delay", delay);
  writer->Stop();
  if (motion) Flush(motion);
  // Released before the wait, so the camera's files are free during the delay and a start that was
  // deferred can go ahead.
  FinishStop(cameraID);
  if (!wait.Sleep(delay)) return;
  {
    std::lock_guard lk(mu_);
    // The entry is gone after a stop and has another generation after a later crash; in both cases
    // this restart is no longer wanted. Should another caller have started the camera meanwhile,
    // the StartRecording below returns at once.
    auto r = restarts_.find(cameraID);
    if (r == restarts_.end() || r->second.gen != gen) return;
    restarts_.erase(r);
  }
  if (Error e = StartRecording(life_, cameraID))
    log::Warn("recording: restart camera failed", "camera_id", cameraID, "err", e);
}

// Doubles the first delay once per earlier failure. With 1 s first and 10 s as the limit, failures
// of 0, 1, 2, 3 and 4 give 1, 2, 4, 8 and 10 s. The loop stops once the limit is reached, so the
// value does not keep growing.
platform::Nanos RestartDelay(int failures, platform::Nanos first, platform::Nanos max) {
  platform::Nanos delay = first;
  for (int i = 0; i < failures && delay < max; ++i) delay *= 2;
  return std::min(delay, max);
}

// ---- reads ------------------------------------------------------------------------------------

Result<CameraRec> RecordingManager::LoadCamera(const Context& ctx, const std::string& cameraID) {
  // The stream address is the camera's own, else that of its main profile, else empty. The left
  // joins keep a camera without a recording configuration, whose settings then arrive as nulls.
  LW_TRY(db::Row row, pool_->QueryOne(ctx,
                                      "SELECT c.tenant_id::text, "
                                      "COALESCE(NULLIF(c.rtsp_url, ''), p.rtsp_path, ''), c.redundancy_enabled, "
                                      "rc.segment_seconds, rc.pool_id::text, rc.profile_kind, rc.codec, "
                                      "rc.preroll_seconds, rc.postroll_seconds "
                                      "FROM cameras c "
                                      "LEFT JOIN camera_recording_config rc ON rc.camera_id = c.id "
                                      "LEFT JOIN camera_profiles p ON p.camera_id = c.id AND p.kind = 'main' "
                                      "WHERE c.id = $1::uuid AND c.deleted_at IS NULL",
                                      cameraID));
  CameraRec rec;
  std::optional<int64_t> segSeconds, preroll, postroll;
  std::optional<std::string> poolID, profileKind, codec;
  LW_CHECK(row.Scan(rec.tenantID, rec.sourceURL, rec.redundant, segSeconds, poolID, profileKind, codec, preroll,
                    postroll));
  // A null or unusable setting falls back to the manager's. Zero seconds is unusable for a segment
  // but a valid preroll or postroll, hence the different comparisons.
  rec.segSeconds = segSeconds && *segSeconds > 0 ? static_cast<int>(*segSeconds) : cfg_.SegmentSeconds;
  rec.preroll = preroll && *preroll >= 0 ? platform::Nanos(std::chrono::seconds(*preroll)) : cfg_.MotionPreroll;
  rec.postroll = postroll && *postroll >= 0 ? platform::Nanos(std::chrono::seconds(*postroll)) : cfg_.MotionPostroll;
  // Only "h264" asks for a transcode; null and any other word leave the stream as it is.
  rec.codec = codec && *codec == "h264" ? "h264" : "copy";
  rec.poolID = poolID.value_or("");
  // A profile chosen in the recording configuration replaces the address found above, but only if
  // it exists and has a path. A missing row is not an error.
  if (profileKind && !profileKind->empty()) {
    LW_TRY(auto profile, pool_->QueryRow(ctx,
                                         "SELECT rtsp_path FROM camera_profiles WHERE camera_id = $1::uuid AND kind = $2",
                                         cameraID, *profileKind));
    if (profile) {
      LW_TRY(std::string path, profile->Get<std::string>(0));
      if (!path.empty()) rec.sourceURL = std::move(path);
    }
  }
  return rec;
}

// A camera without schedule rows gives an empty list, not an error. One unreadable row fails the
// whole load, so the mode is not worked out from part of a schedule.
Result<std::vector<ScheduleRow>> RecordingManager::LoadSchedule(const Context& ctx, const std::string& cameraID) {
  LW_TRY(db::Rows rows, pool_->Query(ctx,
                                     "SELECT mode, schedule::text, timezone, enabled FROM recording_schedules "
                                     "WHERE camera_id = $1::uuid",
                                     cameraID));
  std::vector<ScheduleRow> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    ScheduleRow s;
    LW_CHECK(r.Scan(s.Mode, s.Schedule, s.Timezone, s.Enabled));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::optional<media::Credentials>> RecordingManager::LoadCredentials(const Context& ctx,
                                                                             const std::string& cameraID) {
  LW_TRY(auto row, pool_->QueryRow(ctx,
                                   "SELECT secret_enc, nonce, key_version FROM camera_credentials "
                                   "WHERE camera_id = $1::uuid",
                                   cameraID));
  // No row means the camera needs no login. The secret box is asked for only after this, so such
  // cameras work without one.
  if (!row) return std::optional<media::Credentials>();
  db::Bytes sealed, nonce;
  int64_t version = 0;
  LW_CHECK(row->Scan(sealed, nonce, version));
  if (!box_) return Fail(Error::New("recording: no secret box to open the camera login"));
  LW_TRY(std::string plain, box_->Decrypt(sealed.data, nonce.data, static_cast<int>(version)));
  LW_TRY(media::Credentials creds, media::DecodeSealedCredentials(plain));
  return std::optional<media::Credentials>(std::move(creds));
}

// ---- index callbacks and the motion gate --------------------------------------------------------

void RecordingManager::IndexSegment(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy) {
  RegisterCopy(tenantID, cameraID, copy, false);
}

// The first try runs on the caller's thread; a failure is queued, so a short database outage does
// not lose the segment's row.
void RecordingManager::RegisterCopy(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy,
                                    bool motion) {
  if (!TryRegister(tenantID, cameraID, copy, motion, false)) QueueIndexRetry(tenantID, cameraID, copy, motion);
}

// Returns true when nothing is left to do, which includes a file that no longer exists. False
// means the copy is on disk but not indexed; lastTry changes only the wording of the log.
bool RecordingManager::TryRegister(const std::string& tenantID, const std::string& cameraID, const SegCopy& copy,
                                   bool motion, bool lastTry) {
  struct stat st;
  // Only a missing file ends the work here. Other stat errors go on to the probe, whose failure
  // leads to a retry.
  if (::stat(copy.path.c_str(), &st) != 0 && errno == ENOENT) return true;  // discarded or removed meanwhile
  const char* then = lastTry ? "leaving for scanner" : "will retry";
  // One 10-second limit covers both the probe and the insert, and a shutdown cancels them too.
  auto [ctx, cancel] = platform::WithTimeout(life_, kIndexTimeout);
  // Read in this process: a probe per closed segment must cost little more
  // than the segmenter itself. Same result and failures as ffprobe's.
  auto probe = media::ProbeFile(ctx, copy.path);
  if (!probe.has_value()) {
    log::Warn(motion ? "recording: probe motion segment failed" : "recording: probe closed segment failed", "path",
              copy.path, "then", then, "err", probe.error());
    cancel();
    return false;
  }
  int64_t size = 0;
  if (::stat(copy.path.c_str(), &st) == 0) size = static_cast<int64_t>(st.st_size);
  const Time start = TruncateToMillis(copy.startWall);
  const SegmentRow row =
      ProbedRow(tenantID, cameraID, copy.poolID, copy.path, start, size, *probe, motion ? "motion" : "continuous");
  Error e = Register(ctx, *pool_, row);
  cancel();
  if (e) {
    log::Warn(motion ? "recording: register motion segment failed" : "recording: register closed segment failed",
              "path", copy.path, "then", then, "err", e);
    return false;
  }
  return true;
}

namespace {
// The direct try counts as the first, so the loop adds at most nine more.
constexpr int kIndexAttempts = 10;
constexpr auto kIndexRetryMax = 30s;
}  // namespace

void RecordingManager::QueueIndexRetry(const std::string& tenantID, const std::string& cameraID,
                                       const SegCopy& copy, bool motion) {
  if (life_.Done()) return;  // shutting down: the boot scanner indexes it
  std::lock_guard lk(retryMu_);
  // The entry starts at one attempt, since TryRegister has just failed once.
  indexRetries_.push_back(IndexRetry{tenantID, cameraID, copy, motion, 1,
                                     platform::Clock::now() + tuning_.index_retry});
  // One loop serves all queued copies. If it is already running, it will find this one by itself.
  if (std::exchange(retrying_, true)) return;
  // Without a thread the copies wait for the next one queued (or, at the
  // latest, the boot scanner).
  if (!Spawn([self = shared_from_this()] { self->RetryIndexLoop(); })) retrying_ = false;
}

void RecordingManager::RetryIndexLoop() {
  for (;;) {
    std::vector<IndexRetry> due;
    {
      std::lock_guard lk(retryMu_);
      // The queue is checked and the flag cleared under one lock, so a copy queued at the same
      // moment is either seen here or finds the flag down and starts a new loop.
      if (indexRetries_.empty() || life_.Done()) {
        indexRetries_.clear();
        retrying_ = false;
        return;
      }
      const auto now = platform::Clock::now();
      // Entries that are not yet due go to the front and the due ones to the tail, which is then
      // moved out. Their order is not kept, which is fine because each has its own due time.
      auto it = std::partition(indexRetries_.begin(), indexRetries_.end(),
                               [&](const IndexRetry& r) { return r.due > now; });
      due.assign(std::make_move_iterator(it), std::make_move_iterator(indexRetries_.end()));
      indexRetries_.erase(it, indexRetries_.end());
    }
    if (due.empty()) {
      // New copies may be queued meanwhile: look again at least every 200 ms.
      life_.Sleep(200ms);
      continue;
    }
    std::vector<IndexRetry> again;
    for (IndexRetry& r : due) {
      // With 9 attempts behind it, this is the tenth and last; if it fails too, the entry is
      // dropped and the scanner is left to find the file.
      const bool last = r.attempts + 1 >= kIndexAttempts;
      if (TryRegister(r.tenantID, r.cameraID, r.copy, r.motion, last) || last) continue;
      platform::Nanos wait = tuning_.index_retry;
      // The wait doubles with each attempt. With an index_retry of 2 s, the retries after the
      // first wait 4, 8 and 16 s, then 30 s.
      for (int i = 0; i < r.attempts && wait < kIndexRetryMax; ++i) wait *= 2;
      r.due = platform::Clock::now() + std::min<platform::Nanos>(wait, kIndexRetryMax);
      ++r.attempts;
      again.push_back(std::move(r));
    }
    // The lock was free during the slow tries. The queue may have been empty meanwhile, but
    // retrying_ was still set, so no second loop can have started.
    std::lock_guard lk(retryMu_);
    for (IndexRetry& r : again) indexRetries_.push_back(std::move(r));
  }
}

void RecordingManager::MotionIndexSegment(const std::string& tenantID, const std::string& cameraID,
                                          const std::weak_ptr<MotionState>& owner, const SegCopy& copy) {
  std::shared_ptr<MotionState> state;
  {
    std::lock_guard lk(mu_);
    auto it = motionStates_.find(cameraID);
    // An expired owner locks to null and matches no entry. A segment from an earlier recorder
    // therefore finds no gate here, and its file stays where it is.
    if (it != motionStates_.end() && it->second == owner.lock()) state = it->second;
  }
  if (!state) {
    log::Warn("recording: motion index callback found no gate; leaving segment for scanner", "camera_id", cameraID,
              "path", copy.path);
    return;
  }
  std::vector<DecidedCopies> decided;
  {
    std::lock_guard lk(state->mu);
    const int64_t startMS = platform::UnixMilli(copy.startWall);
    // Stored before the gate is asked, because the answer may already cover this segment. Mirrored
    // copies share a key: both files of a segment starting at 1000 ms wait under 1000.
    state->copies[startMS].push_back(copy);
    decided = state->Collect(state->gate.OnSegmentClosed(Seg{startMS, copy.startWall, copy.endWall}));
  }
  // Outside the state's lock, because registering probes files and writes to the database, and
  // motion events should not wait for that.
  ApplyDecisions(tenantID, cameraID, decided);
}

void RecordingManager::OnMotion(std::string_view cameraID, std::string_view tenantID, Time at) {
  std::shared_ptr<MotionState> state;
  {
    std::lock_guard lk(mu_);
    auto it = motionStates_.find(cameraID);
    // A camera that is not recording in motion mode has no gate, so its motion events are ignored
    // here.
    if (it == motionStates_.end()) return;
    state = it->second;
  }
  std::vector<DecidedCopies> decided;
  {
    std::lock_guard lk(state->mu);
    // A motion event can settle segments that closed earlier, so their waiting files are
    // registered or removed right here, on the thread that reported the motion.
    decided = state->Collect(state->gate.OnMotion(at));
  }
  ApplyDecisions(std::string(tenantID), std::string(cameraID), decided);
}

void RecordingManager::ApplyDecisions(const std::string& tenantID, const std::string& cameraID,
                                      const std::vector<DecidedCopies>& decided) {
  for (const DecidedCopies& d : decided)
    for (const SegCopy& c : d.copies) {
      if (d.keep) RegisterCopy(tenantID, cameraID, c, true);
      else DiscardSeg(c);
    }
}

void RecordingManager::DiscardSeg(const SegCopy& copy) {
  // A file that is already gone counts as discarded. Other failures are only logged, and the file
  // then stays on disk.
  if (::unlink(copy.path.c_str()) != 0 && errno != ENOENT)
    log::Warn("recording: discard motion segment failed", "path", copy.path, "err",
              OSError("remove", copy.path, errno));
}

// Called once the writer has stopped and the state is out of the map. The copies the gate hands
// back are deleted, whichever way the gate marks them, so only segments kept before this point
// stay.
void RecordingManager::Flush(const std::shared_ptr<MotionState>& state) {
  std::vector<DecidedCopies> decided;
  {
    std::lock_guard lk(state->mu);
    decided = state->Collect(state->gate.Flush());
  }
  for (const DecidedCopies& d : decided)
    for (const SegCopy& c : d.copies) DiscardSeg(c);
}

void RecordingManager::AuditMirrorDegraded(const std::string& tenantID, const std::string& cameraID) {
  // Auditing is optional. The entry is a record only: a failure to write it is logged and does not
  // affect the recording.
  if (!audit_) return;
  auto [ctx, cancel] = platform::WithTimeout(life_, kAuditTimeout);
  audit::Entry e;
  e.tenant_id = tenantID;
  e.actor_type = "system";
  e.action = "recording.mirror_degraded";
  e.target_type = "camera";
  e.target_id = cameraID;
  if (Error err = audit_->Append(ctx, e))
    log::Warn("recording: audit mirror_degraded failed", "camera_id", cameraID, "err", err);
  cancel();
}

}  // namespace lw::recording
