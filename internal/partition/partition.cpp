#include "internal/partition/partition.h"

#include <cstdio>

#include "internal/platform/log.h"

namespace lw::partition {

namespace db = platform::db;
namespace log = platform::log;
using platform::Context;
using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Sprintf;

namespace {

// Tables partitioned by range on exactly one column of type timestamp or
// timestamptz (an expression key has attnum 0 and joins no column), with the
// DEFAULT partition when there is one.
constexpr std::string_view kListParents = R"(
SELECT c.relname::text, a.attname::text, COALESCE(dn.nspname::text, ''), COALESCE(d.relname::text, '')
FROM pg_partitioned_table pt
JOIN pg_class c ON c.oid = pt.partrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = pt.partattrs[0]
LEFT JOIN pg_class d ON d.oid = pt.partdefid
LEFT JOIN pg_namespace dn ON dn.oid = d.relnamespace
WHERE n.nspname = 'public'
  AND pt.partstrat = 'r'
  AND pt.partnatts = 1
  AND a.atttypid IN ('timestamp'::regtype, 'timestamptz'::regtype)
ORDER BY c.relname)";

// Every process that creates month partitions serialises on this key.
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(hashtextextended('lumenward.partition.'||$1, 0))";

constexpr std::string_view kExists = "SELECT to_regclass($1) IS NOT NULL";

// The same question read from pg_class with the statement's own snapshot.
// to_regclass goes through the session's catalogue cache, which is not
// refreshed by waiting on an advisory lock, so after that wait it can still
// answer "absent" for a table another session has just committed.
constexpr std::string_view kExistsFresh =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relname = $1)";

// The storage parameters of each new month partition of recordings.
//
// Its monthly partitions only ever grow, and an index-only scan of the
// recording index (the timeline) can skip the table only for pages vacuum
// has marked all-visible. By default autovacuum comes back to an
// insert-only table once a fifth of it is new, so late in a month the last
// several days of footage would wait for it and every row of theirs is
// looked up in the table. Here it comes once 10,000 rows are new, whatever
// the partition's size: within minutes on a busy system, and each pass only
// visits the pages written since the one before. PostgreSQL takes these
// parameters on the partitions themselves only, not on the parent.
// Existing partitions got the same settings from the schema migrations.
// Other parents' months get none.
std::string WithClause(std::string_view parent) {
  if (parent != "recordings") return "";
  return " WITH (autovacuum_vacuum_insert_threshold = 10000, autovacuum_vacuum_insert_scale_factor = 0)";
}

// "2026-07-01 00:00:00+00": a month's first instant as an SQL literal.
std::string Bound(std::chrono::year_month ym) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-01 00:00:00+00", static_cast<int>(ym.year()),
                static_cast<unsigned>(ym.month()));
  return buf;
}

std::string MonthText(std::chrono::year_month ym) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d_%02u", static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()));
  return buf;
}

std::string Qualified(std::string_view schema, std::string_view name) {
  return db::QuoteIdentifier(schema) + "." + db::QuoteIdentifier(name);
}

Result<bool> Exists(db::Querier& q, const Context& ctx, const std::string& qualified) {
  LW_TRY(auto row, q.QueryOne(ctx, kExists, qualified));
  return row.Get<bool>(0);
}

}  // namespace

Ensurer::Ensurer(std::shared_ptr<db::Pool> pool, int ahead, platform::Nanos interval,
                 std::function<platform::Time()> now)
    : pool_(std::move(pool)), ahead_(ahead), interval_(interval), now_(std::move(now)) {}

Ensurer NewEnsurer(std::shared_ptr<db::Pool> pool, int ahead, platform::Nanos interval,
                   std::function<platform::Time()> now) {
  return Ensurer(std::move(pool), ahead, interval, std::move(now));
}

void Ensurer::Run(const Context& ctx) const {
  auto pass = [&] {
    Error err = EnsureOnce(ctx);
    if (err && !Is(err, platform::ErrCanceled))
      log::Warn("partition: ensure pass failed, will retry next tick", "err", err);
  };
  // A ticker needs a positive period.
  const platform::Nanos period = interval_ > platform::Nanos::zero() ? interval_ : std::chrono::hours(24);
  pass();
  auto next = platform::Clock::now() + period;
  while (!ctx.WaitUntil(next)) {
    pass();
    // Ticks missed while a pass ran are dropped, as a ticker drops them.
    next += period;
    auto now = platform::Clock::now();
    if (next < now) next = now;
  }
}

Result<std::vector<Ensurer::Parent>> Ensurer::ListParents(const Context& ctx) const {
  LW_TRY(auto rows, pool_->Query(ctx, kListParents));
  std::vector<Parent> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    Parent p;
    LW_CHECK(r.Scan(p.name, p.key_column, p.default_schema, p.default_table));
    out.push_back(std::move(p));
  }
  return out;
}

Error Ensurer::EnsureOnce(const Context& ctx) const {
  auto parents = ListParents(ctx);
  if (!parents) return Errorf("list partitioned parents: %w", parents.error());
  using namespace std::chrono;
  const year_month_day today{floor<days>(now_())};
  const year_month first = today.year() / today.month();
  std::vector<Error> failures;
  for (const Parent& p : *parents) {
    for (int i = 0; i <= ahead_; ++i) {
      const year_month month = first + months(i);
      if (Error err = EnsureMonth(ctx, p, month)) {
        failures.push_back(Errorf("%s %s: %w", p.name, MonthText(month), err));
        break;
      }
    }
  }
  return platform::Join(failures);
}

Error Ensurer::EnsureMonth(const Context& ctx, const Parent& p, std::chrono::year_month month) const {
  const std::string partition = p.name + "_" + MonthText(month);
  const std::string part_q = Qualified("public", partition);
  // The common case, a month that exists, costs one catalogue lookup.
  LW_TRY(bool exists, Exists(*pool_, ctx, part_q));
  if (exists) return {};

  const std::string parent_q = Qualified("public", p.name);
  const std::string from = Bound(month);
  const std::string to = Bound(month + std::chrono::months(1));
  const std::string range = " FOR VALUES FROM ('" + from + "') TO ('" + to + "')";
  const std::string with = WithClause(p.name);

  LW_TRY(db::Tx tx, pool_->Begin(ctx));
  LW_CHECK(tx.Exec(ctx, kLock, p.name));
  // Another process may have created it while this one waited for the lock.
  LW_TRY(auto fresh, tx.QueryOne(ctx, kExistsFresh, partition));
  LW_TRY(bool created_meanwhile, fresh.Get<bool>(0));
  if (created_meanwhile) return {};

  int64_t moved = 0;
  if (!p.default_table.empty()) {
    // With a DEFAULT partition in place, attaching a month would fail while
    // the default holds rows of that month: build the table, move the rows
    // over, then attach it, all in this transaction.
    const std::string default_q = Qualified(p.default_schema, p.default_table);
    const std::string key_q = db::QuoteIdentifier(p.key_column);
    LW_CHECK(tx.Exec(ctx, "CREATE TABLE " + part_q + " (LIKE " + parent_q + " INCLUDING DEFAULTS INCLUDING CONSTRAINTS)" +
                              with));
    LW_TRY(moved, tx.Exec(ctx,
                          "WITH moved AS (DELETE FROM ONLY " + default_q + " WHERE " + key_q + " >= $1 AND " + key_q +
                              " < $2 RETURNING *) INSERT INTO " + part_q + " SELECT * FROM moved",
                          from, to));
    LW_CHECK(tx.Exec(ctx, "ALTER TABLE " + parent_q + " ATTACH PARTITION " + part_q + range));
  } else {
    LW_CHECK(tx.Exec(ctx, "CREATE TABLE IF NOT EXISTS " + part_q + " PARTITION OF " + parent_q + range + with));
  }
  LW_CHECK(tx.Commit(ctx));
  if (moved > 0)
    log::Info("partition: drained default partition into new month partition", "parent", p.name, "partition",
              partition, "rows", moved);
  log::Info("partition: created", "parent", p.name, "partition", partition);
  return {};
}

}  // namespace lw::partition
