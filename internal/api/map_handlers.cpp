/*
 * Serves the floor map routes: it checks requests, calls the shared camera::Store with the tenant
 * of the principal, and turns results into JSON or an image file. Store errors go through
 * writeMapError and its table, while input and scope errors are answered directly. Pins are
 * subject to a camera scope: reads pass the scope to the Store as a filter, and writes check it
 * here before the Store changes anything. Changing or deleting a pin therefore first loads the
 * stored one to learn which camera it belongs to.
 */
#include "internal/api/map_handlers.h"

#include "internal/api/decode.h"
#include "internal/api/handlers.h"
#include "internal/api/multipart.h"
#include "internal/camera/errors.h"
#include "internal/platform/http_file.h"

namespace lw::api {

namespace {

// Body of both the create and the update request. A field missing from the JSON keeps its default,
// so {"camera_id": "c", "x": 0.3} means y = 0 and an empty label; an update with that body
// overwrites the old y and label.
struct mapObjectRequest {
  std::string camera_id;
  double x = 0;
  double y = 0;
  std::string label;

  // The table is built on first use and then shared by later requests.
  static const FieldTable<mapObjectRequest>& jsonFields() {
    static const FieldTable<mapObjectRequest> t{
        Field("camera_id", &mapObjectRequest::camera_id),
        Field("x", &mapObjectRequest::x),
        Field("y", &mapObjectRequest::y),
        Field("label", &mapObjectRequest::label),
    };
    return t;
  }
  camera::MapObjectInput toInput() const { return {.camera_id = camera_id, .x = x, .y = y, .label = label}; }
};

Json toMapJSON(const camera::Map& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  // Tells whether an image is stored without giving away its path on the server.
  j["has_image"] = !m.image_path.empty();
  j["image_mime"] = m.image_mime;
  j["width_px"] = m.width_px;
  j["height_px"] = m.height_px;
  return j;
}

Json toMapObjectJSON(const camera::MapObject& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["map_id"] = o.map_id;
  j["camera_id"] = o.camera_id;
  j["x"] = o.x;
  j["y"] = o.y;
  j["label"] = o.label;
  return j;
}

// Starts from an explicit array, so a map without pins yields [] and not null.
Json objectsJSON(const std::vector<camera::MapObject>& objs) {
  Json arr = Json::array();
  for (const auto& o : objs) arr.push_back(toMapObjectJSON(o));
  return arr;
}

void invalidMap(http::Response& w, std::string_view message) { WriteError(w, 422, "invalid_map", message); }
void outOfScope(http::Response& w) { WriteError(w, 403, "forbidden", "camera out of scope"); }

// Positions are fractions of the plan, both ends included. A NaN would fail too, since comparisons
// with it are false.
bool validMapObject(const mapObjectRequest& req) {
  return req.x >= 0 && req.x <= 1 && req.y >= 0 && req.y <= 1;
}

// A missing pin gets the same answer as a missing map, so the client cannot tell which of the two
// ids was wrong.
constexpr errorAnswer mapErrorTable[] = {
    {&camera::ErrMapNotFound, 404, "not_found", "map not found"},
    {&camera::ErrMapObjectNotFound, 404, "not_found", "map not found"},
    {&camera::ErrMapNameTaken, 409, "conflict", "map name already exists"},
    {&camera::ErrMapUnsupportedImage, 422, "invalid_map", "unsupported image type (png or svg only)"},
    {&camera::ErrMapImageTooLarge, 413, "too_large", "image exceeds size limit"},
    {&camera::ErrMapImageDimensions, 422, "invalid_map", "image width and height may be at most 16384 pixels"},
    {&camera::ErrUnknownCamera, 422, "invalid_map", "camera not found"},
};
// The null sentinel marks the answer for errors that match no row.
constexpr errorAnswer mapFallback{nullptr, 500, "internal", "map operation failed"};

}  // namespace

// Returns true when there was an error and the answer has been written, in which case the caller
// must return without writing more. Delete handlers use the result directly as their condition;
// callers that already hold an error ignore it.
bool writeMapError(http::Response& w, const Error& err) {
  if (!err) return false;
  writeMappedError(w, err, mapErrorTable, mapFallback);
  return true;
}

void mapHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto maps = store->ListMaps(r.Ctx(), p.tenant_id);
  if (!maps) {
    writeMapError(w, maps.error());
    return;
  }
  Json arr = Json::array();
  for (const auto& m : *maps) arr.push_back(toMapJSON(m));
  Json out = Json::object();
  out["maps"] = std::move(arr);
  WriteJSON(w, 200, out);
}

void mapHandlers::create(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The route reads at most mapUploadBodyLimit bytes; a larger body is not
  // a readable form.
  std::optional<std::vector<formPart>> form;
  // With a body over the limit the parser is not run and form stays empty, so oversized and
  // malformed bodies share the 400 below.
  if (!r.BodyTooLarge()) form = parseMultipartForm(r.Headers().Get("Content-Type"), r.Body());
  if (!form) {
    WriteError(w, 400, "invalid_request", "invalid multipart form");
    return;
  }
  std::string name(r.QueryValue("name"));
  // A name in the query wins over the form, even when it is empty: "?name=" with a form name
  // "Lobby" ends in "name is required". Otherwise the first part called name that is not a file is
  // used.
  if (!r.Query().Has("name")) {
    for (const formPart& part : *form)
      if (part.name == "name" && !part.filename) {
        name = std::string(part.data);
        break;
      }
  }
  if (name.empty()) return invalidMap(w, "name is required");
  // Points into form, which must stay unchanged while the pointer is in use. Image parts without a
  // file name are skipped, so a plain text field called image counts as missing.
  const formPart* image = nullptr;
  for (const formPart& part : *form)
    if (part.name == "image" && part.filename && !part.filename->empty()) {
      image = &part;
      break;
    }
  if (!image) return invalidMap(w, "image file is required");
  // The image is read through a limit one byte past the maximum, so a
  // longer image reaches the Store as too large.
  std::string_view bytes = image->data.substr(0, static_cast<size_t>(mapUploadMaxBytes) + 1);
  // The declared content type is passed along with the bytes, so the Store can compare the label
  // with the content.
  auto m = store->CreateMap(r.Ctx(), p.tenant_id, actorFrom(r, p), name, bytes, image->content_type);
  if (!m) {
    writeMapError(w, m.error());
    return;
  }
  WriteJSON(w, 201, toMapJSON(*m));
}

void mapHandlers::get(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto m = store->GetMap(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!m) {
    writeMapError(w, m.error());
    return;
  }
  // Runs after the map was found, so an unknown map ends in 404 before its pins are read. The
  // scope restriction limits which pins come back.
  auto objs = store->ListMapObjects(r.Ctx(), p.tenant_id, m->id, scopeRestriction(r.Ctx()));
  if (!objs) {
    writeMapError(w, objs.error());
    return;
  }
  Json out = Json::object();
  out["map"] = toMapJSON(*m);
  out["objects"] = objectsJSON(*objs);
  WriteJSON(w, 200, out);
}

void mapHandlers::del(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The 204 is written only if no error answer was.
  if (writeMapError(w, store->DeleteMap(r.Ctx(), p.tenant_id, actorFrom(r, p), r.PathValue("id")))) return;
  w.WriteHeader(204);
}

void mapHandlers::image(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto img = store->GetMapImage(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!img) {
    writeMapError(w, img.error());
    return;
  }
  // img holds the file path first and the content type second. The headers are set before
  // ServeFile because it sends them with the body, or with a part of it for a Range request.
  http::Header& h = w.Headers();
  h.Set("Content-Type", img->second);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition", "inline");
  // An SVG may carry scripts: the plan is shown as an image only.
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'");
  h.Set("Cache-Control", "private, max-age=60");
  http::ServeFile(r, w, img->first);
}

void mapHandlers::listObjects(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The map is not loaded first; the path id goes straight to the Store.
  auto objs = store->ListMapObjects(r.Ctx(), p.tenant_id, r.PathValue("id"), scopeRestriction(r.Ctx()));
  if (!objs) {
    writeMapError(w, objs.error());
    return;
  }
  Json out = Json::object();
  out["objects"] = objectsJSON(*objs);
  WriteJSON(w, 200, out);
}

void mapHandlers::createObject(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  mapObjectRequest req;
  // When reading the body fails, readJSONBody has already written the answer.
  if (!readJSONBody(w, r, req)) return;
  if (!validMapObject(req)) return invalidMap(w, "x and y must be in [0,1]");
  // Scope is checked before the Store is asked, so a restricted caller gets 403 for a camera
  // outside the scope whether or not it exists.
  if (!cameraInScope(r.Ctx(), req.camera_id)) return outOfScope(w);
  auto o = store->CreateMapObject(r.Ctx(), p.tenant_id, actorFrom(r, p), r.PathValue("id"), req.toInput());
  if (!o) {
    writeMapError(w, o.error());
    return;
  }
  WriteJSON(w, 201, toMapObjectJSON(*o));
}

void mapHandlers::updateObject(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  mapObjectRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (!validMapObject(req)) return invalidMap(w, "x and y must be in [0,1]");
  // Loads the pin as it is now, because the request names only the new camera. A pin that is not
  // on this map ends here with 404.
  auto cur = store->GetMapObject(r.Ctx(), p.tenant_id, r.PathValue("id"), r.PathValue("objId"));
  if (!cur) {
    writeMapError(w, cur.error());
    return;
  }
  // Both cameras must be in scope. Checking just the new one would let a caller take over a pin of
  // a hidden camera; checking just the old one would let a pin be moved onto such a camera.
  if (!cameraInScope(r.Ctx(), cur->camera_id) || !cameraInScope(r.Ctx(), req.camera_id)) return outOfScope(w);
  auto o = store->UpdateMapObject(r.Ctx(), p.tenant_id, actorFrom(r, p), r.PathValue("id"), r.PathValue("objId"),
                                  req.toInput());
  if (!o) {
    writeMapError(w, o.error());
    return;
  }
  WriteJSON(w, 200, toMapObjectJSON(*o));
}

void mapHandlers::deleteObject(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // A delete has no body, so the camera for the scope check comes from the stored pin.
  auto cur = store->GetMapObject(r.Ctx(), p.tenant_id, r.PathValue("id"), r.PathValue("objId"));
  if (!cur) {
    writeMapError(w, cur.error());
    return;
  }
  if (!cameraInScope(r.Ctx(), cur->camera_id)) return outOfScope(w);
  if (writeMapError(w, store->DeleteMapObject(r.Ctx(), p.tenant_id, actorFrom(r, p), r.PathValue("id"),
                                              r.PathValue("objId"))))
    return;
  w.WriteHeader(204);
}

void addMapHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  // One handler object, and through it one Store, serves the nine entries. emplace leaves an
  // existing entry with the same name in place.
  auto mh = std::make_shared<mapHandlers>(mapHandlers{.store = std::move(store)});
  h.emplace("mapHandlers.list", bindMethod(mh, &mapHandlers::list));
  h.emplace("mapHandlers.create", bindMethod(mh, &mapHandlers::create));
  h.emplace("mapHandlers.get", bindMethod(mh, &mapHandlers::get));
  h.emplace("mapHandlers.del", bindMethod(mh, &mapHandlers::del));
  h.emplace("mapHandlers.image", bindMethod(mh, &mapHandlers::image));
  h.emplace("mapHandlers.listObjects", bindMethod(mh, &mapHandlers::listObjects));
  h.emplace("mapHandlers.createObject", bindMethod(mh, &mapHandlers::createObject));
  h.emplace("mapHandlers.updateObject", bindMethod(mh, &mapHandlers::updateObject));
  h.emplace("mapHandlers.deleteObject", bindMethod(mh, &mapHandlers::deleteObject));
}

}  // namespace lw::api
