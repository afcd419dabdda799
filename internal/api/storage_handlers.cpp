/*
 * Answers the HTTP requests that list, create, test and delete storage pools. A create or test
 * body is decoded through the jsonFields tables into networkPoolReq, and input() turns that into
 * the plain value the store takes. The store does the work; the code here maps its errors to a
 * status and a code, and keeps the helper's internal failure text out of the answer.
 * addStoragePoolHandlers binds the four methods to one shared handler object.
 */
#include "internal/api/storage_handlers.h"

#include "internal/api/decode.h"
#include "internal/api/handlers.h"
#include "internal/camera/errors.h"
#include "internal/platform/log.h"

namespace lw::api {

namespace {

// The helper's spec records as request bodies: keys they do not have are
// refused like any other unknown key.
struct smbSpecReq : mounthelper::SMBSpec {
  static const FieldTable<smbSpecReq>& jsonFields() {
    using S = std::string;
    // The template arguments are spelled out because a pointer such as &SMBSpec::Server has the
    // base class type, so deduction would not arrive at smbSpecReq. The table is built once, on
    // the first call, and shared by later requests.
    static const FieldTable<smbSpecReq> t{
        Field<smbSpecReq, S>("server", &mounthelper::SMBSpec::Server),
        Field<smbSpecReq, S>("share", &mounthelper::SMBSpec::Share),
        Field<smbSpecReq, S>("subpath", &mounthelper::SMBSpec::Subpath),
        Field<smbSpecReq, S>("domain", &mounthelper::SMBSpec::Domain),
        Field<smbSpecReq, S>("username", &mounthelper::SMBSpec::Username),
        Field<smbSpecReq, S>("password", &mounthelper::SMBSpec::Password),
        Field<smbSpecReq, S>("version", &mounthelper::SMBSpec::Version),
    };
    return t;
  }
};

struct nfsSpecReq : mounthelper::NFSSpec {
  static const FieldTable<nfsSpecReq>& jsonFields() {
    using S = std::string;
    static const FieldTable<nfsSpecReq> t{
        Field<nfsSpecReq, S>("server", &mounthelper::NFSSpec::Server),
        Field<nfsSpecReq, S>("export", &mounthelper::NFSSpec::Export),
        Field<nfsSpecReq, S>("version", &mounthelper::NFSSpec::Version),
    };
    return t;
  }
};

struct iscsiSpecReq : mounthelper::ISCSISpec {
  static const FieldTable<iscsiSpecReq>& jsonFields() {
    using S = std::string;
    static const FieldTable<iscsiSpecReq> t{
        Field<iscsiSpecReq, S>("portal", &mounthelper::ISCSISpec::Portal),
        Field<iscsiSpecReq, S>("iqn", &mounthelper::ISCSISpec::IQN),
        Field<iscsiSpecReq, int>("lun", &mounthelper::ISCSISpec::LUN),
        Field<iscsiSpecReq, S>("chap_user", &mounthelper::ISCSISpec::CHAPUser),
        Field<iscsiSpecReq, S>("chap_secret", &mounthelper::ISCSISpec::CHAPSecret),
    };
    return t;
  }
};

// Body of the create and test routes.
struct networkPoolReq {
  std::string name;
  std::string kind;
  std::string policy;
  int64_t quota_bytes = 0;
  // More than one spec may be present, and none has to match kind, as far as decoding goes.
  // input() passes on whatever came, and a mismatch comes back from the store as
  // ErrInvalidPoolInput, answered with 422.
  std::optional<smbSpecReq> smb;
  std::optional<nfsSpecReq> nfs;
  std::optional<iscsiSpecReq> iscsi;
  // Passed on exactly as sent, with no change of case: "FORMAT" confirms, "format" still gets
  // needs_format.
  std::string confirm_format;

  static const FieldTable<networkPoolReq>& jsonFields() {
    static const FieldTable<networkPoolReq> t{
        Field("name", &networkPoolReq::name),
        Field("kind", &networkPoolReq::kind),
        Field("policy", &networkPoolReq::policy),
        Field("quota_bytes", &networkPoolReq::quota_bytes),
        Field("smb", &networkPoolReq::smb),
        Field("nfs", &networkPoolReq::nfs),
        Field("iscsi", &networkPoolReq::iscsi),
        Field("confirm_format", &networkPoolReq::confirm_format),
    };
    return t;
  }

  // Each cast copies the base part of a wrapper. The wrappers add only a static function, so no
  // data is lost. A spec missing from the body leaves its member unset.
  camera::NetworkPoolInput input() const {
    camera::NetworkPoolInput in{.name = name, .kind = kind, .policy = policy, .quota_bytes = quota_bytes,
                                .confirm_format = confirm_format};
    if (smb) in.smb = static_cast<const mounthelper::SMBSpec&>(*smb);
    if (nfs) in.nfs = static_cast<const mounthelper::NFSSpec&>(*nfs);
    if (iscsi) in.iscsi = static_cast<const mounthelper::ISCSISpec&>(*iscsi);
    return in;
  }
};

// Keys are left out when their value is not known, so a missing "mounted" differs from false: it
// is absent for a local pool, when mounts is empty because no statuses were obtained, and when the
// map has no entry for the pool. A null meta gives the eight basic keys only.
Json poolJSON(const camera::StoragePool& p, const camera::PoolMeta* meta,
              const std::optional<std::map<std::string, bool>>& mounts) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["base_path"] = p.base_path;
  j["policy"] = p.policy;
  j["quota_bytes"] = p.quota_bytes;
  j["total_bytes"] = p.total_bytes;
  j["free_bytes"] = p.free_bytes;
  j["status"] = p.status;
  if (meta == nullptr) return j;
  if (!meta->kind.empty()) j["kind"] = meta->kind;
  if (!meta->origin.empty()) j["origin"] = meta->origin;
  // Sorting fixes the key order of the answer; for an iSCSI pool it is chap_user, iqn, lun,
  // portal.
  if (meta->conn.is_object() && !meta->conn.empty()) j["conn"] = SortedObject(meta->conn);
  // Mount statuses are keyed by pool name, whereas the metadata is looked up by id.
  if (mounts && meta->kind != "local") {
    if (auto it = mounts->find(p.name); it != mounts->end()) j["mounted"] = it->second;
  }
  return j;
}

// Errors of a delete that have their own answer; one that matches no row falls back to
// internalErrorAnswer.
const errorAnswer deleteErrors[] = {
    {&camera::ErrPoolNotFound, 404, "pool_not_found", "storage pool not found"},
    {&camera::ErrPoolFromConfig, 409, "pool_from_config",
     "this pool is declared in lumenward.yaml; remove it there instead"},
    {&camera::ErrPoolHasRecordings, 409, "pool_has_recordings",
     "this pool still holds recordings; retention must drain it first"},
};

}  // namespace

// What answers say of a helper failure other than refused input.
constexpr std::string_view helperSummary = "the storage helper could not prepare the pool; see the daemon's log";

// Shared by create and test. A MountError is decided by its code: needs_format gives 409,
// bad_request 422 and any other code 502. An error that matches nothing here, such as a policy
// refused by the database table, ends as a plain 500.
void writeMountError(http::Response& w, const Error& err) {
  if (platform::Is(err, camera::ErrMountHelperUnavailable))
    return WriteError(w, 503, "mount_helper_unavailable", "storage mount helper is not reachable");
  if (platform::Is(err, camera::ErrInvalidPoolInput))
    return WriteError(w, 422, "validation_failed", "name, kind, and a matching spec are required");
  if (const auto* m = platform::As<camera::MountError>(err)) {
    if (m->code == "needs_format")
      return WriteError(w, 409, "needs_format", "the iSCSI LUN has no filesystem; confirm formatting to proceed");
    // This message is passed to the client because it describes the client's own input, for
    // example an invalid pool name "Bad".
    if (m->code == "bad_request") return WriteError(w, 422, "validation_failed", m->msg);
    // The helper's own text names host paths and command lines: it goes to
    // the log, the answer carries a summary.
    platform::log::Default().Warn("storage: helper refused the pool", "code", m->code, "err", m->msg);
    return WriteError(w, 502, "mount_failed", helperSummary);
  }
  if (platform::Is(err, camera::ErrPoolNameTaken))
    return WriteError(w, 409, "pool_name_taken", "a storage pool with that name already exists");
  WriteError(w, 500, "internal_error", "internal server error");
}

void storagePoolHandlers::storagePools(http::Request& r, http::Response& w) const {
  auto pools = store->StoragePools();
  if (!pools) {
    if (platform::Is(pools.error(), camera::ErrStorageUnavailable))
      return WriteError(w, 503, "storage_unavailable", "storage pools not configured");
    return WriteError(w, 500, "internal_error", "internal server error");
  }
  auto meta = store->ListStoragePoolMeta(r.Ctx());
  if (!meta) return WriteError(w, 500, "internal_error", "internal server error");
  // Not checked for failure: with the helper stopped the list is still answered with 200, and
  // poolJSON leaves out "mounted".
  const auto mounts = store->MountStatuses(r.Ctx());
  Json list = Json::array();
  for (const camera::StoragePool& p : *pools) {
    auto it = meta->find(p.id);
    // A pool without a metadata row is still listed, with a null meta. The pointer refers into the
    // map held by meta, which outlives the loop.
    list.push_back(poolJSON(p, it == meta->end() ? nullptr : &it->second, mounts));
  }
  Json out = Json::object();
  out["pools"] = std::move(list);
  WriteJSON(w, 200, out);
}

void storagePoolHandlers::createStoragePool(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  networkPoolReq req;
  if (!readJSONBody(w, r, req)) return;
  // On success the result is a pair: the new pool's id first, its base path second.
  auto added = store->AddNetworkPool(r.Ctx(), p.tenant_id, actorFrom(r, p), req.input());
  if (!added) return writeMountError(w, added.error());
  Json out = Json::object();
  out["base_path"] = added->second;
  out["id"] = added->first;
  out["kind"] = req.kind;
  out["name"] = req.name;
  WriteJSON(w, 201, out);
}

// Failure shows at two levels. If the store returns an error, for example because the helper is
// unreachable, the status is an error status. If the helper replied but refused, the status is 200
// with ok false and its code, so the name "Bad" gives 200 with bad_request here but 422 on create.
void storagePoolHandlers::testStoragePool(http::Request& r, http::Response& w) const {
  networkPoolReq req;
  if (!readJSONBody(w, r, req)) return;
  auto resp = store->TestNetworkPool(r.Ctx(), req.input());
  if (!resp) return writeMountError(w, resp.error());
  Json out = Json::object();
  out["code"] = resp->Code;
  // Only a refusal of the input keeps the helper's own text. Other failures are logged in full and
  // answered with the summary; a success passes its error field through unchanged.
  if (!resp->OK && resp->Code != "bad_request" && !resp->Error.empty()) {
    platform::log::Default().Warn("storage: helper test of a pool failed", "code", resp->Code, "err", resp->Error);
    out["error"] = helperSummary;
  } else {
    out["error"] = resp->Error;
  }
  out["ok"] = resp->OK;
  WriteJSON(w, 200, out);
}

void storagePoolHandlers::deleteStoragePool(http::Request& r, http::Response& w) const {
  const auth::Principal& p = principalOrEmpty(r.Ctx());
  // An Error tests true when it holds a failure, so the 204 below is reached only after the store
  // has removed the pool.
  if (Error err = store->RemoveNetworkPool(r.Ctx(), p.tenant_id, actorFrom(r, p), r.PathValue("id")))
    return writeMappedError(w, err, deleteErrors, internalErrorAnswer);
  w.WriteHeader(204);
}

// The keys are plain strings and say cameraHandlers although the methods belong to
// storagePoolHandlers; renaming the class does not change them. An entry already present under the
// same key is replaced.
void addStoragePoolHandlers(handlerSet& h, std::shared_ptr<camera::Store> store) {
  auto sh = std::make_shared<storagePoolHandlers>(storagePoolHandlers{.store = std::move(store)});
  h.insert_or_assign("cameraHandlers.storagePools", bindMethod(sh, &storagePoolHandlers::storagePools));
  h.insert_or_assign("cameraHandlers.createStoragePool", bindMethod(sh, &storagePoolHandlers::createStoragePool));
  h.insert_or_assign("cameraHandlers.testStoragePool", bindMethod(sh, &storagePoolHandlers::testStoragePool));
  h.insert_or_assign("cameraHandlers.deleteStoragePool", bindMethod(sh, &storagePoolHandlers::deleteStoragePool));
}

}  // namespace lw::api
