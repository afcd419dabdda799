// Camera groups and tags. Lists are not narrowed by the caller's camera
// scope; a change of a group's members must stay inside it.
#include <algorithm>
#include <iterator>
#include <set>

#include "internal/api/authz.h"
#include "internal/api/camera_handlers.h"
#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/camera/errors.h"

namespace lw::api {

// The table is a function-local static, so it is built once, on the first call, and the returned
// reference stays valid for the rest of the program.
const FieldTable<groupReq>& groupReq::jsonFields() {
  static const FieldTable<groupReq> t{Field("name", &groupReq::name), Field("description", &groupReq::description)};
  return t;
}

const FieldTable<groupMembersReq>& groupMembersReq::jsonFields() {
  static const FieldTable<groupMembersReq> t{IDField("camera_ids", &groupMembersReq::camera_ids)};
  return t;
}

const FieldTable<tagReq>& tagReq::jsonFields() {
  static const FieldTable<tagReq> t{Field("name", &tagReq::name), Field("color", &tagReq::color)};
  return t;
}

// Shared by list, create and update, so a field added here shows up in all three answers.
Json groupJSON(const camera::Group& g) {
  Json j = Json::object();
  j["created_at"] = jsonTime(g.created_at);
  j["description"] = g.description;
  j["id"] = g.id;
  j["name"] = g.name;
  j["tenant_id"] = g.tenant_id;
  return j;
}

Json tagJSON(const camera::Tag& t) {
  Json j = Json::object();
  j["color"] = t.color;
  j["id"] = t.id;
  j["name"] = t.name;
  j["tenant_id"] = t.tenant_id;
  return j;
}

namespace {

// Shared by update, listMembers and setMembers. The line holds the address of the camera error, so
// a match goes by that error's identity and not by its text.
const errorAnswer groupNotFoundAnswer{&camera::ErrGroupNotFound, 404, "camera_group_not_found",
                                      "no group with that id in this tenant"};
const errorAnswer groupNameTakenAnswer{&camera::ErrGroupNameTaken, 409, "conflict",
                                       "camera group name already exists"};

// Returns void, so a handler can write the answer and leave in one return statement, before the
// store is called.
void nameRequired(http::Response& w) { WriteError(w, 422, "validation_failed", "name is required"); }

}  // namespace

// ---- groupHandlers -------------------------------------------------------------------------

void groupHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto groups = store->ListGroups(r.Ctx(), p.tenant_id);
  if (!groups) {
    // With an empty table no store error has an answer of its own here: each becomes the 500, and
    // writeMappedError notes its cause.
    writeMappedError(w, groups.error(), {}, internalErrorAnswer);
    return;
  }
  // Starting from an array value gives a tenant without groups an empty list and not null.
  Json out = Json::array();
  for (const auto& g : *groups) out.push_back(groupJSON(g));
  WriteJSON(w, 200, out);
}

void groupHandlers::create(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  groupReq req;
  if (!readJSONBody(w, r, req)) return;
  if (req.name.empty()) return nameRequired(w);
  auto g = store->CreateGroup(r.Ctx(), p.tenant_id, actorFrom(r, p), req.name, req.description);
  if (!g) {
    const errorAnswer table[] = {groupNameTakenAnswer};
    writeMappedError(w, g.error(), table, internalErrorAnswer);
    return;
  }
  WriteJSON(w, 201, groupJSON(*g));
}

// The description is handed to the store whether or not the body named one, so the store is not
// told which fields were left out.
void groupHandlers::update(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  groupReq req;
  if (!readJSONBody(w, r, req)) return;
  if (req.name.empty()) return nameRequired(w);
  auto g = store->UpdateGroup(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), req.name, req.description);
  if (!g) {
    // Unlike create, an update can miss its group. The first matching line wins, so an error that
    // wrapped both would be answered as the 404.
    const errorAnswer table[] = {groupNotFoundAnswer, groupNameTakenAnswer};
    writeMappedError(w, g.error(), table, internalErrorAnswer);
    return;
  }
  WriteJSON(w, 200, groupJSON(*g));
}

void groupHandlers::listMembers(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto ids = store->ListMembers(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!ids) {
    const errorAnswer table[] = {groupNotFoundAnswer};
    writeMappedError(w, ids.error(), table, internalErrorAnswer);
    return;
  }
  Json out = Json::object();
  out["camera_ids"] = Json(*ids);
  WriteJSON(w, 200, out);
}

// The order of steps matters: repeats go first, then the scope check compares the new list with
// the stored one, and the write comes last, so a refused caller has changed nothing.
void groupHandlers::setMembers(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  groupMembersReq req;
  if (!readJSONBody(w, r, req)) return;
  dropRepeats(req.camera_ids);  // a camera listed twice is a member once, in its first place
  // The list replaces the members: every camera that joins or leaves the
  // group changes (a group-wide retention policy governs its members), so
  // each must be in the caller's scope. Members that stay are not touched.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> {
        auto cur = store->ListMembers(r.Ctx(), p.tenant_id, r.PathValue("id"));
        if (!cur) {
          // An unknown group is reported as an empty reach and not as a failure; its 404 comes
          // from the table after SetMembers.
          if (platform::Is(cur.error(), camera::ErrGroupNotFound)) return cameraReach{};
          return platform::Fail(cur.error());
        }
        // Sets are used because std::set_symmetric_difference needs both ranges sorted the same
        // way. It keeps the ids found in exactly one of them: with before {a, b, c} and after {b,
        // c, d}, changed.cameras is {a, d}, and b and c are not checked. Ids are compared as text,
        // so two spellings of one id would count as two cameras.
        const std::set<std::string> before(cur->begin(), cur->end()), after(req.camera_ids.begin(), req.camera_ids.end());
        cameraReach changed;
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed.cameras));
        return changed;
      }))
    return;
  // The store receives the whole new list, not the difference worked out for the scope check.
  if (Error err = store->SetMembers(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), req.camera_ids)) {
    // Both lines answer 404; the code tells the client whether the group or a camera was not
    // found.
    const errorAnswer table[] = {
        groupNotFoundAnswer,
        cameraNotFoundAnswer,
    };
    writeMappedError(w, err, table, internalErrorAnswer);
    return;
  }
  w.WriteHeader(204);
}

// ---- tagHandlers ---------------------------------------------------------------------------

void tagHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto tags = store->ListTags(r.Ctx(), p.tenant_id);
  if (!tags) {
    writeMappedError(w, tags.error(), {}, internalErrorAnswer);
    return;
  }
  Json out = Json::array();
  for (const auto& t : *tags) out.push_back(tagJSON(t));
  WriteJSON(w, 200, out);
}

void tagHandlers::create(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  tagReq req;
  if (!readJSONBody(w, r, req)) return;
  if (req.name.empty()) return nameRequired(w);
  // This handler requires a name but does not check the colour, which goes to the store as the
  // request holds it.
  auto t = store->CreateTag(r.Ctx(), p.tenant_id, actorFrom(r, p), req.name, req.color);
  if (!t) {
    const errorAnswer table[] = {{&camera::ErrTagNameTaken, 409, "conflict", "tag name already exists"}};
    writeMappedError(w, t.error(), table, internalErrorAnswer);
    return;
  }
  WriteJSON(w, 201, tagJSON(*t));
}

}  // namespace lw::api
