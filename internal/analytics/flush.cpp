// The per-frame flush of one pipeline and the writers of detections, events
// and counts.

#include <thread>

#include "internal/analytics/manager.h"
#include "internal/platform/log.h"

namespace lw::analytics {

using platform::Json;
namespace log = platform::log;

namespace {

Json bboxJson(const BBox& b) {
  Json j = Json::object();
  j["x"] = b.X;
  j["y"] = b.Y;
  j["w"] = b.W;
  j["h"] = b.H;
  return j;
}

// JSON can't express NaN or infinity, so the writers test the box and the confidence before
// building any document.
bool finiteBox(const BBox& b) {
  return std::isfinite(b.X) && std::isfinite(b.Y) && std::isfinite(b.W) && std::isfinite(b.H);
}

// Gives null when the attribute is missing or isn't a string. The pointer leads into d's own
// attributes, so it must not be used after they change or d is gone.
const std::string* textAttr(const Det& d, const char* key) {
  if (!d.Attributes.is_object()) return nullptr;
  auto it = d.Attributes.find(key);
  if (it == d.Attributes.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The attributes copied into a detections row. Whatever else the analyzer reports is left out, so
// a new attribute must be listed here to be stored.
constexpr std::array<const char*, 11> kStoredAttrs = {"plate_text", "plate_normalized", "plate_region", "ocr_conf",
                                                      "embedding",  "gender",           "gender_conf",  "age",
                                                      "identity",   "identity_id",      "identity_score"};

}  // namespace

// One pipeline run's batch and state; runs on the pipeline's own task.
class Flush {
 public:
  // The target and the count engine are held by reference and must outlive this object. An unset
  // or non-positive IoU threshold falls back to 0.3.
  Flush(Manager& m, const Context& ctx, const PipelineTarget& t, CountEngine& counts)
      : m_(m),
        ctx_(ctx),
        t_(t),
        counts_(counts),
        tracker_(m.cfg_.TrackMaxAgeOr().Std(), m.cfg_.iou_threshold > 0 ? m.cfg_.iou_threshold : 0.3),
        access_(t.Cooldown) {}

  // Collects detections until the timestamp changes, which marks the next frame. Given timestamps
  // 1, 1, 2, the third call first runs the batch of two and then starts a new one. The last frame
  // has no successor to push it out, so runPipeline calls Run once more at the end.
  void Add(const Det& d) {
    if (!buf_.empty() && d.TS != frameTS_) Run();
    frameTS_ = d.TS;
    if (buf_.size() >= kMaxDetectionsPerFrame) {
      // What an analyzer reports comes from camera video: a frame is
      // bounded whatever it claims.
      if (!dropLogged_)
        log::Warn("analytics: detections over the per-frame limit dropped", "camera_id", t_.CameraID, "limit",
                  static_cast<int64_t>(kMaxDetectionsPerFrame));
      dropLogged_ = true;
      return;
    }
    buf_.push_back(d);
  }

  // The tracker goes first because both the stored rows and the counting need its track ids.
  // Counting sees every tracked detection, including those whose label One turns away. Without the
  // empty check, the closing call could step the tracker again for a frame it has already handled.
  void Run() {
    if (buf_.empty()) return;
    tracker_.Step(frameTS_, buf_, tracked_, retired_);
    for (auto& td : tracked_) One(td.det, td.TrackID);
    for (const auto& e : counts_.Process(frameTS_, tracked_, retired_)) m_.writeCount(t_, e);
    buf_.clear();
  }

 private:
  // A label list on the target replaces the built-in classes rather than adding to them.
  bool labelAllowed(const std::string& label) const {
    if (!t_.Labels.empty()) return std::find(t_.Labels.begin(), t_.Labels.end(), label) != t_.Labels.end();
    return IsLumenWardClass(label);
  }

  // Takes its own copy of the detection, as it adds attributes that must not reach the tracked
  // list used for counting. The order is: enrich, store the detection, ask the access decision,
  // then perhaps store an event. Detections are stored per sighting, events at most as often as
  // the debouncer lets through.
  void One(Det d, int64_t trackID) {
    if (!labelAllowed(d.Label)) return;
    if (!d.Attributes.is_object()) d.Attributes = Json::object();
    std::string plate;
    if (t_.OCR) {
      const std::string* raw = textAttr(d, "plate_text");
      if (auto p = NormalizePlate(raw ? *raw : "")) {
        plate = *p;
        d.Attributes["plate_normalized"] = plate;
      }
    }
    std::string identityID;
    if (t_.Face) {
      auto it = d.Attributes.find("embedding");
      std::optional<std::vector<float>> emb;
      // A missing or undecodable embedding leaves the face unidentified. The detection is still
      // stored, without identity fields.
      if (it != d.Attributes.end()) emb = embeddingFromJson(*it);
      if (emb) {
        double thr = m_.cfg_.face_match_threshold > 0 ? m_.cfg_.face_match_threshold : 0.45;
        if (auto match = m_.gallery_.Match(t_.TenantID, *emb, thr)) {
          d.Attributes["identity"] = match->Label;
          d.Attributes["identity_id"] = match->IdentityID;
          d.Attributes["identity_score"] = match->Score;
          identityID = match->IdentityID;
        }
      }
    }
    m_.writeDetection(t_, d, trackID);

    // Runs ahead of the debouncing, so a repeated sighting reaches Decide even when it makes no
    // event; the run's access gate goes along with the call. A recognised identity is preferred to
    // a plate, and with neither there is no subject to decide on.
    if (m_.access_.Decide) {
      AccessSubject s;
      if (const std::string* id = textAttr(d, "identity"); id && !id->empty()) s = {"identity", *id};
      else if (const std::string* p = textAttr(d, "plate_normalized"); p && !p->empty()) s = {"plate", *p};
      if (!s.Type.empty()) m_.access_.Decide(ctx_, t_, d, s, access_);
    }

    // On a plate or face pipeline an unread plate or unknown face ends here: it has its detection
    // row but makes no event.
    if (t_.OCR && plate.empty()) return;
    if (t_.Face && identityID.empty()) return;
    std::string key = t_.OCR ? "plate|" + plate : t_.Face ? "face|" + identityID : d.Label;
    // Each key has its own debouncer, so one plate's cooldown doesn't silence another:
    // "plate|AB123" and "plate|CD456" are timed apart. On other pipelines the label is the key, so
    // two people in view share one cooldown.
    if (!debouncers_.try_emplace(key, t_.Cooldown).first->second.Observe(d.TS)) return;
    std::string eventID = m_.writeEvent(t_, d);
    if (m_.observer_) m_.observer_(t_.CameraID, t_.TenantID, d.TS);
    // An empty id means the event row wasn't stored, and an alarm must not refer to a missing
    // event. The observer above is told either way.
    if (m_.onEvent_ && !eventID.empty())
      m_.onEvent_(alarm::EventInfo{t_.TenantID, t_.CameraID, eventID, "detection." + d.Label,
                                   severityForLabel(d.Label), d.TS});
  }

  Manager& m_;
  Context ctx_;
  const PipelineTarget& t_;
  CountEngine& counts_;
  Tracker tracker_;
  std::vector<Det> buf_;
  platform::Time frameTS_{};
  std::vector<TrackedDet> tracked_;
  std::vector<RetiredTrack> retired_;
  std::map<std::string, Debouncer> debouncers_;
  AccessGate access_;
  bool dropLogged_ = false;  // the drop is logged once per pipeline run
};

// Blocks until the worker ends, feeding its detections to the flush and its status reports to
// setStatus. The closing Run handles the frame that was still being collected.
void Manager::runPipeline(const Context& ctx, Worker& w, CountEngine& counts, const PipelineTarget& t) {
  Flush flush(*this, ctx, t, counts);
  Error err = w.run(
      ctx, [&](const Det& d) { flush.Add(d); }, [&](const WorkerStatus& s) { setStatus(t.CameraID, s); });
  if (err) log::Warn("analytics: worker exited", "camera", t.CameraID, "err", err);
  flush.Run();
}

// Stores one row, with the label serving as both detector and label. A failed write is logged and
// the row lost; the pipeline carries on.
void Manager::writeDetection(const PipelineTarget& t, const Det& d, int64_t trackID) {
  if (!finiteBox(d.Box) || !std::isfinite(d.Confidence)) {
    log::Error("analytics: marshal detection bbox failed", "camera_id", t.CameraID, "err",
                    Error::New("json: unsupported value: a number that is not finite"));
    return;
  }
  Json attrs = Json::object();
  attrs["track_id"] = trackID;
  for (const char* k : kStoredAttrs)
    if (auto it = d.Attributes.find(k); it != d.Attributes.end()) attrs[k] = *it;
  // The deadline hangs off the manager's life rather than the pipeline's context, so stopping a
  // single pipeline doesn't cut off its last writes.
  auto [ctx, cancel] = platform::WithTimeout(lifeCtx_, kWriteTimeoutNanos);
  auto r = pool_->Exec(ctx,
                       "INSERT INTO detections (tenant_id, camera_id, pipeline_id, detector, label, confidence, bbox, "
                       "attributes, detected_ts) VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $4, $5, $6::jsonb, "
                       "$7::jsonb, $8)",
                       t.TenantID, t.CameraID, t.PipelineID, d.Label, d.Confidence, platform::DumpJson(bboxJson(d.Box)),
                       platform::DumpJson(attrs), d.TS);
  cancel();
  if (!r) log::Error("analytics: insert detection failed", "camera_id", t.CameraID, "err", r.error());
}

// Returns the new row's id, or an empty string when nothing was stored, which One takes as the
// signal not to call onEvent_.
std::string Manager::writeEvent(const PipelineTarget& t, const Det& d) {
  if (!finiteBox(d.Box) || !std::isfinite(d.Confidence)) {
    log::Error("analytics: marshal event payload failed", "camera_id", t.CameraID, "err",
                    Error::New("json: unsupported value: a number that is not finite"));
    return "";
  }
  Json p = Json::object();
  p["confidence"] = d.Confidence;
  p["bbox"] = bboxJson(d.Box);
  if (const std::string* s = textAttr(d, "plate_normalized"); s && !s->empty()) p["plate_normalized"] = *s;
  if (const std::string* s = textAttr(d, "identity"); s && !s->empty()) p["identity"] = *s;
  auto [ctx, cancel] = platform::WithTimeout(lifeCtx_, kWriteTimeoutNanos);
  auto row = pool_->QueryRow(ctx,
                             "INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts, payload) "
                             "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::jsonb) RETURNING id::text",
                             t.TenantID, t.CameraID, "detection." + d.Label, severityForLabel(d.Label), d.TS,
                             platform::DumpJson(p));
  cancel();
  std::string id;
  // There are two layers to unpack: the query may fail, or succeed without giving a row. Both
  // become one error, as does an id that can't be read.
  Error err = row ? (*row ? (*row)->Scan(id) : Error::New("no row returned")) : row.error();
  if (err) {
    log::Error("analytics: insert event failed", "camera_id", t.CameraID, "err", err);
    return "";
  }
  return id;
}

// Records a count under the type "count." plus its kind, at severity info. Line, zone and
// direction are left out of the payload when empty. These rows aren't passed to onEvent_, so they
// don't reach the alarm generator from here.
void Manager::writeCount(const PipelineTarget& t, const CountEvent& e) {
  if (e.Kind.empty()) {
    log::Error("analytics: writeCount with empty kind", "camera_id", t.CameraID);
    return;
  }
  Json p = Json::object();
  if (!e.LineID.empty()) p["line_id"] = e.LineID;
  if (!e.ZoneID.empty()) p["zone_id"] = e.ZoneID;
  if (!e.Direction.empty()) p["direction"] = e.Direction;
  p["class"] = e.Label;
  p["track_id"] = e.TrackID;
  auto [ctx, cancel] = platform::WithTimeout(lifeCtx_, kWriteTimeoutNanos);
  auto r = pool_->Exec(ctx,
                       "INSERT INTO events (tenant_id, camera_id, event_type, severity, event_ts, payload) "
                       "VALUES ($1::uuid, $2::uuid, $3, 'info', $4, $5::jsonb)",
                       t.TenantID, t.CameraID, "count." + e.Kind, e.TS, platform::DumpJson(p));
  cancel();
  if (!r) log::Error("analytics: insert count event failed", "camera_id", t.CameraID, "err", r.error());
}

}  // namespace lw::analytics
