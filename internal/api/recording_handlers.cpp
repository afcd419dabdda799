/*
 * Serves the recording state, schedule and tuning of one camera by turning requests into store
 * calls and store results into JSON. A write decodes its body through a field table, passes the
 * store an input record and, on failure, picks the answer from the error table of that operation.
 * After a successful PUT the handler reads the state back through the helper that also serves the
 * matching GET, so both answer in the same form. Nothing is kept between requests: tenant, camera
 * id and actor are taken from the request each time. The set built at the end binds the handlers
 * to the names the route table uses.
 */
#include "internal/api/recording_handlers.h"

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/camera/errors.h"
#include "internal/egress/egress.h"
#include "internal/media/media.h"
#include "internal/recording/recording.h"

namespace lw::api {

// ---- Request records ---------------------------------------------------------------

const FieldTable<recordingConfigRequest>& recordingConfigRequest::jsonFields() {
  // The table is built on the first call and then shared; C++ makes that first initialisation of a
  // local static thread-safe.
  static const FieldTable<recordingConfigRequest> t{
      Field("mode", &recordingConfigRequest::mode),
      Field("timezone", &recordingConfigRequest::timezone),
      FieldDef<recordingConfigRequest>{"windows",
                                       [](const Json& j, recordingConfigRequest& r) -> Error {
                                         // A weekday map with nested ranges does not fit a plain
                                         // member field, so this key has its own decoder. A parse
                                         // error is returned from the lambda as the error of the
                                         // field.
                                         LW_TRY(r.windows, camera::recordingWindowsFromJSON(j));
                                         return {};
                                       }},
  };
  return t;
}

const FieldTable<recordingConfigPutRequest>& recordingConfigPutRequest::jsonFields() {
  static const FieldTable<recordingConfigPutRequest> t{
      Field("segment_seconds", &recordingConfigPutRequest::segment_seconds),
      IDField("pool_id", &recordingConfigPutRequest::pool_id),
      Field("profile_kind", &recordingConfigPutRequest::profile_kind),
      Field("codec", &recordingConfigPutRequest::codec),
      Field("redundancy_enabled", &recordingConfigPutRequest::redundancy_enabled),
      Field("preroll_seconds", &recordingConfigPutRequest::preroll_seconds),
      Field("postroll_seconds", &recordingConfigPutRequest::postroll_seconds),
  };
  return t;
}

// ---- Answers ------------------------------------------------------------------------------

Json recordingWindowsJSON(const camera::RecordingWindows& w) {
  Json out = Json::object();  // the map's order is the ascending key order
  // A weekday without ranges still gets its key, with an empty array, and an empty map gives {}
  // because `out` starts as an object.
  for (const auto& [day, ranges] : w) {
    Json list = Json::array();
    // The inner array call makes a pair, so a day with two ranges becomes [[start, end], [start,
    // end]] and not one flat list of four values.
    for (const camera::RecordingRange& r : ranges) list.push_back(Json::array({r[0], r[1]}));
    out[day] = std::move(list);
  }
  return out;
}

Json recordingConfigJSON(const camera::RecordingConfigResult& r) {
  Json j = Json::object();
  j["active"] = r.active;
  j["enabled"] = r.enabled;
  j["last_segment_at"] =
      r.last_segment_at ? Json(platform::FormatRFC3339(*r.last_segment_at, platform::Zone::kLocal)) : Json(nullptr);
  j["mode"] = r.mode;
  j["segment_count"] = r.segment_count;
  j["timezone"] = r.timezone;
  j["windows"] = recordingWindowsJSON(r.windows);
  return j;
}

Json recordingTuningJSON(const camera::RecordingTuning& t) {
  // Tests whether a value is present, not what it is: a preroll of 0 is written as 0, and only an
  // unset one as null.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["segment_seconds"] = opt(t.segment_seconds);
  j["pool_id"] = opt(t.pool_id);
  j["profile_kind"] = opt(t.profile_kind);
  j["codec"] = opt(t.codec);
  // The flag has no unset state, so it bypasses `opt` and is never null.
  j["redundancy_enabled"] = t.redundancy_enabled;
  j["preroll_seconds"] = opt(t.preroll_seconds);
  j["postroll_seconds"] = opt(t.postroll_seconds);
  return j;
}

// ---- Error tables ---------------------------------------------------------------------------

namespace {

// Each record pairs the address of a sentinel error with the status, code and message to answer.
// They are named here so that several tables can share one wording.
const errorAnswer invalidSchedule{&camera::ErrInvalidSchedule, 422, "invalid_schedule", "invalid recording schedule"};
const errorAnswer motionRequired{&camera::ErrMotionDetectionRequired, 422, "motion_detection_required",
                                 "motion recording requires motion detection enabled"};
const errorAnswer invalidTuning{&camera::ErrInvalidRecordingConfig, 422, "invalid_recording_config",
                                "invalid recording config"};

// What the recording manager answers when it cannot start a recorder. A
// stream URL with another scheme, or whose host does not resolve, is
// answered like a blocked address.
constexpr std::string_view kBlockedMessage = "stream url resolves to a blocked address";
// The tables below copy these rows by index. A row inserted in the middle shifts what they pick
// up, and an appended row has no effect until it is listed there too.
const errorAnswer managerAnswers[] = {
    {&recording::ErrNoStreamURL, 422, "no_stream_url", "camera has no rtsp_url to record"},
    {&egress::ErrBlocked, 422, "rtsp_url_blocked", kBlockedMessage},
    {&media::ErrSchemeUnsupported, 422, "rtsp_url_blocked", kBlockedMessage},
    {&media::ErrStreamUnreachable, 422, "rtsp_url_blocked", kBlockedMessage},
    {&recording::ErrRecordTranscodeBusy, 503, "record_transcode_busy",
     "record transcode budget full; recording will start when capacity frees"},
};

// Rows are copied at start-up, in order of definition within the file, so `managerAnswers` has to
// stay above this table.
const errorAnswer startTable[] = {cameraNotFoundAnswer, managerAnswers[0], managerAnswers[1],
                                  managerAnswers[2],    managerAnswers[3], managerAnswers[4]};
// Storing a schedule can fail on the input itself or on the recorder it sets going, so this table
// joins the validation rows with those of the manager.
const errorAnswer setConfigTable[] = {cameraNotFoundAnswer, invalidSchedule,   motionRequired,
                                      managerAnswers[0],    managerAnswers[1], managerAnswers[2],
                                      managerAnswers[3],    managerAnswers[4]};
// Used by the reads and by stop: apart from an unknown camera, they have no failure with an answer
// of its own, and the rest falls to the internal error.
const errorAnswer notFoundTable[] = {cameraNotFoundAnswer};
const errorAnswer tuningTable[] = {cameraNotFoundAnswer, invalidTuning};

// After a PUT this is a separate store call. It may therefore show a change made by another
// request in between, and if it fails the client gets an error although its own write has been
// stored.
void answerRecordingView(const cameraHandlers& h, http::Request& r, http::Response& w, const auth::Principal& p) {
  auto view = h.store->RecordingConfig(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!view) {
    writeMappedError(w, view.error(), notFoundTable, internalErrorAnswer);
    return;
  }
  WriteJSON(w, 200, recordingConfigJSON(*view));
}

// Counterpart of answerRecordingView for the tuning, with the same read-after-write behaviour for
// recordingConfigPut.
void answerTuning(const cameraHandlers& h, http::Request& r, http::Response& w, const auth::Principal& p) {
  auto tuning = h.store->RecordingTuning(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!tuning) {
    writeMappedError(w, tuning.error(), notFoundTable, internalErrorAnswer);
    return;
  }
  WriteJSON(w, 200, recordingTuningJSON(*tuning));
}

}  // namespace

// ---- Handlers ---------------------------------------------------------------------------------

void recordingStart(const cameraHandlers& h, http::Request& r, http::Response& w) {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // An Error is true when it holds a failure, so the branch is the failure path and falling
  // through means success.
  if (Error err = h.store->SetRecordingEnabled(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), true)) {
    writeMappedError(w, err, startTable, internalErrorAnswer);
    return;
  }
  w.WriteHeader(204);
}

void recordingStop(const cameraHandlers& h, http::Request& r, http::Response& w) {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Same store call as in recordingStart with the flag off. The short table is enough because
  // stopping starts no recorder and so meets no stream or transcode error.
  if (Error err = h.store->SetRecordingEnabled(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), false)) {
    writeMappedError(w, err, notFoundTable, internalErrorAnswer);
    return;
  }
  w.WriteHeader(204);
}

void recordingStatus(const cameraHandlers& h, http::Request& r, http::Response& w) {
  answerRecordingView(h, r, w, principalOrEmpty(r.Ctx()));
}

void setRecordingConfig(const cameraHandlers& h, http::Request& r, http::Response& w) {
  recordingConfigRequest req;
  // On false the answer has already been written to `w`, so the handler must return without
  // writing another.
  if (!readJSONBody(w, r, req)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The timezone and windows are passed on whatever the mode is; this handler does not compare
  // them. The moves leave `req` emptied, so it must not be read below this point.
  camera::RecordingConfigInput in{
      .mode = std::move(req.mode), .timezone = std::move(req.timezone), .windows = std::move(req.windows)};
  if (Error err = h.store->SetRecordingConfig(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), in)) {
    writeMappedError(w, err, setConfigTable, internalErrorAnswer);
    return;
  }
  answerRecordingView(h, r, w, p);
}

void recordingConfigGet(const cameraHandlers& h, http::Request& r, http::Response& w) {
  answerTuning(h, r, w, principalOrEmpty(r.Ctx()));
}

void recordingConfigPut(const cameraHandlers& h, http::Request& r, http::Response& w) {
  recordingConfigPutRequest req;
  if (!readJSONBody(w, r, req)) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Designated initialisers must follow the declaration order of RecordingTuningInput, which is
  // why the redundancy flag stands last here although the request record has it in the middle.
  camera::RecordingTuningInput in{.segment_seconds = req.segment_seconds,
                                  .pool_id = std::move(req.pool_id),
                                  .profile_kind = std::move(req.profile_kind),
                                  .codec = std::move(req.codec),
                                  .preroll_seconds = req.preroll_seconds,
                                  .postroll_seconds = req.postroll_seconds,
                                  .redundancy_enabled = req.redundancy_enabled};
  // Every setting is handed over, present or not, so a body with only a codec also passes the
  // other optional settings as unset instead of keeping their stored values.
  if (Error err = h.store->SetRecordingTuning(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), in)) {
    writeMappedError(w, err, tuningTable, internalErrorAnswer);
    return;
  }
  answerTuning(h, r, w, p);
}

handlerSet recordingHandlerSet(const std::shared_ptr<cameraHandlers>& h) {
  using fn = void (*)(const cameraHandlers&, http::Request&, http::Response&);
  // The outer lambda borrows `h` only while this function runs, but each returned handler captures
  // its own copy of the shared pointer. The record therefore lives as long as the last handler
  // bound to it.
  auto bind = [&h](fn f) -> http::Handler { return [h, f](http::Request& r, http::Response& w) { f(*h, r, w); }; };
  handlerSet out;
  // The names must match the handler column of routeTable letter for letter, since newServerWith
  // joins both sides by this text and throws when either has no partner.
  out.emplace("cameraHandlers.recordingStart", bind(recordingStart));
  out.emplace("cameraHandlers.recordingStop", bind(recordingStop));
  out.emplace("cameraHandlers.recordingStatus", bind(recordingStatus));
  out.emplace("cameraHandlers.setRecordingConfig", bind(setRecordingConfig));
  out.emplace("cameraHandlers.recordingConfigGet", bind(recordingConfigGet));
  out.emplace("cameraHandlers.recordingConfigPut", bind(recordingConfigPut));
  return out;
}

}  // namespace lw::api
