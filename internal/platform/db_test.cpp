/*
 * Drives the database layer against a PostgreSQL server: values sent as parameters and read back,
 * row access, transactions, prepared statements, cancellation, and the limits and shutdown of the
 * connection pool. The fixture's tests share one database made for the whole suite, so tables
 * created by one test stay for the next, and most tests use its pool. Those that exhaust or close
 * a pool connect one of their own. The tests outside the fixture need no database: they use
 * unreachable addresses, malformed settings, or a small loopback server that speaks just enough of
 * the protocol to refuse a login. An Error converts to true when something failed, so EXPECT_FALSE
 * around a call returning one means success.
 */
#include "internal/platform/db.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/testing/pgtest.h"
#include "internal/testing/testing.h"

namespace lw::platform::db {
namespace {

using namespace std::chrono_literals;
using lw::testing::TestDatabase;

// Counts from 1970-01-01 00:00 UTC, with negative values before it. Whole microseconds are the
// finest step a timestamptz keeps, so a Time built here can come back equal.
Time At(int64_t unix_micros) { return Time(std::chrono::microseconds(unix_micros)); }

// The database outlives each single test, and a plain CREATE TABLE fails on a name already taken,
// so tests that create tables must use names no other test here uses.
class DbTest : public ::testing::Test {
 public:
  // Runs once before the first test of the suite, not once per test, so the cost of making a
  // database is paid a single time.
  static void SetUpTestSuite() { db_ = lw::testing::NewEmptyDatabase(); }
  static void TearDownTestSuite() { db_.reset(); }

 protected:
  static Pool& pool() { return db_->pool(); }
  static const std::string& url() { return db_->url(); }
  Context ctx = Context::Background();

  // Sends value as $1, lets the server cast it to the named type and reads the answer back as T,
  // so one call covers both the encoding and the decoding. The cast is pasted into the SQL as
  // text, so it must be a type name and not data. ASSERT macros need a function returning void,
  // hence EXPECT with an early return of T{} on failure.
  template <class T, class V>
  T RoundTrip(const std::string& cast, const V& value) {
    // The failure message after << is evaluated only when the check fails, so error() is not
    // touched on a result that holds a value.
    auto row = pool().QueryOne(ctx, "SELECT $1::" + cast, value);
    EXPECT_TRUE(row.has_value()) << row.error().message();
    if (!row) return T{};
    // The type of row depends on V, so the template keyword is needed for the compiler to read
    // Get<T> as a template call and not as a comparison.
    auto v = row->template Get<T>(0);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : T{};
  }

  static inline std::unique_ptr<TestDatabase> db_;
};

TEST_F(DbTest, TextRoundTrip) {
  // Each text would change if it were pasted into SQL, taken for an array or NULL, or unescaped
  // once too often. The empty string must also stay distinct from NULL, since reading a NULL as a
  // plain std::string is an error.
  for (std::string s : {"", "plain", "it's", "a \"quoted\" word", "back\\slash", "NULL", "null", "ünïcödé ✓",
                        "line\nbreak\ttab", "{not,an,array}", "$1"}) {
    // The same text goes in as a std::string, a view and a C string, which are separate parameter
    // types and must encode alike.
    EXPECT_EQ(RoundTrip<std::string>("text", s), s);
    EXPECT_EQ(RoundTrip<std::string>("text", std::string_view(s)), s);
    EXPECT_EQ(RoundTrip<std::string>("text", s.c_str()), s);
  }
  // Text cannot hold a NUL byte; it is refused, not cut short.
  auto nul = pool().Exec(ctx, "SELECT $1::text, $2::text", "ok", std::string("ab\0cd", 5));
  // Parameters are numbered from 1 as in the SQL, so the second argument is reported as $2. The
  // explicit length 5 is what carries the NUL and the two letters after it into the std::string.
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "db: parameter $2: text contains a NUL byte");
  EXPECT_EQ(RoundTrip<std::string>("text", "after"), "after");
}

TEST_F(DbTest, NumbersAndBooleansRoundTrip) {
  // The two ends of the range catch a sign lost or a digit dropped on the way, which small values
  // would not show.
  for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max()})
    EXPECT_EQ(RoundTrip<int64_t>("bigint", v), v);
  for (int32_t v : {std::numeric_limits<int32_t>::min(), 7, std::numeric_limits<int32_t>::max()})
    EXPECT_EQ(RoundTrip<int32_t>("int", v), v);
  EXPECT_EQ(RoundTrip<int16_t>("smallint", int16_t{-300}), -300);
  // An unsigned int is accepted too and arrives as a bigint.
  EXPECT_EQ(RoundTrip<int64_t>("bigint", 42u), 42);

  // Compared with ==, so no digit may be lost: 1/3 has no short decimal form and 5e-324 is the
  // smallest positive double.
  for (double v : {0.1, -1e300, 1.0 / 3.0, 5e-324, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(RoundTrip<double>("float8", v), v);
  // NaN is not equal to itself, so EXPECT_EQ would fail even on a correct round trip.
  EXPECT_TRUE(std::isnan(RoundTrip<double>("float8", std::nan(""))));
  EXPECT_EQ(RoundTrip<float>("float4", 0.25f), 0.25f);

  EXPECT_TRUE(RoundTrip<bool>("bool", true));
  EXPECT_FALSE(RoundTrip<bool>("bool", false));
}

TEST_F(DbTest, ByteaIsSentAndReadExactly) {
  std::string all;
  // Builds a string holding each byte value from 0 to 255 once, including NUL and bytes that are
  // not valid UTF-8.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The last value is the four characters backslash, x, 4, 1. If it were taken for bytea's hex
  // notation it would arrive as the single byte A, and octet_length would give 1 instead of 4.
  for (const std::string& data : {std::string(), std::string("\0\0x", 3), all, std::string("\\x41")}) {
    auto row = pool().QueryOne(ctx, "SELECT $1::bytea, octet_length($1::bytea)", Bytes{data});
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->Get<Bytes>(0)->data, data);
    // The length is measured by the server, so a fault in sending that is undone again in reading
    // would still show here.
    EXPECT_EQ(*row->Get<int64_t>(1), static_cast<int64_t>(data.size()));
  }
}

TEST_F(DbTest, TimesRoundTripAtMicrosecondPrecision) {
  struct Case {
    Time in;
    Time want;
  } cases[] = {
      {At(0), At(0)},
      {At(1782909296123456), At(1782909296123456)},              // 2026-07-01 12:34:56.123456
      {At(-123456789012345), At(-123456789012345)},              // before 1970
      {At(1782909296123456) + 789ns, At(1782909296123456)},      // nanoseconds dropped
      {Time::max(), Time::max()},                                // infinity
      {Time::min(), Time::min()},                                // -infinity
  };
  // The server keeps microseconds, so 789ns past .123456 reads back as .123456. The two ends of
  // Time's range stand for infinity and -infinity and must map back to themselves.
  for (const auto& c : cases) EXPECT_EQ(RoundTrip<Time>("timestamptz", c.in), c.want);

  // The server reads the parameter as the same instant.
  auto row = pool().QueryOne(ctx, "SELECT $1::timestamptz = '2026-07-01 14:34:56.123456+02'", At(1782909296123456));
  // 14:34:56.123456 at +02 is 12:34:56.123456 UTC, the parameter's instant. The comparison happens
  // on the server, so encoding is checked without relying on the decoder for times.
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(*row->Get<bool>(0));
}

TEST_F(DbTest, ServerTimeTextIsParsed) {
  struct Case {
    std::string sql;
    Time want;
  } cases[] = {
      {"SELECT '2026-07-01 10:00:00+05:30'::timestamptz", At(1782880200000000)},
      {"SELECT '2026-07-01 04:30:00.5'::timestamp", At(1782880200500000)},
      {"SELECT '2026-07-01'::date", At(1782864000000000)},
      {"SELECT 'infinity'::timestamptz", Time::max()},
  };
  // 10:00 at +05:30 is 04:30 UTC, or 1782880200 seconds. A timestamp or date without a zone is
  // read as UTC, so 04:30:00.5 gives half a second more than that, and the bare date gives
  // midnight.
  for (const auto& c : cases) {
    auto row = pool().QueryOne(ctx, c.sql);
    ASSERT_TRUE(row.has_value()) << c.sql;
    EXPECT_EQ(*row->Get<Time>(0), c.want) << c.sql;
  }
  // Offsets other than the session's own UTC, as other sessions print them.
  struct Text {
    std::string_view text;
    Time want;
  } texts[] = {
      {"2026-07-01 10:00:00+05:30", At(1782880200000000)},
      {"2026-07-01 00:00:00-03", At(1782874800000000)},
      {"1900-01-01 00:00:00+00:09:21", At(-2208989361000000)},
      {"2026-07-01T04:30:00.000001Z", At(1782880200000001)},
  };
  // Decode is called directly because the session prints in UTC and would not produce these
  // offsets. The offset is subtracted from the local time: 00:00 at -03 is 03:00 UTC, and
  // +00:09:21 moves the instant 561 seconds earlier, from -2208988800 to -2208989361.
  for (const auto& t : texts) {
    Time got;
    ASSERT_FALSE(detail::Decode(t.text, &got)) << t.text;
    EXPECT_EQ(got, t.want) << t.text;
  }
  // Refused are a month 13, a day February lacks, a year BC, a time without seconds, a year beyond
  // the range and a word. The year 3000 is well formed, but a 64-bit count of nanoseconds from
  // 1970 ends in 2262.
  for (std::string_view bad : {"2026-13-01 00:00:00+00", "2026-02-30", "0044-03-15 00:00:00+00 BC",
                               "2026-07-01 00:00", "3000-01-01 00:00:00+00", "yesterday"}) {
    Time got;
    EXPECT_TRUE(detail::Decode(bad, &got)) << bad;
  }
}

TEST_F(DbTest, ArraysRoundTripWithAwkwardElements) {
  // In array text, quotes, backslashes, commas, braces, outer spaces, the empty string and the
  // word NULL have to be quoted or escaped, or they split an element, vanish or turn into a real
  // NULL.
  std::vector<std::string> texts = {"a",       "b c",   "quote\"d", "back\\slash", "comma,here", "{brace}",
                                    "NULL",    "",      " spaced ", "ünï"};
  EXPECT_EQ(RoundTrip<std::vector<std::string>>("text[]", texts), texts);
  // The literal NULL text stays a text, and every element arrives whole.
  auto row = pool().QueryOne(ctx, "SELECT cardinality($1::text[]), array_position($1::text[], NULL)", texts);
  ASSERT_TRUE(row.has_value());
  // The server must count 10 elements: one split at a comma would make it 11. array_position can
  // search for NULL and itself returns NULL when nothing matches, so nullopt in the second column
  // means that no element became NULL.
  EXPECT_EQ(*row->Get<int64_t>(0), static_cast<int64_t>(texts.size()));
  EXPECT_EQ(*row->Get<std::optional<int64_t>>(1), std::nullopt);

  // A missing element and the text NULL stand side by side and must stay different in both
  // directions: the first is written unquoted, the second quoted.
  std::vector<std::optional<std::string>> with_null = {"x", std::nullopt, "NULL"};
  EXPECT_EQ(RoundTrip<std::vector<std::optional<std::string>>>("text[]", with_null), with_null);
  EXPECT_EQ(RoundTrip<std::vector<std::string>>("text[]", std::vector<std::string>{}), std::vector<std::string>{});

  std::vector<std::string> uuids = {"6f1c1e0a-2b3c-4d5e-8f90-123456789abc", "00000000-0000-0000-0000-000000000000"};
  // The same uuid[] can be written and read as plain strings or as UUID values; the strings come
  // back unchanged because they are already in the server's lower-case hyphenated form.
  EXPECT_EQ(RoundTrip<std::vector<std::string>>("uuid[]", uuids), uuids);
  std::vector<UUID> typed = {*ParseUUID(uuids[0]), UUID{}};
  EXPECT_EQ(RoundTrip<std::vector<UUID>>("uuid[]", typed), typed);
  EXPECT_EQ(RoundTrip<UUID>("uuid", typed[0]), typed[0]);
  EXPECT_EQ(RoundTrip<std::string>("text", typed[0]), uuids[0]);
  std::vector<int64_t> ints = {1, -2, std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(RoundTrip<std::vector<int64_t>>("bigint[]", ints), ints);
  EXPECT_EQ(RoundTrip<std::vector<int32_t>>("int[]", std::vector<int>{3, 4}), (std::vector<int32_t>{3, 4}));
  std::vector<double> reals = {0.5, -1e-10};
  EXPECT_EQ(RoundTrip<std::vector<double>>("float8[]", reals), reals);

  // A NULL element cannot be read into a vector of plain values.
  auto nul = pool().QueryOne(ctx, "SELECT ARRAY['a', NULL]");
  ASSERT_TRUE(nul.has_value());
  EXPECT_FALSE(nul->Get<std::vector<std::string>>(0).has_value());
  // Explicit bounds and multi-dimensional arrays.
  auto bounds = pool().QueryOne(ctx, "SELECT '[0:1]={7,8}'::int[], '{{1,2},{3,4}}'::int[]");
  ASSERT_TRUE(bounds.has_value());
  // The text form starts with the bounds [0:1]=, which are skipped, so the values come back as 7
  // and 8 at the vector's usual indexes. A two-dimensional array has no flat reading and is an
  // error, not a vector of four.
  EXPECT_EQ(*bounds->Get<std::vector<int64_t>>(0), (std::vector<int64_t>{7, 8}));
  EXPECT_FALSE(bounds->Get<std::vector<int64_t>>(1).has_value());
}

TEST_F(DbTest, NullsAndOptionals) {
  std::optional<std::string> none;
  std::optional<int64_t> some = 5;
  // An empty optional and a bare std::nullopt both send NULL, while a filled optional sends its
  // value. The casts give each parameter a type, which a NULL alone does not have.
  auto row = pool().QueryOne(ctx, "SELECT $1::text AS a, $2::bigint AS b, $3::text AS c", none, some, std::nullopt);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(*row->Get<std::optional<std::string>>("a"), std::nullopt);
  EXPECT_EQ(*row->Get<std::optional<int64_t>>("b"), 5);
  // Columns are numbered from 0, so index 2 is c, although its parameter is $3.
  EXPECT_TRUE(row->IsNull(2));
  auto plain = row->Get<std::string>("a");
  // Reading NULL as a plain type is an error rather than an empty string, so the caller cannot
  // mistake one for the other.
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "db: column \"a\" is NULL (read it as an std::optional)");
}

TEST_F(DbTest, RowAccessAndScan) {
  auto rows = pool().Query(ctx, "SELECT g AS n, 'v' || g AS s FROM generate_series(1, 3) g");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> seen;
  for (const Row& r : *rows) {
    int64_t n = 0;
    std::string s;
    // Scan fills its arguments from the columns in order, and the type of each argument decides
    // how that column is decoded.
    ASSERT_FALSE(r.Scan(n, s));
    EXPECT_EQ(s, "v" + std::to_string(n));
    EXPECT_EQ(*r.Get<std::string>("s"), s);
    seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"v1", "v2", "v3"}));

  Row r = (*rows)[0];
  int64_t only = 0;
  // Scan demands exactly as many targets as there are columns, so a column added to a query is
  // noticed instead of being dropped without a word.
  EXPECT_EQ(r.Scan(only).message(), "db: scan of 1 values from a row of 2 columns");
  EXPECT_EQ(r.Get<int64_t>("missing").error().message(), "db: no column \"missing\" in the result");
  // An index past the last column is an error value, not undefined behaviour; the row has columns
  // 0 and 1.
  EXPECT_FALSE(r.Get<int64_t>(5).has_value());
  EXPECT_EQ(r.Get<int64_t>("s").error().message(), "db: column \"s\": invalid integer \"v1\"");
}

TEST_F(DbTest, ExecCountsRowsAndQueryRowHandlesNoRows) {
  ASSERT_TRUE(pool().Exec(ctx, "CREATE TABLE counted (id int PRIMARY KEY, v text)").has_value());
  EXPECT_EQ(*pool().Exec(ctx, "INSERT INTO counted SELECT g, 'x' FROM generate_series(1, 5) g"), 5);
  // Ids 3, 4 and 5 are greater than 2, so three rows are counted. A statement that touches no
  // rows, such as the CREATE INDEX below, counts as 0.
  EXPECT_EQ(*pool().Exec(ctx, "UPDATE counted SET v = $1 WHERE id > $2", "y", 2), 3);
  EXPECT_EQ(*pool().Exec(ctx, "CREATE INDEX ON counted (v)"), 0);

  // QueryRow has two layers: the outer one holds an error if the query failed, the inner one is
  // empty if no row matched. QueryOne folds the second case into the error ErrNoRows, for callers
  // to whom a missing row is a failure.
  auto none = pool().QueryRow(ctx, "SELECT v FROM counted WHERE id = $1", 99);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto one = pool().QueryOne(ctx, "SELECT v FROM counted WHERE id = $1", 99);
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(Is(one.error(), ErrNoRows));
  auto found = pool().QueryRow(ctx, "SELECT v FROM counted WHERE id = $1", 4);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(*(*found)->Get<std::string>(0), "y");
}

TEST_F(DbTest, ServerErrorsCarrySqlstateAndFields) {
  // The constraints are named so that the cases below can compare the reported name with one fixed
  // here instead of one the server makes up.
  ASSERT_FALSE(pool().ExecScript(ctx,
                                 "CREATE TABLE parent (id int PRIMARY KEY);"
                                 "CREATE TABLE child (id int CONSTRAINT child_id_uniq UNIQUE, "
                                 "  pid int CONSTRAINT child_pid_fk REFERENCES parent(id), "
                                 "  n int CONSTRAINT child_n_positive CHECK (n > 0));"
                                 "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1, 1, 1);"));
  // pred is the one predicate that must accept the error; nullptr means none of the three may.
  struct Case {
    std::string sql;
    std::string state;
    std::string constraint;
    bool (*pred)(const Error&);
  } cases[] = {
      {"INSERT INTO child VALUES (1, 1, 1)", "23505", "child_id_uniq", IsUniqueViolation},
      {"INSERT INTO child VALUES (2, 7, 1)", "23503", "child_pid_fk", IsForeignKeyViolation},
      {"INSERT INTO child VALUES (3, 1, -1)", "23514", "child_n_positive", IsCheckViolation},
      {"SELECT * FROM no_such_table", "42P01", "", nullptr},
  };
  // Each insert breaks one rule only: id 1 is taken, parent 7 does not exist, -1 is not positive.
  // Since they all fail, the cases do not affect each other.
  for (const auto& c : cases) {
    auto r = pool().Exec(ctx, c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(SQLState(r.error()), c.state) << c.sql;
    const DBError* d = As<DBError>(r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->constraint, c.constraint);
    EXPECT_EQ(r.error().message(), "ERROR: " + d->message + " (SQLSTATE " + c.state + ")");
    // Compares function pointers, so for each case the matching predicate must say yes and the
    // others no. For the missing table no pointer equals nullptr, and all three must say no.
    for (auto pred : {IsUniqueViolation, IsForeignKeyViolation, IsCheckViolation})
      EXPECT_EQ(pred(r.error()), pred == c.pred) << c.sql;
    // Wrapped errors keep their fields.
    EXPECT_EQ(SQLState(Errorf("store: %w", r.error())), c.state);
  }
  auto dup = pool().Exec(ctx, "INSERT INTO child VALUES (1, 1, 1)");
  EXPECT_EQ(As<DBError>(dup.error())->detail, "Key (id)=(1) already exists.");
  EXPECT_EQ(As<DBError>(dup.error())->table, "child");
  // An error that did not come from the server has no SQLSTATE, and asking for it gives an empty
  // string instead of failing.
  EXPECT_EQ(SQLState(Error::New("plain")), "");
}

TEST_F(DbTest, ScriptRunsAsOneTransaction) {
  // The division by zero comes last, after two statements that succeeded, so the table can be
  // absent afterwards only if the whole script was undone.
  Error err = pool().ExecScript(ctx, "CREATE TABLE half (x int); INSERT INTO half VALUES (1); SELECT 1/0;");
  ASSERT_TRUE(err);
  EXPECT_EQ(SQLState(err), "22012");
  // to_regclass gives NULL for an unknown table instead of raising an error, so the check itself
  // does not fail when the table is missing.
  auto exists = pool().QueryOne(ctx, "SELECT to_regclass('half') IS NOT NULL");
  EXPECT_FALSE(*exists->Get<bool>(0));
  // A script of nothing but white space is no error.
  EXPECT_FALSE(pool().ExecScript(ctx, "  \n "));
}

TEST_F(DbTest, TransactionsCommitOrRollBack) {
  ASSERT_TRUE(pool().Exec(ctx, "CREATE TABLE ledger (id int PRIMARY KEY)").has_value());
  // Goes through the pool and not through a transaction object, so it sees only what has been
  // committed.
  auto count = [&] { return *pool().QueryOne(ctx, "SELECT count(*) FROM ledger")->Get<int64_t>(0); };
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO ledger VALUES (1)").has_value());
    // The transaction sees its own uncommitted row, which shows that the insert did happen before
    // being undone.
    EXPECT_EQ(*tx->QueryOne(ctx, "SELECT count(*) FROM ledger")->Get<int64_t>(0), 1);
  }  // destroyed without commit
  EXPECT_EQ(count(), 0);

  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO ledger VALUES (2)").has_value());
    // Commit ends the transaction even though the object lives on: later statements and a second
    // Commit get ErrTxDone, while Rollback does nothing and reports no error, so it can be called
    // on the way out regardless.
    EXPECT_FALSE(tx->Commit());
    auto after = tx->Exec(ctx, "INSERT INTO ledger VALUES (3)");
    EXPECT_TRUE(Is(after.error(), ErrTxDone));
    EXPECT_TRUE(Is(tx->Commit(), ErrTxDone));
    EXPECT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(count(), 1);

  // A failed statement dooms the transaction: COMMIT must not look like success.
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO ledger VALUES (4)").has_value());
    // Row 2 was committed above, so this breaks the primary key. PostgreSQL then answers COMMIT
    // with a rollback and no error, which Commit has to turn into ErrTxRolledBack; row 4 is lost
    // too and the count stays 1.
    EXPECT_TRUE(IsUniqueViolation(tx->Exec(ctx, "INSERT INTO ledger VALUES (2)").error()));
    EXPECT_TRUE(Is(tx->Commit(), ErrTxRolledBack));
  }
  EXPECT_EQ(count(), 1);

  // Code written against Querier runs inside and outside a transaction.
  auto insert = [&](Querier& q, int id) { return q.Exec(ctx, "INSERT INTO ledger VALUES ($1)", id).has_value(); };
  EXPECT_TRUE(insert(pool(), 10));
  {
    auto tx = pool().Begin(ctx);
    // This transaction is dropped without a commit, so row 11 goes away while row 10, inserted
    // through the pool, stays: with row 2 that makes 2.
    EXPECT_TRUE(insert(*tx, 11));
  }
  EXPECT_EQ(count(), 2);
}

// Rows handed over one at a time arrive in order with their binary values:
// times on both sides of the server's 2000 epoch at microsecond precision,
// negative and large integers, both booleans, text as bytes and NULLs.
// A callback's error stops the statement: the error comes back, the
// transaction is over, and the pool goes on serving.
TEST_F(DbTest, RowsHandedOverOneAtATimeInBinary) {
  // The fourth and fifth values are the last microsecond before 2000-01-01 UTC and that midnight
  // itself, where the sign of the binary value changes.
  const std::vector<int64_t> micros = {-1'000'000'000'000'000, -1, 0, 946'684'799'999'999, 946'684'800'000'000,
                                       1'781'234'567'890'123};
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  std::vector<int64_t> got_micros, got_ints;
  std::vector<bool> got_flags;
  std::vector<std::string> got_text;
  int nulls = 0;
  // The parameters follow the callback. WITH ORDINALITY numbers the elements from 1, and ORDER BY
  // on that number is what makes the order of the rows certain.
  auto n = tx->EachBinary(
      ctx,
      "SELECT to_timestamp(0) + m * interval '1 microsecond', 1 - m * 3, m % 2 = 0,"
      "       'row ' || i, CASE WHEN i = 3 THEN NULL ELSE i END::int8 AS maybe"
      "  FROM unnest($1::int8[]) WITH ORDINALITY AS u(m, i) ORDER BY i",
      [&](const Row& r) -> Error {
        // LW_TRY leaves the callback with the error when decoding fails, which is why the lambda
        // names Error as its return type. Raw gives the column's bytes undecoded, so the caller
        // must pick the Binary function that fits the column's type.
        LW_TRY(Time t, BinaryTime(*r.Raw(0)));
        got_micros.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
        LW_TRY(int64_t v, BinaryInt64(*r.Raw(1)));
        got_ints.push_back(v);
        LW_TRY(bool f, BinaryBool(*r.Raw(2)));
        got_flags.push_back(f);
        got_text.emplace_back(*r.Raw(3));
        // A NULL column has no bytes at all, so Raw is empty and must be tested before it is
        // dereferenced. Only the row with i = 3 has one here.
        if (!r.Raw(4)) ++nulls;
        return {};
      },
      micros);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(micros.size()));
  EXPECT_EQ(got_micros, micros);
  for (size_t i = 0; i < micros.size(); ++i) {
    EXPECT_EQ(got_ints[i], 1 - micros[i] * 3);
    // For -1 the remainder is -1 both in SQL and in C++, so negative odd numbers count as not even
    // on both sides.
    EXPECT_EQ(got_flags[i], micros[i] % 2 == 0);
    EXPECT_EQ(got_text[i], "row " + std::to_string(i + 1));
  }
  EXPECT_EQ(nulls, 1);
  EXPECT_FALSE(tx->Commit());

  // Values of the wrong size and times the clock cannot hold are refused.
  EXPECT_FALSE(BinaryInt64("1234").has_value());
  // The binary forms have fixed sizes, 8 bytes for a bigint or a timestamptz and 1 for a bool, so
  // 4, 9 and 0 bytes are refused instead of being read short or past the end.
  EXPECT_FALSE(BinaryTime(std::string(9, '\0')).has_value());
  EXPECT_FALSE(BinaryBool("").has_value());
  // Unlike the text decoder, which maps infinity to Time::max(), BinaryTime treats it as out of
  // range. The callback passes that error on, and EachBinary returns it unchanged.
  auto inf = pool().Begin(ctx);
  auto r = inf->EachBinary(ctx, "SELECT 'infinity'::timestamptz UNION ALL SELECT '-infinity'",
                           [&](const Row& row) -> Error { return BinaryTime(*row.Raw(0)).error(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "db: timestamp out of range");

  // Stopping early: only the rows before the error were handed over.
  int seen = 0;
  auto stop = pool().Begin(ctx);
  auto stopped = stop->EachBinary(ctx, "SELECT g FROM generate_series(1, 100000) g", [&](const Row&) -> Error {
    // The fifth call returns the error and is itself counted, so seen stops at 5 out of 100000
    // rows.
    return ++seen == 5 ? Error::New("enough") : Error();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, 5);
  // After the callback's error the transaction accepts no more statements, even though its object
  // still exists; the next query therefore goes through the pool.
  EXPECT_FALSE(stop->Exec(ctx, "SELECT 1").has_value());
  EXPECT_EQ(*pool().QueryOne(ctx, "SELECT 41 + 1")->Get<int64_t>(0), 42);

  // A failing statement gives the server's error.
  auto bad = pool().Begin(ctx);
  // The server fails at g = 3, where g - 3 is zero; 22012 is the SQLSTATE for division by zero.
  auto failed = bad->EachBinary(ctx, "SELECT 1 / (g - 3) FROM generate_series(1, 5) g", [](const Row&) {
    return Error();
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(SQLState(failed.error()), "22012");
}

// Statements with parameters apart are prepared once per connection and
// then only executed. Other parameter types for the same text, a table
// altered under a prepared statement and a statement the server refuses
// behave as they would unprepared.
TEST_F(DbTest, StatementsArePreparedOncePerConnection) {
  // One connection is held for the whole test because prepared statements belong to a session, and
  // pg_prepared_statements lists only those of the session that asks.
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  const std::string sql = "SELECT $1::int8 + 1";
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(*conn->QueryOne(ctx, sql, i)->Get<int64_t>(0), i + 1);
  // The counting query has a parameter of its own, but its text differs from the one searched for,
  // so it does not count itself.
  auto prepared = [&](const std::string& text) {
    return *conn->QueryOne(ctx, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", text)
                ->Get<int64_t>(0);
  };
  EXPECT_EQ(prepared(sql), 1);
  // The same SQL text now comes with a string instead of an int64_t. A statement prepared for one
  // parameter type must not be fed the bytes of another; the cast still turns "41" into 41, giving
  // 42.
  EXPECT_EQ(*conn->QueryOne(ctx, sql, std::string("41"))->Get<int64_t>(0), 42);

  ASSERT_TRUE(conn->Exec(ctx, "CREATE TABLE shape (a int)").has_value());
  ASSERT_TRUE(conn->Exec(ctx, "INSERT INTO shape VALUES (1)").has_value());
  const std::string read = "SELECT * FROM shape WHERE a = $1";
  // The size of a row is its number of columns, not of rows.
  EXPECT_EQ(conn->QueryOne(ctx, read, 1)->size(), 1);
  // SELECT * now yields two columns where the prepared statement promised one. PostgreSQL refuses
  // to run such a statement with its old result type, so the connection has to prepare it anew for
  // the next query to succeed.
  ASSERT_TRUE(conn->Exec(ctx, "ALTER TABLE shape ADD COLUMN b text DEFAULT 'x'").has_value());
  auto wider = conn->QueryOne(ctx, read, 1);
  ASSERT_TRUE(wider.has_value()) << wider.error().message();
  EXPECT_EQ(wider->size(), 2);

  auto refused = conn->Query(ctx, "SELEC $1", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(SQLState(refused.error()), "42601");
  // After a refused statement the connection still works, including for the text prepared earlier.
  EXPECT_EQ(*conn->QueryOne(ctx, sql, int64_t{1})->Get<int64_t>(0), 2);
}

TEST_F(DbTest, AdvisoryLockSerialisesTransactions) {
  // The key is derived from the name alone, so callers that use the same name meet on the same
  // lock.
  const int64_t key = AdvisoryLockKey("lumenward.test.lock");
  EXPECT_EQ(key, AdvisoryLockKey("lumenward.test.lock"));
  EXPECT_NE(key, AdvisoryLockKey("lumenward.test.lock2"));

  auto first = pool().Begin(ctx);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->AdvisoryLock(ctx, key));

  std::atomic<bool> second_locked{false};
  std::thread other([&] {
    // The second transaction needs its own connection, because one session may take an advisory
    // lock it already holds again without waiting. An ASSERT that fails here leaves only the
    // thread's lambda, not the test.
    auto second = pool().Begin(ctx);
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(second->AdvisoryLock(ctx, key));
    second_locked = true;
    EXPECT_FALSE(second->Commit());
  });
  // Gives the other thread time to reach the lock and block there. If it were slower than this,
  // the next check would still hold, so a slow machine does not break the test.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_locked.load());
  // The lock lasts as long as the transaction, so this commit is what lets the second one through;
  // joining before it would wait forever.
  ASSERT_FALSE(first->Commit());
  other.join();
  EXPECT_TRUE(second_locked.load());
}

TEST_F(DbTest, DeadlineCancelsTheStatementOnTheServer) {
  // The deadline is 100ms and the statement sleeps 30 seconds, so returning in under 2 seconds can
  // only mean that it was broken off.
  auto [tctx, cancel] = WithTimeout(ctx, 100ms);
  auto start = Clock::now();
  auto r = pool().Exec(tctx, "SELECT pg_sleep(30), 'lw-sleep-marker'");
  auto took = Clock::now() - start;
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(took, 2s);

  // The pool still works, and the server stopped the statement.
  bool gone = false;
  // The server needs a moment to act on the cancellation, so the view is polled for up to 50 times
  // 50ms, about 2.5 seconds.
  for (int i = 0; i < 50 && !gone; ++i) {
    // The marker is split in two so that this query's own text does not contain it. The view also
    // shows the last statement of an idle backend, so the count falls to 0 once the sleeping
    // backend has exited or moved on to another statement.
    auto n = pool().QueryOne(ctx,
                             "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%lw-sleep-' || 'marker%' "
                             "AND pid <> pg_backend_pid()");
    ASSERT_TRUE(n.has_value()) << n.error().message();
    gone = *n->Get<int64_t>(0) == 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(DbTest, CancelInsideTransactionClosesItsConnection) {
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  auto [cctx, cancel] = WithCancel(ctx);
  // The main thread is blocked inside Exec, so the cancel has to come from another one; 100ms lets
  // the statement reach the server first.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = tx->Exec(cctx, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // Breaking off a statement closes the connection, so even a live context cannot continue this
  // transaction. The first Commit reports the closed connection and ends the transaction, and the
  // second therefore finds it done.
  EXPECT_TRUE(Is(tx->Exec(ctx, "SELECT 1").error(), ErrConnClosed));
  EXPECT_TRUE(Is(tx->Commit(), ErrConnClosed));
  EXPECT_TRUE(Is(tx->Commit(), ErrTxDone));

  // An already-ended context is refused before anything is sent.
  auto done = pool().Exec(cctx, "SELECT 1");
  EXPECT_TRUE(Is(done.error(), ErrCanceled));
  EXPECT_EQ(*pool().QueryOne(ctx, "SELECT 41 + 1")->Get<int64_t>(0), 42);
}

TEST_F(DbTest, ServerSideDisconnectOfIdleConnectionIsSurvived) {
  auto pid = pool().QueryOne(ctx, "SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.has_value());
  // The backend that answered the query; its connection went back to the pool when the query ended
  // and is now idle there.
  int64_t victim = *pid->Get<int64_t>(0);
  // Kill every idle connection of the pool from a connection of its own.
  auto admin = Open(ctx, url());
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  ASSERT_TRUE(admin->Exec(ctx, "SELECT pg_terminate_backend($1)", victim).has_value());
  bool gone = false;
  // pg_terminate_backend only sends a signal, so the loop waits up to 100 times 20ms for the
  // backend to leave the view.
  for (int i = 0; i < 100 && !gone; ++i) {
    auto n = admin->QueryOne(ctx, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", victim);
    ASSERT_TRUE(n.has_value());
    gone = *n->Get<int64_t>(0) == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(gone);
  // The backend leaves the activity view just before its socket closes.
  std::this_thread::sleep_for(200ms);
  // The first query may be offered the dead connection and must still succeed, so the pool has to
  // notice and replace it. The later ones show that no broken connection is left behind.
  for (int i = 0; i < 3; ++i) {
    auto r = pool().QueryOne(ctx, "SELECT 1");
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

// Takes every connection a pool may open; fewer when one cannot be had.
std::vector<Conn> holdEveryConnection(Pool& pool) {
  std::vector<Conn> held;
  // The context has no deadline, so this would block forever if someone else kept a connection of
  // the same pool. Each Conn gives its connection back when destroyed, so the returned vector
  // alone keeps the pool exhausted.
  for (int i = 0; i < pool.max_conns(); ++i) {
    auto c = pool.Acquire(Context::Background());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) break;
    held.push_back(std::move(*c));
  }
  return held;
}

TEST_F(DbTest, AcquireWaitsAtTheLimitAndCloseWaitsForConnections) {
  // A pool of its own, because this test uses up every connection and then closes the pool, which
  // would break the shared one for later tests.
  auto p = Connect(ctx, url());
  ASSERT_TRUE(p.has_value());
  Pool& local = **p;
  std::vector<Conn> held = holdEveryConnection(local);
  ASSERT_EQ(static_cast<int>(held.size()), local.max_conns());
  auto [tctx, cancel] = WithTimeout(ctx, 100ms);
  auto waited = local.Acquire(tctx);
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));

  // A connection given back goes to a waiting caller.
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    held.pop_back();
  });
  auto got = local.Acquire(ctx);
  giver.join();
  ASSERT_TRUE(got.has_value());
  held.push_back(std::move(*got));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    local.Close();
    closed = true;
  });
  // Close has to block as long as connections are out, yet it already refuses new work: the Exec
  // below fails with ErrPoolClosed instead of queueing for a connection. Clearing held gives the
  // last ones back and lets Close return.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(closed.load());
  EXPECT_TRUE(Is(local.Exec(ctx, "SELECT 1").error(), ErrPoolClosed));
  held.clear();
  closer.join();
  EXPECT_TRUE(closed.load());
}

// Connections given back go to the callers waiting for one in the order they
// came; a caller that gave up is passed over without losing the connection,
// a connection closed on its way back (left inside a transaction) leaves
// room for a waiter to open another, and closing the pool sends waiters away.
TEST_F(DbTest, WaitersAreServedInTurnAndNoConnectionIsLost) {
  auto p = Connect(ctx, url());
  ASSERT_TRUE(p.has_value());
  Pool& local = **p;
  std::vector<Conn> held = holdEveryConnection(local);
  ASSERT_EQ(static_cast<int>(held.size()), local.max_conns());

  // Guards served and got, which the waiter threads write while the test reads served.
  std::mutex mu;
  std::vector<std::string> served;  // in the order the waiters got one
  // Keeps each connection a waiter receives. If it were dropped at the end of the thread it would
  // go on to the next in line, and the order could no longer be checked one step at a time.
  std::vector<Conn> got;
  auto [quitter_ctx, quit] = WithCancel(ctx);
  // Starts a thread that asks for a connection and records its name, with the error's text after
  // it if it got none. The name and context are copied into the thread because waiter's parameters
  // are gone once it returns.
  auto waiter = [&](std::string name, Context wctx) {
    return std::thread([&, name, wctx] {
      auto c = local.Acquire(wctx);
      std::lock_guard lk(mu);
      served.push_back(c ? name : name + ": " + c.error().message());
      if (c) got.push_back(std::move(*c));
    });
  };
  std::vector<std::thread> waiters;
  for (const char* name : {"first", "quitter", "third", "fourth"}) {
    waiters.push_back(waiter(name, std::string(name) == "quitter" ? quitter_ctx : ctx));
    // Without the pause the threads could reach Acquire in any order, and the expected order would
    // mean nothing.
    std::this_thread::sleep_for(50ms);  // queued in this order
  }
  auto servedNow = [&] {
    std::lock_guard lk(mu);
    return served;
  };
  quit();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(servedNow(), (std::vector<std::string>{"quitter: context canceled"}));

  held.pop_back();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(servedNow(), (std::vector<std::string>{"quitter: context canceled", "first"}));

  // Closed on its way back: the next waiter opens a new connection.
  ASSERT_TRUE(held.back().Exec(ctx, "BEGIN").has_value());
  // The open BEGIN makes this connection unfit for reuse, so it is closed and the number of open
  // ones falls by one. The quitter stood before third in the queue, so third being served also
  // shows that it was skipped.
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(servedNow(), (std::vector<std::string>{"quitter: context canceled", "first", "third"}));

  // Closing sends the last waiter away, and waits for every connection.
  std::thread closer([&] { local.Close(); });
  // Index 3 is the fourth waiter. It is joined before any connection is given back, so it can
  // finish only because Close turned it away.
  waiters[3].join();
  EXPECT_EQ(servedNow().back(), "fourth: db: pool closed");
  // The fourth thread was already joined, and joining it twice would throw, hence the test for
  // joinable.
  for (auto& t : waiters)
    if (t.joinable()) t.join();
  // Connections sit in two places by now, in held and, for first and third, in got; Close returns
  // only after both are cleared.
  held.clear();
  got.clear();
  closer.join();
}

TEST(DbConnect, RefusesOnlyBadSettingsAndOpensNothing) {
  Context ctx = Context::Background();
  // A valid URL to a server that does not exist: nothing is dialled yet.
  auto lazy = Connect(ctx, "postgres://u:pw@127.0.0.1:1/db?sslmode=disable");
  // Connect checks the settings and nothing more; the failure to reach the server shows only at
  // the first statement.
  ASSERT_TRUE(lazy.has_value());
  auto r = (*lazy)->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());

  // In turn: an unknown sslmode, a port above 65535, an unknown setting and an IPv6 address
  // without its closing bracket.
  for (const char* bad : {"postgres://u@h/db?sslmode=sometimes", "postgres://u@h:99999/db",
                          "postgres://u@h/db?no_such_setting=1", "postgres://[::1/db"}) {
    auto p = Connect(ctx, bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_TRUE(p.error().message().starts_with("db pool: ")) << p.error().message();
  }
}

// A server that asks for a password and refuses it, as a server with
// password authentication does for a wrong one.
class RefusingServer {
 public:
  // The thread starts last because Serve reads fd_ at once.
  RefusingServer() {
    auto l = lw::testing::ListenLoopback(4);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown makes the blocked accept fail, which ends Serve. Only then can the join return,
  // and it must come before the members the thread uses are destroyed.
  ~RefusingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // The body of the last password message, with the NUL that ends it on the wire. The server
  // thread writes it before sending the refusal, so a client that has seen the refusal finds it
  // filled.
  std::string received;

 private:
  // A socket read may return fewer bytes than asked for, so this goes on until n have arrived.
  // False means that the peer closed or the read failed, and buf may then be partly filled.
  static bool ReadFull(int c, char* buf, size_t n) {
    while (n > 0) {
      ssize_t k = read(c, buf, n);
      if (k <= 0) return false;
      buf += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Lengths in the protocol are big-endian and may lie at any address, such as head + 1, so the
  // bytes are copied out instead of being read through a cast pointer.
  static uint32_t Be32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }
  static std::string Be32Text(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char*>(&v), 4);
  }
  // Handles one connection after another and returns once accept fails, which the destructor
  // brings about.
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Refuse(c);
      close(c);
    }
  }
  void Refuse(int c) {
    // Messages after the start-up packet begin with one type byte and a four-byte length; the
    // start-up packet has the length only, so just four of the five bytes are read for it.
    char head[5];
    // Start-up packet: length, then the rest.
    if (ReadFull(c, head, 4)) {
      // The length counts its own four bytes, so they are taken off to get what is still to be
      // read.
      std::string rest(Be32(head) - 4, '\0');
      if (ReadFull(c, rest.data(), rest.size())) {
        // The length is 8: four bytes for itself and four for the code 3. The type byte R is not
        // counted.
        std::string ask = "R" + Be32Text(8) + Be32Text(3);  // cleartext password, please
        (void)!write(c, ask.data(), ask.size());
        if (ReadFull(c, head, 5)) {
          std::string pw(Be32(head + 1) - 4, '\0');
          if (ReadFull(c, pw.data(), pw.size())) received = pw;
          // An error message is a list of fields, each a letter, a text and a NUL, with one more
          // NUL at the end. The NULs are added as single chars because a string literal would end
          // at them.
          std::string body = std::string("SFATAL") + '\0' + "C28P01" + '\0' +
                             "Mpassword authentication failed for user \"u\"" + '\0' + '\0';
          // The 4 added to the body's size is the length field itself.
          std::string msg = "E" + Be32Text(static_cast<uint32_t>(body.size() + 4)) + body;
          (void)!write(c, msg.data(), msg.size());
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(DbConnect, PasswordNeverAppearsInErrors) {
  Context ctx = Context::Background();
  const std::string secret = "S3cr%zzet";  // malformed percent-encoding on purpose
  const std::string plain = "Hunter2Secret";
  {
    RefusingServer server;
    std::string url = "postgres://u:" + plain + "@127.0.0.1:" + std::to_string(server.port()) + "/db?sslmode=disable";
    auto p = Connect(ctx, url);
    ASSERT_TRUE(p.has_value());
    // Connect alone would pass even with a wrong password, so a statement is run to force the
    // login. Open below logs in at once and is checked separately.
    auto r = (*p)->Exec(ctx, "SELECT 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("password authentication failed"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find(plain), std::string::npos) << r.error().message();
    auto o = Open(ctx, url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message().find(plain), std::string::npos) << o.error().message();
    // Without this the test would also pass if the password had been lost on the way. Only the
    // beginning is compared because the received body ends in a NUL.
    EXPECT_EQ(server.received.substr(0, plain.size()), plain);  // it was really sent
  }
  // The password is placed where each stage of failure might quote it: malformed escapes, an
  // unknown setting with the password as its value, a query parameter, a server that cannot be
  // reached, and the key=value form with a bad sslmode.
  for (const std::string& url : {
           "postgres://u:" + secret + "@127.0.0.1:1/db?sslmode=disable",
           "postgres://u:" + plain + "@127.0.0.1:1/db?sslmode=disable&bogus=" + plain,
           "postgres://u@127.0.0.1:1/db?password=" + plain + "&sslmode=disable",
           "postgres://u:" + plain + "@127.0.0.1:1/db?sslmode=disable",
           "host=127.0.0.1 port=1 password=" + plain + " sslmode=nope",
       }) {
    auto p = Connect(ctx, url);
    // Bad settings fail in Connect, good ones at the first statement; whichever fails supplies the
    // text to search.
    std::string text = p ? (*p)->Exec(ctx, "SELECT 1").error().message() : p.error().message();
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(plain), std::string::npos) << text;
    // Searches for the part before the broken escape, so an error that quotes the password only up
    // to the percent sign is caught as well.
    EXPECT_EQ(text.find("S3cr"), std::string::npos) << text;
  }
}

TEST(DbHelpers, QuoteIdentifier) {
  EXPECT_EQ(QuoteIdentifier("events"), "\"events\"");
  // A double quote inside the name is doubled, which keeps it from ending the identifier early.
  // Case and spaces stay as they are, since PostgreSQL folds only unquoted names to lower case.
  EXPECT_EQ(QuoteIdentifier("we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(QuoteIdentifier("Mixed Case"), "\"Mixed Case\"");
}

}  // namespace
}  // namespace lw::platform::db
