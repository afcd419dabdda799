// The analytics pipeline manager: one lumenward-analyzer per camera with an
// enabled pipeline row, the per-frame flush of its detections (tracking,
// counting, plates, faces, access decisions, rows and events), its status
// and its zone occupancy.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/alarm/alarm.h"
#include "internal/analytics/recognition.h"
#include "internal/analytics/tracking.h"
#include "internal/analytics/worker.h"
#include "internal/config/config.h"
#include "internal/egress/egress.h"
#include "internal/platform/db.h"
#include "internal/secret/secret.h"

namespace lw::analytics {

namespace db = platform::db;

// The labels reported when a model has no label list; also the detectors of
// COCO object-detection models.
bool IsLumenWardClass(std::string_view label);
// "critical" for fire and smoke, else "info".
std::string severityForLabel(std::string_view label);

// One wanted pipeline with every setting resolved.
// Row writes get this long, under the manager's lifetime scope.
inline constexpr platform::Nanos kWriteTimeoutNanos = std::chrono::seconds(5);
// The most detections one frame of an analyzer contributes; the rest of a
// larger frame is dropped (a detector's own limit is usually 300).
inline constexpr size_t kMaxDetectionsPerFrame = 300;

struct PipelineTarget {
  std::string PipelineID, CameraID, TenantID;
  std::string ModelPath;
  double SampleFPS = 0;
  double MinConfidence = 0;
  platform::Nanos Cooldown{};
  std::string EP;
  int Scale = 0;
  std::string RTSPURL;  // as stored, not yet pinned
  std::vector<Line> Lines;
  std::vector<Zone> Zones;
  std::vector<std::string> Labels;        // the label filter
  std::vector<std::string> DecodeLabels;  // the analyzer's class names
  bool OCR = false;
  std::string OCRModel;
  double LPRMinOCRConf = 0;
  bool Face = false;
  std::string EmbedModel, GenderModel;
  double GenderMinConf = 0;
  std::string LandmarkModel;

  std::string coldSig() const;
  std::string hotSig() const { return ModelPath + "|" + EP; }
};

struct ManagerStatus {
  bool Running = false;
  bool Degraded = false;
  std::string EP, Model;
  int64_t FramesDecoded = 0, FramesDropped = 0, FramesInferred = 0;
  double EffectiveFPS = 0;
};

// The access-control step's subject: ("identity", label) or ("plate", plate).
struct AccessSubject {
  std::string Type, Value;
};

// Per-pipeline cooldown gates for access decisions, keyed by controller,
// subject type and value; created with the pipeline's cooldown on first use.
class AccessGate {
 public:
  explicit AccessGate(platform::Nanos cooldown) : cooldown_(cooldown) {}
  bool Observe(const std::string& key, platform::Time at) {
    return gates_.try_emplace(key, cooldown_).first->second.Observe(at);
  }

 private:
  platform::Nanos cooldown_;
  std::map<std::string, Debouncer> gates_;
};

// The access-control step of the flush, as supplied by the access package:
// Decide runs for one detection with a subject (it looks up the camera's
// controllers, decides, debounces through the gate and writes decisions);
// Refresh reloads its snapshot on the manager's task. Unset members mean no
// controller for any camera.
struct AccessHook {
  std::function<void(const Context& ctx, const PipelineTarget& t, const Det& d, const AccessSubject& s, AccessGate& gate)>
      Decide;
  std::function<void(const Context& ctx)> Refresh;
};

using ObserverFn = std::function<void(const std::string& cameraID, const std::string& tenantID, platform::Time at)>;
using EventFn = std::function<void(const alarm::EventInfo&)>;

struct Options {
  std::shared_ptr<db::Pool> Pool;
  std::shared_ptr<const secret::Box> Box;
  egress::Policy Policy;
  std::string FFmpegBin;
  std::string AnalyzerBin;
  config::Analytics Config;
  ObserverFn Observer;
  EventFn OnEvent;
  AccessHook Access;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options o);
  ~Manager();

  // Reconciles at once and then on a ticker until ctx ends; then stops every
  // pipeline (about 8 s at most) and returns ctx's error.
  Error Run(const Context& ctx);
  std::optional<ManagerStatus> Status(const std::string& cameraID) const;
  // Zone id -> class -> count of the camera's running pipeline.
  std::optional<OccupancyMap> Occupancy(const std::string& cameraID) const;
  // Stops the camera's pipeline, reads its wanted pipeline again and starts
  // it; returns only the read's error.
  Error RestartDetection(const Context& ctx, const std::string& cameraID);

  // Internal steps, reachable for tests.
  Result<std::vector<PipelineTarget>> queryTargets(const Context& ctx, const std::string& cameraID = "");
  void reconcile(const Context& ctx);
  void refreshGallery(const Context& ctx);
  void stopAll();
  // Replaces the worker factory (tests).
  using WorkerFactory = std::function<Result<std::shared_ptr<Worker>>(const PipelineTarget&)>;
  void setWorkerFactory(WorkerFactory f) { newWorker_ = std::move(f); }
  size_t activeCount() const;

 private:
  struct Handle;
  friend class Flush;

  Result<std::shared_ptr<Worker>> buildWorker(const PipelineTarget& t);
  void startPipeline(const PipelineTarget& t);
  void runPipeline(const Context& ctx, Worker& w, CountEngine& counts, const PipelineTarget& t);
  void stopPipeline(const std::string& cameraID);
  bool hotSwap(const PipelineTarget& t);
  void setStatus(const std::string& cameraID, const WorkerStatus& s);
  void clearStatus(const std::string& cameraID);

  // The writers of rows.
  void writeDetection(const PipelineTarget& t, const Det& d, int64_t trackID);
  std::string writeEvent(const PipelineTarget& t, const Det& d);
  void writeCount(const PipelineTarget& t, const CountEvent& e);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const secret::Box> box_;
  egress::Policy policy_;
  std::string ffmpegBin_;
  std::string analyzer_;
  config::Analytics cfg_;
  Context lifeCtx_;
  platform::CancelFunc lifeCancel_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handle>> active_;
  size_t maxW_;
  mutable std::mutex statusMu_;
  std::map<std::string, ManagerStatus> status_;

  Gallery gallery_;
  AccessHook access_;
  WorkerFactory newWorker_;
  ObserverFn observer_;
  EventFn onEvent_;
};

std::shared_ptr<Manager> NewManager(Options o);

}  // namespace lw::analytics
