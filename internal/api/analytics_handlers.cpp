/*
 * Answers the analytics requests: the detection list, the model catalogue, a camera's analytics
 * configuration, its counts and its heat map. A handler first parses the query or body and returns
 * at once when that fails, then calls the shared camera store with the caller's tenant and turns
 * the result into JSON. Store errors become HTTP answers through small tables, with the internal
 * error for whatever matches no entry. A PUT saves and then reads back through the same function
 * that serves the GET, so both give the same body. The handlers keep no state of their own besides
 * the store.
 */
#include "internal/api/analytics_handlers.h"

#include "internal/api/authz.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/log.h"

namespace lw::api {

// The table is built once, on first use, and shared by later requests. Points are read as lists of
// any length here; pointOf checks for exactly two numbers afterwards.
const FieldTable<countLineRequest>& countLineRequest::jsonFields() {
  static const FieldTable<countLineRequest> t{
      Field("id", &countLineRequest::id),         Field("label", &countLineRequest::label),
      Field("a", &countLineRequest::a),           Field("b", &countLineRequest::b),
      Field("classes", &countLineRequest::classes),
  };
  return t;
}

const FieldTable<countZoneRequest>& countZoneRequest::jsonFields() {
  static const FieldTable<countZoneRequest> t{
      Field("id", &countZoneRequest::id),
      Field("label", &countZoneRequest::label),
      Field("polygon", &countZoneRequest::polygon),
      Field("classes", &countZoneRequest::classes),
  };
  return t;
}

// These are the only members a body may have: one such as "fps" is refused with 400, so a new
// setting must be added here before clients can send it.
const FieldTable<pipelineConfigPutRequest>& pipelineConfigPutRequest::jsonFields() {
  static const FieldTable<pipelineConfigPutRequest> t{
      Field("enabled", &pipelineConfigPutRequest::enabled),
      Field("model_id", &pipelineConfigPutRequest::model_id),
      Field("sample_fps", &pipelineConfigPutRequest::sample_fps),
      Field("min_confidence", &pipelineConfigPutRequest::min_confidence),
      Field("count_lines", &pipelineConfigPutRequest::count_lines),
      Field("count_zones", &pipelineConfigPutRequest::count_zones),
  };
  return t;
}

namespace {

Json pointJSON(const std::array<double, 2>& p) { return Json::array({p[0], p[1]}); }

// Sets "classes" only when there are some.
void classesJSON(Json& j, const std::vector<std::string>& classes) {
  if (!classes.empty()) j["classes"] = classes;
}

// Members are written in the order they are set, here and in the builders below, and tests compare
// whole bodies, so moving an assignment changes the answer.
Json countLineJSON(const camera::CountLine& l) {
  Json j = Json::object();
  j["id"] = l.ID;
  j["label"] = l.Label;
  j["a"] = pointJSON(l.A);
  j["b"] = pointJSON(l.B);
  classesJSON(j, l.Classes);
  return j;
}

Json countZoneJSON(const camera::CountZone& z) {
  Json j = Json::object();
  j["id"] = z.ID;
  j["label"] = z.Label;
  j["polygon"] = listJSON(z.Polygon, pointJSON);
  classesJSON(j, z.Classes);
  return j;
}

// Without a running manager these are all zero, false or empty; the members are still present.
Json statusJSON(const camera::PipelineStatus& s) {
  Json j = Json::object();
  j["running"] = s.Running;
  j["degraded"] = s.Degraded;
  j["ep"] = s.EP;
  j["model"] = s.Model;
  j["frames_decoded"] = s.FramesDecoded;
  j["frames_dropped"] = s.FramesDropped;
  j["frames_inferred"] = s.FramesInferred;
  j["effective_fps"] = s.EffectiveFPS;
  return j;
}

Json detectionJSON(const camera::Detection& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["camera_id"] = d.CameraID;
  j["label"] = d.Label;
  j["confidence"] = d.Confidence;
  // The box is stored as JSON and goes in as an object, not as a quoted string, so clients can
  // read bbox.w directly.
  j["bbox"] = storedJSON(d.BBox);
  // Written in the server's local zone, so the offset in the text depends on where the daemon
  // runs.
  j["detected_ts"] = platform::FormatRFC3339Nano(d.DetectedTS, platform::Zone::kLocal);
  // From here on the values are optional, and a missing one is written as null instead of being
  // left out.
  j["recording_id"] = optJSON(d.RecordingID);
  j["plate_text"] = optJSON(d.PlateText);
  j["plate_normalized"] = optJSON(d.PlateNormalized);
  j["plate_region"] = optJSON(d.PlateRegion);
  j["identity"] = optJSON(d.Identity);
  j["gender"] = optJSON(d.Gender);
  j["identity_score"] = optJSON(d.IdentityScore);
  return j;
}

Json modelJSON(const camera::AIModel& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["version"] = m.Version;
  j["detector"] = m.Detector;
  j["provider"] = m.Provider;
  // Like a detection's box, the shape and labels are stored JSON that is embedded as it is.
  j["input_shape"] = storedJSON(m.InputShape);
  j["labels"] = storedJSON(m.Labels);
  return j;
}

Json heatmapJSON(const camera::Heatmap& h) {
  // Keys in sorted order.
  Json j = Json::object();
  j["cells"] = listJSON(h.Cells, [](const camera::HeatmapCell& c) {
    Json cell = Json::object();
    // Inside a cell the order is x, y, n; only the outer object is sorted.
    cell["x"] = c.X;
    cell["y"] = c.Y;
    cell["n"] = c.N;
    return cell;
  });
  j["grid_h"] = h.GridH;
  j["grid_w"] = h.GridW;
  j["labels"] = listJSON(h.Labels, [](const camera::HeatmapLabelCount& l) {
    Json label = Json::object();
    label["label"] = l.Label;
    label["n"] = l.N;
    return label;
  });
  j["max"] = h.Max;
  j["total"] = h.Total;
  return j;
}

// A [x, y] pair of the body; false for a list of another length.
bool pointOf(const std::vector<double>& v, std::array<double, 2>& out) {
  // Checked before anything is written, so out keeps its value on failure. [0,0,0] and [1] both
  // fail.
  if (v.size() != 2) return false;
  out = {v[0], v[1]};
  return true;
}

// The store's input from the body; nullopt when a point is not a pair.
std::optional<camera::PipelineConfigInput> pipelineInput(pipelineConfigPutRequest& req) {
  // Strings are moved out of req, so it must not be read after this call. Ranges aren't checked
  // here: the store does that and its error becomes a 422.
  camera::PipelineConfigInput in{.Enabled = req.enabled,
                                 .ModelID = std::move(req.model_id),
                                 .SampleFPS = req.sample_fps,
                                 .MinConfidence = req.min_confidence};
  // A missing list leaves the input's list empty, which makes the save remove the lines stored
  // before; zones work the same way.
  if (req.count_lines) {
    in.CountLines.reserve(req.count_lines->size());
    for (countLineRequest& l : *req.count_lines) {
      camera::CountLine line{.ID = std::move(l.id), .Label = std::move(l.label), .Classes = std::move(l.classes)};
      if (!pointOf(l.a, line.A) || !pointOf(l.b, line.B)) return std::nullopt;
      in.CountLines.push_back(std::move(line));
    }
  }
  if (req.count_zones) {
    in.CountZones.reserve(req.count_zones->size());
    for (countZoneRequest& z : *req.count_zones) {
      camera::CountZone zone{.ID = std::move(z.id), .Label = std::move(z.label), .Classes = std::move(z.classes)};
      // Sized first so that pointOf can fill each corner in place. Only the form of a corner is
      // checked: [[0,0],[1,1]] passes here and is refused by the store with 422, while a corner
      // [1] ends in a 400.
      zone.Polygon.resize(z.polygon.size());
      for (size_t i = 0; i < z.polygon.size(); ++i)
        if (!pointOf(z.polygon[i], zone.Polygon[i])) return std::nullopt;
      in.CountZones.push_back(std::move(zone));
    }
  }
  return in;
}

// Found by comparing the store's error with this one, so every broken rule gives the same code and
// message.
const errorAnswer invalidAnalyticsConfig{&camera::ErrInvalidPipelineConfig, 422, "invalid_analytics_config",
                                         "invalid analytics config"};
const errorAnswer notFoundTable[] = {cameraNotFoundAnswer};
// Only a save can meet an invalid configuration, so the read handlers use the shorter table.
const errorAnswer putTable[] = {cameraNotFoundAnswer, invalidAnalyticsConfig};

// Reads the configuration and writes it as the answer to both GET and PUT. afterWrite tells the
// error writer that a save has already succeeded before this read failed.
void answerPipeline(camera::Store& store, http::Request& r, http::Response& w, const auth::Principal& p,
                    bool afterWrite) {
  auto cfg = store.GetPipeline(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!cfg) {
    writeCameraSettingsReadError(w, cfg.error(), afterWrite);
    return;
  }
  WriteJSON(w, 200, pipelineCfgJSON(*cfg));
}

void listDetections(camera::Store& store, http::Request& r, http::Response& w) {
  camera::DetectionFilter f;
  // The ids come back in the order of the names given, so element 0 is camera_id. This and the
  // next two parsers write their own error answer, so the first bad value decides what the client
  // sees.
  auto ids = uuidParams(w, r, {"camera_id"});
  if (!ids) return;
  if (!windowParams(w, r, f.From, f.To)) return;
  auto limit = parseLimit(w, r);
  if (!limit) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  f.CameraID = (*ids)[0];
  f.Label = std::string(r.QueryValue("label"));
  f.Plate = std::string(r.QueryValue("plate"));
  f.Identity = std::string(r.QueryValue("identity"));
  f.Limit = *limit;
  f.Cursor = std::string(r.QueryValue("after"));
  // The scope goes into the store's filter and isn't applied to the finished page, which would
  // leave pages short and tie the cursor to rows the caller can't see.
  f.RestrictCameras = scopeRestriction(r.Ctx()).value_or(std::vector<std::string>{});
  auto page = store.ListDetections(r.Ctx(), p.tenant_id, f, actorFrom(r, p));
  if (!page) {
    // Tested first because the table in the next call is empty: a bad cursor would otherwise be
    // answered as an internal error.
    if (platform::Is(page.error(), camera::ErrInvalidCursor)) return invalidCursor(w);
    return writeMappedError(w, page.error(), {}, internalErrorAnswer);
  }
  Json out = Json::object();
  out["detections"] = listJSON(page->first, detectionJSON);
  // Empty on the last page, which is how a client knows to stop.
  out["next_cursor"] = page->second;
  WriteJSON(w, 200, out);
}

void putPipeline(camera::Store& store, http::Request& r, http::Response& w) {
  pipelineConfigPutRequest req;
  if (!readJSONBody(w, r, req)) return;
  // Runs before the store is called, so a malformed point is refused without looking up the
  // camera.
  auto in = pipelineInput(req);
  if (!in) return WriteError(w, 400, "invalid_request", "malformed body or unknown field");
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (Error err = store.SetPipeline(r.Ctx(), p.tenant_id, r.PathValue("id"), *in, actorFrom(r, p))) {
    // The client only gets the general internal error, as putTable has no entry for this; the log
    // line is what tells the operator the real cause.
    if (platform::Is(err, camera::ErrDefaultModelMissing))
      platform::log::Error("analytics: default model not seeded (migration 0022 ai_models row absent)");
    return writeMappedError(w, err, putTable, internalErrorAnswer);
  }
  // Reads the row back instead of echoing the request, so defaults, the chosen model and rounded
  // values show as stored: a min_confidence of 0.004 is answered as 0.0.
  answerPipeline(store, r, w, p, true);
}

void cameraCounts(camera::Store& store, http::Request& r, http::Response& w) {
  platform::Time from{}, to{};
  if (!windowParams(w, r, from, to)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto counts = store.CameraCounts(r.Ctx(), p.tenant_id, r.PathValue("id"), from, to, actorFrom(r, p));
  if (!counts) return writeMappedError(w, counts.error(), notFoundTable, internalErrorAnswer);
  Json out = Json::object();
  // In and out are separate totals for a line and class; a camera without counts gives empty
  // lists, not an error.
  out["lines"] = listJSON(counts->Lines, [](const camera::CountLineSummary& l) {
    Json j = Json::object();
    j["line_id"] = l.LineID;
    j["class"] = l.Class;
    j["in"] = l.In;
    j["out"] = l.Out;
    return j;
  });
  out["zones"] = listJSON(counts->Zones, [](const camera::CountZoneSummary& z) {
    Json j = Json::object();
    j["zone_id"] = z.ZoneID;
    j["class"] = z.Class;
    j["enter"] = z.Enter;
    j["exit"] = z.Exit;
    j["current"] = z.Current;
    return j;
  });
  WriteJSON(w, 200, out);
}

// 48 by 27 is 16 to 9, so cells are square on a picture of that shape. A centre at 0.5 gives
// column 0.5 * 48 = 24 and row 0.5 * 27 = 13.5, cut to 13.
constexpr int kHeatmapColumns = 48, kHeatmapRows = 27;

void cameraHeatmap(camera::Store& store, http::Request& r, http::Response& w) {
  platform::Time from{}, to{};
  if (!windowParams(w, r, from, to)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Without a label the query value is empty and detections of every label count. The grid size is
  // passed in here and returned with the result, so clients needn't know it.
  auto h = store.DetectionHeatmap(r.Ctx(), p.tenant_id, r.PathValue("id"), from, to, r.QueryValue("label"),
                                  kHeatmapColumns, kHeatmapRows);
  if (!h) return writeMappedError(w, h.error(), notFoundTable, internalErrorAnswer);
  WriteJSON(w, 200, heatmapJSON(*h));
}

}  // namespace

Json pipelineCfgJSON(const camera::PipelineConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["model_id"] = optJSON(c.ModelID);
  j["sample_fps"] = optJSON(c.SampleFPS);
  j["min_confidence"] = optJSON(c.MinConfidence);
  j["count_lines"] = listJSON(c.CountLines, countLineJSON);
  j["count_zones"] = listJSON(c.CountZones, countZoneJSON);
  j["configured"] = c.Configured;
  j["status"] = statusJSON(c.Status);
  return j;
}

// Each lambda holds its own copy of the shared pointer, so the store lives at least as long as the
// handlers in h. The names are the keys by which handlers are found, so they must stay the same as
// those the routes use.
void addAnalyticsHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  h.emplace("cameraHandlers.listDetections",
            [store](http::Request& r, http::Response& w) { listDetections(*store, r, w); });
  h.emplace("cameraHandlers.listModels", [store](http::Request& r, http::Response& w) {
    const auth::Principal& p = principalOrEmpty(r.Ctx());
    auto models = store->ListModels(r.Ctx(), p.tenant_id, actorFrom(r, p));
    if (!models) return writeMappedError(w, models.error(), {}, internalErrorAnswer);
    Json out = Json::object();
    out["models"] = listJSON(*models, modelJSON);
    WriteJSON(w, 200, out);
  });
  h.emplace("cameraHandlers.analyticsConfigGet", [store](http::Request& r, http::Response& w) {
    // Nothing was saved before this read, hence false.
    answerPipeline(*store, r, w, principalOrEmpty(r.Ctx()), false);
  });
  h.emplace("cameraHandlers.analyticsConfigPut",
            [store](http::Request& r, http::Response& w) { putPipeline(*store, r, w); });
  h.emplace("cameraHandlers.cameraCounts",
            [store](http::Request& r, http::Response& w) { cameraCounts(*store, r, w); });
  h.emplace("cameraHandlers.cameraHeatmap",
            [store](http::Request& r, http::Response& w) { cameraHeatmap(*store, r, w); });
}

}  // namespace lw::api
