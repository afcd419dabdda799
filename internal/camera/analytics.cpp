// Analytics: pipeline configuration, detections, counts, the heat map and
// the model catalogue.
#include <algorithm>
#include <cmath>
#include <map>

#include "internal/analytics/manager.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/platform/log.h"

namespace lw::camera {

namespace {

using platform::Json;

// Saves and reads the analytics setup of a camera and answers queries over its stored results.
// SetPipeline checks its input, writes one row per camera and model in an audited transaction,
// then asks the running engine to restart; GetPipeline reads the current row back and adds the
// engine's live status. Line and zone geometry travels through the params JSON column, so the
// encoders and decodeGeometry must agree on its keys. Detections, counts and the heat map are
// computed in SQL from stored rows, and the zone counts also take in live occupancy. The engine is
// optional: without it the stored data is still served.
constexpr int64_t kDefaultPage = 50;
// A requested page size outside 1 to 200 falls back to the default instead of being clamped, so
// asking for 500 gives 50 rows.
constexpr int64_t kMaxPage = 200;

// NaN fails both comparisons and so counts as outside the range.
bool in01(double v) { return v >= 0 && v <= 1; }

// An empty list passes; one unknown class name rejects the whole list.
bool classesOK(const std::vector<std::string>& cs) {
  for (const auto& c : cs)
    if (!analytics::IsLumenWardClass(c)) return false;
  return true;
}

Json pointJson(const std::array<double, 2>& p) { return Json::array({p[0], p[1]}); }

// An empty list becomes an explicit null, not a missing key. SetPipeline merges params with the
// jsonb || operator, which keeps keys the new document lacks; only a present null overwrites lines
// saved earlier.
Json linesJson(const std::vector<CountLine>& ls) {
  if (ls.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& l : ls) {
    Json j = Json::object();
    j["id"] = l.ID;
    j["label"] = l.Label;
    j["a"] = pointJson(l.A);
    j["b"] = pointJson(l.B);
    // The key is left out when there are no classes; decodeGeometry reads a missing key or a null
    // as an empty list.
    if (!l.Classes.empty()) j["classes"] = l.Classes;
    a.push_back(std::move(j));
  }
  return a;
}

// Follows the same rule as linesJson: no zones gives null, so that the merge in SetPipeline clears
// the stored ones.
Json zonesJson(const std::vector<CountZone>& zs) {
  if (zs.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& z : zs) {
    Json j = Json::object();
    j["id"] = z.ID;
    j["label"] = z.Label;
    Json poly = Json::array();
    for (const auto& p : z.Polygon) poly.push_back(pointJson(p));
    j["polygon"] = poly;
    if (!z.Classes.empty()) j["classes"] = z.Classes;
    a.push_back(std::move(j));
  }
  return a;
}

// Decodes the geometry of a stored params document; anything unreadable
// leaves both lists empty.
void decodeGeometry(std::string_view params, std::vector<CountLine>& lines, std::vector<CountZone>& zones) {
  auto doc = platform::ParseJson(params);
  // Text that is not a JSON object returns before either list is touched.
  if (!doc || !doc->is_object()) return;
  try {
    // at() throws when a coordinate is missing, and get throws when it is not a number; both end
    // in the catch below.
    auto point = [](const Json& p) {
      return std::array<double, 2>{p.at(0).get<double>(), p.at(1).get<double>()};
    };
    // The null stored for an empty list is not an array, so it is skipped here and the result
    // stays empty.
    if (auto it = doc->find("count_lines"); it != doc->end() && it->is_array())
      for (const auto& j : *it) {
        CountLine l;
        l.ID = j.value("id", "");
        l.Label = j.value("label", "");
        // The end points are required, unlike id and label, which default to an empty string when
        // absent.
        l.A = point(j.at("a"));
        l.B = point(j.at("b"));
        if (j.contains("classes") && !j["classes"].is_null()) j["classes"].get_to(l.Classes);
        lines.push_back(std::move(l));
      }
    if (auto it = doc->find("count_zones"); it != doc->end() && it->is_array())
      for (const auto& j : *it) {
        CountZone z;
        z.ID = j.value("id", "");
        z.Label = j.value("label", "");
        for (const auto& p : j.at("polygon")) z.Polygon.push_back(point(p));
        if (j.contains("classes") && !j["classes"].is_null()) j["classes"].get_to(z.Classes);
        zones.push_back(std::move(z));
      }
  } catch (const Json::exception&) {
    // Decoding is all or nothing: a bad zone also drops the lines already read, so a caller gets
    // no half of a configuration.
    lines.clear();
    zones.clear();
  }
}

// Puts a backslash, the default LIKE escape, before the pattern characters and before the
// backslash itself, so that user text matches literally: jo% becomes jo\%. The caller adds its own
// trailing % afterwards.
std::string escapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Stops at the first broken rule and gives the same error for each. Unset rate, confidence and
// model pass, because SetPipeline fills them in; whether a model exists is checked there, since
// this function has no database.
Error validatePipelineInput(const PipelineConfigInput& in) {
  // The range is tested in its positive form and then negated, so NaN is refused too. Zero is out
  // and 30 is in.
  if (in.SampleFPS && !(*in.SampleFPS > 0 && *in.SampleFPS <= 30)) return ErrInvalidPipelineConfig;
  if (in.MinConfidence && !(*in.MinConfidence > 0 && *in.MinConfidence <= 1)) return ErrInvalidPipelineConfig;
  std::vector<std::string> seen;
  for (const auto& l : in.CountLines) {
    // Ids must be non-empty and unique, since CameraCounts groups its results by them.
    if (l.ID.empty() || std::find(seen.begin(), seen.end(), l.ID) != seen.end()) return ErrInvalidPipelineConfig;
    seen.push_back(l.ID);
    if (!in01(l.A[0]) || !in01(l.A[1]) || !in01(l.B[0]) || !in01(l.B[1])) return ErrInvalidPipelineConfig;
    // A line with equal end points has no direction, so there would be no sides to cross between.
    if (l.A == l.B) return ErrInvalidPipelineConfig;
    if (!classesOK(l.Classes)) return ErrInvalidPipelineConfig;
  }
  // Uniqueness holds within lines and within zones separately; a line and a zone may share an id.
  seen.clear();
  for (const auto& z : in.CountZones) {
    if (z.ID.empty() || std::find(seen.begin(), seen.end(), z.ID) != seen.end()) return ErrInvalidPipelineConfig;
    seen.push_back(z.ID);
    // Fewer than three points enclose no area.
    if (z.Polygon.size() < 3) return ErrInvalidPipelineConfig;
    for (const auto& p : z.Polygon)
      if (!in01(p[0]) || !in01(p[1])) return ErrInvalidPipelineConfig;
    if (!classesOK(z.Classes)) return ErrInvalidPipelineConfig;
  }
  return {};
}

// Gives an all-default status both when no engine is attached and when the engine has none for
// this camera, so callers can't tell the two apart.
PipelineStatus Store::pipelineStatus(std::string_view cameraID) const {
  if (!opt_.analytics) return {};
  auto s = opt_.analytics->Status(std::string(cameraID));
  if (!s) return {};
  // The values are matched to PipelineStatus by position. Several neighbours share a type, so
  // reordering the fields there would swap values here without a compile error.
  return PipelineStatus{s->Running,        s->Degraded,       s->EP,          s->Model,
                        s->FramesDecoded,  s->FramesDropped,  s->FramesInferred, s->EffectiveFPS};
}

// GetCamera runs first so that an unknown camera ends in its error rather than in an unconfigured
// result. A camera that exists but was never configured is no error.
Result<PipelineConfig> Store::GetPipeline(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                          const Actor&) {
  LW_TRY(auto cam, GetCamera(ctx, tenantID, cameraID));
  (void)cam;
  // The enabled row when there is one, else the one written last (every
  // write of a row takes a new written_seq): the view answers with the
  // configuration just saved, also after switching a camera from one model
  // to another and back, when creation times would point at the wrong row,
  // and after a disabled save that switches the model, when the old row was
  // written by the same transaction.
  LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                       "SELECT enabled, model_id::text, sample_fps::float8, min_confidence::float8, "
                                       "params::text FROM ai_pipelines WHERE camera_id = $1::uuid AND tenant_id = "
                                       "$2::uuid ORDER BY enabled DESC, written_seq DESC LIMIT 1",
                                       cameraID, tenantID));
  // Without a row the defaults stay: Configured is false and the optional fields are unset. The
  // live status is filled in either way.
  PipelineConfig pc;
  if (row) {
    std::string model, params;
    double fps = 0, conf = 0;
    LW_CHECK(row->Scan(pc.Enabled, model, fps, conf, params));
    pc.ModelID = model;
    pc.SampleFPS = fps;
    pc.MinConfidence = conf;
    // Unreadable geometry does not fail the call; the rest of the row is still returned with empty
    // lists.
    decodeGeometry(params, pc.CountLines, pc.CountZones);
    pc.Configured = true;
  }
  pc.Status = pipelineStatus(cameraID);
  return pc;
}

// Checks run from cheap to costly: input, camera, then model, and nothing is written until all
// have passed. The save replaces rate, confidence, lines and zones as a whole: a field left out
// takes its default or is cleared, and does not keep its earlier value.
Error Store::SetPipeline(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                         const PipelineConfigInput& in, const Actor& actor) {
  LW_CHECK(validatePipelineInput(in));
  LW_TRY(auto cam, GetCamera(ctx, tenantID, cameraID));
  (void)cam;
  std::string modelID;
  if (in.ModelID) {
    // Text that is no UUID would make the ::uuid cast fail as a database error; checking first
    // turns it into an invalid configuration.
    if (!platform::IsUUID(*in.ModelID)) return ErrInvalidPipelineConfig;
    // A model may be shared (null tenant) or belong to this tenant. Another tenant's model gives
    // the same error as one that doesn't exist.
    LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                         "SELECT id::text FROM ai_models WHERE id = $1::uuid AND "
                                         "(tenant_id IS NULL OR tenant_id = $2::uuid)",
                                         *in.ModelID, tenantID));
    if (!row) return ErrInvalidPipelineConfig;
    modelID = *in.ModelID;
  } else {
    // With no model named, the lookup takes a fixed shared one by name and version. Its absence is
    // a separate error, because the caller's input isn't at fault.
    LW_TRY(auto row, opt_.pool->QueryRow(ctx,
                                         "SELECT id::text FROM ai_models WHERE tenant_id IS NULL AND "
                                         "name = 'yolov8n-coco' AND version = '1'"));
    if (!row) return ErrDefaultModelMissing;
    LW_CHECK(row->Scan(modelID));
  }
  // These defaults are written to the row, so a later read returns 2 and 0.5 rather than unset
  // values.
  double fps = in.SampleFPS.value_or(2.0);
  double conf = in.MinConfidence.value_or(0.5);
  Json params = Json::object();
  params["count_lines"] = linesJson(in.CountLines);
  params["count_zones"] = zonesJson(in.CountZones);
  std::string paramsText = platform::DumpJson(params);
  // Both statements and the audit record belong to one unit of work, and their order matters.
  // Saving model b disabled while a is enabled leaves both rows disabled, so GetPipeline decides
  // by written_seq alone: a is rewritten first and b second, which gives b the higher number. The
  // other way round, the view would show a.
  LW_CHECK(runAudited(ctx, tenantID, actor, auditRecord{"analytics.config", "camera", std::string(cameraID)},
                      std::function<Error(db::Tx&, auditRecord&)>([&](db::Tx& tx, auditRecord&) -> Error {
                        // Switches off the camera's rows for other models, which leaves at most
                        // one enabled. Their own settings and params stay as they were.
                        LW_CHECK(tx.Exec(ctx,
                                         "UPDATE ai_pipelines SET enabled = false, written_seq = DEFAULT WHERE "
                                         "camera_id = $1::uuid AND tenant_id = $2::uuid AND model_id <> $3::uuid",
                                         cameraID, tenantID, modelID));
                        // There is one row per camera and model, so going back to an earlier model
                        // updates its row. The || merge replaces count_lines and count_zones but
                        // keeps other keys the stored params may hold.
                        LW_CHECK(tx.Exec(ctx,
                                         "INSERT INTO ai_pipelines (tenant_id, camera_id, model_id, enabled, "
                                         "sample_fps, min_confidence, params) VALUES ($1::uuid, $2::uuid, $3::uuid, "
                                         "$4, $5, $6, $7::jsonb) ON CONFLICT (camera_id, model_id) DO UPDATE SET "
                                         "enabled = EXCLUDED.enabled, sample_fps = EXCLUDED.sample_fps, "
                                         "min_confidence = EXCLUDED.min_confidence, "
                                         "params = ai_pipelines.params || EXCLUDED.params, written_seq = DEFAULT",
                                         tenantID, cameraID, modelID, in.Enabled, fps, conf, paramsText));
                        return {};
                      })));
  // The save has already succeeded at this point, so a failed restart is logged and the call still
  // reports success.
  if (opt_.analytics) {
    if (Error err = opt_.analytics->RestartDetection(ctx, std::string(cameraID)))
      platform::log::Warn("analytics: detection bounce failed", "camera", std::string(cameraID), "err", err);
  }
  return {};
}

// Lists the shared models together with the tenant's own. The "C" collation sorts by bytes, which
// keeps the order the same whatever the database locale.
Result<std::vector<AIModel>> Store::ListModels(const Context& ctx, std::string_view tenantID, const Actor&) {
  LW_TRY(auto rows, opt_.pool->Query(ctx,
                                     "SELECT id::text, name, version, detector, provider, "
                                     "COALESCE(input_shape::text, ''), COALESCE(labels::text, '') FROM ai_models "
                                     "WHERE tenant_id IS NULL OR tenant_id = $1::uuid "
                                     "ORDER BY detector COLLATE \"C\", name COLLATE \"C\", version COLLATE \"C\"",
                                     tenantID));
  std::vector<AIModel> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& m = out[i];
    // InputShape and Labels are plain strings that can't hold SQL NULL, hence the COALESCE to
    // empty text in the query.
    LW_CHECK(rows[i].Scan(m.ID, m.Name, m.Version, m.Detector, m.Provider, m.InputShape, m.Labels));
  }
  return out;
}

// Builds one query from the filters that are set and returns a page, newest first, with a cursor
// for the next. Filter values travel as parameters; the SQL text itself gets only fixed fragments,
// placeholder numbers and the row limit.
Result<std::pair<std::vector<Detection>, std::string>> Store::ListDetections(const Context& ctx,
                                                                             std::string_view tenantID,
                                                                             const DetectionFilter& f, const Actor&) {
  const int64_t limit = f.Limit >= 1 && f.Limit <= kMaxPage ? f.Limit : kDefaultPage;
  std::vector<db::Param> args;
  // Names the placeholder for the parameter about to be added, so it must be called before the
  // push: with one argument stored it gives $2.
  auto next = [&] { return "$" + std::to_string(args.size() + 1); };
  std::string where = "d.tenant_id = $1::uuid";
  args.push_back(db::ToParam(tenantID));
  // Appends a condition and its parameter together, which keeps placeholder numbers and argument
  // positions in step.
  auto add = [&](const std::string& left, db::Param p, const std::string& right = "") {
    where += " AND " + left + next() + right;
    args.push_back(std::move(p));
  };
  if (!f.CameraID.empty()) add("d.camera_id = ", db::ToParam(f.CameraID), "::uuid");
  if (!f.Label.empty()) add("d.label = ", db::ToParam(f.Label));
  // The search text is normalized like the stored plates and matched as a prefix: ab-1 becomes AB1
  // and finds AB123. Text with nothing left after normalizing adds no condition, so it doesn't
  // narrow the list.
  if (!f.Plate.empty()) {
    if (auto p = analytics::NormalizePlate(f.Plate))
      add("starts_with(d.attributes->>'plate_normalized', ", db::Param::Text(*p), ")");
  }
  if (!f.Identity.empty()) add("(d.attributes->>'identity') ILIKE ", db::Param::Text(escapeLike(f.Identity) + "%"));
  // The range includes From and excludes To, so adjacent ranges don't list a detection twice. An
  // unset time adds no bound.
  if (auto t = nullableTime(f.From)) add("d.detected_ts >= ", db::ToParam(*t));
  if (auto t = nullableTime(f.To)) add("d.detected_ts < ", db::ToParam(*t));
  if (!f.RestrictCameras.empty()) add("d.camera_id = ANY(", db::ToParam(f.RestrictCameras), "::uuid[])");
  if (!f.Cursor.empty()) {
    auto after = decodeCursor(f.Cursor);
    // The id half is checked before it reaches the ::uuid cast, so a damaged cursor gives
    // ErrInvalidCursor instead of a database error.
    if (!after || !platform::IsUUID(after->second)) return Fail(ErrInvalidCursor);
    // Compares the pair (time, id) in the same order as the ORDER BY, so rows sharing a time are
    // neither repeated nor skipped between pages. add pushes the time before the id's placeholder
    // is worked out: with only the tenant set, they are $2 and $3.
    add("(d.detected_ts, d.id) < (", db::ToParam(after->first));
    where += ", " + next() + "::uuid)";
    args.push_back(db::Param::Text(after->second));
  }
  // The subquery picks the latest-starting recording of the same camera that covers the detection
  // time, or null when there is none. The CASE keeps a non-numeric identity_score from failing the
  // float cast. One row beyond the limit is fetched to learn whether another page follows.
  std::string sql =
      "SELECT d.id::text, d.camera_id::text, d.label, d.confidence::float8, d.bbox::text, d.detected_ts, "
      "(SELECT r.id::text FROM recordings r WHERE r.camera_id = d.camera_id AND r.tenant_id = d.tenant_id "
      "AND r.start_ts <= d.detected_ts AND r.end_ts > d.detected_ts ORDER BY r.start_ts DESC LIMIT 1), "
      "d.attributes->>'plate_text', d.attributes->>'plate_normalized', d.attributes->>'plate_region', "
      "d.attributes->>'identity', d.attributes->>'gender', "
      "CASE WHEN jsonb_typeof(d.attributes->'identity_score') = 'number' "
      "THEN (d.attributes->>'identity_score')::float8 END "
      "FROM detections d WHERE " +
      where + " ORDER BY d.detected_ts DESC, d.id DESC LIMIT " + std::to_string(limit + 1);
  LW_TRY(auto rows, opt_.pool->Run(ctx, sql, args));
  // Drops the extra row: with a limit of 50 and 51 rows fetched, 50 are returned.
  std::vector<Detection> out(std::min<size_t>(rows.size(), static_cast<size_t>(limit)));
  for (size_t i = 0; i < out.size(); ++i) {
    auto& d = out[i];
    LW_CHECK(rows[i].Scan(d.ID, d.CameraID, d.Label, d.Confidence, d.BBox, d.DetectedTS, d.RecordingID, d.PlateText,
                          d.PlateNormalized, d.PlateRegion, d.Identity, d.Gender, d.IdentityScore));
  }
  std::string cursor;
  // The cursor names the last returned row, not the extra one, because the next page starts
  // strictly after it. It stays empty on the last page.
  if (rows.size() > out.size() && !out.empty()) cursor = encodeCursor(out.back().DetectedTS, out.back().ID);
  return std::make_pair(std::move(out), std::move(cursor));
}

// Adds up stored crossing and zone events per id and class, then lays the engine's present
// occupancy over the zones. The time range limits the events only.
Result<CountSummary> Store::CameraCounts(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                         platform::Time from, platform::Time to, const Actor&) {
  LW_TRY(auto cam, GetCamera(ctx, tenantID, cameraID));
  (void)cam;
  // Missing payload fields are read as empty text, so such events are still counted, under an
  // empty id or class. A null time bound switches its condition off.
  LW_TRY(auto rows, opt_.pool->Query(ctx,
                                     "SELECT event_type, COALESCE(payload->>'line_id', ''), "
                                     "COALESCE(payload->>'zone_id', ''), COALESCE(payload->>'direction', ''), "
                                     "COALESCE(payload->>'class', ''), count(*) FROM events "
                                     "WHERE tenant_id = $1::uuid AND camera_id = $2::uuid AND event_type IN "
                                     "('count.line_crossing', 'count.zone_enter', 'count.zone_exit') "
                                     "AND ($3::timestamptz IS NULL OR event_ts >= $3) "
                                     "AND ($4::timestamptz IS NULL OR event_ts < $4) GROUP BY 1, 2, 3, 4, 5",
                                     tenantID, cameraID, nullableTime(from), nullableTime(to)));
  // Keyed by id and class, so the in and out rows of one line meet in one entry. The ordered map
  // also gives the result a stable order.
  std::map<std::pair<std::string, std::string>, CountLineSummary> lines;
  std::map<std::pair<std::string, std::string>, CountZoneSummary> zones;
  for (const auto& r : rows) {
    std::string type, line, zone, dir, cls;
    int64_t n = 0;
    LW_CHECK(r.Scan(type, line, zone, dir, cls, n));
    if (type == "count.line_crossing") {
      // A direction other than "in", including a missing one, is added to Out.
      auto& e = lines[{line, cls}];
      e.LineID = line;
      e.Class = cls;
      (dir == "in" ? e.In : e.Out) += n;
    } else {
      auto& e = zones[{zone, cls}];
      e.ZoneID = zone;
      e.Class = cls;
      (type == "count.zone_enter" ? e.Enter : e.Exit) += n;
    }
  }
  // Occupancy may name a zone and class without events in the range; the entry is then created
  // here with Enter and Exit at zero.
  if (opt_.analytics) {
    if (auto occ = opt_.analytics->Occupancy(std::string(cameraID)))
      for (const auto& [zone, byClass] : *occ)
        for (const auto& [cls, n] : byClass) {
          auto& e = zones[{zone, cls}];
          e.ZoneID = zone;
          e.Class = cls;
          e.Current = n;
        }
  }
  CountSummary out;
  for (auto& [k, v] : lines) out.Lines.push_back(std::move(v));
  for (auto& [k, v] : zones) out.Zones.push_back(std::move(v));
  return out;
}

// Counts detections per grid cell by box centre, together with a count per label. The highest cell
// index is the grid size less one, so both sizes must be at least 1.
Result<Heatmap> Store::DetectionHeatmap(const Context& ctx, std::string_view tenantID, std::string_view cameraID,
                                        platform::Time from, platform::Time to, std::string_view label, int gridW,
                                        int gridH) {
  LW_TRY(auto cam, GetCamera(ctx, tenantID, cameraID));
  (void)cam;
  Heatmap h;
  h.GridW = gridW;
  h.GridH = gridH;
  // The cell of a box centre, clamped into the grid; a missing or
  // non-numeric box value counts as 0.
  const std::string cell = "LEAST(GREATEST(floor((COALESCE(CASE WHEN jsonb_typeof(bbox->'{0}') = 'number' THEN "
                           "(bbox->>'{0}')::float8 END, 0) + COALESCE(CASE WHEN jsonb_typeof(bbox->'{1}') = "
                           "'number' THEN (bbox->>'{1}')::float8 END, 0) / 2) * {2}), 0), {2} - 1)::bigint";
  // Fills the template for one axis: x, w and 48 give floor((x + w/2) * 48), held between 0 and
  // 47. A centre of 0.985 gives 47.28 and so cell 47; a centre of 5.5 gives 264 and is held at 47.
  // The values are pasted into SQL text, so they must stay fixed names and integers.
  auto cellOf = [&](const char* pos, const char* size, int n) {
    std::string s = cell;
    auto rep = [&](const std::string& from, const std::string& to) {
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    };
    rep("{0}", pos);
    rep("{1}", size);
    rep("{2}", std::to_string(n));
    return s;
  };
  // Cells without detections return no row, so the list is sparse, and its order is not defined.
  LW_TRY(auto cells, opt_.pool->Query(ctx,
                                      "SELECT " + cellOf("x", "w", gridW) + ", " + cellOf("y", "h", gridH) +
                                          ", count(*) FROM detections WHERE tenant_id = $1::uuid AND camera_id = "
                                          "$2::uuid AND ($3::timestamptz IS NULL OR detected_ts >= $3) AND "
                                          "($4::timestamptz IS NULL OR detected_ts < $4) AND ($5 = '' OR label = $5) "
                                          "GROUP BY 1, 2",
                                      tenantID, cameraID, nullableTime(from), nullableTime(to), label));
  for (const auto& r : cells) {
    HeatmapCell c;
    LW_CHECK(r.Scan(c.X, c.Y, c.N));
    h.Total += c.N;
    // Max is the count of the fullest cell, which gives a reader the top of the scale without a
    // second pass.
    h.Max = std::max(h.Max, c.N);
    h.Cells.push_back(c);
  }
  // This query leaves out the label filter on purpose of the result: choosing "car" narrows the
  // cells, while Labels still lists each label found in the time range.
  LW_TRY(auto labels, opt_.pool->Query(ctx,
                                       "SELECT label, count(*) FROM detections WHERE tenant_id = $1::uuid AND "
                                       "camera_id = $2::uuid AND ($3::timestamptz IS NULL OR detected_ts >= $3) AND "
                                       "($4::timestamptz IS NULL OR detected_ts < $4) GROUP BY label "
                                       "ORDER BY count(*) DESC, label COLLATE \"C\"",
                                       tenantID, cameraID, nullableTime(from), nullableTime(to)));
  for (const auto& r : labels) {
    HeatmapLabelCount l;
    LW_CHECK(r.Scan(l.Label, l.N));
    h.Labels.push_back(std::move(l));
  }
  return h;
}

}  // namespace lw::camera
