// Storage pools: the pool rows, and network pools mounted by the storage
// helper. Pools are global: every query here runs without a tenant filter.
#include "internal/camera/errors.h"
#include "internal/camera/store.h"
#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"

namespace lw::camera {

using platform::Errorf;
using platform::Fail;
using platform::Json;

namespace {

// How long the row of a pool that was just mounted may take to be written.
constexpr auto kPoolRowTimeout = std::chrono::seconds(30);

// The connection data of a network pool that is stored and shown: never
// the SMB password or the CHAP secret.
Json nonSecretConn(const NetworkPoolInput& in) {
  Json c = Json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) c[key] = v;
  };
  if (in.kind == "nfs" && in.nfs) {
    c["server"] = in.nfs->Server;
    c["export"] = in.nfs->Export;
    put("version", in.nfs->Version);
  } else if (in.kind == "smb" && in.smb) {
    c["server"] = in.smb->Server;
    c["share"] = in.smb->Share;
    put("subpath", in.smb->Subpath);
    put("domain", in.smb->Domain);
    c["username"] = in.smb->Username;
    put("version", in.smb->Version);
  } else if (in.kind == "iscsi" && in.iscsi) {
    c["portal"] = in.iscsi->Portal;
    c["iqn"] = in.iscsi->IQN;
    c["lun"] = in.iscsi->LUN;
    put("chap_user", in.iscsi->CHAPUser);
  }
  return c;
}

// The helper request for the input: name, kind and the settings of the kind
// present; what the fields hold is the helper's to check.
Result<mounthelper::Request> poolRequest(const NetworkPoolInput& in, std::string verb) {
  if (in.name.empty() || !networkPoolKinds.contains(in.kind)) return Fail(ErrInvalidPoolInput);
  if ((in.kind == "smb" && !in.smb) || (in.kind == "nfs" && !in.nfs) || (in.kind == "iscsi" && !in.iscsi))
    return Fail(ErrInvalidPoolInput);
  return mounthelper::Request{.Verb = std::move(verb), .Name = in.name, .Kind = in.kind, .SMB = in.smb,
                              .NFS = in.nfs, .ISCSI = in.iscsi};
}

Error mountError(const mounthelper::Response& resp) {
  return Error::WithDetail(MountError{resp.Code, resp.Error},
                           platform::Sprintf("mount helper: %s: %s", resp.Code, resp.Error));
}

Result<Json> decodeConn(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::object();
  return platform::ParseJson(*text);
}

}  // namespace

Result<mounthelper::Response> Store::helperDo(const Context& ctx, const mounthelper::Request& req) {
  if (!opt_.mount_helper) return Fail(ErrMountHelperUnavailable);
  auto resp = opt_.mount_helper->Do(ctx, req);
  if (!resp) return Fail(Errorf("%w: %v", ErrMountHelperUnavailable, resp.error()));
  return resp;
}

Result<std::string> Store::CreateStoragePool(const Context& ctx, std::string_view tenantID, const Actor& actor,
                                             const StoragePoolSpec& spec) {
  const std::string conn = platform::DumpJson(spec.conn.is_object() ? spec.conn : Json::object());
  return runAudited<std::string>(
      ctx, tenantID, actor, auditRecord{.action = "storage.pool.create", .target_type = "storage_pool"},
      [&](db::Tx& tx, auditRecord& rec) -> Result<std::string> {
        auto row = tx.QueryOne(ctx,
                               "INSERT INTO storage_pools (tenant_id, name, base_path, policy, quota_bytes, kind, "
                               "origin, conn) VALUES (NULL, $1, $2, $3, $4, $5, 'api', $6::jsonb) RETURNING id::text",
                               spec.name, spec.base_path, spec.policy.empty() ? std::string("fill") : spec.policy,
                               spec.quota_bytes == 0 ? std::optional<int64_t>() : std::optional<int64_t>(spec.quota_bytes),
                               spec.kind, conn);
        if (!row) {
          if (db::IsUniqueViolation(row.error())) return Fail(ErrPoolNameTaken);
          return Fail(row.error());
        }
        LW_TRY(std::string id, row->Get<std::string>(0));
        LW_CHECK(tx.Exec(ctx,
                         "INSERT INTO disks (pool_id, tenant_id, mount_point, total_bytes, free_bytes, status) "
                         "VALUES ($1, NULL, $2, 0, 0, 'healthy') "
                         "ON CONFLICT (mount_point) DO UPDATE SET pool_id = EXCLUDED.pool_id",
                         id, spec.base_path));
        rec.target_id = id;
        return id;
      });
}

Error Store::DeleteStoragePool(const Context& ctx, std::string_view tenantID, const Actor& actor,
                               std::string_view id) {
  return runAudited(
      ctx, tenantID, actor,
      auditRecord{.action = "storage.pool.delete", .target_type = "storage_pool", .target_id = std::string(id)},
      [&](db::Tx& tx, auditRecord&) -> Error {
        LW_TRY(std::optional<db::Row> row,
               tx.QueryRow(ctx, "SELECT origin FROM storage_pools WHERE id=$1 FOR UPDATE", id));
        if (!row) return ErrPoolNotFound;
        LW_TRY(std::string origin, row->Get<std::string>(0));
        if (origin != "api") return ErrPoolFromConfig;
        LW_TRY(db::Row used, tx.QueryOne(ctx, "SELECT EXISTS(SELECT 1 FROM recordings WHERE pool_id=$1)", id));
        LW_TRY(bool has, used.Get<bool>(0));
        if (has) return ErrPoolHasRecordings;
        LW_CHECK(tx.Exec(ctx, "DELETE FROM disks WHERE pool_id=$1", id));
        LW_CHECK(tx.Exec(ctx, "DELETE FROM storage_pools WHERE id=$1", id));
        return Error();
      });
}

Result<std::pair<StoragePoolSpec, std::string>> Store::StoragePoolByID(const Context& ctx, std::string_view id) {
  LW_TRY(std::optional<db::Row> row,
         opt_.pool->QueryRow(ctx,
                             "SELECT name, kind, origin, base_path, policy, COALESCE(quota_bytes, 0), conn::text "
                             "FROM storage_pools WHERE id=$1",
                             id));
  if (!row) return Fail(ErrPoolNotFound);
  StoragePoolSpec spec;
  std::string origin;
  std::optional<std::string> conn;
  LW_CHECK(row->Scan(spec.name, spec.kind, origin, spec.base_path, spec.policy, spec.quota_bytes, conn));
  LW_TRY(spec.conn, decodeConn(conn));
  return std::make_pair(std::move(spec), std::move(origin));
}

Result<std::map<std::string, PoolMeta>> Store::ListStoragePoolMeta(const Context& ctx) {
  LW_TRY(db::Rows rows, opt_.pool->Query(ctx, "SELECT id::text, name, kind, origin, conn::text FROM storage_pools"));
  std::map<std::string, PoolMeta> out;
  for (const db::Row& r : rows) {
    std::string id;
    PoolMeta m;
    std::optional<std::string> conn;
    LW_CHECK(r.Scan(id, m.name, m.kind, m.origin, conn));
    LW_TRY(m.conn, decodeConn(conn));
    out.emplace(std::move(id), std::move(m));
  }
  return out;
}

Result<std::vector<StoragePool>> Store::StoragePools() {
  if (!opt_.storage) return Fail(ErrStorageUnavailable);
  return opt_.storage->StoragePools();
}

Result<std::pair<std::string, std::string>> Store::AddNetworkPool(const Context& ctx, std::string_view tenantID,
                                                                  const Actor& actor, const NetworkPoolInput& in) {
  std::lock_guard lk(net_pool_mu_);
  const bool format = in.kind == "iscsi" && in.confirm_format == "FORMAT";
  LW_TRY(mounthelper::Request req, poolRequest(in, format ? "format" : "mount"));
  req.Confirm = in.confirm_format;

  // A taken name is refused before the helper is asked: the helper would
  // take a mount of that name as its own and replace the owner's
  // credentials and desired-state entry.
  LW_TRY(db::Row taken, opt_.pool->QueryOne(
                            ctx, "SELECT EXISTS(SELECT 1 FROM storage_pools WHERE tenant_id IS NULL AND name=$1)",
                            in.name));
  LW_TRY(bool exists, taken.Get<bool>(0));
  if (exists) return Fail(ErrPoolNameTaken);

  // From the mount on, the add runs to its end whatever the client does: a
  // share that is mounted gets its row, or is unmounted again. Each helper
  // exchange is bounded by the helper client's own time-out, the row by
  // kPoolRowTimeout.
  const Context work = Context::Background();
  LW_TRY(mounthelper::Response resp, helperDo(work, req));
  if (!resp.OK) return Fail(mountError(resp));

  StoragePoolSpec spec{.name = in.name, .kind = in.kind, .base_path = resp.MountPoint, .policy = in.policy,
                       .quota_bytes = in.quota_bytes, .conn = nonSecretConn(in)};
  auto [rowCtx, cancelRow] = platform::WithTimeout(work, kPoolRowTimeout);
  auto id = CreateStoragePool(rowCtx, tenantID, actor, spec);
  cancelRow();
  if (!id) {
    // Undo this call's mount. A name taken in the meantime belongs to a
    // pool whose mount is not ours to remove.
    if (!platform::Is(id.error(), ErrPoolNameTaken)) {
      auto undo = helperDo(work, mounthelper::Request{.Verb = "unmount", .Name = in.name});
      if (!undo) platform::log::Warn("camera: rollback unmount failed", "pool", in.name, "err", undo.error());
      else if (!undo->OK)
        platform::log::Warn("camera: rollback unmount refused", "pool", in.name, "err", mountError(*undo));
    }
    return Fail(id.error());
  }
  if (opt_.storage_admin) opt_.storage_admin->AddPool(*id, in.name, resp.MountPoint, in.policy, in.quota_bytes);
  return std::make_pair(*id, resp.MountPoint);
}

Result<mounthelper::Response> Store::TestNetworkPool(const Context& ctx, const NetworkPoolInput& in) {
  LW_TRY(mounthelper::Request req, poolRequest(in, "test"));
  return helperDo(ctx, req);
}

Error Store::RemoveNetworkPool(const Context& ctx, std::string_view tenantID, const Actor& actor,
                               std::string_view id) {
  std::lock_guard lk(net_pool_mu_);
  LW_TRY(auto pool, StoragePoolByID(ctx, id));
  // No recorder may still be moving a segment onto the pool when the check
  // for recordings runs and the share is unmounted: the pool takes no new
  // segments from here, and those on their way are placed and indexed
  // first (then the pool has recordings and stays).
  const std::string poolID(id);
  if (opt_.storage_admin) LW_CHECK(opt_.storage_admin->RetirePool(ctx, poolID));
  if (Error e = DeleteStoragePool(ctx, tenantID, actor, id)) {
    if (opt_.storage_admin) opt_.storage_admin->RestorePool(poolID);
    return e;
  }
  if (opt_.storage_admin) opt_.storage_admin->RemovePool(poolID);
  if (pool.first.kind != "local") {
    // The row is gone: the unmount runs to its end whatever the client does.
    auto resp = helperDo(Context::Background(), mounthelper::Request{.Verb = "unmount", .Name = pool.first.name});
    if (!resp) platform::log::Warn("camera: unmount after pool delete failed", "pool", pool.first.name, "err", resp.error());
  }
  return Error();
}

std::optional<std::map<std::string, bool>> Store::MountStatuses(const Context& ctx) {
  auto resp = helperDo(ctx, mounthelper::Request{.Verb = "status"});
  if (!resp || !resp->OK) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& m : resp->Mounts) out[m.Name] = m.Mounted;
  return out;
}

}  // namespace lw::camera
