/*
 * Serves the motion settings of one camera. A PUT body is decoded into motionConfigPutRequest,
 * copied into the store's input type and stored; then answerMotionConfig, which the GET uses as
 * well, reads the settings back and writes them. The tenant comes from the caller's principal and
 * the camera id from the path.
 */
#include "internal/api/motion_handlers.h"

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::api {

// Built once, on the first call. A new setting needs an entry here besides its struct member, or
// its key is refused as unknown.
const FieldTable<motionConfigPutRequest>& motionConfigPutRequest::jsonFields() {
  static const FieldTable<motionConfigPutRequest> t{
      Field("enabled", &motionConfigPutRequest::enabled),
      Field("source", &motionConfigPutRequest::source),
      Field("threshold", &motionConfigPutRequest::threshold),
      Field("cooldown_seconds", &motionConfigPutRequest::cooldown_seconds),
  };
  return t;
}

Json motionCfgJSON(const camera::MotionTuning& t) {
  Json j = Json::object();
  j["enabled"] = t.Enabled;
  j["source"] = t.Source;
  j["threshold"] = t.Threshold ? Json(*t.Threshold) : Json(nullptr);
  j["cooldown_seconds"] = t.CooldownSeconds ? Json(*t.CooldownSeconds) : Json(nullptr);
  j["configured"] = t.Configured;
  return j;
}

namespace {

const errorAnswer invalidMotionConfig{&camera::ErrInvalidMotionConfig, 422, "invalid_motion_config",
                                      "invalid motion config"};
// An error of SetMotionConfig that matches neither entry is answered with internalErrorAnswer.
const errorAnswer putTable[] = {cameraNotFoundAnswer, invalidMotionConfig};

// afterWrite tells the error writer that the change was already stored when the read failed.
void answerMotionConfig(camera::Store& store, http::Request& r, http::Response& w, const auth::Principal& p,
                        bool afterWrite) {
  auto cfg = store.MotionConfig(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!cfg) {
    writeCameraSettingsReadError(w, cfg.error(), afterWrite);
    return;
  }
  WriteJSON(w, 200, motionCfgJSON(*cfg));
}

}  // namespace

void addMotionHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  h.emplace("cameraHandlers.motionConfigGet", [store](http::Request& r, http::Response& w) {
    answerMotionConfig(*store, r, w, principalOrEmpty(r.Ctx()), false);
  });
  h.emplace("cameraHandlers.motionConfigPut", [store](http::Request& r, http::Response& w) {
    motionConfigPutRequest req;
    if (!readJSONBody(w, r, req)) return;
    const auth::Principal& p = principalOrEmpty(r.Ctx());
    camera::MotionTuningInput in{.Enabled = req.enabled,
                                 .Source = std::move(req.source),
                                 .Threshold = req.threshold,
                                 .CooldownSeconds = req.cooldown_seconds};
    if (Error err = store->SetMotionConfig(r.Ctx(), p.tenant_id, r.PathValue("id"), in, actorFrom(r, p))) {
      writeMappedError(w, err, putTable, internalErrorAnswer);
      return;
    }
    // Reading back shows what is stored, including "configured"; a concurrent PUT may show its
    // values here.
    answerMotionConfig(*store, r, w, p, true);
  });
}

}  // namespace lw::api
