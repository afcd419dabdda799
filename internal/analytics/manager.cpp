/*
 * Keeps one analyzer pipeline running for each camera that the database wants analysed. Run
 * repeats a pass that reads the wanted targets, compares their signatures with those of the
 * running handles, and then stops, hot-swaps or starts pipelines. Each started pipeline has a
 * detached thread that holds the manager and its handle alive, runs the worker and removes itself
 * when it ends. The handles in active_ are guarded by mu_ and the reported statuses by statusMu_;
 * slow work such as building, swapping or draining a worker is done with neither held. On shutdown
 * the life context is cancelled before the pipelines are drained.
 */
#include "internal/analytics/manager.h"

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "internal/media/media.h"
#include "internal/platform/log.h"

namespace lw::analytics {

using platform::Errorf;
using platform::Fail;
using platform::Json;
namespace log = platform::log;

namespace {

constexpr std::array<std::string_view, 6> kLumenWardClasses = {"person",  "vehicle",    "animal",
                                                               "bicycle", "motorcycle", "package"};
constexpr auto kDrainTimeout = std::chrono::seconds(8);

std::string jsonArrayOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return "null";
  return platform::DumpJson(Json(v));
}

// Exact for any length: 15 seconds gives "15s", while 1.5 seconds isn't whole and gives
// "1500000000ns". Two different cooldowns can't yield the same text.
std::string durationText(platform::Nanos d) {
  // Whole seconds are all a cooldown ever holds ("15s").
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s == d) return std::to_string(s.count()) + "s";
  return std::to_string(d.count()) + "ns";
}

}  // namespace

bool IsLumenWardClass(std::string_view label) {
  return std::find(kLumenWardClasses.begin(), kLumenWardClasses.end(), label) != kLumenWardClasses.end();
}

// Fire and smoke are critical and everything else is info, so a person detection (rank 0 to the
// alarm rules) doesn't pass a rule that asks for warning or above.
std::string severityForLabel(std::string_view label) {
  return (label == "fire" || label == "smoke") ? "critical" : "info";
}

// Joins the settings whose change needs a new worker or count engine. If this text differs from
// the running handle's, reconcile stops the pipeline and starts it afresh. A setting that is read
// at start and left out here wouldn't take effect until some other restart. The model path isn't
// part of it, since hotSwap can change that in place.
std::string PipelineTarget::coldSig() const {
  Json geo = Json::object();
  geo["l"] = Lines.empty() ? Json(nullptr) : Json(Lines);
  geo["z"] = Zones.empty() ? Json(nullptr) : Json(Zones);
  std::vector<std::string> parts = {RTSPURL,
                                    plainFloat(SampleFPS),
                                    std::to_string(Scale),
                                    plainFloat(MinConfidence),
                                    durationText(Cooldown),
                                    platform::DumpJson(geo),
                                    jsonArrayOrNull(DecodeLabels),
                                    OCRModel,
                                    plainFloat(LPRMinOCRConf),
                                    Face ? "true" : "false",
                                    EmbedModel,
                                    GenderModel,
                                    plainFloat(GenderMinConf),
                                    LandmarkModel};
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return out;
}

// What the manager keeps of a running pipeline. It is shared by active_, the pipeline's thread and
// whoever is stopping it, so it outlives its removal from the map. done becomes ready once the
// thread has finished its cleanup, and as a shared future it can be waited on by several threads.
struct Manager::Handle {
  platform::CancelFunc cancel;
  std::shared_ptr<std::promise<void>> donePromise;
  std::shared_future<void> done;
  std::string coldSig, hotSig;
  std::shared_ptr<Worker> w;
  std::shared_ptr<CountEngine> count;
};

Manager::Manager(Options o)
    : pool_(std::move(o.Pool)),
      box_(std::move(o.Box)),
      policy_(o.Policy),
      ffmpegBin_(!o.FFmpegBin.empty() ? o.FFmpegBin : o.Config.FFmpegBinOr()),
      analyzer_(!o.AnalyzerBin.empty() ? o.AnalyzerBin : o.Config.AnalyzerBinOr()),
      cfg_(std::move(o.Config)),
      lifeCtx_(Context::Background()),
      maxW_(static_cast<size_t>(cfg_.MaxWorkersOr())),
      access_(std::move(o.Access)),
      observer_(std::move(o.Observer)),
      onEvent_(std::move(o.OnEvent)) {
  // Pipelines, builds and database writes take their contexts from this one, so one cancel reaches
  // them all.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  lifeCtx_ = ctx;
  lifeCancel_ = cancel;
  newWorker_ = [this](const PipelineTarget& t) { return buildWorker(t); };
}

Manager::~Manager() { lifeCancel_(); }

std::shared_ptr<Manager> NewManager(Options o) { return std::make_shared<Manager>(std::move(o)); }

// ---- wanted pipelines ---------------------------------------------------------------------------

Result<std::vector<PipelineTarget>> Manager::queryTargets(const Context& ctx, const std::string& cameraID) {
  // DISTINCT ON with the ordering appended below keeps one row per camera, the most recently
  // created enabled pipeline. The camera's own URL is used first, then the path of its main
  // profile. Both ORDER BY clauses must begin with camera_id, as DISTINCT ON requires.
  std::string sql =
      "SELECT DISTINCT ON (p.camera_id) p.id::text, p.camera_id::text, p.tenant_id::text, m.artifact_path, "
      "COALESCE(m.input_shape::text, ''), p.sample_fps::float8, p.min_confidence::float8, "
      "COALESCE(NULLIF(c.rtsp_url, ''), cp.rtsp_path, ''), p.params::text, m.detector, COALESCE(m.labels::text, '') "
      "FROM ai_pipelines p "
      "JOIN cameras c ON c.id = p.camera_id AND c.tenant_id = p.tenant_id "
      "JOIN ai_models m ON m.id = p.model_id "
      "LEFT JOIN camera_profiles cp ON cp.camera_id = p.camera_id AND cp.kind = 'main' "
      "WHERE p.enabled AND c.deleted_at IS NULL";
  db::Rows rows;
  if (cameraID.empty()) {
    LW_TRY(rows, pool_->Query(ctx, sql + " ORDER BY p.camera_id, p.created_at DESC"));
  } else {
    LW_TRY(rows, pool_->Query(ctx, sql + " AND p.camera_id = $1::uuid ORDER BY p.camera_id, p.created_at DESC",
                              cameraID));
  }
  std::vector<PipelineTarget> out;
  for (const auto& r : rows) {
    PipelineTarget t;
    std::string shape, params, detector, labels;
    double fps = 0, conf = 0;
    LW_CHECK(r.Scan(t.PipelineID, t.CameraID, t.TenantID, t.ModelPath, shape, fps, conf, t.RTSPURL, params, detector,
                    labels));
    // Without a stream address there is nothing to analyse, so the camera counts as not wanted,
    // and reconcile stops its pipeline if one is running.
    if (t.RTSPURL.empty()) continue;
    // Zero or negative values in the row mean unset and take the configured defaults.
    t.SampleFPS = fps > 0 ? fps : cfg_.DefaultSampleFPSOr();
    t.MinConfidence = conf > 0 ? conf : cfg_.DefaultMinConfidenceOr();
    t.Scale = static_cast<int>(scaleFromInputShape(shape).value_or(static_cast<int>(cfg_.ScaleOr())));
    t.Cooldown = std::chrono::seconds(cfg_.CooldownSecondsOr());
    t.EP = cfg_.EPOr();
    if (!params.empty()) {
      auto doc = platform::ParseJson(params);
      Error err = doc ? Error() : doc.error();
      if (doc && doc->is_object()) {
        try {
          // A bad value may throw after the lines were already read. The error branch below clears
          // both lists, so the pipeline runs without counting rather than with half its geometry.
          if (auto it = doc->find("count_lines"); it != doc->end() && !it->is_null()) it->get_to(t.Lines);
          if (auto it = doc->find("count_zones"); it != doc->end() && !it->is_null()) it->get_to(t.Zones);
        } catch (const Json::exception& e) {
          err = Error::New(platform::detail::JsonExceptionText(e));
        }
      } else if (doc) {
        err = Error::New("json: params is not an object");
      }
      if (err) {
        log::Warn("analytics: bad pipeline params json; ignoring geometry", "camera_id", t.CameraID, "err", err);
        t.Lines.clear();
        t.Zones.clear();
      }
    }
    if (!labels.empty()) {
      auto doc = platform::ParseJson(labels);
      if (doc && doc->is_array()) {
        bool ok = true;
        std::vector<std::string> ls;
        for (const auto& e : *doc) {
          if (!e.is_string()) ok = false;
          else ls.push_back(e.get<std::string>());
        }
        // One entry that isn't a string discards the whole list, and labelAllowed then falls back
        // to the built-in classes.
        if (ok) t.Labels = std::move(ls);
      }
    }
    // The model's labels go to the worker when its detector isn't itself one of the built-in
    // classes. A detector named "person" passes none, while "lpr" or "face" passes its list.
    if (!IsLumenWardClass(detector)) t.DecodeLabels = t.Labels;
    if (detector == "lpr") {
      t.OCR = true;
      t.OCRModel = cfg_.ocr_model_path.empty() ? "/opt/vms/models/lpr-ocr.onnx" : cfg_.ocr_model_path;
      t.LPRMinOCRConf = cfg_.lpr_min_ocr_confidence > 0 ? cfg_.lpr_min_ocr_confidence : 0.5;
    }
    if (detector == "face") {
      t.Face = true;
      t.EmbedModel = cfg_.embed_model_path.empty() ? "/opt/vms/models/face-embed.onnx" : cfg_.embed_model_path;
      t.GenderModel = cfg_.gender_model_path.empty() ? "/opt/vms/models/face-gender.onnx" : cfg_.gender_model_path;
      t.GenderMinConf = cfg_.gender_min_confidence > 0 ? cfg_.gender_min_confidence : 0.5;
      t.LandmarkModel =
          cfg_.landmark_model_path.empty() ? "/opt/vms/models/face-landmark.onnx" : cfg_.landmark_model_path;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// ---- the loop -----------------------------------------------------------------------------------

Error Manager::Run(const Context& ctx) {
  log::Info("analytics: face matcher = brute-force (in-memory snapshot)");
  auto pass = [&] {
    reconcile(ctx);
    refreshGallery(ctx);
    if (access_.Refresh) access_.Refresh(ctx);
  };
  pass();
  auto interval = cfg_.ReconcileIntervalOr().Std();
  while (!ctx.Done()) {
    if (!ctx.Sleep(interval)) break;
    pass();
  }
  // Cancelled before stopAll so that buildWorker refuses from here on; otherwise a
  // RestartDetection on another thread could start a pipeline after the map was emptied.
  lifeCancel_();
  stopAll();
  return ctx.Err();
}

void Manager::refreshGallery(const Context& ctx) {
  if (!pool_) return;
  if (Error err = gallery_.Refresh(ctx, *pool_))
    log::Warn("analytics: gallery refresh failed, keeping previous snapshot", "err", err);
}

// Brings the running pipelines in line with the database. A failed query changes nothing, since an
// empty answer would otherwise stop every camera. A pipeline whose worker died has removed itself
// from active_, so the next pass starts it again.
void Manager::reconcile(const Context& ctx) {
  auto wanted = queryTargets(ctx);
  if (!wanted) {
    log::Warn("analytics: reconcile query failed", "err", wanted.error());
    return;
  }
  // The signatures are copied so the lock isn't held while pipelines are stopped and started,
  // which can take seconds. The map may change meanwhile, so the methods called below look it up
  // again.
  std::map<std::string, std::pair<std::string, std::string>> snap;
  {
    std::lock_guard lk(mu_);
    for (const auto& [cam, h] : active_) snap[cam] = {h->coldSig, h->hotSig};
  }
  std::map<std::string, const PipelineTarget*> byCam;
  for (const auto& t : *wanted) byCam[t.CameraID] = &t;
  // Stops come before starts to free places in the worker budget. With a limit of 1 and camera A
  // replaced by B, B would be turned away if A were still running.
  for (const auto& [cam, sigs] : snap) {
    auto it = byCam.find(cam);
    if (it == byCam.end() || it->second->coldSig() != sigs.first) stopPipeline(cam);
  }
  for (const auto& t : *wanted) {
    auto it = snap.find(t.CameraID);
    // Equal cold signatures leave three cases: nothing changed, so the pipeline is left alone; the
    // hot part changed and the swap worked; or the swap failed and it is restarted. A changed cold
    // signature was already stopped above and goes straight to the start.
    if (it != snap.end() && it->second.first == t.coldSig()) {
      if (it->second.second == t.hotSig()) continue;
      if (hotSwap(t)) continue;
      stopPipeline(t.CameraID);
    }
    startPipeline(t);
  }
}

// Hands the running worker a new model, execution provider and scale, keeping its tracks and
// counts. False tells reconcile to restart the pipeline instead, whether it has gone or the worker
// refused.
bool Manager::hotSwap(const PipelineTarget& t) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(t.CameraID);
    if (it == active_.end() || !it->second->w) return false;
    h = it->second;
  }
  if (Error err = h->w->Swap(t.ModelPath, t.EP, t.Scale)) {
    log::Warn("analytics: hot-swap failed, will cold-restart", "camera", t.CameraID, "err", err);
    return false;
  }
  std::lock_guard lk(mu_);
  // The pipeline may have been stopped or replaced during the swap, so the new signature is
  // recorded just when this handle is still the camera's. Without it, the next pass would swap
  // again.
  if (auto it = active_.find(t.CameraID); it != active_.end() && it->second == h) h->hotSig = t.hotSig();
  return true;
}

// Opens the camera's sealed login if it has one, fixes the stream address under the egress policy
// and gathers the worker's arguments. No process is run here; that happens in runPipeline. A
// camera without a credentials row goes on without a login, but one that can't be opened is an
// error.
Result<std::shared_ptr<Worker>> Manager::buildWorker(const PipelineTarget& t) {
  const Context& ctx = lifeCtx_;
  if (ctx.Done()) return Fail(ctx.Err());
  std::optional<media::Credentials> creds;
  if (pool_) {
    LW_TRY(auto row, pool_->QueryRow(ctx,
                                     "SELECT secret_enc, nonce, key_version FROM camera_credentials "
                                     "WHERE camera_id = $1::uuid",
                                     t.CameraID));
    if (row) {
      db::Bytes sealed, nonce;
      int64_t version = 0;
      LW_CHECK(row->Scan(sealed, nonce, version));
      if (!box_) return Fail(Error::New("analytics: no secret box to open the camera login"));
      LW_TRY(std::string plain, box_->Decrypt(sealed.data, nonce.data, static_cast<int>(version)));
      LW_TRY(creds, media::DecodeSealedCredentials(plain));
    }
  }
  LW_TRY(std::string url, media::PinURL(ctx, t.RTSPURL, creds ? &*creds : nullptr, policy_));
  WorkerArgs a;
  a.PinnedURL = std::move(url);
  a.SampleFPS = t.SampleFPS;
  a.Scale = t.Scale;
  a.ModelPath = t.ModelPath;
  a.EP = t.EP;
  a.MinConfidence = t.MinConfidence;
  a.Labels = t.DecodeLabels;
  a.OCRModel = t.OCRModel;
  a.OCRMinConf = t.LPRMinOCRConf;
  a.EmbedModel = t.EmbedModel;
  a.GenderModel = t.GenderModel;
  a.GenderMinConf = t.GenderMinConf;
  a.LandmarkModel = t.LandmarkModel;
  a.MetricsInterval = cfg_.metrics_interval_seconds > 0 ? static_cast<int>(cfg_.metrics_interval_seconds) : 10;
  return std::make_shared<Worker>(analyzer_, std::move(a));
}

// Does nothing if the camera already has a pipeline, and logs and gives up if the budget is full
// or the worker can't be built. The next reconcile pass tries again, as the camera is still
// missing from active_.
void Manager::startPipeline(const PipelineTarget& t) {
  {
    std::lock_guard lk(mu_);
    if (active_.count(t.CameraID)) return;
    if (active_.size() >= maxW_) {
      log::Warn("analytics: worker budget full", "max", static_cast<int64_t>(maxW_), "camera_id", t.CameraID);
      return;
    }
  }
  // Building queries the database, so it runs outside the lock.
  auto w = newWorker_(t);
  if (!w) {
    log::Warn("analytics: worker unavailable", "camera", t.CameraID, "err", w.error());
    return;
  }
  auto [pctx, cancel] = platform::WithCancel(lifeCtx_);
  auto h = std::make_shared<Handle>();
  h->cancel = cancel;
  h->donePromise = std::make_shared<std::promise<void>>();
  h->done = h->donePromise->get_future().share();
  h->coldSig = t.coldSig();
  h->hotSig = t.hotSig();
  h->w = *w;
  h->count = std::make_shared<CountEngine>(t.Lines, t.Zones);
  {
    std::lock_guard lk(mu_);
    // Another thread, such as one in RestartDetection, may have started this camera during the
    // build. The first one in the map stays and this worker is dropped before it has run.
    if (active_.count(t.CameraID)) {
      cancel();
      return;
    }
    active_[t.CameraID] = h;
  }
  // The thread is detached, so it keeps what it needs: the manager through self, the handle, and
  // its own copy of the target, to which the flush holds a reference.
  std::thread([self = shared_from_this(), h, t, pctx = pctx] {
    self->runPipeline(pctx, *h->w, *h->count, t);
    {
      std::lock_guard lk(self->mu_);
      // The handle is compared because a stop may have removed it and a newer pipeline taken its
      // place; erasing by camera alone would drop the newer one.
      if (auto it = self->active_.find(t.CameraID); it != self->active_.end() && it->second == h)
        self->active_.erase(it);
    }
    self->clearStatus(t.CameraID);
    // Comes last, so that whoever waits on done finds the map and status already cleaned up.
    h->donePromise->set_value();
  }).detach();
}

namespace {
// Waits up to 8 seconds for a pipeline's thread. On timeout the caller moves on and the thread
// finishes in its own time, its handle still held by it.
bool waitDone(const std::shared_future<void>& done) {
  if (done.wait_for(kDrainTimeout) == std::future_status::ready) return true;
  log::Warn("analytics: pipeline drain timed out",
                 platform::Attr::Duration("timeout", platform::Nanos(kDrainTimeout).count()));
  return false;
}
}  // namespace

// Takes the handle out of the map first, so of two concurrent stops one does the work and the
// other returns at once. Then it cancels and waits without the lock, which the pipeline's thread
// itself needs in order to finish.
void Manager::stopPipeline(const std::string& cameraID) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(cameraID);
    if (it == active_.end()) return;
    h = it->second;
    active_.erase(it);
  }
  h->cancel();
  waitDone(h->done);
  clearStatus(cameraID);
}

void Manager::stopAll() {
  std::vector<std::shared_ptr<Handle>> hs;
  {
    std::lock_guard lk(mu_);
    for (auto& [cam, h] : active_) hs.push_back(h);
    active_.clear();
  }
  // Everything is cancelled before anything is waited for, and the waits run side by side. Four
  // stuck pipelines therefore hold up shutdown for about 8 seconds, not 32.
  for (auto& h : hs) h->cancel();
  std::vector<std::thread> waiters;
  for (auto& h : hs) waiters.emplace_back([h] { waitDone(h->done); });
  for (auto& t : waiters) t.join();
}

size_t Manager::activeCount() const {
  std::lock_guard lk(mu_);
  return active_.size();
}

// Restarts one camera without waiting for the next pass. A camera with no enabled pipeline just
// stays stopped. If the query fails, the old pipeline is already gone and a later reconcile pass
// brings it back.
Error Manager::RestartDetection(const Context& ctx, const std::string& cameraID) {
  stopPipeline(cameraID);
  LW_TRY(auto targets, queryTargets(ctx, cameraID));
  for (const auto& t : targets) startPipeline(t);
  return {};
}

void Manager::setStatus(const std::string& cameraID, const WorkerStatus& s) {
  std::lock_guard lk(statusMu_);
  status_[cameraID] = ManagerStatus{true,
                                    s.Degraded,
                                    s.EP,
                                    s.Model,
                                    s.FramesDecoded,
                                    s.FramesDropped,
                                    s.FramesInferred,
                                    s.EffectiveFPS};
}

void Manager::clearStatus(const std::string& cameraID) {
  std::lock_guard lk(statusMu_);
  status_.erase(cameraID);
}

std::optional<ManagerStatus> Manager::Status(const std::string& cameraID) const {
  std::lock_guard lk(statusMu_);
  auto it = status_.find(cameraID);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

// Copies the engine's pointer under the lock and asks it afterwards, so the engine stays alive
// even if the pipeline is stopped meanwhile. No value means that no pipeline is running, which
// differs from an empty map.
std::optional<OccupancyMap> Manager::Occupancy(const std::string& cameraID) const {
  std::shared_ptr<CountEngine> ce;
  {
    std::lock_guard lk(mu_);
    auto it = active_.find(cameraID);
    if (it == active_.end() || !it->second->count) return std::nullopt;
    ce = it->second->count;
  }
  return ce->Occupancy();
}

}  // namespace lw::analytics
