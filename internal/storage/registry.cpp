// The storage pools in the database: the configured pools written at
// start-up, and the pools added through the API read back.
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/db.h"
#include "internal/platform/error.h"
#include "internal/storage/storage.h"

namespace lw::storage {

using platform::Context;
using platform::Errorf;
using platform::Fail;
using platform::Result;
namespace db = platform::db;

namespace {

// A global pool (tenant_id NULL): the unique key on (tenant_id, name) treats
// NULLs as equal, so the name alone finds the row. kind and origin keep their
// defaults on insert and are never changed here.
constexpr std::string_view kUpsertPool = R"sql(
INSERT INTO storage_pools (tenant_id, name, base_path, policy, quota_bytes)
VALUES (NULL, $1, $2, $3, $4)
ON CONFLICT (tenant_id, name) DO UPDATE
   SET base_path = EXCLUDED.base_path,
       policy = EXCLUDED.policy,
       quota_bytes = EXCLUDED.quota_bytes
RETURNING id)sql";

constexpr std::string_view kPruneDisks = R"sql(
DELETE FROM disks WHERE pool_id = $1 AND mount_point <> $2)sql";

// A mount point belongs to one pool: a row already there moves to this pool
// and keeps its last measurement until the poller writes a new one.
constexpr std::string_view kUpsertDisk = R"sql(
INSERT INTO disks (pool_id, tenant_id, mount_point, total_bytes, free_bytes, status)
VALUES ($1, NULL, $2, 0, 0, 'healthy')
ON CONFLICT (mount_point) DO UPDATE SET pool_id = EXCLUDED.pool_id)sql";

constexpr std::string_view kAPIPools = R"sql(
SELECT id, name, base_path, policy, COALESCE(quota_bytes, 0)
  FROM storage_pools
 WHERE origin = 'api'
 ORDER BY created_at)sql";

}  // namespace

Result<std::vector<Pool>> Reconcile(const Context& ctx, db::Querier& q, const std::vector<PoolConfig>& cfgs) {
  std::vector<Pool> out;
  out.reserve(cfgs.size());
  for (const PoolConfig& cfg : cfgs) {
    // No quota is stored as NULL.
    std::optional<int64_t> quota;
    if (cfg.quota_bytes > 0) quota = cfg.quota_bytes;
    auto row = q.QueryOne(ctx, kUpsertPool, cfg.name, cfg.base_path, cfg.policy, quota);
    if (!row) return Fail(Errorf("reconcile pool %q: %w", cfg.name, row.error()));
    auto id = row->Get<std::string>(0);
    if (!id) return Fail(Errorf("reconcile pool %q: %w", cfg.name, id.error()));

    if (auto r = q.Exec(ctx, kPruneDisks, *id, cfg.base_path); !r)
      return Fail(Errorf("reconcile prune stale disk for %q: %w", cfg.name, r.error()));
    if (auto r = q.Exec(ctx, kUpsertDisk, *id, cfg.base_path); !r)
      return Fail(Errorf("reconcile disk for %q: %w", cfg.name, r.error()));

    out.push_back(Pool{.id = std::move(*id), .config = cfg});
  }
  return out;
}

Result<std::vector<Pool>> LoadAPIPools(const Context& ctx, db::Querier& q) {
  LW_TRY(db::Rows rows, q.Query(ctx, kAPIPools));
  std::vector<Pool> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    Pool p;
    LW_CHECK(r.Scan(p.id, p.config.name, p.config.base_path, p.config.policy, p.config.quota_bytes));
    p.config.network = true;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lw::storage
