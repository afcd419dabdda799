#include "internal/api/admin_handlers.h"

#include <algorithm>

#include "internal/api/camera_handlers.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/api/jsontext.h"
#include "internal/api/permissions.h"
#include "internal/auth/password.h"
#include "internal/camera/errors.h"

namespace lw::api {

// ---- Request records ---------------------------------------------------------------

const FieldTable<userRequest>& userRequest::jsonFields() {
  static const FieldTable<userRequest> t{
      Field("email", &userRequest::email),   Field("display_name", &userRequest::display_name),
      Field("password", &userRequest::password), Field("status", &userRequest::status),
      Field("role_ids", &userRequest::role_ids)};
  return t;
}

const FieldTable<passwordResetRequest>& passwordResetRequest::jsonFields() {
  static const FieldTable<passwordResetRequest> t{Field("password", &passwordResetRequest::password)};
  return t;
}

const FieldTable<roleRequest>& roleRequest::jsonFields() {
  static const FieldTable<roleRequest> t{Field("name", &roleRequest::name),
                                         Field("description", &roleRequest::description),
                                         Field("permissions", &roleRequest::permissions),
                                         Field("cameras", &roleRequest::cameras)};
  return t;
}

// ---- Answer records ------------------------------------------------------------------

Json userJSON(const camera::User& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["email"] = u.email;
  j["display_name"] = u.display_name;
  j["status"] = u.status;
  j["roles"] = Json(u.roles);
  if (u.last_login_at) j["last_login_at"] = jsonTime(*u.last_login_at);
  return j;
}

Json roleJSON(const camera::Role& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["description"] = r.description;
  j["is_system"] = r.is_system;
  j["permissions"] = Json(r.permissions);
  j["cameras"] = Json(r.cameras);
  return j;
}

Json auditEntryJSON(const camera::AuditEntry& e) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = e.id;
  j["seq"] = e.seq;
  j["occurred_at"] = jsonTime(e.occurred_at);
  j["actor_type"] = e.actor_type;
  j["actor_user_id"] = optional(e.actor_user_id);
  j["actor_email"] = optional(e.actor_email);
  j["action"] = e.action;
  j["target_type"] = optional(e.target_type);
  j["target_id"] = optional(e.target_id);
  j["ip"] = optional(e.ip);
  // The stored document is the database's own JSON; should it ever not
  // parse, the record is still listed, with the text as it is.
  auto meta = platform::ParseJson(e.metadata);
  j["metadata"] = meta ? std::move(*meta) : Json(e.metadata);
  j["prev_hash"] = optional(e.prev_hash);
  j["record_hash"] = e.record_hash;
  return j;
}

// ---- Error mappers ---------------------------------------------------------------------

void writeUserError(http::Response& w, const Error& err) {
  static const errorAnswer table[] = {
      {&camera::ErrUserNotFound, 404, "not_found", "user not found"},
      {&camera::ErrUserEmailTaken, 409, "conflict", "email already in use"},
      {&camera::ErrUnknownRole, 422, "invalid_user", "unknown role"},
      {&camera::ErrUserSelf, 409, "conflict", "cannot modify your own account"},
      {&camera::ErrLastAdmin, 409, "conflict", "cannot remove the last admin"},
      {&camera::ErrEmailRequired, 422, "invalid_user", "email is required"},
      {&camera::ErrPasswordRequired, 422, "invalid_user", "password is required"},
  };
  writeMappedError(w, err, table, errorAnswer{nullptr, 500, "internal", "user operation failed"});
}

void writeRoleError(http::Response& w, const Error& err) {
  static const errorAnswer table[] = {
      {&camera::ErrRoleNotFound, 404, "not_found", "role not found"},
      {&camera::ErrRoleReservedName, 422, "invalid_role", "name is reserved"},
      {&camera::ErrRoleSystemReadOnly, 409, "conflict", "system role is read-only"},
      {&camera::ErrRoleNameTaken, 409, "conflict", "role name already exists"},
      {&camera::ErrRoleInUse, 409, "conflict", "role is assigned to users"},
      {&camera::ErrUnknownPermission, 422, "invalid_role", "unknown permission code"},
      {&camera::ErrUnknownCamera, 422, "invalid_role", "camera not found"},
  };
  writeMappedError(w, err, table, errorAnswer{nullptr, 500, "internal", "role operation failed"});
}

namespace {

// "" passes; otherwise only the two states the API may set.
bool validStatus(std::string_view s) { return s.empty() || s == "active" || s == "disabled"; }

// True when every id is a UUID; each is then put in its canonical form,
// repeats dropped.
bool canonicalIDs(std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!isUUIDText(id)) return false;
  for (auto& id : ids) id = idOrNil(id);
  dropRepeats(ids);
  return true;
}

// The number of characters of UTF-8 text (bytes that start a character).
size_t characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

const camera::Store::HashFunc hashPassword = [](std::string_view pw) { return auth::HashPassword(pw); };

// ---- Privilege stays where it was granted ----------------------------------------------
//
// A caller may grant a role to a user (itself included), or give a role
// permission codes or cameras, only when it holds every code the role would
// carry and, when it is limited to cameras, only cameras of its own scope (a
// role limited to no camera covers them all). Only what a change adds is
// checked: keeping a grant or a code one does not hold is no escalation.
// These checks run before the Store is called; a role or user that cannot be
// read is left to the Store to answer.

// The caller's resolution; null when it holds every code on every camera
// (an administrator) or when there is none, and nothing needs checking.
const resolved* limitedCaller(const http::Request& r) {
  const resolved* caller = scopeFrom(r.Ctx());
  if (!caller) return nullptr;
  if (caller->denied || !caller->scope.unscoped) return caller;
  for (const auto& code : permCodeSet())
    if (!caller->perms.contains(code)) return caller;
  return nullptr;
}

// True when `caller` may give the codes and, with them, the cameras (every
// camera when `every_camera`).
template <class Codes>
bool mayGive(const resolved& caller, const Codes& codes, bool every_camera, const std::vector<std::string>& cameras) {
  if (caller.denied) return false;
  for (const auto& code : codes)
    if (!caller.perms.contains(code)) return false;
  if (caller.scope.unscoped) return true;
  if (every_camera) return false;
  for (const auto& cam : cameras)
    if (!caller.scope.cameras.contains(cam)) return false;
  return true;
}

void refuseGrant(http::Response& w) { WriteError(w, 403, "forbidden", "insufficient permission"); }

// Checks the roles a user create (userID empty) or update would grant;
// answers 403 and gives false when one of them is more than the caller holds.
bool mayGrantRoles(camera::Store& store, http::Request& r, http::Response& w, std::string_view tenant,
                   std::string_view userID, const std::optional<std::vector<std::string>>& roleIDs) {
  if (!roleIDs || roleIDs->empty()) return true;
  const resolved* caller = limitedCaller(r);
  if (!caller) return true;
  std::vector<std::string> held;  // the names of the roles the user holds now
  if (!userID.empty()) {
    auto user = store.GetUser(r.Ctx(), tenant, userID);
    if (!user) return true;
    held = std::move(user->roles);
  }
  const auto& system = systemRolePermissions();
  for (const auto& id : *roleIDs) {
    auto role = store.GetRole(r.Ctx(), tenant, id);
    if (!role || std::find(held.begin(), held.end(), role->name) != held.end()) continue;
    bool ok;
    if (role->is_system) {
      auto sys = system.find(role->name);
      ok = sys != system.end() && mayGive(*caller, sys->second, true, {});
    } else {
      ok = mayGive(*caller, role->permissions, role->cameras.empty(), role->cameras);
    }
    if (!ok) {
      refuseGrant(w);
      return false;
    }
  }
  return true;
}

// Checks that the caller may act on the user `targetID` (change, reset,
// disable or delete it): a caller that is not unlimited must hold every code
// the user holds, on every camera the user reaches, so that no narrow grant
// takes over a wider account. Acting on oneself is not checked here. Answers
// 403 and gives false when the user reaches beyond the caller; a user that
// cannot be found is left to the Store to answer.
bool mayActOnUser(camera::Store& store, http::Request& r, http::Response& w, std::string_view tenant,
                  std::string_view targetID) {
  const resolved* caller = limitedCaller(r);
  if (!caller) return true;
  if (idOrNil(targetID) == principalOrEmpty(r.Ctx()).user_id) return true;
  auto user = store.GetUser(r.Ctx(), tenant, targetID);
  if (!user) {
    if (platform::Is(user.error(), camera::ErrUserNotFound)) return true;
    writeUserError(w, user.error());
    return false;
  }
  if (user->roles.empty()) return true;
  auto roles = store.ListRoles(r.Ctx(), tenant);
  if (!roles) {
    writeRoleError(w, roles.error());
    return false;
  }
  const auto& system = systemRolePermissions();
  for (const auto& name : user->roles) {
    bool ok = true;
    if (auto sys = system.find(name); sys != system.end()) {
      ok = mayGive(*caller, sys->second, true, {});
    } else {
      auto role = std::find_if(roles->begin(), roles->end(), [&](const camera::Role& x) { return x.name == name; });
      if (role == roles->end()) continue;  // a grant of no known role gives nothing
      ok = mayGive(*caller, role->permissions, role->cameras.empty(), role->cameras);
    }
    if (!ok) {
      refuseGrant(w);
      return false;
    }
  }
  return true;
}

// Checks what a role create (roleID empty) or update would give the role;
// answers 403 and gives false when it is more than the caller holds.
bool mayShapeRole(camera::Store& store, http::Request& r, http::Response& w, std::string_view tenant,
                  std::string_view roleID, const camera::RoleInput& in) {
  const resolved* caller = limitedCaller(r);
  if (!caller) return true;
  camera::Role now;
  bool exists = false;
  if (!roleID.empty()) {
    auto role = store.GetRole(r.Ctx(), tenant, roleID);
    if (!role || role->is_system) return true;  // the Store refuses these
    now = std::move(*role);
    exists = true;
  }
  auto added = [](const std::vector<std::string>& want, const std::vector<std::string>& have) {
    std::vector<std::string> out;
    for (const auto& v : want)
      if (std::find(have.begin(), have.end(), v) == have.end()) out.push_back(v);
    return out;
  };
  // A role limited to no camera covers every camera; it is given them when it
  // is created so or loses its limit.
  bool every_camera = in.cameras.empty() && !(exists && now.cameras.empty());
  if (!mayGive(*caller, added(in.permissions, now.permissions), every_camera, added(in.cameras, now.cameras))) {
    refuseGrant(w);
    return false;
  }
  return true;
}

// The checks of a user body that the Store does not make.
bool checkUserRequest(http::Response& w, userRequest& req) {
  if (!validStatus(req.status)) {
    WriteError(w, 422, "invalid_user", "status must be active or disabled");
    return false;
  }
  if (req.role_ids && !canonicalIDs(*req.role_ids)) {
    WriteError(w, 422, "invalid_user", "role id must be a uuid");
    return false;
  }
  return true;
}

void writeStatusOK(http::Response& w) {
  Json out = Json::object();
  out["status"] = "ok";
  WriteJSON(w, 200, out);
}

}  // namespace

// ---- userHandlers -------------------------------------------------------------------------

void userHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto users = store->ListUsers(r.Ctx(), p.tenant_id);
  if (!users) return writeUserError(w, users.error());
  Json list = Json::array();
  for (const auto& u : *users) list.push_back(userJSON(u));
  Json out = Json::object();
  out["users"] = std::move(list);
  WriteJSON(w, 200, out);
}

void userHandlers::get(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto u = store->GetUser(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!u) return writeUserError(w, u.error());
  WriteJSON(w, 200, userJSON(*u));
}

void userHandlers::create(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  userRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (!checkUserRequest(w, req)) return;
  if (!mayGrantRoles(*store, r, w, p.tenant_id, {}, req.role_ids)) return;
  camera::UserInput in{.email = std::move(req.email),
                       .display_name = std::move(req.display_name),
                       .password = std::move(req.password),
                       .status = std::move(req.status),
                       .role_ids = std::move(req.role_ids)};
  auto u = store->CreateUser(r.Ctx(), p.tenant_id, in, hashPassword, actorFrom(r, p));
  if (!u) return writeUserError(w, u.error());
  WriteJSON(w, 201, userJSON(*u));
}

void userHandlers::update(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!mayActOnUser(*store, r, w, p.tenant_id, r.PathValue("id"))) return;
  userRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (!checkUserRequest(w, req)) return;
  if (!mayGrantRoles(*store, r, w, p.tenant_id, r.PathValue("id"), req.role_ids)) return;
  // The password changes only through the reset route.
  camera::UserInput in{.email = std::move(req.email),
                       .display_name = std::move(req.display_name),
                       .status = std::move(req.status),
                       .role_ids = std::move(req.role_ids)};
  auto u = store->UpdateUser(r.Ctx(), p.tenant_id, r.PathValue("id"), in, actorFrom(r, p));
  if (!u) return writeUserError(w, u.error());
  WriteJSON(w, 200, userJSON(*u));
}

void userHandlers::resetPassword(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!mayActOnUser(*store, r, w, p.tenant_id, r.PathValue("id"))) return;
  passwordResetRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (req.password.empty()) return WriteError(w, 422, "invalid_user", "password is required");
  // The caller's own session goes on; every other session of the user ends.
  const camera::Actor actor = actorFrom(r, p);
  if (Error err = store->ResetPassword(r.Ctx(), p.tenant_id, r.PathValue("id"), req.password, hashPassword, actor,
                                       p.session_id))
    return writeUserError(w, err);
  // A locked account signs in with its new password at once.
  if (a)
    if (Error err = a->Unlock(r.Ctx(), p.tenant_id, r.PathValue("id"), p.user_id, actor.ip))
      return writeUserError(w, err);
  writeStatusOK(w);
}

void userHandlers::resetMFA(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!mayActOnUser(*store, r, w, p.tenant_id, r.PathValue("id"))) return;
  if (Error err = store->ResetMFA(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p)))
    return writeUserError(w, err);
  writeStatusOK(w);
}

void userHandlers::del(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!mayActOnUser(*store, r, w, p.tenant_id, r.PathValue("id"))) return;
  if (Error err = store->DeleteUser(r.Ctx(), p.tenant_id, r.PathValue("id"), p.user_id, actorFrom(r, p)))
    return writeUserError(w, err);
  w.WriteHeader(204);
}

// ---- roleHandlers --------------------------------------------------------------------------

void roleHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto roles = store->ListRoles(r.Ctx(), p.tenant_id);
  if (!roles) return writeRoleError(w, roles.error());
  Json list = Json::array();
  for (const auto& role : *roles) list.push_back(roleJSON(role));
  Json out = Json::object();
  out["roles"] = std::move(list);
  WriteJSON(w, 200, out);
}

void roleHandlers::get(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto role = store->GetRole(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!role) return writeRoleError(w, role.error());
  WriteJSON(w, 200, roleJSON(*role));
}

namespace {

// Decodes and checks a role body; answers and gives nullopt on failure.
std::optional<camera::RoleInput> readRole(http::Request& r, http::Response& w) {
  roleRequest req;
  if (!readJSONBody(w, r, req)) return std::nullopt;
  if (!canonicalIDs(req.cameras)) {
    WriteError(w, 422, "invalid_role", "camera id must be a uuid");
    return std::nullopt;
  }
  if (size_t n = characters(req.name); n < 1 || n > 64) {
    WriteError(w, 422, "invalid_role", "name must be 1 to 64 characters");
    return std::nullopt;
  }
  dropRepeats(req.permissions);
  return camera::RoleInput{.name = std::move(req.name),
                           .description = std::move(req.description),
                           .permissions = std::move(req.permissions),
                           .cameras = std::move(req.cameras)};
}

}  // namespace

void roleHandlers::create(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto in = readRole(r, w);
  if (!in) return;
  if (!mayShapeRole(*store, r, w, p.tenant_id, {}, *in)) return;
  auto role = store->CreateRole(r.Ctx(), p.tenant_id, *in, permCodeSet(), actorFrom(r, p));
  if (!role) return writeRoleError(w, role.error());
  WriteJSON(w, 201, roleJSON(*role));
}

void roleHandlers::update(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto in = readRole(r, w);
  if (!in) return;
  if (!mayShapeRole(*store, r, w, p.tenant_id, r.PathValue("id"), *in)) return;
  auto role = store->UpdateRole(r.Ctx(), p.tenant_id, r.PathValue("id"), *in, permCodeSet(), actorFrom(r, p));
  if (!role) return writeRoleError(w, role.error());
  WriteJSON(w, 200, roleJSON(*role));
}

void roleHandlers::del(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (Error err = store->DeleteRole(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p)))
    return writeRoleError(w, err);
  w.WriteHeader(204);
}

void roleHandlers::permissions(http::Request&, http::Response& w) const {
  // The catalogue never changes while the process runs: its answer is
  // built once.
  static const std::optional<std::string> body = [] {
    Json list = Json::array();
    for (const Permission& perm : permCatalog) {
      Json one = Json::object();
      one["code"] = perm.Code;
      one["description"] = perm.Description;
      list.push_back(std::move(one));
    }
    Json out = Json::object();
    out["permissions"] = std::move(list);
    return encodeSuccess(out);
  }();
  writeJSONText(w, 200, *body);
}

// ---- auditHandlers ---------------------------------------------------------------------------

void auditHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  camera::AuditFilter f;
  for (auto [name, field] : {std::pair{"target_id", &f.target_id}, std::pair{"actor_user_id", &f.actor_user_id}}) {
    auto id = queryID(w, r, name);
    if (!id) return;
    *field = std::move(*id);
  }
  for (auto [name, field] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
    timeParam t = parseTimeParam(r.QueryValue(name));
    if (!t.ok) return WriteError(w, 400, "invalid_argument", std::string(name) + " must be RFC3339");
    if (t.time) *field = *t.time;
  }
  auto limit = parseLimit(w, r);
  if (!limit) return;
  f.limit = *limit;
  f.action = std::string(r.QueryValue("action"));
  f.target_type = std::string(r.QueryValue("target_type"));
  f.actor_type = std::string(r.QueryValue("actor_type"));
  f.cursor = std::string(r.QueryValue("after"));

  auto page = store->ListAudit(r.Ctx(), p.tenant_id, f, actorFrom(r, p));
  if (!page) {
    if (platform::Is(page.error(), camera::ErrInvalidCursor)) return invalidCursor(w);
    return writeMappedError(w, page.error(), {}, internalErrorAnswer);
  }
  Json entries = Json::array();
  for (const auto& e : page->entries) entries.push_back(auditEntryJSON(e));
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["next_cursor"] = page->next_cursor;
  WriteJSON(w, 200, out);
}

void auditHandlers::verify(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto report = store->VerifyAuditChain(r.Ctx(), p.tenant_id, actorFrom(r, p));
  if (!report) return writeMappedError(w, report.error(), {}, internalErrorAnswer);
  Json out = Json::object();
  out["intact"] = report->intact;
  out["count"] = report->count;
  if (report->first_broken_seq) out["first_broken_seq"] = *report->first_broken_seq;
  WriteJSON(w, 200, out);
}

}  // namespace lw::api
