/*
 * Serves the create, read, update, delete and list requests for access controllers and for the
 * rules attached to them, on top of a shared camera::Store. A request body is decoded into a local
 * request struct, its ids are checked and converted, and toInput() turns it into the store's input
 * type; results go back out through the JSON builders. Create, update and delete first pass
 * requireReachInScope, which is handed the cameras the change touches, so that check has to stay
 * ahead of the store call. Store errors leave through one writer per family, and a handler stops
 * as soon as something has been answered.
 */
#include "internal/api/access_handlers.h"

#include "internal/api/authz.h"
#include "internal/api/decode.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/api/camera_handlers.h"
#include "internal/access/access.h"
#include "internal/camera/errors.h"
#include "internal/egress/egress.h"

namespace lw::api {

namespace {

// Body of a controller create or update. Both routes pass the full set of fields on, so toInput()
// cannot tell a field that was left out from one sent with its initial value, such as enabled =
// false.
struct accessControllerRequest {
  std::string camera_id;
  std::string name;
  std::string kind;
  // Kept as parsed JSON while the store takes text: toInput() dumps it, so {"a": 1} becomes
  // {"a":1}, and a null config becomes an empty string.
  Json config;
  std::string default_decision;
  bool enabled = false;

  // The table is a function-local static: it is built once, on first use, and the returned
  // reference stays valid afterwards.
  static const FieldTable<accessControllerRequest>& jsonFields() {
    static const FieldTable<accessControllerRequest> t{
        Field("camera_id", &accessControllerRequest::camera_id),
        Field("name", &accessControllerRequest::name),
        Field("kind", &accessControllerRequest::kind),
        Field("config", &accessControllerRequest::config),
        Field("default_decision", &accessControllerRequest::default_decision),
        Field("enabled", &accessControllerRequest::enabled),
    };
    return t;
  }
  // Copies the fields as they stand, so a handler has to convert camera_id with idOrNil before
  // calling this; otherwise the store would get the client's own spelling of the id.
  camera::AccessControllerInput toInput() const {
    return {.CameraID = camera_id,
            .Name = name,
            .Kind = kind,
            .Config = config.is_null() ? std::string() : config.dump(),
            .DefaultDecision = default_decision,
            .Enabled = enabled};
  }
};

// Body of a rule create or update. It has no effect field, although accessRuleJSON reports one:
// the effect comes from the stored rule and cannot be chosen through this body.
struct accessRuleRequest {
  std::string controller_id;
  std::string subject_type;
  std::string subject_value;
  bool enabled = false;

  static const FieldTable<accessRuleRequest>& jsonFields() {
    static const FieldTable<accessRuleRequest> t{
        Field("controller_id", &accessRuleRequest::controller_id),
        Field("subject_type", &accessRuleRequest::subject_type),
        Field("subject_value", &accessRuleRequest::subject_value),
        Field("enabled", &accessRuleRequest::enabled),
    };
    return t;
  }
  camera::AccessRuleInput toInput() const {
    return {.ControllerID = controller_id, .SubjectType = subject_type, .SubjectValue = subject_value, .Enabled = enabled};
  }
};

Json accessControllerJSON(const camera::AccessController& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["camera_id"] = c.CameraID;
  j["name"] = c.Name;
  j["kind"] = c.Kind;
  // The stored config is text. Text that does not parse is shown as an empty object, so one such
  // row does not make a whole list fail.
  auto cfg = platform::ParseJson(c.Config);
  j["config"] = cfg ? *cfg : Json::object();
  j["default_decision"] = c.DefaultDecision;
  j["enabled"] = c.Enabled;
  j["created_at"] = jsonTime(c.CreatedAt);
  return j;
}

Json accessRuleJSON(const camera::AccessRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["controller_id"] = r.ControllerID;
  j["subject_type"] = r.SubjectType;
  j["subject_value"] = r.SubjectValue;
  j["effect"] = r.Effect;
  j["enabled"] = r.Enabled;
  j["created_at"] = jsonTime(r.CreatedAt);
  return j;
}

// A missing camera is 422 here, not 404, because the camera is named in the body; 404 is kept for
// the controller itself. It shares its code with ErrInvalidAccessController, so a client tells the
// two apart by the message.
constexpr errorAnswer controllerTable[] = {
    {&camera::ErrAccessControllerNotFound, 404, "access_controller_not_found", "access controller not found"},
    {&camera::ErrCameraNotFound, 422, "invalid_access_controller", "camera not found"},
    {&camera::ErrInvalidAccessController, 422, "invalid_access_controller", "invalid access controller"},
    {&camera::ErrDuplicateAccessControllerName, 409, "duplicate_access_controller_name",
     "an access controller with this name already exists"},
};

// In the rule family a missing controller is a 404 with the controller's own code, which keeps it
// distinct from a missing rule, also a 404.
constexpr errorAnswer ruleTable[] = {
    {&camera::ErrAccessRuleNotFound, 404, "access_rule_not_found", "access rule not found"},
    {&camera::ErrAccessControllerNotFound, 404, "access_controller_not_found", "access controller not found"},
    {&camera::ErrInvalidAccessRule, 422, "invalid_access_rule", "invalid access rule"},
    {&camera::ErrDuplicateAccessRule, 409, "duplicate_access_rule",
     "a rule for this subject already exists on the controller"},
};

// The camera of the stored controller `id` (a door answers to that
// camera's recognitions); nothing when there is no such controller.
platform::Result<cameraReach> storedControllerReach(camera::Store& store, http::Request& r, std::string_view tenantID,
                                                    std::string_view id) {
  auto c = store.GetAccessController(r.Ctx(), tenantID, id, actorFrom(r, principalOrEmpty(r.Ctx())));
  if (!c) {
    // Not found becomes an empty reach instead of a failure, which leaves it to the handler's
    // later store call to report the missing row through its own error table. Other errors are
    // passed on, so a failed lookup is not mistaken for a missing controller.
    if (platform::Is(c.error(), camera::ErrAccessControllerNotFound)) return cameraReach{};
    return platform::Fail(c.error());
  }
  return cameraReach::of({c->CameraID});
}

// The camera of the stored rule `id`'s controller; nothing when there is no
// such rule.
platform::Result<cameraReach> storedRuleReach(camera::Store& store, http::Request& r, std::string_view tenantID,
                                              std::string_view id) {
  auto rule = store.GetAccessRule(r.Ctx(), tenantID, id, actorFrom(r, principalOrEmpty(r.Ctx())));
  if (!rule) {
    if (platform::Is(rule.error(), camera::ErrAccessRuleNotFound)) return cameraReach{};
    return platform::Fail(rule.error());
  }
  // A rule names a controller, not a camera, so its reach takes two reads: rule to controller,
  // then controller to camera. Should the controller be gone by the second read, the result is
  // again an empty reach.
  return storedControllerReach(store, r, tenantID, rule->ControllerID);
}

}  // namespace

// Returns true once it has answered, so a caller can return on true and go on to its success reply
// on false. The two errors tested by hand are not in controllerTable; the rest go to the table,
// with internalErrorAnswer as the fallback.
bool writeAccessControllerError(http::Response& w, const Error& err) {
  if (!err) return false;
  // The text names the secret to send again.
  if (platform::Is(err, access::ErrSecretNotKept)) {
    WriteError(w, 422, "invalid_access_controller", err.message());
    return true;
  }
  // A fixed sentence is sent here, not err.message(), so whatever detail the error carries stays
  // out of the reply.
  if (platform::Is(err, egress::ErrBlocked)) {
    WriteError(w, 422, "invalid_access_controller", "controller url blocked by egress policy");
    return true;
  }
  writeMappedError(w, err, controllerTable, internalErrorAnswer);
  return true;
}

bool writeAccessRuleError(http::Response& w, const Error& err) {
  if (!err) return false;
  writeMappedError(w, err, ruleTable, internalErrorAnswer);
  return true;
}

void accessHandlers::listControllers(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto list = store->ListAccessControllers(r.Ctx(), p.tenant_id, actorFrom(r, p));
  if (!list) {
    writeAccessControllerError(w, list.error());
    return;
  }
  // Starting from Json::array() makes an empty result answer {"controllers":[]}; a default Json
  // would come out as null.
  Json arr = Json::array();
  for (const auto& c : *list) arr.push_back(accessControllerJSON(c));
  WriteJSON(w, 200, Json{{"controllers", std::move(arr)}});
}

void accessHandlers::getController(http::Request& r, http::Response& w) const {
  // parseUUIDParam is given w, so a bad id is answered there and the handler just stops.
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto c = store->GetAccessController(r.Ctx(), p.tenant_id, *id, actorFrom(r, p));
  if (!c) {
    writeAccessControllerError(w, c.error());
    return;
  }
  WriteJSON(w, 200, accessControllerJSON(*c));
}

void accessHandlers::createController(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  accessControllerRequest req;
  if (!readJSONBody(w, r, req)) return;
  // The text is checked before it is converted, so malformed input gets this 422 and reaches
  // neither the scope check nor the store.
  if (!isUUIDText(req.camera_id)) {
    WriteError(w, 422, "invalid_access_controller", "camera_id must be a uuid");
    return;
  }
  // From here on the scope check and toInput() both read the converted id, so the camera that is
  // checked is the camera passed to the store.
  req.camera_id = idOrNil(req.camera_id);
  // A new controller has no stored camera yet, so its reach is just the camera from the body.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> { return cameraReach::of({req.camera_id}); }))
    return;
  auto c = store->CreateAccessController(r.Ctx(), p.tenant_id, req.toInput(), actorFrom(r, p));
  if (!c) {
    writeAccessControllerError(w, c.error());
    return;
  }
  WriteJSON(w, 201, accessControllerJSON(*c));
}

void accessHandlers::updateController(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  accessControllerRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (!isUUIDText(req.camera_id)) {
    WriteError(w, 422, "invalid_access_controller", "camera_id must be a uuid");
    return;
  }
  req.camera_id = idOrNil(req.camera_id);
  // An update can move a controller, so two cameras count: one stored on camera A with a body
  // naming camera B gives a reach of A and B. With B alone, a caller could pull a door away from a
  // camera outside its scope; with A alone, it could push one there. The stored camera has to be
  // read before the update overwrites it.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> {
        LW_TRY(cameraReach reach, storedControllerReach(*store, r, p.tenant_id, idOrNil(*id)));
        return reach.add(cameraReach::of({req.camera_id}));
      }))
    return;
  auto c = store->UpdateAccessController(r.Ctx(), p.tenant_id, *id, req.toInput(), actorFrom(r, p));
  if (!c) {
    writeAccessControllerError(w, c.error());
    return;
  }
  WriteJSON(w, 200, accessControllerJSON(*c));
}

void accessHandlers::deleteController(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The camera is looked up before the delete, since afterwards there is no stored controller to
  // find it from.
  if (!requireReachInScope(r, w, [&]() { return storedControllerReach(*store, r, p.tenant_id, idOrNil(*id)); }))
    return;
  if (writeAccessControllerError(w, store->DeleteAccessController(r.Ctx(), p.tenant_id, *id, actorFrom(r, p))))
    return;
  w.WriteHeader(204);
}

void accessHandlers::listRules(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  std::string_view cid = r.QueryValue("controller_id");
  // An empty controller_id is refused, not read as a request for the rules of all controllers. Bad
  // query values are 400 here, while a malformed controller_id in a body is 422.
  if (cid.empty()) {
    WriteError(w, 400, "invalid_argument", "controller_id is required");
    return;
  }
  if (!isUUIDText(cid)) {
    WriteError(w, 400, "invalid_argument", "controller_id must be a uuid");
    return;
  }
  auto list = store->ListAccessRules(r.Ctx(), p.tenant_id, idOrNil(cid), actorFrom(r, p));
  if (!list) {
    writeAccessRuleError(w, list.error());
    return;
  }
  Json arr = Json::array();
  for (const auto& rule : *list) arr.push_back(accessRuleJSON(rule));
  WriteJSON(w, 200, Json{{"rules", std::move(arr)}});
}

void accessHandlers::getRule(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto rule = store->GetAccessRule(r.Ctx(), p.tenant_id, *id, actorFrom(r, p));
  if (!rule) {
    writeAccessRuleError(w, rule.error());
    return;
  }
  WriteJSON(w, 200, accessRuleJSON(*rule));
}

void accessHandlers::createRule(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  accessRuleRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (!isUUIDText(req.controller_id)) {
    WriteError(w, 422, "invalid_access_rule", "controller_id must be a uuid");
    return;
  }
  req.controller_id = idOrNil(req.controller_id);
  // The camera at stake is the one the named controller is bound to; the rule itself carries none.
  if (!requireReachInScope(r, w, [&]() { return storedControllerReach(*store, r, p.tenant_id, req.controller_id); }))
    return;
  auto rule = store->CreateAccessRule(r.Ctx(), p.tenant_id, req.toInput(), actorFrom(r, p));
  if (!rule) {
    writeAccessRuleError(w, rule.error());
    return;
  }
  WriteJSON(w, 201, accessRuleJSON(*rule));
}

void accessHandlers::updateRule(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  accessRuleRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (!isUUIDText(req.controller_id)) {
    WriteError(w, 422, "invalid_access_rule", "controller_id must be a uuid");
    return;
  }
  req.controller_id = idOrNil(req.controller_id);
  // A rule can move to another controller, so the reach joins the camera of its present controller
  // with the camera of the controller in the body. If either lookup fails, LW_TRY ends the lambda
  // with that error and nothing is joined.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> {
        LW_TRY(cameraReach reach, storedRuleReach(*store, r, p.tenant_id, idOrNil(*id)));
        LW_TRY(cameraReach next, storedControllerReach(*store, r, p.tenant_id, req.controller_id));
        return reach.add(next);
      }))
    return;
  auto rule = store->UpdateAccessRule(r.Ctx(), p.tenant_id, *id, req.toInput(), actorFrom(r, p));
  if (!rule) {
    writeAccessRuleError(w, rule.error());
    return;
  }
  WriteJSON(w, 200, accessRuleJSON(*rule));
}

void accessHandlers::deleteRule(http::Request& r, http::Response& w) const {
  auto id = parseUUIDParam(w, r);
  if (!id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!requireReachInScope(r, w, [&]() { return storedRuleReach(*store, r, p.tenant_id, idOrNil(*id)); })) return;
  if (writeAccessRuleError(w, store->DeleteAccessRule(r.Ctx(), p.tenant_id, *id, actorFrom(r, p)))) return;
  w.WriteHeader(204);
}

// One accessHandlers object is shared by the ten bound methods. They are const and the object
// holds nothing but the store pointer, so it keeps no state from one request to the next.
void addAccessHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  auto ah = std::make_shared<accessHandlers>(accessHandlers{.store = std::move(store)});
  h.emplace("accessHandlers.listControllers", bindMethod(ah, &accessHandlers::listControllers));
  h.emplace("accessHandlers.createController", bindMethod(ah, &accessHandlers::createController));
  h.emplace("accessHandlers.getController", bindMethod(ah, &accessHandlers::getController));
  h.emplace("accessHandlers.updateController", bindMethod(ah, &accessHandlers::updateController));
  h.emplace("accessHandlers.deleteController", bindMethod(ah, &accessHandlers::deleteController));
  h.emplace("accessHandlers.listRules", bindMethod(ah, &accessHandlers::listRules));
  h.emplace("accessHandlers.createRule", bindMethod(ah, &accessHandlers::createRule));
  h.emplace("accessHandlers.getRule", bindMethod(ah, &accessHandlers::getRule));
  h.emplace("accessHandlers.updateRule", bindMethod(ah, &accessHandlers::updateRule));
  h.emplace("accessHandlers.deleteRule", bindMethod(ah, &accessHandlers::deleteRule));
}

}  // namespace lw::api
