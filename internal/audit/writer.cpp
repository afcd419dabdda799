/*
 * Appends a record by locking the tenant, reading its newest row, deriving the next seq and hash
 * from it, and inserting the result. The order matters: a read before the lock could let two
 * appenders pick the same seq. Append wraps AppendTx in a transaction of its own, so both entry
 * points share this path.
 */
#include "internal/audit/writer.h"

namespace lw::audit {

namespace db = platform::db;
using platform::Error;

namespace {

// Empty text does not cast to uuid, inet or jsonb, so it is sent as NULL; for metadata, COALESCE
// then supplies {}.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Writer::Writer(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Error Writer::AppendTx(const platform::Context& ctx, db::Tx& tx, const Entry& e) const {
  LW_CHECK(tx.AdvisoryLock(ctx, TenantLockKey(e.tenant_id)));

  LW_TRY(auto last, tx.QueryRow(ctx, "SELECT seq, record_hash FROM audit_log WHERE tenant_id=$1 ORDER BY seq DESC LIMIT 1",
                                e.tenant_id));
  Entry rec = e;
  // Stands when the tenant has no row yet; after a last seq of 7 it becomes 8.
  rec.seq = 1;
  rec.prev_hash.clear();
  if (last) {
    int64_t seq = 0;
    db::Bytes hash;
    LW_CHECK(last->Scan(seq, hash));
    rec.seq = seq + 1;
    rec.prev_hash = std::move(hash.data);
  }
  // Must follow the assignments above, since the hash covers the new seq.
  rec.record_hash = ChainHash(rec.prev_hash, rec);

  std::optional<db::Bytes> prev;
  if (!rec.prev_hash.empty()) prev = db::Bytes{rec.prev_hash};
  LW_CHECK(tx.Exec(ctx,
                   "INSERT INTO audit_log (tenant_id, seq, actor_user_id, actor_type, action, target_type, "
                   "target_id, ip, prev_hash, record_hash, metadata) "
                   "VALUES ($1, $2, $3::uuid, $4, $5, $6, $7::uuid, $8::inet, $9, $10, COALESCE($11::jsonb, '{}'))",
                   rec.tenant_id, rec.seq, NullIfEmpty(rec.actor_id), rec.actor_type, rec.action,
                   NullIfEmpty(rec.target_type), NullIfEmpty(rec.target_id), NullIfEmpty(rec.ip), prev,
                   db::Bytes{rec.record_hash}, NullIfEmpty(rec.metadata)));
  return Error();
}

Error Writer::Append(const platform::Context& ctx, const Entry& e) const {
  LW_TRY(db::Tx tx, pool_->Begin(ctx));
  if (Error err = AppendTx(ctx, tx, e)) {
    tx.Rollback();
    return err;
  }
  return tx.Commit(ctx);
}

}  // namespace lw::audit
