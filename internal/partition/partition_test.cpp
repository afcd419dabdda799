/*
 * Runs the ensurer against a PostgreSQL database and reads the results back from the catalogue:
 * partition bounds, storage parameters and the partition that holds each row. A fixed clock
 * decides which months a pass covers, so every expected name and bound can be written out. Most
 * tests start from an empty database, create their own parents with a script, call EnsureOnce and
 * then compare. The last test instead takes its tables from the shared database fixture. Log lines
 * are captured where the number of creations, moves or retries matters.
 */
#include "internal/partition/partition.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/log.h"
#include "internal/testing/pgtest.h"
#include "internal/testing/logcapture.h"

namespace lw::partition {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Time;
namespace db = platform::db;

// What the recording index's month partitions carry, so that autovacuum
// visits their new rows soon after they are written.
const std::vector<std::string> kRecordingsOptions = {"autovacuum_vacuum_insert_threshold=10000",
                                                     "autovacuum_vacuum_insert_scale_factor=0"};

// 2026-11-15 12:00:00 UTC: the pass covers November to February.
const Time kNov15 = Time(std::chrono::seconds(1794744000));
// 2027-05-15 00:00:00 UTC.
const Time kMay15 = Time(std::chrono::seconds(1810339200));

// The returned clock gives the same instant on every call, so the months of a pass depend on the
// test and not on the day it runs.
std::function<Time()> FixedClock(Time t) {
  return [t] { return t; };
}

using lw::testing::LogCapture;

// Each test gets a database of its own, because EnsureOnce handles every matching table of schema
// public: a parent left behind by another test would join the pass and change its errors and logs.
// The helpers read the catalogue through the same pool that the ensurer under test usually shares.
class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = lw::testing::NewEmptyDatabase(); }
  void TearDown() override { db_.reset(); }

  db::Pool& pool() { return db_->pool(); }

  void Script(const std::string& sql) {
    platform::Error err = pool().ExecScript(ctx, sql);
    ASSERT_FALSE(err) << err.message() << "\n" << sql;
  }

  // The partition bound of a table, as the server prints it; empty when the
  // table is absent or not a partition.
  std::string BoundOf(const std::string& table) {
    auto row = pool().QueryRow(ctx,
                               "SELECT pg_get_expr(c.relpartbound, c.oid) FROM pg_class c "
                               "JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE n.nspname = 'public' AND c.relname = $1",
                               table);
    EXPECT_TRUE(row.has_value()) << row.error().message();
    if (!row || !*row) return "";
    // relpartbound is null for a table that is not a partition, so the value is read as an
    // optional and a null becomes the empty string.
    return (*row)->Get<std::optional<std::string>>(0)->value_or("");
  }

  // A table's storage parameters, as pg_class keeps them.
  std::vector<std::string> Options(const std::string& table) {
    // reloptions is null for a table without storage parameters. The coalesce makes that an empty
    // array, which compares equal to an empty vector.
    auto row = pool().QueryOne(ctx, "SELECT coalesce(reloptions, '{}') FROM pg_class WHERE relname = $1", table);
    EXPECT_TRUE(row.has_value()) << table << ": " << row.error().message();
    if (!row) return {};
    // The "?" stands in for a value that could not be decoded. It equals neither the empty list
    // nor kRecordingsOptions, so such a failure cannot pass for a real answer.
    return row->Get<std::vector<std::string>>(0).value_or(std::vector<std::string>{"?"});
  }

  // The lookup has no schema condition: a relation of that name counts in whichever schema it is.
  bool Exists(const std::string& table) {
    auto row = pool().QueryOne(ctx, "SELECT count(*) FROM pg_class WHERE relname = $1", table);
    return row && *row->Get<int64_t>(0) > 0;
  }

  // Which partition holds each row of `parent`, by id.
  std::map<int64_t, std::string> Placement(const std::string& parent) {
    std::map<int64_t, std::string> out;
    // Reading through the parent reaches all its partitions, and tableoid names the one that
    // physically stores the row. The map is keyed by id alone, so ids must be unique within the
    // parent for its size to equal the row count.
    auto rows = pool().Query(ctx, "SELECT id, tableoid::regclass::text FROM " + db::QuoteIdentifier(parent));
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return out;
    for (const auto& r : *rows) out[*r.Get<int64_t>(0)] = *r.Get<std::string>(1);
    return out;
  }

  Context ctx = Context::Background();
  std::unique_ptr<lw::testing::TestDatabase> db_;
};

// A parent like the schema's time-series tables: a default partition, a
// primary key with the partition column, a column default and a check.
constexpr const char* kEvents = R"(
CREATE TABLE ev (
  id bigint NOT NULL,
  ts timestamptz NOT NULL,
  note text NOT NULL DEFAULT 'none',
  CONSTRAINT ev_id_positive CHECK (id > 0),
  PRIMARY KEY (id, ts)
) PARTITION BY RANGE (ts);
CREATE TABLE ev_default PARTITION OF ev DEFAULT;
INSERT INTO ev (id, ts) VALUES
  (1, '2026-10-31 23:59:59.999999+00'),
  (2, '2026-11-20 08:00:00+00'),
  (3, '2026-12-31 23:59:59.999999+00'),
  (4, '2027-01-01 00:00:00+00'),
  (5, '2027-02-10 00:00:00+00'),
  (6, '2027-03-01 00:00:00+00');
)";

// Takes the path for parents with a DEFAULT partition: build the table, move the rows, attach it.
// The sample rows sit on both sides of month limits, so a bound that is off by one microsecond or
// includes its upper end puts a row in the wrong table.
TEST_F(PartitionTest, CreatesMonthsAheadAndDrainsTheDefaultPartition) {
  Script(kEvents);
  LogCapture logs;
  Ensurer e = NewEnsurer(db_->shared_pool(), 3, 24h, FixedClock(kNov15));
  ASSERT_FALSE(e.EnsureOnce(ctx));

  // The current month and three ahead, across the year's end.
  struct Month {
    std::string name, from, to;
  } months[] = {
      {"ev_2026_11", "2026-11-01", "2026-12-01"},
      {"ev_2026_12", "2026-12-01", "2027-01-01"},
      {"ev_2027_01", "2027-01-01", "2027-02-01"},
      {"ev_2027_02", "2027-02-01", "2027-03-01"},
  };
  // The server prints timestamptz bounds in the session's time zone, so the +00 in the expected
  // text needs a session running in UTC.
  for (const auto& m : months)
    EXPECT_EQ(BoundOf(m.name), "FOR VALUES FROM ('" + m.from + " 00:00:00+00') TO ('" + m.to + " 00:00:00+00')");
  EXPECT_FALSE(Exists("ev_2026_10"));
  EXPECT_FALSE(Exists("ev_2027_03"));

  // Rows of the new months moved out of the default; the others stayed.
  std::map<int64_t, std::string> want = {{1, "ev_default"}, {2, "ev_2026_11"}, {3, "ev_2026_12"},
                                         {4, "ev_2027_01"}, {5, "ev_2027_02"}, {6, "ev_default"}};
  // Row 1 lies one microsecond before November and row 6 exactly on February's exclusive upper
  // bound, so both stay. Row 3 is December's last microsecond and row 4 January's first instant,
  // so they part at the year's end.
  EXPECT_EQ(Placement("ev"), want);

  // The new tables carry the parent's defaults and checks.
  ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO ev_2027_01 (id, ts) VALUES (7, '2027-01-02')").has_value());
  // Row 7 was inserted into the partition by name, so its note comes from the partition's own
  // default, copied by INCLUDING DEFAULTS. An insert through ev would have used the parent's
  // default and proved nothing about the copy.
  EXPECT_EQ(*pool().QueryOne(ctx, "SELECT note FROM ev WHERE id = 7")->Get<std::string>(0), "none");
  EXPECT_TRUE(db::IsCheckViolation(pool().Exec(ctx, "INSERT INTO ev_2026_12 (id, ts) VALUES (-1, '2026-12-02')").error()));
  // LIKE is not told to copy indexes, so the primary key reaches the new table when it is
  // attached: PostgreSQL then builds the indexes the parent has. The duplicate of row 2 is routed
  // to ev_2026_11, where the moved original already is.
  EXPECT_TRUE(db::IsUniqueViolation(pool().Exec(ctx, "INSERT INTO ev (id, ts) VALUES (2, '2026-11-20 08:00:00+00')").error()));

  EXPECT_EQ(logs.Count("partition: created parent=ev partition=ev_20"), 4u);
  EXPECT_EQ(logs.Count("partition: drained default partition into new month partition parent=ev partition=ev_2026_12 rows=1"), 1u);
  // Rows 2 to 5 fall one into each of the four months, so each creation also reports a move.
  EXPECT_EQ(logs.Count("drained"), 4u);

  // A second pass finds everything in place.
  size_t before = logs.Lines().size();
  // Each month is now found by the first catalogue lookup, before a transaction begins, so nothing
  // is logged. The seven rows are the six of the script and row 7.
  ASSERT_FALSE(e.EnsureOnce(ctx));
  EXPECT_EQ(logs.Lines().size(), before);
  EXPECT_EQ(Placement("ev").size(), 7u);
}

// Apart from plain_range, each table misses one condition of the parent query: strategy, number of
// key columns, key type, a plain column as key, being partitioned at all, or the schema.
TEST_F(PartitionTest, OnlySingleTimestampRangeParentsInPublic) {
  Script(R"(
    CREATE TABLE plain_range (id bigint, ts timestamp NOT NULL) PARTITION BY RANGE (ts);
    CREATE TABLE by_list (ts timestamptz) PARTITION BY LIST (ts);
    CREATE TABLE by_hash (ts timestamptz) PARTITION BY HASH (ts);
    CREATE TABLE two_columns (ts timestamptz, id int) PARTITION BY RANGE (ts, id);
    CREATE TABLE by_date (d date) PARTITION BY RANGE (d);
    CREATE TABLE by_number (n bigint) PARTITION BY RANGE (n);
    CREATE TABLE by_expression (ts timestamp) PARTITION BY RANGE ((ts + interval '1 hour'));
    CREATE TABLE not_partitioned (ts timestamptz);
    CREATE SCHEMA other;
    CREATE TABLE other.elsewhere (ts timestamptz) PARTITION BY RANGE (ts);
  )");
  Ensurer e = NewEnsurer(db_->shared_pool(), 3, 24h, FixedClock(kNov15));
  // The key of plain_range is a timestamp without time zone. PostgreSQL ignores the +00 of the
  // bound literal for that type, so the printed bounds carry no offset.
  ASSERT_FALSE(e.EnsureOnce(ctx));
  // Without a default partition the months are created as partitions directly.
  EXPECT_EQ(BoundOf("plain_range_2027_02"), "FOR VALUES FROM ('2027-02-01 00:00:00') TO ('2027-03-01 00:00:00')");
  for (const char* ignored :
       {"by_list", "by_hash", "two_columns", "by_date", "by_number", "by_expression", "not_partitioned", "elsewhere"})
    EXPECT_FALSE(Exists(std::string(ignored) + "_2026_11")) << ignored;
}

// Parents are handled in name order, so aa_fail comes before zz_ok and its failure would hide
// zz_ok if it ended the whole pass.
TEST_F(PartitionTest, AFailingMonthStopsOnlyItsTable) {
  // December cannot be created for aa_fail: a partition covers part of it.
  Script(R"(
    CREATE TABLE aa_fail (id bigint, ts timestamptz NOT NULL) PARTITION BY RANGE (ts);
    CREATE TABLE aa_fail_default PARTITION OF aa_fail DEFAULT;
    CREATE TABLE aa_fail_mid PARTITION OF aa_fail FOR VALUES FROM ('2026-12-10 00:00:00+00') TO ('2026-12-20 00:00:00+00');
    INSERT INTO aa_fail VALUES (1, '2026-12-05 00:00:00+00'), (2, '2027-01-05 00:00:00+00');
    CREATE TABLE zz_ok (id bigint, ts timestamptz NOT NULL) PARTITION BY RANGE (ts);
  )");
  Ensurer e = NewEnsurer(db_->shared_pool(), 3, 24h, FixedClock(kNov15));
  platform::Error err = e.EnsureOnce(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("aa_fail 2026_12: ")) << err.message();
  EXPECT_EQ(err.message().find('\n'), std::string::npos) << "one failure only: " << err.message();

  // Each month has its own transaction, so November stays although December fails after it.
  EXPECT_TRUE(Exists("aa_fail_2026_11"));
  EXPECT_FALSE(Exists("aa_fail_2026_12"));  // rolled back with its moved row
  EXPECT_FALSE(Exists("aa_fail_2027_01"));  // not tried after the failure
  EXPECT_FALSE(Exists("aa_fail_2027_02"));
  // Row 1 had been moved into the December table before the attach failed on the overlap with
  // December 10 to 20. The rollback returned it to the default. Row 2 never left, as January was
  // not tried.
  EXPECT_EQ(Placement("aa_fail"), (std::map<int64_t, std::string>{{1, "aa_fail_default"}, {2, "aa_fail_default"}}));
  for (const char* m : {"zz_ok_2026_11", "zz_ok_2026_12", "zz_ok_2027_01", "zz_ok_2027_02"}) EXPECT_TRUE(Exists(m)) << m;
}

// The recording index's month partitions get autovacuum's insert
// thresholds, also when made directly as partitions (no DEFAULT partition
// here); the other tables' months get nothing.
TEST_F(PartitionTest, RecordingsMonthsCarryTheirAutovacuumSettings) {
  // The two parents take different paths: ev has a DEFAULT partition, recordings has none. With
  // one month ahead, the pass makes November and December for both.
  Script(kEvents);
  Script("CREATE TABLE recordings (id bigint, start_ts timestamptz NOT NULL) PARTITION BY RANGE (start_ts)");
  Ensurer e = NewEnsurer(db_->shared_pool(), 1, 24h, FixedClock(kNov15));
  ASSERT_FALSE(e.EnsureOnce(ctx));
  for (const char* m : {"recordings_2026_11", "recordings_2026_12"}) {
    // The first 16 characters are enough to show that the table is attached with range bounds.
    EXPECT_EQ(BoundOf(m).substr(0, 16), "FOR VALUES FROM ") << m;
    EXPECT_EQ(Options(m), kRecordingsOptions) << m;
  }
  // PostgreSQL does not accept these parameters on a partitioned table, so only the partitions can
  // carry them.
  EXPECT_EQ(Options("recordings"), std::vector<std::string>{});
  EXPECT_EQ(Options("ev_2026_11"), std::vector<std::string>{});
}

// Both passes may find a month absent and start a transaction for it. The advisory lock lets one
// through; the other waits, looks again with a fresh snapshot and returns without creating
// anything. Nothing forces the threads to overlap, and the expectations hold for any interleaving.
TEST_F(PartitionTest, ConcurrentPassesCreateEachMonthOnce) {
  Script(kEvents);
  Ensurer a = NewEnsurer(db_->shared_pool(), 3, 24h, FixedClock(kNov15));
  // A second pool gives b sessions of its own, as another process would have.
  auto other_pool = db::Connect(ctx, db_->url());
  ASSERT_TRUE(other_pool.has_value());
  Ensurer b = NewEnsurer(*other_pool, 3, 24h, FixedClock(kNov15));
  // Each thread writes only its own element, and both are read after the joins, so no lock is
  // needed.
  platform::Error errs[2];
  std::thread ta([&] { errs[0] = a.EnsureOnce(ctx); });
  std::thread tb([&] { errs[1] = b.EnsureOnce(ctx); });
  ta.join();
  tb.join();
  EXPECT_FALSE(errs[0]) << errs[0].message();
  EXPECT_FALSE(errs[1]) << errs[1].message();
  EXPECT_EQ(Placement("ev").size(), 6u);
  EXPECT_EQ(Placement("ev")[4], "ev_2027_01");
  (*other_pool)->Close();
}

// The existing partition overlaps November, so every pass fails at its first month and leaves the
// database as it was for the next try.
TEST_F(PartitionTest, RunRetriesFailedPassesUntilCancelled) {
  Script(R"(
    CREATE TABLE broken (id bigint, ts timestamptz NOT NULL) PARTITION BY RANGE (ts);
    CREATE TABLE broken_mid PARTITION OF broken FOR VALUES FROM ('2026-11-10 00:00:00+00') TO ('2026-11-20 00:00:00+00');
  )");
  LogCapture logs;
  Ensurer e = NewEnsurer(db_->shared_pool(), 1, 50ms, FixedClock(kNov15));
  auto [rctx, cancel] = platform::WithCancel(ctx);
  std::thread runner([&, c = rctx] { e.Run(c); });
  std::this_thread::sleep_for(400ms);
  auto stop = platform::Clock::now();
  cancel();
  runner.join();
  EXPECT_LT(platform::Clock::now() - stop, 1s);
  // Run makes a pass at once and then one every 50 ms, so about 400 / 50 + 1 = 9 warnings are
  // expected. The lower limit leaves room for a slow machine; the upper one would catch a loop
  // that retries without waiting.
  size_t warnings = logs.Count("WARN partition: ensure pass failed, will retry next tick err=\"broken 2026_11: ");
  EXPECT_GE(warnings, 3u);
  EXPECT_LE(warnings, 10u);
}

class PartitionSchemaTest : public lw::testing::DatabaseTest {};

TEST_F(PartitionSchemaTest, TheSchemasTimeSeriesTablesGetTheirMonths) {
  Ensurer e = NewEnsurer(SharedPool(), 3, 24h, FixedClock(kMay15));
  platform::Error err = e.EnsureOnce(Ctx());
  ASSERT_FALSE(err) << err.message();
  // August is the furthest month of a pass from May with three ahead, so a parent listed here got
  // through all its months. The underscores are escaped because LIKE takes a bare one as any
  // character. pg_inherits also holds index partitions, but their generated names do not end in
  // the month.
  auto rows = Pool().Query(Ctx(),
                           "SELECT p.relname::text FROM pg_inherits i "
                           "JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class p ON p.oid = i.inhparent "
                           "WHERE c.relname LIKE '%\\_2027\\_08' ORDER BY 1");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> parents;
  for (const auto& r : *rows) parents.push_back(*r.Get<std::string>(0));
  // The list is exact: another table partitioned by month in the schema has to be added here and
  // in the loop below.
  EXPECT_EQ(parents, (std::vector<std::string>{"detections", "events", "health_metrics", "recordings"}));
  for (const char* t : {"recordings", "events", "detections", "health_metrics"})
    for (const char* m : {"_2027_05", "_2027_06", "_2027_07", "_2027_08", "_default"}) {
      auto row = Pool().QueryOne(Ctx(), "SELECT to_regclass($1) IS NOT NULL", std::string(t) + m);
      ASSERT_TRUE(row.has_value());
      EXPECT_TRUE(*row->Get<bool>(0)) << t << m;
    }

  // Every partition of the recording index, those of the schema and those
  // just made through its DEFAULT partition, carries autovacuum's insert
  // thresholds; the other tables' partitions keep the server's defaults.
  auto opts = Pool().Query(Ctx(),
                           "SELECT p.relname::text, c.relname::text, coalesce(c.reloptions, '{}') FROM pg_inherits i "
                           "JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class p ON p.oid = i.inhparent "
                           "WHERE p.relname IN ('recordings', 'events', 'detections', 'health_metrics') ORDER BY 2");
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  int recordings = 0;
  for (const auto& r : *opts) {
    const std::string parent = *r.Get<std::string>(0), part = *r.Get<std::string>(1);
    const auto got = r.Get<std::vector<std::string>>(2).value_or(std::vector<std::string>{"?"});
    if (parent == "recordings") {
      ++recordings;
      EXPECT_EQ(got, kRecordingsOptions) << part;
    } else {
      EXPECT_EQ(got, std::vector<std::string>{}) << part;
    }
  }
  // The count guards against a query that returns no recordings rows, for which the loop above
  // would check nothing.
  EXPECT_GE(recordings, 6);  // June 2026, the default, May to August 2027
  auto parent = Pool().QueryOne(Ctx(), "SELECT reloptions IS NULL FROM pg_class WHERE relname = 'recordings'");
  ASSERT_TRUE(parent.has_value());
  EXPECT_TRUE(*parent->Get<bool>(0));
}

}  // namespace
}  // namespace lw::partition
