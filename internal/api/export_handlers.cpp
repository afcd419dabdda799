/*
 * Serves clip and bundle exports, retention policies and legal holds by turning HTTP requests into
 * calls on camera::Store. A handler that takes a body decodes it first, and the order, status,
 * download and policy-changing handlers test the caller's camera scope before they go on. The
 * tenant id comes from the principal in the request context, not from the body or path. Store
 * results become JSON through the small builders at the top, while failures go through
 * writeExportError or writeRetentionError, which map them to a status and code. The handlers share
 * just the store pointer, and addExportHandlers binds them to their route names.
 */
#include "internal/api/export_handlers.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "internal/api/errors.h"
#include "internal/api/handlers.h"
#include "internal/api/ids.h"
#include "internal/api/playback_handlers.h"
#include "internal/camera/errors.h"
#include "internal/exports/exports.h"

namespace lw::api {

namespace {

void forbidden(http::Response& w, std::string_view message) { WriteError(w, 403, "forbidden", message); }

// For failures that arrive without an Error to map, such as a file that could not be served; the
// client sees the same answer as for an unmapped store error.
void internalError(http::Response& w) {
  WriteError(w, internalErrorAnswer.status, internalErrorAnswer.code, internalErrorAnswer.message);
}

// The answer to an accepted order. The state is written as a constant and not read back from the
// store, so the client has to follow status_url for the real one: id "ab12" gives
// "/api/v1/exports/ab12".
Json orderJSON(const std::string& id) {
  Json j = Json::object();
  j["id"] = id;
  j["state"] = "queued";
  j["status_url"] = "/api/v1/exports/" + id;
  return j;
}

// An optional that holds nothing leaves its key out instead of sending null, so clients must test
// for the key. Keys go out in the order they are assigned here, so moving a line changes the
// answer.
Json exportStatusJSON(const camera::ExportStatusRow& s) {
  Json j = Json::object();
  auto opt = [&](const char* key, const std::optional<platform::Time>& t) {
    if (t) j[key] = playbackTime(*t);
  };
  j["id"] = s.id;
  j["kind"] = s.kind;
  j["camera_id"] = s.camera_id;
  j["state"] = s.state;
  j["from"] = playbackTime(s.from);
  j["to"] = playbackTime(s.to);
  opt("covered_start", s.covered_start);
  opt("covered_end", s.covered_end);
  if (s.size_bytes) j["size_bytes"] = *s.size_bytes;
  if (s.codec) j["codec"] = *s.codec;
  if (s.error) j["error"] = *s.error;
  j["created_at"] = playbackTime(s.created_at);
  opt("started_at", s.started_at);
  opt("completed_at", s.completed_at);
  opt("expires_at", s.expires_at);
  // The link is derived from the state alone, so a queued, running or failed job shows no
  // download_url.
  if (s.state == "completed") j["download_url"] = "/api/v1/exports/" + s.id + "/download";
  return j;
}

// A limit that is not set is left out, so a missing max_age_days means that no age limit was
// given, not a limit of zero.
Json policyJSON(const camera::RetentionPolicy& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["tenant_id"] = p.tenant_id;
  j["name"] = p.name;
  j["scope"] = p.scope;
  if (p.scope_id) j["scope_id"] = *p.scope_id;
  if (p.max_age_days) j["max_age_days"] = *p.max_age_days;
  if (p.max_bytes) j["max_bytes"] = *p.max_bytes;
  if (!p.mode_filter.empty()) j["mode_filter"] = p.mode_filter;
  j["created_at"] = platform::FormatRFC3339Nano(p.created_at, platform::Zone::kLocal);
  return j;
}

// The request as the Store's input; nullopt when a scope id that is given
// for a scope other than "tenant" is not a UUID.
std::optional<camera::RetentionPolicyInput> toInput(const retentionPolicyReq& r) {
  // A tenant-wide policy skips the UUID test and its scope_id travels on unchanged. An empty
  // scope_id passes for every scope: with scope "camera", "front-door" gives nullopt here, while
  // "" goes on to policyReach and the store.
  if (r.scope != "tenant" && r.scope_id && !r.scope_id->empty() && !isUUIDText(*r.scope_id)) return std::nullopt;
  std::optional<std::string> scope_id = r.scope_id;
  if (r.scope != "tenant" && scope_id && !scope_id->empty()) scope_id = idOrNil(*scope_id);
  return camera::RetentionPolicyInput{.name = r.name,
                                      .scope = r.scope,
                                      .scope_id = std::move(scope_id),
                                      .max_age_days = r.max_age_days,
                                      .max_bytes = r.max_bytes,
                                      .mode_filter = r.mode_filter};
}

// The cameras a retention policy governs: the camera of a policy of the
// scope "camera", every camera for a tenant-, site- or group-wide one.
cameraReach policyReach(std::string_view scope, const std::optional<std::string>& scopeID) {
  // The test is for "camera" and not for the wide scopes by name, so an unknown scope string also
  // counts as reaching every camera, the strictest reading for a caller limited to some.
  if (scope != "camera") return cameraReach::everyCamera();
  if (!scopeID || scopeID->empty()) return {};  // refused by the store's validation
  return cameraReach::of({*scopeID});
}

// What a change to the stored policy `id` reaches besides its new form: the
// cameras the policy governs today (nothing when there is no such policy:
// the store answers that).
platform::Result<cameraReach> storedPolicyReach(camera::Store& store, const platform::Context& ctx, std::string_view tenantID,
                                      std::string_view id) {
  // The reach has to come from the stored policy, since the request carries just its id. Failures
  // other than not-found are passed on, so the scope check is not made on a reach that could not
  // be read.
  auto cur = store.GetRetentionPolicy(ctx, tenantID, id);
  if (!cur) {
    if (platform::Is(cur.error(), camera::ErrRetentionPolicyNotFound)) return cameraReach{};
    return platform::Fail(cur.error());
  }
  return policyReach(cur->scope, cur->scope_id);
}

// Gives the window of a legal hold, or nullopt when either end does not parse or from is not
// strictly before to. Equal ends are refused too, as they would span nothing.
std::optional<std::pair<platform::Time, platform::Time>> holdWindow(const legalHoldReq& r) {
  auto from = platform::ParseRFC3339(r.from);
  auto to = platform::ParseRFC3339(r.to);
  if (!from || !to || !(*from < *to)) return std::nullopt;
  return std::make_pair(*from, *to);
}

// The access checks of status and download: a clip's camera in the caller's
// scope, a bundle ordered by the caller. False when answered.
bool mayRead(http::Request& r, http::Response& w, const camera::ExportStatusRow& s, const auth::Principal& p) {
  // A row without a camera_id skips this test; a bundle is then still held to its orderer by the
  // next one.
  if (!s.camera_id.empty() && !cameraInScope(r.Ctx(), s.camera_id)) {
    forbidden(w, "camera out of scope");
    return false;
  }
  // Having the cameras in scope is not enough for a bundle: another user of the same tenant is
  // refused unless requested_by matches. A bundle row that does carry a camera_id has to pass both
  // tests.
  if (s.kind == "bundle" && s.requested_by != p.user_id) {
    forbidden(w, "export out of scope");
    return false;
  }
  return true;
}

}  // namespace

// Ties JSON keys to members for the body decoder. The table is built on the first call and lives
// until the program ends, so the returned reference stays valid. A member added to the struct
// needs an entry here to be filled from a body.
const FieldTable<exportRequest>& exportRequest::jsonFields() {
  static const FieldTable<exportRequest> t{Field("camera_id", &exportRequest::camera_id),
                                           Field("from", &exportRequest::from), Field("to", &exportRequest::to)};
  return t;
}
const FieldTable<bundleItemRequest>& bundleItemRequest::jsonFields() {
  static const FieldTable<bundleItemRequest> t{Field("camera_id", &bundleItemRequest::camera_id),
                                               Field("ts", &bundleItemRequest::ts),
                                               Field("label", &bundleItemRequest::label)};
  return t;
}
// The items are decoded through bundleItemRequest's own table. pre_seconds and post_seconds stay 0
// when the body leaves them out.
const FieldTable<bundleRequest>& bundleRequest::jsonFields() {
  static const FieldTable<bundleRequest> t{Field("items", &bundleRequest::items),
                                           Field("pre_seconds", &bundleRequest::pre_seconds),
                                           Field("post_seconds", &bundleRequest::post_seconds)};
  return t;
}
// scope_id, the two limits and mode_filter are optionals, so an absent key stays distinct from a
// zero or an empty list when toInput hands them on.
const FieldTable<retentionPolicyReq>& retentionPolicyReq::jsonFields() {
  static const FieldTable<retentionPolicyReq> t{
      Field("name", &retentionPolicyReq::name),           Field("scope", &retentionPolicyReq::scope),
      Field("scope_id", &retentionPolicyReq::scope_id),   Field("max_age_days", &retentionPolicyReq::max_age_days),
      Field("max_bytes", &retentionPolicyReq::max_bytes), Field("mode_filter", &retentionPolicyReq::mode_filter)};
  return t;
}
const FieldTable<legalHoldReq>& legalHoldReq::jsonFields() {
  static const FieldTable<legalHoldReq> t{Field("from", &legalHoldReq::from), Field("to", &legalHoldReq::to)};
  return t;
}

// Answers a failed export call. A full queue is handled ahead of the table because a table row
// holds a status, code and message but no header, and this answer needs Retry-After.
void writeExportError(http::Response& w, const Error& err) {
  // A full queue empties as exports finish: the client may ask again later.
  if (platform::Is(err, camera::ErrExportQueueFull)) {
    // The value is in seconds. It has to be set before WriteError, which completes the answer.
    w.Headers().Set("Retry-After", "30");
    return WriteError(w, 429, "export_queue_full", "too many exports are queued; try again later");
  }
  // Function-local: the table takes the addresses of errors of other
  // files, which are set when first used.
  static const errorAnswer table[] = {
      cameraNotFoundAnswer,
      {&camera::ErrExportNotFound, 404, "export_not_found", "no export with that id in this tenant"},
      {&camera::ErrWindowInvalid, 422, "window_invalid", "from and to must be RFC3339 with from before to"},
      {&camera::ErrWindowTooLarge, 422, "window_too_large", "the requested window exceeds the maximum span"},
      {&camera::ErrExportNotReady, 409, "export_not_ready", "the export is not finished yet"},
      {&camera::ErrExportFileGone, 410, "export_file_gone", "the export file is no longer on disk"},
      {&camera::ErrExportPathEscapes, 403, "export_path_forbidden", "the export path is outside the storage root"},
      {&camera::ErrExportUnavailable, 503, "export_unavailable", "export is unavailable"},
      {&camera::ErrTooManyBundleItems, 422, "bundle_too_many_items", "the bundle has more items than allowed"},
      {&camera::ErrInvalidBundleItem, 422, "bundle_item_invalid", "each item needs a camera_id and a timestamp"},
      {&camera::ErrBundleWindowInvalid, 422, "bundle_window_invalid", "pre/post seconds out of range"},
  };
  // internalErrorAnswer is what an error without a row gets, so a new store error that clients
  // should tell apart needs a row above.
  writeMappedError(w, err, table, internalErrorAnswer);
}

// InvalidField is looked for before the table, so its specific text wins even when the same error
// would also match ErrRetentionInvalid. Both use the code "retention_invalid", so clients can rely
// on the code whichever text they get.
void writeRetentionError(http::Response& w, const Error& err) {
  // A refusal that names its field gives that text.
  if (const auto* f = platform::As<camera::InvalidField>(err)) return WriteError(w, 422, "retention_invalid", f->message);
  // Function-local for the same reason as the table in writeExportError.
  static const errorAnswer table[] = {
      {&camera::ErrRetentionPolicyNotFound, 404, "retention_policy_not_found",
       "no retention policy with that id in this tenant"},
      {&camera::ErrRetentionInvalid, 422, "retention_invalid",
       "invalid retention policy (check scope, scope_id, limits, mode_filter)"},
      cameraNotFoundAnswer,
  };
  writeMappedError(w, err, table, internalErrorAnswer);
}

// Dropping quotes, slashes, dots and line breaks lets the result stand inside the quoted filename
// of Content-Disposition. For example, ab"; x=1.mp4 becomes ab14. An id with no allowed character
// gives an empty string, not an error.
std::string safeFilenameID(std::string_view id) {
  std::string out;
  for (char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-') out += c;
  return out;
}

// ---- Exports -------------------------------------------------------------------------------

void exportHandlers::requestExport(http::Request& r, http::Response& w) const {
  exportRequest req;
  if (!readJSONBody(w, r, req)) return;
  // Tested before the scope so that a forgotten camera_id is reported as a missing field and not
  // as a refused camera.
  if (req.camera_id.empty()) return WriteError(w, 422, "camera_id_required", "camera_id is required");
  if (!cameraInScope(r.Ctx(), req.camera_id)) return forbidden(w, "camera out of scope");
  auto from = platform::ParseRFC3339(req.from);
  auto to = platform::ParseRFC3339(req.to);
  // Just the parsing is checked here. A window whose ends are in the wrong order or too far apart
  // is passed to the store, and its refusal is mapped below.
  if (!from || !to) return writeExportError(w, camera::ErrWindowInvalid);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto id = store->RequestExport(r.Ctx(), p.tenant_id, req.camera_id, *from, *to, actorFrom(r, p));
  if (!id) return writeExportError(w, id.error());
  // 202 and not 201, because the clip is still to be made; getExport reports its progress.
  WriteJSON(w, 202, orderJSON(*id));
}

void exportHandlers::requestBundle(http::Request& r, http::Response& w) const {
  bundleRequest req;
  if (!readJSONBody(w, r, req)) return;
  if (req.items.empty()) return writeExportError(w, camera::ErrInvalidBundleItem);
  std::vector<camera::BundleItemInput> items;
  items.reserve(req.items.size());
  // One bad item refuses the whole order. The store is called after the loop, so a refusal at the
  // third item leaves nothing queued for the first two.
  for (const bundleItemRequest& it : req.items) {
    if (!cameraInScope(r.Ctx(), it.camera_id)) return forbidden(w, "camera out of scope");
    // parseZoned yields the offset along with the instant, and both go to the store with the item,
    // so the time as the client wrote it is not lost.
    auto ts = exports::parseZoned(it.ts);
    if (!ts) return writeExportError(w, camera::ErrInvalidBundleItem);
    items.push_back(camera::BundleItemInput{it.camera_id, ts->t, it.label, ts->offset_seconds});
  }
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Seconds beyond what a duration holds are clamped; the store refuses
  // them as above its maximum either way.
  auto secs = [](int64_t s) {
    // The bound is the largest 64-bit count of nanoseconds in whole seconds: 9223372036, about 292
    // years. A request for 10000000000 becomes 9223372036, while -5 stays -5 and reaches the store
    // as given.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
    return std::chrono::seconds(std::clamp<int64_t>(s, -kMax, kMax));
  };
  auto id = store->RequestBundle(r.Ctx(), p.tenant_id, items, secs(req.pre_seconds), secs(req.post_seconds),
                                 actorFrom(r, p));
  if (!id) return writeExportError(w, id.error());
  WriteJSON(w, 202, orderJSON(*id));
}

void exportHandlers::getExport(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The row has to be read before access can be judged, since it holds the camera and the orderer.
  // Nothing of it is sent until mayRead agrees.
  auto st = store->ExportStatus(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p));
  if (!st) return writeExportError(w, st.error());
  if (!mayRead(r, w, *st, p)) return;
  WriteJSON(w, 200, exportStatusJSON(*st));
}

void exportHandlers::downloadExport(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  const camera::Actor actor = actorFrom(r, p);
  const std::string id(r.PathValue("id"));
  auto st = store->ExportStatus(r.Ctx(), p.tenant_id, id, actor);
  if (!st) return writeExportError(w, st.error());
  if (!mayRead(r, w, *st, p)) return;
  // Asked for after mayRead, so a caller without access gets the 403 and learns nothing about
  // whether the file is ready or gone. The pair holds the file's path and the export's kind.
  auto art = store->ExportArtifact(r.Ctx(), p.tenant_id, id, actor);
  if (!art) return writeExportError(w, art.error());
  const bool bundle = art->second == "bundle";
  // Id 3f2a-01 gives bundle-3f2a-01.zip for a bundle and export-3f2a-01.mp4 for a clip.
  const std::string name = (bundle ? "bundle-" : "export-") + safeFilenameID(id) + (bundle ? ".zip" : ".mp4");
  // The headers are handed over as a callback instead of being set on the response here. Set
  // directly, Content-Disposition and Cache-Control would stay on the JSON error answers written
  // below for a missing or failed file.
  storedFile served = serveStoredFile(r, w, art->first, [&](http::Response& w) {
    w.Headers().Set("Content-Type", bundle ? "application/zip" : "video/mp4");
    w.Headers().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    w.Headers().Set("Cache-Control", "private, no-store");
  });
  // The sweep may remove the file between the store's check and here.
  if (served == storedFile::kGone) return writeExportError(w, camera::ErrExportFileGone);
  // With any other result the response is left as serveStoredFile made it, so nothing more may be
  // written after this line.
  if (served == storedFile::kFailed) return internalError(w);
}

// ---- Retention ------------------------------------------------------------------------------

void exportHandlers::listRetentionPolicies(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto list = store->ListRetentionPolicies(r.Ctx(), p.tenant_id);
  if (!list) return writeRetentionError(w, list.error());
  // Started as an array so that a tenant without policies gets [] and not null.
  Json out = Json::array();
  for (const auto& pol : *list) out.push_back(policyJSON(pol));
  WriteJSON(w, 200, out);
}

// The reach is worked out from the converted input, the same value that is then stored, so the
// check and the policy cannot differ. It has to come before the store call, which creates the
// policy.
void exportHandlers::createRetentionPolicy(http::Request& r, http::Response& w) const {
  retentionPolicyReq req;
  if (!readJSONBody(w, r, req)) return;
  auto in = toInput(req);
  if (!in) return writeRetentionError(w, camera::ErrRetentionInvalid);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // A policy deletes footage: a caller limited to some cameras may set one
  // only on a camera of its own.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> { return policyReach(in->scope, in->scope_id); }))
    return;
  auto pol = store->CreateRetentionPolicy(r.Ctx(), p.tenant_id, actorFrom(r, p), *in);
  if (!pol) return writeRetentionError(w, pol.error());
  WriteJSON(w, 201, policyJSON(*pol));
}

void exportHandlers::getRetentionPolicy(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  auto pol = store->GetRetentionPolicy(r.Ctx(), p.tenant_id, r.PathValue("id"));
  if (!pol) return writeRetentionError(w, pol.error());
  WriteJSON(w, 200, policyJSON(*pol));
}

// The body is the whole new form of the policy: toInput sees no stored values, so a limit left out
// goes to the store as not set instead of keeping its old value.
void exportHandlers::updateRetentionPolicy(http::Request& r, http::Response& w) const {
  retentionPolicyReq req;
  if (!readJSONBody(w, r, req)) return;
  auto in = toInput(req);
  if (!in) return writeRetentionError(w, camera::ErrRetentionInvalid);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // Both what the policy governs today and what it is to govern.
  if (!requireReachInScope(r, w, [&]() -> platform::Result<cameraReach> {
        // LW_TRY leaves the lambda with the error when the stored policy cannot be read. Otherwise
        // the two reaches are joined: moving a policy from camera A to camera B needs both in
        // scope. Checking B alone would let a caller without A end the policy there.
        LW_TRY(cameraReach reach, storedPolicyReach(*store, r.Ctx(), p.tenant_id, r.PathValue("id")));
        return reach.add(policyReach(in->scope, in->scope_id));
      }))
    return;
  auto pol = store->UpdateRetentionPolicy(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p), *in);
  if (!pol) return writeRetentionError(w, pol.error());
  WriteJSON(w, 200, policyJSON(*pol));
}

// There is no body, so the stored policy alone decides what the caller must have in scope. For an
// unknown id the reach is empty and the store's own not-found error gives the answer.
void exportHandlers::deleteRetentionPolicy(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  if (!requireReachInScope(
          r, w, [&]() { return storedPolicyReach(*store, r.Ctx(), p.tenant_id, r.PathValue("id")); }))
    return;
  if (Error err = store->DeleteRetentionPolicy(r.Ctx(), p.tenant_id, r.PathValue("id"), actorFrom(r, p)))
    return writeRetentionError(w, err);
  // 204 carries no body, so this success has no JSON envelope.
  w.WriteHeader(204);
}

namespace {

// The shared body of setting and clearing a hold; the two differ just in the Store member function
// passed as op. Both take the same arguments, and a change to one signature has to be made to the
// other.
template <class Op>
void legalHold(const std::shared_ptr<camera::Store>& store, http::Request& r, http::Response& w, Op op) {
  legalHoldReq req;
  if (!readJSONBody(w, r, req)) return;
  auto window = holdWindow(req);
  if (!window) return writeRetentionError(w, camera::ErrRetentionInvalid);
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // The store is dereferenced first because shared_ptr has no ->* operator. The result is tested
  // for an error and not for its count, so a window that touches nothing still answers 200 with
  // "affected": 0.
  auto n = ((*store).*op)(r.Ctx(), p.tenant_id, r.PathValue("id"), window->first, window->second, actorFrom(r, p));
  if (!n) return writeRetentionError(w, n.error());
  Json j = Json::object();
  j["affected"] = *n;
  WriteJSON(w, 200, j);
}

}  // namespace

// The type of op is deduced from the member pointer, so adding an overload of SetLegalHold or
// ClearLegalHold to Store would make these calls ambiguous.
void exportHandlers::legalHoldSet(http::Request& r, http::Response& w) const {
  legalHold(store, r, w, &camera::Store::SetLegalHold);
}

void exportHandlers::legalHoldClear(http::Request& r, http::Response& w) const {
  legalHold(store, r, w, &camera::Store::ClearLegalHold);
}

// One handler object is made and shared by the bound methods, which keep it and the store alive.
// insert_or_assign replaces a handler already registered under the same name, so the last
// registration wins when sets are combined.
void addExportHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  auto eh = std::make_shared<exportHandlers>(exportHandlers{.store = std::move(store)});
  h.insert_or_assign("cameraHandlers.requestExport", bindMethod(eh, &exportHandlers::requestExport));
  h.insert_or_assign("cameraHandlers.requestBundle", bindMethod(eh, &exportHandlers::requestBundle));
  h.insert_or_assign("cameraHandlers.getExport", bindMethod(eh, &exportHandlers::getExport));
  h.insert_or_assign("cameraHandlers.downloadExport", bindMethod(eh, &exportHandlers::downloadExport));
  h.insert_or_assign("cameraHandlers.listRetentionPolicies", bindMethod(eh, &exportHandlers::listRetentionPolicies));
  h.insert_or_assign("cameraHandlers.createRetentionPolicy", bindMethod(eh, &exportHandlers::createRetentionPolicy));
  h.insert_or_assign("cameraHandlers.getRetentionPolicy", bindMethod(eh, &exportHandlers::getRetentionPolicy));
  h.insert_or_assign("cameraHandlers.updateRetentionPolicy", bindMethod(eh, &exportHandlers::updateRetentionPolicy));
  h.insert_or_assign("cameraHandlers.deleteRetentionPolicy", bindMethod(eh, &exportHandlers::deleteRetentionPolicy));
  h.insert_or_assign("cameraHandlers.legalHoldSet", bindMethod(eh, &exportHandlers::legalHoldSet));
  h.insert_or_assign("cameraHandlers.legalHoldClear", bindMethod(eh, &exportHandlers::legalHoldClear));
}

}  // namespace lw::api
