// The read side of the audit chain: the filtered, keyset-paged listing of a
// tenant's records and the recomputation of its hash chain. Nothing here
// writes an audit record.
#include "internal/audit/chain.h"
#include "internal/camera/errors.h"
#include "internal/camera/store.h"

namespace lw::camera {

namespace {

// ListAudit builds one SQL statement from a filter and returns a page, newest first, with a cursor
// made from the time and id of the page's last entry. VerifyAuditChain walks the same table by
// rising seq and compares stored hashes with recomputed ones up to the first mismatch. They share
// no state, and both read under the given tenant id alone.
constexpr int64_t kAuditDefaultLimit = 50;
constexpr int64_t kAuditMaxLimit = 200;
// The chain check reads this many records per statement, so its memory
// stays bounded however long the tenant's history is.
constexpr int64_t kChainBatch = 5000;

}  // namespace

Result<AuditPage> Store::ListAudit(const Context& ctx, std::string_view tenantID, const AuditFilter& f,
                                   const Actor&) {
  // A limit outside 1 to 200 falls back to the default and is not clamped: 500 gives 50, not 200.
  const int64_t limit = f.limit >= 1 && f.limit <= kAuditMaxLimit ? f.limit : kAuditDefaultLimit;
  std::optional<std::pair<platform::Time, std::string>> after;
  if (!f.cursor.empty()) {
    after = decodeCursor(f.cursor);
    if (!after) return Fail(ErrInvalidCursor);
  }

  std::string sql =
      "SELECT a.id::text, a.seq, a.occurred_at, a.actor_type, a.actor_user_id::text, u.email::text, a.action, "
      "a.target_type, a.target_id::text, a.ip::text, a.metadata::text, "
      "CASE WHEN length(a.prev_hash) > 0 THEN encode(a.prev_hash, 'hex') END, encode(a.record_hash, 'hex') "
      "FROM audit_log a LEFT JOIN users u ON u.id=a.actor_user_id AND u.tenant_id=a.tenant_id "
      "WHERE a.tenant_id=$1";
  std::vector<db::Param> args;
  args.reserve(10);
  args.push_back(db::ToParam(tenantID));
  // The number is taken before the push, so it is the parameter's place in args: with only the
  // tenant there, the first condition gets $2. Text and parameter have to be added together.
  auto cond = [&](std::string_view expr, db::Param p) {
    sql += " AND ";
    sql += expr;
    sql += '$' + std::to_string(args.size() + 1);
    args.push_back(std::move(p));
  };
  if (!f.action.empty()) cond("a.action=", db::ToParam(f.action));
  if (!f.target_type.empty()) cond("a.target_type=", db::ToParam(f.target_type));
  if (!f.target_id.empty()) {
    cond("a.target_id=", db::ToParam(f.target_id));
    sql += "::uuid";
  }
  if (!f.actor_user_id.empty()) {
    cond("a.actor_user_id=", db::ToParam(f.actor_user_id));
    sql += "::uuid";
  }
  if (!f.actor_type.empty()) cond("a.actor_type=", db::ToParam(f.actor_type));
  if (auto from = nullableTime(f.from)) cond("a.occurred_at>=", db::ToParam(*from));
  if (auto to = nullableTime(f.to)) cond("a.occurred_at<", db::ToParam(*to));
  if (after) {
    // The pair is compared in the order of the ORDER BY below, so records with the same time are
    // told apart by id. cond writes the opening bracket and the time; the id and the closing
    // bracket follow, as in ($2, $3::uuid).
    cond("(a.occurred_at, a.id) < (", db::ToParam(after->first));
    sql += ", $" + std::to_string(args.size() + 1) + "::uuid)";
    args.push_back(db::ToParam(after->second));
  }
  sql += " ORDER BY a.occurred_at DESC, a.id DESC LIMIT $" + std::to_string(args.size() + 1);
  // The extra row shows whether another page exists: with limit 50, 51 rows give 50 entries and a
  // cursor, while 50 or fewer give no cursor.
  args.push_back(db::ToParam(limit + 1));

  LW_TRY(db::Rows rows, opt_.pool->Run(ctx, sql, args));
  AuditPage page;
  const size_t keep = std::min<size_t>(rows.size(), static_cast<size_t>(limit));
  page.entries.resize(keep);
  for (size_t i = 0; i < keep; ++i) {
    AuditEntry& e = page.entries[i];
    LW_CHECK(rows[i].Scan(e.id, e.seq, e.occurred_at, e.actor_type, e.actor_user_id, e.actor_email, e.action,
                          e.target_type, e.target_id, e.ip, e.metadata, e.prev_hash, e.record_hash));
  }
  if (rows.size() > keep) page.next_cursor = encodeCursor(page.entries.back().occurred_at, page.entries.back().id);
  return page;
}

Result<AuditChainReport> Store::VerifyAuditChain(const Context& ctx, std::string_view tenantID, const Actor&) {
  // One snapshot for the whole check, read in batches by sequence number:
  // records appended meanwhile are neither half seen nor counted.
  LW_TRY(db::Tx tx, opt_.pool->Begin(ctx));
  // PostgreSQL refuses to change the isolation level once a query has run, so this comes before
  // the first batch.
  LW_CHECK(tx.Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
  AuditChainReport report;
  std::string prev_hash;  // the stored hash of the record before; none for the first
  int64_t last_seq = 0;
  for (;;) {
    LW_TRY(db::Rows rows, tx.Query(ctx,
                                   "SELECT seq, actor_type, action, COALESCE(target_type, ''), "
                                   "COALESCE(target_id::text, ''), record_hash FROM audit_log "
                                   "WHERE tenant_id=$1 AND seq>$2 ORDER BY seq LIMIT $3",
                                   tenantID, last_seq, kChainBatch));
    for (const db::Row& row : rows) {
      audit::Entry e{.tenant_id = std::string(tenantID)};
      db::Bytes hash;
      LW_CHECK(row.Scan(e.seq, e.actor_type, e.action, e.target_type, e.target_id, hash));
      ++report.count;
      last_seq = e.seq;
      // Once a record fails, the comparison stops, which keeps first_broken_seq at the lowest bad
      // number; the loop still runs on to count the rest.
      if (report.intact && audit::ChainHash(prev_hash, e) != hash.data) {
        report.intact = false;
        report.first_broken_seq = e.seq;
      }
      prev_hash = std::move(hash.data);
    }
    // A short batch is the last one. With exactly 5000 records, a second, empty batch ends the
    // loop.
    if (rows.size() < static_cast<size_t>(kChainBatch)) break;
  }
  LW_CHECK(tx.Rollback(ctx));
  return report;
}

}  // namespace lw::camera
