// The PostgreSQL database layer, over libpq. Everything here lives in the
// namespace lw::platform::db:
//
//   namespace db = lw::platform::db;
//   LW_TRY(auto pool, db::Connect(ctx, url));           // opens nothing yet
//   LW_TRY(auto n, pool->Exec(ctx, "UPDATE cameras SET name = $1 WHERE id = $2", name, id));
//   LW_TRY(auto rows, pool->Query(ctx, "SELECT id, name FROM cameras WHERE tenant_id = $1", tid));
//   for (const db::Row& r : rows) { std::string id, name; LW_CHECK(r.Scan(id, name)); }
//   LW_TRY(auto row, pool->QueryRow(ctx, "SELECT ...", ...));   // std::optional<Row>
//   LW_TRY(db::Tx tx, pool->Begin(ctx));                  // rolled back unless committed
//   LW_CHECK(tx.Exec(ctx, "...", ...));
//   LW_CHECK(tx.Commit());
//
// Statements are always sent with their parameters apart ($1, $2, ...), never
// with values spliced into the SQL text. Arguments may be: text
// (std::string, std::string_view, const char*), integers, double, bool,
// Bytes (bytea), Time (timestamptz), UUID, std::optional<T> and std::nullopt
// (NULL), and std::vector of text, UUIDs, integers or doubles (sent as an
// array literal such as {"a","b c"}). UUIDs and JSON documents may also be
// passed as their text; the server converts text to the column's type (add
// a cast such as $1::uuid or $1::jsonb where the type cannot be inferred).
//
// Results are read as text and converted by Row::Get<T> and Row::Scan:
// std::string, int64_t, int32_t, int16_t, double, float, bool, Time, Bytes,
// UUID, std::vector<std::string>, std::vector<UUID>, std::vector<std::optional<std::string>>,
// std::vector<int64_t>, std::vector<int32_t>, std::vector<double>,
// std::vector<float>, and std::optional<T> of each for NULL-able columns.
// Every connection uses DateStyle ISO, time zone UTC and client encoding
// UTF8, so time values are read exactly.
//
// Every call takes a Context: when it ends while a statement runs, the
// statement is cancelled on the server, the call returns the context's error
// (Is(err, ErrCanceled) or Is(err, ErrDeadlineExceeded)) and the connection
// is closed rather than reused. Server errors carry a DBError (As<DBError>)
// with the SQLSTATE and the server's fields.
//
// Pool, Conn and Tx are all a Querier, so code that only runs statements can
// take a `Querier&` and work inside or outside a transaction. A Pool is safe
// for concurrent use; a Conn or Tx belongs to one task at a time. A result
// is held in memory whole: bound large reads with LIMIT or paging.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/platform/uuid.h"

namespace lw::platform::db {

// ---- Errors ----------------------------------------------------------------

// The fields of an error reported by the server. Its Error text is
// "<severity>: <message> (SQLSTATE <code>)".
struct DBError {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string code;      // the SQLSTATE, such as "23505"
  std::string message;
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
  // 1-based character position of the error in the statement text; 0 when
  // the server gave none.
  int position = 0;
};

// "no rows in result set": QueryOne found no row.
extern const Error ErrNoRows;
// "db: pool closed": the pool was closed before the call.
extern const Error ErrPoolClosed;
// "db: connection closed": an earlier failure or cancellation closed the
// connection of this Conn or Tx.
extern const Error ErrConnClosed;
// "db: transaction already committed or rolled back".
extern const Error ErrTxDone;
// "db: commit unexpectedly resulted in rollback": COMMIT of a transaction in
// which a statement had failed.
extern const Error ErrTxRolledBack;

// The SQLSTATE of the first DBError in err's chain; empty when there is none.
std::string SQLState(const Error& err);
bool IsUniqueViolation(const Error& err);      // 23505
bool IsForeignKeyViolation(const Error& err);  // 23503
bool IsCheckViolation(const Error& err);       // 23514

// ---- Values ----------------------------------------------------------------

// A bytea value (any bytes, sent in binary form).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// An SQL identifier in double quotes, inner quotes doubled: for the rare
// statements (DDL) where a name cannot be a parameter.
std::string QuoteIdentifier(std::string_view name);

// A stable 64-bit key for pg_advisory_xact_lock / pg_advisory_lock derived
// from a text (FNV-1a); the same text gives the same key in every process.
int64_t AdvisoryLockKey(std::string_view text);

// ---- Parameters ------------------------------------------------------------

// One statement parameter: NULL, or a value in text or binary form.
class Param {
 public:
  Param() = default;  // NULL
  // A text value copied into the parameter.
  static Param Text(std::string text, uint32_t type_oid = 0);
  // A text value that stays owned by the caller (NUL-terminated).
  static Param TextRef(const std::string& text, uint32_t type_oid = 0);
  // A binary value that stays owned by the caller.
  static Param BinaryRef(std::string_view data, uint32_t type_oid);

  bool is_null() const { return null_; }
  const char* data() const { return ref_ != nullptr ? ref_ : owned_.c_str(); }
  int length() const { return static_cast<int>(ref_ != nullptr ? len_ : owned_.size()); }
  int format() const { return binary_ ? 1 : 0; }
  uint32_t type_oid() const { return oid_; }

 private:
  bool null_ = true;
  bool binary_ = false;
  uint32_t oid_ = 0;
  const char* ref_ = nullptr;
  size_t len_ = 0;
  std::string owned_;
};

Param ToParam(std::nullopt_t);
Param ToParam(const std::string& v);
Param ToParam(std::string_view v);
Param ToParam(const char* v);
Param ToParam(bool v);
Param ToParam(double v);
Param ToParam(Time v);
Param ToParam(const Bytes& v);
Param ToParam(const UUID& v);
Param ToParam(const Param& p);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <Integer T>
Param ToParam(T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Param::Text(std::string(buf, r.ptr));
}

template <class T>
Param ToParam(const std::optional<T>& v) {
  if (!v) return Param();
  return ToParam(*v);
}

namespace detail {
// Array literal elements: text always in double quotes, numbers bare.
void AppendArrayElement(std::string& out, std::string_view v);
void AppendArrayElement(std::string& out, double v);
void AppendArrayElement(std::string& out, const UUID& v);
template <Integer T>
void AppendArrayElement(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <class T>
void AppendArrayElement(std::string& out, const std::optional<T>& v) {
  if (!v) out += "NULL";
  else AppendArrayElement(out, *v);
}
}  // namespace detail

template <class T>
Param ToParam(const std::vector<T>& v) {
  std::string lit = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) lit += ',';
    detail::AppendArrayElement(lit, v[i]);
  }
  lit += '}';
  return Param::Text(std::move(lit));
}

// ---- Rows ------------------------------------------------------------------

namespace detail {
struct PgResult;
struct ConnImpl;
struct PoolState;

Error Decode(std::string_view text, std::string* out);
Error Decode(std::string_view text, int64_t* out);
Error Decode(std::string_view text, int32_t* out);
Error Decode(std::string_view text, int16_t* out);
Error Decode(std::string_view text, double* out);
Error Decode(std::string_view text, float* out);
Error Decode(std::string_view text, bool* out);
Error Decode(std::string_view text, Time* out);
Error Decode(std::string_view text, Bytes* out);
Error Decode(std::string_view text, UUID* out);
Error Decode(std::string_view text, std::vector<UUID>* out);
Error Decode(std::string_view text, std::vector<std::string>* out);
Error Decode(std::string_view text, std::vector<std::optional<std::string>>* out);
Error Decode(std::string_view text, std::vector<int64_t>* out);
Error Decode(std::string_view text, std::vector<int32_t>* out);
Error Decode(std::string_view text, std::vector<double>* out);
Error Decode(std::string_view text, std::vector<float>* out);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One row of a result. Cheap to copy; stays valid after its connection went
// back to the pool.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const detail::PgResult> res, int row) : res_(std::move(res)), row_(row) {}

  // The number of columns.
  int size() const;
  // The index of the column named `name`, or -1.
  int Column(std::string_view name) const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const;
  // The column's text as the server sent it; nullopt for NULL.
  std::optional<std::string_view> Raw(int col) const;

  // The column converted to T (see the list at the top of this file). A NULL
  // needs an std::optional<T>; reading it as T is an error.
  template <class T>
  Result<T> Get(int col) const {
    T out{};
    LW_CHECK(GetInto(col, out));
    return out;
  }
  template <class T>
  Result<T> Get(std::string_view name) const {
    LW_TRY(int col, ColumnIndex(name));
    return Get<T>(col);
  }

  // Reads the first sizeof...(T) columns, in order, into `out`.
  template <class... T>
  Error Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) != size()) return ScanCountError(static_cast<int>(sizeof...(T)));
    // The row and the column count are checked once, not per column.
    if constexpr (sizeof...(T) > 0) LW_CHECK(CheckColumn(0));
    int col = 0;
    Error err;
    ((err ? void() : void(err = DecodeInto(col++, out))), ...);
    return err;
  }

  template <class T>
  Error GetInto(int col, T& out) const {
    LW_CHECK(CheckColumn(col));
    return DecodeInto(col, out);
  }

 private:
  // GetInto for a row and column already checked.
  template <class T>
  Error DecodeInto(int col, T& out) const {
    std::optional<std::string_view> raw = RawChecked(col);
    if constexpr (detail::IsOptional<T>::value) {
      if (!raw) {
        out.reset();
        return {};
      }
      typename T::value_type v{};
      if (Error e = detail::Decode(*raw, &v)) return ColumnError(col, e);
      out = std::move(v);
      return {};
    } else {
      if (!raw) return NullError(col);
      if (Error e = detail::Decode(*raw, &out)) return ColumnError(col, e);
      return {};
    }
  }

  // Raw for a row and column known to exist.
  std::optional<std::string_view> RawChecked(int col) const;
  Result<int> ColumnIndex(std::string_view name) const;
  Error CheckColumn(int col) const;
  Error ColumnError(int col, const Error& cause) const;
  Error NullError(int col) const;
  Error ScanCountError(int wanted) const;

  std::shared_ptr<const detail::PgResult> res_;
  int row_ = 0;
};

// The rows of a result, held in memory.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const detail::PgResult> res) : res_(std::move(res)) {}

  size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const { return Row(res_, static_cast<int>(i)); }
  int columns() const;
  // The number of rows that an INSERT, UPDATE, DELETE, MERGE, SELECT, MOVE,
  // FETCH or COPY touched; 0 for other commands.
  int64_t RowsAffected() const;
  // The command tag, such as "INSERT 0 1" or "ROLLBACK".
  std::string_view CommandTag() const;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const Rows* rows_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const detail::PgResult> res_;
};

// ---- Running statements ------------------------------------------------------

// Takes one row of a statement whose rows are handed over one at a time.
using RowFunc = std::function<Error(const Row&)>;

class Querier {
 public:
  virtual ~Querier() = default;

  // Runs a statement; gives the number of rows it touched.
  template <class... A>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Param, sizeof...(A)> params{ToParam(args)...};
    LW_TRY(Rows rows, Run(ctx, sql, params));
    return rows.RowsAffected();
  }

  // Runs a statement and gives all of its rows.
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Param, sizeof...(A)> params{ToParam(args)...};
    return Run(ctx, sql, params);
  }

  // The first row of the statement's result, or nullopt when it has none.
  template <class... A>
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Param, sizeof...(A)> params{ToParam(args)...};
    LW_TRY(Rows rows, Run(ctx, sql, params));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(rows[0]);
  }

  // The first row of the statement's result, or ErrNoRows.
  template <class... A>
  Result<Row> QueryOne(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Param, sizeof...(A)> params{ToParam(args)...};
    LW_TRY(Rows rows, Run(ctx, sql, params));
    if (rows.empty()) return Fail(ErrNoRows);
    return rows[0];
  }

  // Runs a text of one or more statements without parameters (a fixed script
  // such as a schema file). Unless the text has its own BEGIN/COMMIT, all of
  // its statements form one transaction. The first failure is returned.
  virtual Error ExecScript(const Context& ctx, std::string_view script) = 0;

  // Runs one statement with the given parameters.
  virtual Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) = 0;
};

class Tx;

// One connection, taken from a pool (given back when destroyed) or opened on
// its own with Open (closed when destroyed). A connection that failed, was
// cancelled or is left inside a transaction is closed instead of given back.
class Conn : public Querier {
 public:
  Conn();
  Conn(std::unique_ptr<detail::ConnImpl> impl, std::shared_ptr<detail::PoolState> pool);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  // False for a moved-from or released Conn.
  bool valid() const { return impl_ != nullptr; }

  Error ExecScript(const Context& ctx, std::string_view script) override;
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) override;
  // See Tx::EachBinary.
  Result<int64_t> RunEachBinary(const Context& ctx, std::string_view sql, std::span<const Param> params,
                                const RowFunc& each);

  // Waits for the asynchronous notifications (NOTIFY) of the channels this
  // connection LISTENs on, and gives how many arrived; several that came
  // together count as one wake. Fails with the context's error when ctx ends
  // first, or when the connection breaks.
  Result<int> WaitNotification(const Context& ctx);

  // Gives the connection back now (or closes it); the Conn becomes invalid.
  void Release();

 private:
  std::unique_ptr<detail::ConnImpl> impl_;
  std::shared_ptr<detail::PoolState> pool_;
};

// A transaction on one connection: rolled back when destroyed unless
// Commit or Rollback ran first. After either, the connection goes back to
// the pool and further statements fail with ErrTxDone.
class Tx : public Querier {
 public:
  Tx() = default;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx() override;

  // Starts a transaction on `conn`, which the transaction then owns.
  static Result<Tx> Begin(const Context& ctx, Conn conn);

  // Commits. A transaction in which a statement failed is rolled back by the
  // server instead; that gives ErrTxRolledBack.
  Error Commit(const Context& ctx = Context::Background());
  // Rolls back; nothing happens when the transaction has already ended.
  Error Rollback(const Context& ctx = Context::Background());

  // Takes the transaction-scoped advisory lock `key` (pg_advisory_xact_lock),
  // waiting for it; it is held until the transaction ends.
  Error AdvisoryLock(const Context& ctx, int64_t key);

  Error ExecScript(const Context& ctx, std::string_view script) override;
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) override;

  // Runs a statement and hands its rows to `each` one at a time as they
  // arrive, for results too large to hold at once: the server keeps sending
  // while rows are handled, and only one row is held. Values come in the
  // server's binary form, cheaper to send and to read than text: Row::Raw
  // gives each value's bytes, read with the Binary* functions. An error
  // from `each` stops the statement (its connection is dropped) and is
  // returned. Gives the number of rows.
  template <class... A>
  Result<int64_t> EachBinary(const Context& ctx, std::string_view sql, const RowFunc& each, const A&... args) {
    std::array<Param, sizeof...(A)> params{ToParam(args)...};
    return RunEachBinary(ctx, sql, params, each);
  }
  Result<int64_t> RunEachBinary(const Context& ctx, std::string_view sql, std::span<const Param> params,
                                const RowFunc& each);

 private:
  Conn conn_;
};

// The connection pool shared by the whole process. Connections are opened
// when first needed, up to a limit (the larger of 8 and the number of CPUs;
// beyond it callers wait, as long as their context allows); idle ones are
// kept for reuse and checked before each reuse. Safe for concurrent use.
class Pool : public Querier {
 public:
  explicit Pool(std::shared_ptr<detail::PoolState> state);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for several statements in a row.
  Result<Conn> Acquire(const Context& ctx);
  // A transaction on a connection of its own.
  Result<Tx> Begin(const Context& ctx);
  // A connection with the pool's settings that the pool does not count or
  // take back: closed when destroyed. For a long-lived listener that must
  // not keep one of the pool's connections from everyone else.
  Result<Conn> OpenDedicated(const Context& ctx);

  // Each statement runs on any free connection.
  Error ExecScript(const Context& ctx, std::string_view script) override;
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) override;

  // Refuses new work (ErrPoolClosed), waits until every connection in use has
  // come back, and closes all connections. Calling it again does nothing.
  void Close();

  // The most connections open at once.
  int max_conns() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// Values of a binary result (Tx::EachBinary): int8, timestamptz (at
// microsecond precision) and bool. A value of another size is an error.
Result<int64_t> BinaryInt64(std::string_view raw);
Result<Time> BinaryTime(std::string_view raw);
Result<bool> BinaryBool(std::string_view raw);

// A pool for the PostgreSQL URL (or "key=value" connection string). Opens no
// connection: fails only when the URL or one of its settings is invalid,
// with "db pool: <reason>". The password never appears in an error text.
Result<std::shared_ptr<Pool>> Connect(const Context& ctx, std::string_view url);

// One connection outside any pool, opened now. Errors name no password.
Result<Conn> Open(const Context& ctx, std::string_view url);

}  // namespace lw::platform::db
