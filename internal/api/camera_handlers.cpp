/*
 * Answers HTTP requests about a tenant's cameras and sites by turning them into store calls and
 * the results into JSON. A handler takes the caller's principal from the request context, reads
 * and checks the body where there is one, calls the store under the principal's tenant id and maps
 * a store error to a fixed answer. Logins embedded in stream or ONVIF URLs are lifted out before
 * the camera is written, then saved by a second call once that write has succeeded. The camera
 * list passes through a process-wide cache of finished answers, keyed by tenant and filter and
 * used only while the tenant's list version is unchanged. A helper that has already answered says
 * so by false or an empty result, and the handler must then return without writing again.
 */
#include "internal/api/camera_handlers.h"

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/api/middleware.h"
#include "internal/api/jsontext.h"
#include "internal/camera/errors.h"
#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"
#include "internal/platform/url.h"

namespace lw::api {

// ---- Request records ---------------------------------------------------------------

const FieldTable<createCameraReq>& createCameraReq::jsonFields() {
  // The table is a function-local static: it is built once, on first use, and the returned
  // reference stays valid afterwards. The other request records below do the same.
  static const FieldTable<createCameraReq> t{
      IDField("site_id", &createCameraReq::site_id),       Field("name", &createCameraReq::name),
      Field("manufacturer", &createCameraReq::manufacturer), Field("model", &createCameraReq::model),
      Field("ip_address", &createCameraReq::ip_address), Field("rtsp_url", &createCameraReq::rtsp_url),
      Field("onvif_url", &createCameraReq::onvif_url),   Field("ptz_capable", &createCameraReq::ptz_capable)};
  return t;
}

const FieldTable<updateCameraReq>& updateCameraReq::jsonFields() {
  // There is no site_id here, so an update body cannot move a camera to another site. The enabled
  // flag is the reverse case: it can be set by an update but not on creation.
  static const FieldTable<updateCameraReq> t{
      Field("name", &updateCameraReq::name),           Field("manufacturer", &updateCameraReq::manufacturer),
      Field("model", &updateCameraReq::model),         Field("ip_address", &updateCameraReq::ip_address),
      Field("rtsp_url", &updateCameraReq::rtsp_url),   Field("onvif_url", &updateCameraReq::onvif_url),
      Field("ptz_capable", &updateCameraReq::ptz_capable), Field("enabled", &updateCameraReq::enabled)};
  return t;
}

const FieldTable<credentialsReq>& credentialsReq::jsonFields() {
  static const FieldTable<credentialsReq> t{Field("username", &credentialsReq::username),
                                            Field("password", &credentialsReq::password)};
  return t;
}

const FieldTable<cameraTagsReq>& cameraTagsReq::jsonFields() {
  static const FieldTable<cameraTagsReq> t{IDField("tag_ids", &cameraTagsReq::tag_ids)};
  return t;
}

// ---- Helpers ----------------------------------------------------------------------------

namespace {

// Answers a Store error of a camera-addressed handler: 404 for a camera
// that is not the tenant's, else the fixed 500.
void writeCameraError(http::Response& w, const Error& err) {
  // Handled ahead of the table because this answer also names the offending field, which the table
  // rows have no place for.
  if (platform::Is(err, camera::ErrInvalidIPAddress)) {
    WriteError(w, 422, "validation_failed", "ip_address must be an IP address", Json{{"field", "ip_address"}});
    return;
  }
  // An error that matches no row falls through to the fixed internal answer, so the store's own
  // error text does not become the message of a mapped answer.
  const errorAnswer table[] = {
      cameraNotFoundAnswer,
      {&camera::ErrCameraNameTaken, 409, "conflict", "camera name already exists in this site"},
  };
  writeMappedError(w, err, table, internalErrorAnswer);
}

}  // namespace

namespace {

// True when the text names a login: an "@" in what would be the authority
// of a URL (after "scheme://", or from the start, up to the first "/", "?"
// or "#").
bool carriesLogin(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return authority.find('@') != std::string_view::npos;
}

rtspSplit splitUserinfo(std::string_view raw, std::string_view scheme, std::string_view secure_scheme) {
  auto u = platform::ParseURL(platform::TrimSpace(raw));
  if (!u || (u->scheme != scheme && u->scheme != secure_scheme) || !u->has_user)
    return {std::string(raw), std::nullopt, !carriesLogin(raw)};
  rtspSplit out;
  // The login must be copied before the fields are cleared below. Userinfo with an empty user name
  // yields no login, yet it is still removed from the URL.
  if (!u->user.empty()) out.login = camera::Credentials{.username = u->user, .password = u->password};
  // Both the flags and the texts are reset, so that String() rebuilds the address with no trace of
  // the userinfo.
  u->has_user = false;
  u->has_password = false;
  u->user.clear();
  u->password.clear();
  out.url = u->String();
  return out;
}

}  // namespace

// Accepts a login only in an rtsp or rtsps address.
rtspSplit splitRTSPUserinfo(std::string_view raw) { return splitUserinfo(raw, "rtsp", "rtsps"); }

// Accepts a login only in an http or https address, so an rtsp URL with a login given as the ONVIF
// address comes back as not ok.
rtspSplit splitONVIFUserinfo(std::string_view raw) { return splitUserinfo(raw, "http", "https"); }

namespace {

// Lifts the logins out of a camera's stream URL and ONVIF address (either
// may be absent); the camera has one login for both. Answers 422 and gives
// false when a login cannot be lifted out cleanly or the two differ.
bool liftLogins(http::Response& w, std::string* rtsp_url, std::string* onvif_url,
                std::optional<camera::Credentials>& login) {
  // Rewrites one URL in place and hands over its login. The URL is replaced only on success, but
  // the first URL may already be rewritten when the second fails, so callers must drop the request
  // on false.
  auto lift = [&w](std::string* url, rtspSplit (*split)(std::string_view), std::string_view field,
                   std::optional<camera::Credentials>& out) {
    // A null pointer means the request left this URL out; that is no error and leaves the login
    // unset.
    if (!url) return true;
    rtspSplit s = split(*url);
    if (!s.ok) {
      WriteError(w, 422, "validation_failed", std::string(field) + " carries a login that cannot be read",
                 Json{{"field", field}});
      return false;
    }
    *url = std::move(s.url);
    out = std::move(s.login);
    return true;
  };
  std::optional<camera::Credentials> from_onvif;
  if (!lift(rtsp_url, splitRTSPUserinfo, "rtsp_url", login) ||
      !lift(onvif_url, splitONVIFUserinfo, "onvif_url", from_onvif))
    return false;
  // A login found only in the ONVIF address becomes the camera's login, and one found only in the
  // stream URL is already in place. With both present, user name and password must both match:
  // ann/pw in one and ann/pw2 in the other is refused, because there would be no telling which to
  // store.
  if (from_onvif) {
    if (login && (login->username != from_onvif->username || login->password != from_onvif->password)) {
      WriteError(w, 422, "validation_failed", "rtsp_url and onvif_url carry different logins",
                 Json{{"field", "onvif_url"}});
      return false;
    }
    login = std::move(from_onvif);
  }
  return true;
}

}  // namespace

// Times go out as RFC 3339 text in the server's local zone. The appending form below must use the
// same format and zone, since single cameras use this one and camera lists the other.
std::string jsonTime(platform::Time t) { return platform::FormatRFC3339Nano(t, platform::Zone::kLocal); }
void appendJSONTime(std::string& out, platform::Time t) { platform::AppendRFC3339Nano(out, t, platform::Zone::kLocal); }

// Builds the document for a single camera. It must keep the same keys and value forms as
// appendCameraJSON, which writes the same record in lists: a field added to one has to be added to
// the other. The record has no credentials field here, so a saved login is not echoed back.
Json cameraJSON(const camera::Camera& c) {
  Json j = Json::object();
  j["created_at"] = jsonTime(c.created_at);
  j["driver"] = c.driver;
  j["enabled"] = c.enabled;
  j["id"] = c.id;
  j["ip_address"] = c.ip_address;
  j["manufacturer"] = c.manufacturer;
  j["model"] = c.model;
  j["name"] = c.name;
  j["onvif_url"] = c.onvif_url;
  j["ptz_capable"] = c.ptz_capable;
  j["recording_enabled"] = c.recording_enabled;
  j["rtsp_url"] = c.rtsp_url;
  j["site_id"] = c.site_id;
  j["status"] = c.status;
  j["tenant_id"] = c.tenant_id;
  j["updated_at"] = jsonTime(c.updated_at);
  return j;
}

// Writes the camera straight into the output text, without building a document first. Commas are
// placed by hand, so exactly one call, the first, must pass first as true.
void appendCameraJSON(std::string& out, const camera::Camera& c) {
  auto text = [&out](std::string_view key, std::string_view v, bool first = false) {
    if (!first) out += ',';
    appendJSONKey(out, key);
    appendJSONString(out, v);
  };
  // This one writes its comma unconditionally, so a flag can never be the opening member of the
  // object.
  auto flag = [&out](std::string_view key, bool v) {
    out += ',';
    appendJSONKey(out, key);
    appendJSONBool(out, v);
  };
  // A time's text needs no escaping: it is written straight in.
  auto time = [&out](std::string_view key, platform::Time t, bool first = false) {
    if (!first) out += ',';
    appendJSONKey(out, key);
    out += '"';
    appendJSONTime(out, t);
    out += '"';
  };
  out += '{';
  time("created_at", c.created_at, true);
  text("driver", c.driver);
  flag("enabled", c.enabled);
  text("id", c.id);
  text("ip_address", c.ip_address);
  text("manufacturer", c.manufacturer);
  text("model", c.model);
  text("name", c.name);
  text("onvif_url", c.onvif_url);
  flag("ptz_capable", c.ptz_capable);
  flag("recording_enabled", c.recording_enabled);
  text("rtsp_url", c.rtsp_url);
  text("site_id", c.site_id);
  text("status", c.status);
  text("tenant_id", c.tenant_id);
  time("updated_at", c.updated_at);
  out += '}';
}

Json cameraHealthJSON(const camera::CameraHealth& h) {
  Json samples = Json::array();
  for (const auto& s : h.samples) {
    Json one = Json::object();
    one["metric"] = s.metric;
    one["ts"] = jsonTime(s.ts);
    one["value"] = s.value;
    samples.push_back(std::move(one));
  }
  Json j = Json::object();
  j["camera_id"] = h.camera_id;
  j["consecutive_fails"] = h.consecutive_fails;
  // Absent values are written as null rather than left out, so the keys are present in every
  // answer. A round trip measured as 0 is still written as 0, distinct from null.
  j["last_error"] = h.last_error ? Json(*h.last_error) : Json(nullptr);
  j["last_rtt_ms"] = h.last_rtt_ms ? Json(*h.last_rtt_ms) : Json(nullptr);
  j["last_seen_at"] = h.last_seen_at ? Json(jsonTime(*h.last_seen_at)) : Json(nullptr);
  j["next_probe_at"] = h.next_probe_at ? Json(jsonTime(*h.next_probe_at)) : Json(nullptr);
  j["samples"] = std::move(samples);
  j["status"] = h.status;
  j["substate"] = h.substate;
  return j;
}

Json profileJSON(const camera::Profile& p) {
  Json j = Json::object();
  j["bitrate_kbps"] = p.bitrate_kbps;
  j["camera_id"] = p.camera_id;
  j["codec"] = p.codec;
  j["fps"] = p.fps;
  j["id"] = p.id;
  j["kind"] = p.kind;
  j["resolution"] = p.resolution;
  j["rtsp_path"] = p.rtsp_path;
  return j;
}

// Health requests are addressed by camera too, so they share the camera error answers.
void writeHealthError(http::Response& w, const Error& err) { writeCameraError(w, err); }

// ---- cameraHandlers ------------------------------------------------------------------------

namespace {

// The statuses a camera row can hold (the table refuses any other).
bool knownCameraStatus(std::string_view s) {
  return s == "unconfigured" || s == "online" || s == "offline" || s == "error" || s == "disabled";
}

}  // namespace

// Builds a key that no other combination of tenant and filter shares by writing each part after
// its length. Without the lengths "ab" then "c" would read the same as "a" then "bc"; with them
// they are "2:ab1:c" and "1:a2:bc". Any new filter field that changes the rows must be added here,
// or callers would get each other's lists.
std::string cameraListCache::key(std::string_view tenantID, const camera::ListFilter& f) {
  // A tag name may be as long as a request line: the key holds its digest.
  const std::string tag = f.tag.empty() ? std::string() : platform::SHA256(f.tag);
  // The sum only sizes the reserve, with room for the length prefixes. A low estimate costs a
  // reallocation, not a wrong key.
  size_t n = tenantID.size() + f.site_id.size() + f.status.size() + tag.size() + 48;
  for (const auto& id : f.restrict_cameras) n += id.size() + 8;
  std::string k;
  k.reserve(n);
  auto part = [&k](std::string_view v) {
    k += std::to_string(v.size());
    k += ':';
    k += v;
  };
  part(tenantID);
  part(f.site_id);
  part(f.status);
  part(tag);
  // The scope's ids, after their count.
  k += std::to_string(f.restrict_cameras.size());
  // Ids c01 and c02 give "2#3:c013:c02". The ids are taken in the order given, so the same scope
  // in another order makes a separate entry, which costs a miss but is still correct.
  k += '#';
  for (const auto& id : f.restrict_cameras) part(id);
  return k;
}

// Gives null both for an unknown key and for an entry built at another version. The outdated entry
// stays where it is, since a shared lock allows reading only; a later put replaces or clears it.
// The body is shared, so a caller may go on using it after the cache has dropped the entry.
cameraListCache::Body cameraListCache::find(const std::string& key, uint64_t version) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != version) return nullptr;
  return it->second.body;
}

// Stores an answer under the version read before its rows were fetched. The body must not be null,
// as its size is taken at once. Throughout, bytes_ has to equal the key and body sizes of the
// entries held, so each change to the map is paired with a change to the count.
void cameraListCache::put(std::string key, uint64_t version, Body body) {
  // What an entry keeps: its key and its answer.
  const size_t size = key.size() + body->size();
  // An answer too big for the whole budget is not kept, and leaves the other entries untouched.
  if (size > kMaxBytes) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Requests may finish out of order. If one that read version 5 has already stored its answer,
    // a slower one that read version 4 must not overwrite it.
    if (it->second.version > version) return;
    // The old entry's bytes come off before the limit is tested, so a replacement is charged only
    // for its growth. With 1000 bytes held, an old entry of 100 and a new one of 200, the test is
    // against 1100.
    bytes_ -= it->first.size() + it->second.body->size();
    if (bytes_ + size > kMaxBytes) {
      // Clearing invalidates the iterator, so this path goes on to the plain insert below instead
      // of assigning through it.
      entries_.clear();
      bytes_ = 0;
    } else {
      bytes_ += size;
      it->second = entry{version, std::move(body)};
      return;
    }
  }
  // When either limit would be passed the whole cache is emptied, with no record kept of which
  // entries are in use. Dropped lists are simply rebuilt on their next request.
  if (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes) {
    entries_.clear();
    bytes_ = 0;
  }
  bytes_ += size;
  entries_.emplace(std::move(key), entry{version, std::move(body)});
}

// Counts the bytes afresh from the entries instead of returning bytes_, so the result does not
// depend on the running count.
size_t cameraListCache::heldBytes() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [k, e] : entries_) n += k.size() + e.body->size();
  return n;
}

// One cache serves all requests and tenants; the tenant id inside the key is what keeps their
// lists apart.
cameraListCache& cameraLists() {
  static cameraListCache cache;
  return cache;
}

void cameraHandlers::list(http::Request& r, http::Response& w) const {
  auto site_id = queryID(w, r, "site_id");
  if (!site_id) return;
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // No camera holds a status other than the known ones: such a filter
  // matches nothing, and is neither looked up nor kept.
  std::string_view status = r.QueryValue("status");
  if (!status.empty() && !knownCameraStatus(status)) {
    writeJSONText(w, 200, R"({"data":[]})");
    return;
  }
  camera::ListFilter f{.site_id = std::move(*site_id),
                       .status = std::string(status),
                       .tag = std::string(r.QueryValue("tag")),
                       .restrict_cameras = scopeRestriction(r.Ctx()).value_or(std::vector<std::string>{})};
  // The version is read before the rows: a write that commits after it
  // moves it on, and what is built here is then never used again.
  std::string key = cameraListCache::key(p.tenant_id, f);
  const uint64_t version = camera::CameraListVersion(p.tenant_id);
  // A hit sends the stored text as it is, with no query for the rows.
  if (cameraListCache::Body cached = cameraLists().find(key, version)) {
    writeJSONText(w, 200, *cached);
    return;
  }
  auto cams = store->ListCameras(r.Ctx(), p.tenant_id, f);
  if (!cams) {
    writeMappedError(w, cams.error(), {}, internalErrorAnswer);
    return;
  }
  // Written as text directly: a long list would otherwise be built as a
  // document, then dumped, then escaped.
  auto body = std::make_shared<std::string>();
  // A rough guess to avoid repeated growth: 100 cameras reserve 56016 bytes. Longer rows still
  // fit, as the string grows when needed.
  body->reserve(16 + cams->size() * 560);
  *body += "{\"data\":[";
  for (size_t i = 0; i < cams->size(); ++i) {
    if (i) *body += ',';
    appendCameraJSON(*body, (*cams)[i]);
  }
  *body += "]}";
  // The answer is sent before the cache takes the body, because the pointer is moved from in the
  // next call.
  writeJSONText(w, 200, *body);
  cameraLists().put(std::move(key), version, std::move(body));
}

void cameraHandlers::create(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  createCameraReq req;
  if (!readJSONBody(w, r, req)) return;
  if (req.name.empty() || req.site_id.empty()) {
    WriteError(w, 422, "validation_failed", "name and site_id are required",
               Json{{"required", Json::array({"name", "site_id"})}});
    return;
  }
  std::optional<camera::Credentials> login;
  // This runs before the store call, so the URLs that reach the camera row no longer hold the
  // login and a bad one is refused before anything is created.
  if (!liftLogins(w, &req.rtsp_url, &req.onvif_url, login)) return;
  camera::Actor actor = actorFrom(r, p);
  auto cam = store->CreateCamera(r.Ctx(), p.tenant_id, actor,
                                 camera::CreateCameraInput{.site_id = std::move(req.site_id),
                                                           .name = std::move(req.name),
                                                           .manufacturer = std::move(req.manufacturer),
                                                           .model = std::move(req.model),
                                                           .ip_address = std::move(req.ip_address),
                                                           .rtsp_url = std::move(req.rtsp_url),
                                                           .onvif_url = std::move(req.onvif_url),
                                                           .ptz_capable = req.ptz_capable});
  if (!cam) {
    // An unknown site is a fault in the body, not in the path, so it answers 422 on site_id where
    // an unknown camera answers 404.
    if (platform::Is(cam.error(), camera::ErrSiteNotFound)) {
      WriteError(w, 422, "validation_failed", "site_id not found in this tenant", Json{{"field", "site_id"}});
      return;
    }
    writeCameraError(w, cam.error());
    return;
  }
  if (login) {
    // Needs the id of the new camera, so it can only follow the creation. If it fails the camera
    // already exists; the answer therefore carries its id, so that the caller need not create it
    // again.
    if (Error err = store->SetCredentials(r.Ctx(), p.tenant_id, cam->id, actor, *login)) {
      noteInternalError(err);
      WriteError(w, 500, "credentials_store_failed", "camera created but storing the url-embedded credentials failed",
                 Json{{"camera_id", cam->id}});
      return;
    }
  }
  WriteJSON(w, 201, cameraJSON(*cam));
}

namespace {

// The camera of the path, checked against the caller's tenant; answers
// 404 or 500 and gives nullopt when there is none to work on.
std::optional<camera::Camera> loadCamera(camera::Store& store, const auth::Principal& p, http::Request& r,
                                         http::Response& w) {
  auto cam = store.GetCamera(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!cam) {
    writeCameraError(w, cam.error());
    return std::nullopt;
  }
  // A second check on top of the tenant passed to the store. A mismatch gets the same 404 as a
  // missing camera, which does not reveal that the id exists elsewhere.
  if (EnforceTenant(p, cam->tenant_id)) {
    cameraNotFound(w);
    return std::nullopt;
  }
  return std::move(*cam);
}

}  // namespace

void cameraHandlers::get(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto cam = loadCamera(*store, p, r, w);
  if (!cam) return;
  WriteJSON(w, 200, cameraJSON(*cam));
}

void cameraHandlers::update(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Loaded before the body is read, so an unknown camera answers 404 even when the body is
  // malformed. The row is also the base the changes are applied to.
  auto cam = loadCamera(*store, p, r, w);
  if (!cam) return;
  updateCameraReq req;
  if (!readJSONBody(w, r, req)) return;
  std::optional<camera::Credentials> login;
  // A URL left out of the body is passed as null, which keeps it apart from one sent as empty
  // text.
  if (!liftLogins(w, req.rtsp_url ? &*req.rtsp_url : nullptr, req.onvif_url ? &*req.onvif_url : nullptr, login))
    return;
  camera::UpdateCameraInput in{.name = std::move(req.name),
                               .manufacturer = std::move(req.manufacturer),
                               .model = std::move(req.model),
                               .ip_address = std::move(req.ip_address),
                               .rtsp_url = std::move(req.rtsp_url),
                               .onvif_url = std::move(req.onvif_url),
                               .ptz_capable = req.ptz_capable,
                               .enabled = req.enabled};
  camera::Actor actor = actorFrom(r, p);
  std::string id(r.PathValue("id"));
  // The changes are laid over the camera loaded above, and the store receives the full merged
  // record. The loaded camera is moved from here and must not be used afterwards.
  auto updated = store->UpdateCamera(r.Ctx(), p.tenant_id, id, actor, in.ApplyTo(std::move(*cam)));
  if (!updated) {
    writeCameraError(w, updated.error());
    return;
  }
  // The stored credentials are touched only when a URL in this request carried a login; an address
  // sent without one leaves them as they are.
  if (login) {
    if (Error err = store->SetCredentials(r.Ctx(), p.tenant_id, id, actor, *login)) {
      noteInternalError(err);
      WriteError(w, 500, "credentials_store_failed", "camera updated but storing the url-embedded credentials failed",
                 Json{{"camera_id", id}});
      return;
    }
  }
  WriteJSON(w, 200, cameraJSON(*updated));
}

void cameraHandlers::del(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // No load comes first: the store is given the tenant and the id, and its error decides between
  // 404 and the other answers.
  if (Error err = store->SoftDeleteCamera(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p))) {
    writeCameraError(w, err);
    return;
  }
  w.WriteHeader(204);
}

void cameraHandlers::setCredentials(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  credentialsReq req;
  if (!readJSONBody(w, r, req)) return;
  // Both parts must be non-empty, so this request cannot be used to clear a login.
  if (req.username.empty() || req.password.empty()) {
    WriteError(w, 422, "validation_failed", "username and password are required");
    return;
  }
  camera::Credentials login{.username = std::move(req.username), .password = std::move(req.password)};
  if (Error err = store->SetCredentials(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), login)) {
    writeCameraError(w, err);
    return;
  }
  w.WriteHeader(204);
}

void cameraHandlers::listProfiles(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto profiles = store->ListProfiles(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!profiles) {
    writeCameraError(w, profiles.error());
    return;
  }
  Json out = Json::array();
  for (const auto& pr : *profiles) out.push_back(profileJSON(pr));
  // Profiles go out as a bare array, unlike the camera list, which wraps its rows in a "data"
  // object. Clients depend on the difference.
  WriteJSON(w, 200, out);
}

void cameraHandlers::getTags(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto ids = store->ListCameraTagIDs(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!ids) {
    writeCameraError(w, ids.error());
    return;
  }
  Json out = Json::object();
  out["tag_ids"] = Json(*ids);
  WriteJSON(w, 200, out);
}

void cameraHandlers::setTags(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  cameraTagsReq req;
  if (!readJSONBody(w, r, req)) return;
  dropRepeats(req.tag_ids);  // a tag listed twice is set once
  if (Error err = store->SetCameraTags(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), req.tag_ids)) {
    // Has its own table because an unknown tag is possible only here. Both rows answer 404, and
    // the code tells the caller whether the camera or a tag was missing.
    const errorAnswer table[] = {
        cameraNotFoundAnswer,
        {&camera::ErrTagNotFound, 404, "tag_not_found", "one or more tags not found in tenant"},
    };
    writeMappedError(w, err, table, internalErrorAnswer);
    return;
  }
  w.WriteHeader(204);
}

void cameraHandlers::getCameraHealth(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto h = store->GetHealth(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!h) {
    writeHealthError(w, h.error());
    return;
  }
  WriteJSON(w, 200, cameraHealthJSON(*h));
}

// ---- siteHandlers -----------------------------------------------------------------------------

void siteHandlers::list(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto sites = store->ListSites(r.Ctx(), p.tenant_id);
  if (!sites) {
    // The table is empty because a site list addresses no single record that could be missing:
    // every failure becomes the internal answer.
    writeMappedError(w, sites.error(), {}, internalErrorAnswer);
    return;
  }
  Json out = Json::array();
  for (const auto& s : *sites) {
    // Only the id and name are copied out, so a field added to the site record does not appear in
    // the answer until it is listed here.
    Json one = Json::object();
    one["id"] = s.id;
    one["name"] = s.name;
    out.push_back(std::move(one));
  }
  WriteJSON(w, 200, out);
}

}  // namespace lw::api
