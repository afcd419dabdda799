#include "internal/platform/db.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/platform/strings.h"

namespace lw::platform::db {

const Error ErrNoRows = Error::New("no rows in result set");
const Error ErrPoolClosed = Error::New("db: pool closed");
const Error ErrConnClosed = Error::New("db: connection closed");
const Error ErrTxDone = Error::New("db: transaction already committed or rolled back");
const Error ErrTxRolledBack = Error::New("db: commit unexpectedly resulted in rollback");

namespace {

constexpr uint32_t kByteaOid = 17;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Replaces every occurrence of each secret by "xxxxx".
std::string Redact(std::string msg, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = msg.find(s); pos != std::string::npos; pos = msg.find(s, pos + 5)) msg.replace(pos, s.size(), "xxxxx");
  }
  return msg;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The password as it stands in a connection URL (in the user-info part or a
// "password" query parameter), raw and decoded, so that it can be removed
// from error texts even when the URL itself does not parse.
std::vector<std::string> UrlSecrets(std::string_view url) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    std::string dec = PercentDecode(raw);
    if (dec != raw) out.push_back(std::move(dec));
  };
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    size_t stop = rest.find_first_of("@/");
    if (stop != std::string_view::npos && rest[stop] == '@') {
      std::string_view userinfo = rest.substr(0, stop);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) add(userinfo.substr(colon + 1));
    }
  }
  for (size_t pos = url.find("password"); pos != std::string_view::npos; pos = url.find("password", pos + 8)) {
    size_t v = pos + 8;
    while (v < url.size() && url[v] == ' ') ++v;
    if (v >= url.size() || url[v] != '=') continue;
    ++v;
    while (v < url.size() && url[v] == ' ') ++v;
    size_t end = url.find_first_of("& ", v);
    add(url.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
  }
  return out;
}

// Where to connect, as libpq keywords and values, and the texts that must
// never appear in an error.
struct ConnConfig {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<std::string> secrets;
};

bool ValidPorts(std::string_view ports) {
  while (true) {
    size_t comma = ports.find(',');
    std::string_view p = ports.substr(0, comma);
    if (!p.empty()) {
      int v = 0;
      auto r = std::from_chars(p.data(), p.data() + p.size(), v);
      if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v < 1 || v > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

Result<ConnConfig> ParseConnConfig(std::string_view url) {
  ConnConfig cfg;
  cfg.secrets = UrlSecrets(url);
  std::string text(url);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? TrimRight(err) : "out of memory";
    if (err) PQfreemem(err);
    return Fail(Error::New(Redact(msg, cfg.secrets)));
  }
  std::string options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "password") cfg.secrets.emplace_back(o->val);
    if (key == "options") {
      options = o->val;
      continue;
    }
    if (key == "client_encoding") continue;
    if (key == "port" && !ValidPorts(o->val)) {
      std::string msg = Sprintf("invalid port %q", o->val);
      PQconninfoFree(opts);
      return Fail(Error::New(msg));
    }
    if (key == "sslmode") {
      static constexpr std::string_view kModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
      if (std::find(std::begin(kModes), std::end(kModes), std::string_view(o->val)) == std::end(kModes)) {
        std::string msg = Sprintf("invalid sslmode value: %q", o->val);
        PQconninfoFree(opts);
        return Fail(Error::New(msg));
      }
    }
    cfg.keys.emplace_back(key);
    cfg.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  // Fixed session settings, so that time values are read back exactly.
  if (!options.empty()) options += ' ';
  // JIT compilation is off: the daemon's statements are short index reads,
  // and compiling a plan can cost far more than running it.
  options += "-c DateStyle=ISO -c TimeZone=UTC -c jit=off";
  cfg.keys.emplace_back("options");
  cfg.values.push_back(std::move(options));
  cfg.keys.emplace_back("client_encoding");
  cfg.values.emplace_back("UTF8");
  return cfg;
}

// Closes abandoned connections: cancels the statement they are running (so
// the server stops working on it and frees its locks) and closes them, on a
// thread of its own so that a slow server never holds up the caller.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* r = new Reaper();  // never destroyed: the thread outlives static destruction
    return *r;
  }
  void Add(PGconn* pg) {
    std::lock_guard lk(mu_);
    queue_.push_back(pg);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      PGconn* pg = queue_.front();
      queue_.pop_front();
      lk.unlock();
      if (PGcancel* c = PQgetCancel(pg)) {
        char buf[256];
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
      }
      PQfinish(pg);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGconn*> queue_;
  bool started_ = false;
};

void DrainEventfd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

std::function<void()> Waker(int fd) {
  return [fd] {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  };
}

}  // namespace

// ---- Connections -------------------------------------------------------------

namespace detail {

struct PgResult {
  explicit PgResult(PGresult* r) : res(r) {}
  ~PgResult() {
    if (res) PQclear(res);
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* res;
};

struct ConnImpl {
  PGconn* pg = nullptr;
  // Written when the context of the running call ends, to wake its poll.
  int efd = -1;
  const ConnConfig* cfg = nullptr;
  // The statements prepared on this connection, by their text and parameter
  // types, with the name each was prepared under. They live as long as the
  // connection (the server drops them with it).
  std::unordered_map<std::string, std::string> prepared;
  uint64_t next_prepared = 0;

  ConnImpl() = default;
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;
  ~ConnImpl() {
    Close();
    if (efd >= 0) ::close(efd);
  }
  bool usable() const { return pg != nullptr && PQstatus(pg) == CONNECTION_OK; }
  // Closes a connection that failed.
  void Close() {
    if (pg) PQfinish(pg);
    pg = nullptr;
  }
  // Gives up a connection with a statement in flight: cancelled and closed
  // in the background.
  void Abandon() {
    if (pg) Reaper::Get().Add(pg);
    pg = nullptr;
  }
  // A connection-level failure as an error, the connection closed.
  Error Fail(std::string_view what) {
    std::string msg = pg ? TrimRight(PQerrorMessage(pg)) : std::string();
    if (msg.empty()) msg = "connection lost";
    Close();
    if (cfg) msg = Redact(std::move(msg), cfg->secrets);
    return Error::New(Sprintf("db: %s: %s", what, msg));
  }
};

struct PoolState {
  // A caller waiting for a connection. A connection given back goes straight
  // to the first waiter (or, when it was closed, its room to open another),
  // so each hand-over wakes exactly the one caller that gets it, which
  // finds it in `conn` without competing for the lock again.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<ConnImpl> conn;  // handed over, counted in in_use
    bool room = false;               // a connection was closed: one may be opened
  };

  ConnConfig cfg;
  int max_conns = 0;
  std::mutex mu;
  std::condition_variable cv;  // Close waits here for the last connection back
  std::vector<std::unique_ptr<ConnImpl>> idle;
  std::deque<Waiter*> waiters;  // first come, first served
  int open = 0;    // connections open or being opened
  int in_use = 0;  // handed out
  bool closed = false;

  void Put(std::unique_ptr<ConnImpl> c, bool healthy) {
    std::unique_ptr<ConnImpl> drop;
    {
      std::lock_guard lk(mu);
      if (healthy && !closed && !waiters.empty()) {
        // Still in use, by its next caller.
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->conn = std::move(c);
        w->cv.notify_one();  // under the lock: the waiter is gone once it has it
        return;
      }
      --in_use;
      if (healthy && !closed) {
        idle.push_back(std::move(c));
        return;
      }
      --open;
      drop = std::move(c);
      if (closed) {
        for (Waiter* w : waiters) w->cv.notify_one();
        cv.notify_all();
      } else {
        PassRoom();
      }
    }
  }

  // Room for a connection that a waiter gave up on goes to the next one.
  void PassRoom() {
    if (waiters.empty() || open >= max_conns) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->room = true;
    w->cv.notify_one();
  }

  // Takes w out of the queue when it is still there.
  void Unqueue(Waiter* w) {
    auto it = std::find(waiters.begin(), waiters.end(), w);
    if (it != waiters.end()) waiters.erase(it);
  }
};

}  // namespace detail

using detail::ConnImpl;
using detail::PgResult;
using detail::PoolState;

namespace {

// Waits until the connection's socket is ready as asked, or the context ends
// (its error is returned).
Error WaitSocket(ConnImpl& c, const Context& ctx, bool rd, bool wr) {
  for (;;) {
    int sock = PQsocket(c.pg);
    if (sock < 0) return Error::New("db: connection has no socket");
    pollfd fds[2] = {{sock, static_cast<short>((rd ? POLLIN : 0) | (wr ? POLLOUT : 0)), 0}, {c.efd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("db: poll: %s", ErrnoDescription(errno));
    }
    if (fds[1].revents & POLLIN) {
      if (ctx.Done()) return ctx.Err();
      DrainEventfd(c.efd);
    }
    if (fds[0].revents != 0) return {};
  }
}

Error ResultError(PGresult* r, const ConnConfig* cfg) {
  auto field = [&](int code) {
    const char* v = PQresultErrorField(r, code);
    return std::string(v ? v : "");
  };
  std::string code = field(PG_DIAG_SQLSTATE);
  if (code.empty()) {
    std::string msg = TrimRight(PQresultErrorMessage(r));
    if (cfg) msg = Redact(std::move(msg), cfg->secrets);
    return Error::New("db: " + msg);
  }
  DBError d;
  d.severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (d.severity.empty()) d.severity = field(PG_DIAG_SEVERITY);
  d.code = code;
  d.message = field(PG_DIAG_MESSAGE_PRIMARY);
  d.detail = field(PG_DIAG_MESSAGE_DETAIL);
  d.hint = field(PG_DIAG_MESSAGE_HINT);
  d.schema = field(PG_DIAG_SCHEMA_NAME);
  d.table = field(PG_DIAG_TABLE_NAME);
  d.column = field(PG_DIAG_COLUMN_NAME);
  d.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  std::string pos = field(PG_DIAG_STATEMENT_POSITION);
  if (!pos.empty()) std::from_chars(pos.data(), pos.data() + pos.size(), d.position);
  std::string text = d.severity + ": " + d.message + " (SQLSTATE " + d.code + ")";
  return Error::WithDetail(std::move(d), std::move(text));
}

// Statements prepared per connection at most; further texts (only code
// that splices values into its SQL would make so many) run unprepared.
constexpr size_t kMaxPreparedPerConn = 512;

// Flushes what was sent and collects the results of one statement (or a
// script of several). A cancelled context abandons the connection; any
// connection-level failure closes it.
Result<Rows> Collect(ConnImpl& c, const Context& ctx, const RowFunc* each = nullptr) {
  auto abandon = [&](const Error& e) -> Error {
    if (ctx.Done()) {
      c.Abandon();
      return ctx.Err();
    }
    c.Close();
    return e;
  };

  for (;;) {
    int f = PQflush(c.pg);
    if (f == 0) break;
    if (f < 0) return Fail(c.Fail("send"));
    if (Error e = WaitSocket(c, ctx, true, true)) return Fail(abandon(e));
    if (!PQconsumeInput(c.pg)) return Fail(c.Fail("receive"));
  }

  std::shared_ptr<const PgResult> last;
  Error first_err;
  bool broken = false;
  for (;;) {
    while (!PQisBusy(c.pg)) {
      PGresult* r = PQgetResult(c.pg);
      if (r == nullptr) goto done;
      switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          last = std::make_shared<const PgResult>(r);
          break;
        case PGRES_SINGLE_TUPLE: {
          auto row = std::make_shared<const PgResult>(r);
          if (each == nullptr || first_err) break;
          if (Error e = (*each)(Row(std::move(row), 0))) {
            // The rest of the result is not wanted: drop the connection
            // rather than read it all.
            c.Abandon();
            return Fail(e);
          }
          break;
        }
        case PGRES_EMPTY_QUERY:
          PQclear(r);
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
          if (!first_err) first_err = ResultError(r, c.cfg);
          PQclear(r);
          break;
        default:
          // COPY and anything else this layer does not speak: the
          // connection cannot be brought back to a known state.
          if (!first_err) first_err = Errorf("db: unsupported result status %s", PQresStatus(PQresultStatus(r)));
          PQclear(r);
          broken = true;
          goto done;
      }
    }
    if (Error e = WaitSocket(c, ctx, true, false)) return Fail(abandon(e));
    if (!PQconsumeInput(c.pg)) return Fail(c.Fail("receive"));
  }
done:
  if (broken) c.Abandon();
  else if (PQstatus(c.pg) != CONNECTION_OK) c.Close();
  if (first_err) return Fail(first_err);
  return Rows(std::move(last));
}

// True for the errors of running a prepared statement that preparing it
// again mends: its result type changed under it (a table it reads was
// altered), or the server no longer knows it.
bool StalePrepared(const Error& err) {
  const DBError* d = As<DBError>(err);
  return d != nullptr && (d->code == "0A000" || d->code == "26000");
}

// Sends one statement (or a script of several) and collects its result.
// Statements with parameters apart are prepared once per connection (keyed
// by their text and parameter types) and then only executed, so the server
// parses and analyses each text once per connection. A cancelled context
// abandons the connection; any connection-level failure closes it.
Result<Rows> Execute(ConnImpl& c, const Context& ctx, std::string_view sql, std::span<const Param> params,
                     bool script, const RowFunc* each = nullptr) {
  // Rows handed over one at a time come in binary form.
  const int result_format = each != nullptr ? 1 : 0;
  if (c.pg == nullptr) return Fail(ErrConnClosed);
  if (Error e = ctx.Err()) return Fail(e);
  DrainEventfd(c.efd);
  Registration reg = ctx.OnDone(Waker(c.efd));
  std::string text(sql);
  if (script) {
    if (!PQsendQuery(c.pg, text.c_str())) return Fail(c.Fail("send"));
    return Collect(c, ctx);
  }

  size_t n = params.size();
  std::vector<Oid> types(n);
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  for (size_t i = 0; i < n; ++i) {
    const Param& p = params[i];
    // A text value ends at its first NUL for libpq: refuse rather than
    // silently store a shortened value.
    if (!p.is_null() && p.format() == 0 && std::memchr(p.data(), '\0', static_cast<size_t>(p.length())) != nullptr)
      return Fail(Errorf("db: parameter $%d: text contains a NUL byte", static_cast<int>(i + 1)));
    types[i] = p.type_oid();
    values[i] = p.is_null() ? nullptr : p.data();
    lengths[i] = p.is_null() ? 0 : p.length();
    formats[i] = p.format();
  }

  // The key: the text, then the parameter types.
  std::string key = text;
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(types.data()), n * sizeof(Oid));
  for (int attempt = 0;; ++attempt) {
    auto it = c.prepared.find(key);
    if (it == c.prepared.end() && c.prepared.size() < kMaxPreparedPerConn) {
      std::string name = "lw_" + std::to_string(c.next_prepared++);
      if (!PQsendPrepare(c.pg, name.c_str(), text.c_str(), static_cast<int>(n), types.data()))
        return Fail(c.Fail("send"));
      if (Result<Rows> prep = Collect(c, ctx); !prep) return prep;
      it = c.prepared.emplace(key, std::move(name)).first;
    }
    if (it == c.prepared.end()) {
      if (!PQsendQueryParams(c.pg, text.c_str(), static_cast<int>(n), types.data(), values.data(), lengths.data(),
                             formats.data(), result_format))
        return Fail(c.Fail("send"));
      if (each != nullptr) PQsetSingleRowMode(c.pg);
      return Collect(c, ctx, each);
    }
    if (!PQsendQueryPrepared(c.pg, it->second.c_str(), static_cast<int>(n), values.data(), lengths.data(),
                             formats.data(), result_format))
      return Fail(c.Fail("send"));
    if (each != nullptr) PQsetSingleRowMode(c.pg);
    Result<Rows> out = Collect(c, ctx, each);
    if (out || c.pg == nullptr || !StalePrepared(out.error())) return out;
    // Prepared again under a new name on the next attempt; outside a
    // transaction the statement can simply run again.
    c.prepared.erase(it);
    if (attempt > 0 || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return out;
  }
}

Result<std::unique_ptr<ConnImpl>> OpenConn(const Context& ctx, const ConnConfig& cfg) {
  if (Error e = ctx.Err()) return Fail(e);
  auto c = std::make_unique<ConnImpl>();
  c->cfg = &cfg;
  c->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->efd < 0) return Fail(Errorf("db: connect: eventfd: %s", ErrnoDescription(errno)));
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < cfg.keys.size(); ++i) {
    keys.push_back(cfg.keys[i].c_str());
    values.push_back(cfg.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  c->pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (c->pg == nullptr) return Fail(Error::New("db: connect: out of memory"));
  Registration reg = ctx.OnDone(Waker(c->efd));
  if (PQstatus(c->pg) == CONNECTION_BAD) return Fail(c->Fail("connect"));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(c->Fail("connect"));
    bool rd = st == PGRES_POLLING_READING;
    if (Error e = WaitSocket(*c, ctx, rd, !rd)) {
      c->Close();
      return Fail(e);
    }
    st = PQconnectPoll(c->pg);
  }
  reg.Release();
  PQsetNoticeProcessor(c->pg, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c->pg, 1) != 0) return Fail(c->Fail("connect"));
  return c;
}

// True when an idle connection still looks alive: the server has not closed
// it in the meantime (a restart, an idle time-out).
bool StillAlive(ConnImpl& c) {
  if (!c.usable()) return false;
  // An idle connection receives nothing but notices; a closed one shows
  // its end of file after whatever the server said last, so keep reading
  // while there is something to read.
  for (int i = 0; i < 8; ++i) {
    pollfd fd{PQsocket(c.pg), POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) return true;
    if (!PQconsumeInput(c.pg) || PQstatus(c.pg) != CONNECTION_OK || PQisBusy(c.pg)) return false;
  }
  return false;
}

}  // namespace

// ---- Errors --------------------------------------------------------------------

std::string SQLState(const Error& err) {
  const DBError* d = As<DBError>(err);
  return d ? d->code : std::string();
}
bool IsUniqueViolation(const Error& err) { return SQLState(err) == "23505"; }
bool IsForeignKeyViolation(const Error& err) { return SQLState(err) == "23503"; }
bool IsCheckViolation(const Error& err) { return SQLState(err) == "23514"; }

// ---- Values and parameters -------------------------------------------------------

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '\0') continue;
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

int64_t AdvisoryLockKey(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : text) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

Param Param::Text(std::string text, uint32_t type_oid) {
  Param p;
  p.null_ = false;
  p.oid_ = type_oid;
  p.owned_ = std::move(text);
  return p;
}

Param Param::TextRef(const std::string& text, uint32_t type_oid) {
  Param p;
  p.null_ = false;
  p.oid_ = type_oid;
  p.ref_ = text.c_str();
  p.len_ = text.size();
  return p;
}

Param Param::BinaryRef(std::string_view data, uint32_t type_oid) {
  Param p;
  p.null_ = false;
  p.binary_ = true;
  p.oid_ = type_oid;
  if (!data.empty()) {
    p.ref_ = data.data();
    p.len_ = data.size();
  }
  return p;
}

Param ToParam(std::nullopt_t) { return Param(); }
Param ToParam(const std::string& v) { return Param::TextRef(v); }
Param ToParam(std::string_view v) { return Param::Text(std::string(v)); }
Param ToParam(const char* v) { return v ? Param::Text(v) : Param(); }
Param ToParam(bool v) { return Param::Text(v ? "true" : "false"); }
Param ToParam(const Bytes& v) { return Param::BinaryRef(v.data, kByteaOid); }
Param ToParam(const UUID& v) { return Param::Text(v.String()); }
Param ToParam(const Param& p) { return p; }

namespace {
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

Param ToParam(double v) { return Param::Text(FormatDouble(v)); }

Param ToParam(Time v) {
  if (v == Time::max()) return Param::Text("infinity");
  if (v == Time::min()) return Param::Text("-infinity");
  using namespace std::chrono;
  auto us = floor<microseconds>(v);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return Param::Text(buf);
}

namespace detail {

void AppendArrayElement(std::string& out, std::string_view v) {
  out += '"';
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
}

void AppendArrayElement(std::string& out, double v) { out += FormatDouble(v); }

void AppendArrayElement(std::string& out, const UUID& v) { out += v.String(); }

// ---- Decoding ------------------------------------------------------------------

namespace {

template <class T>
Error DecodeInt(std::string_view s, T* out) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return Errorf("integer %q out of range", s);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Errorf("invalid integer %q", s);
  *out = v;
  return {};
}

template <class T>
Error DecodeFloat(std::string_view s, T* out) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Errorf("invalid number %q", s);
  *out = v;
  return {};
}

Error BadArray(std::string_view s) { return Errorf("invalid array %q", s); }

// Parses a one-dimensional array in the server's text form.
Error ParseArray(std::string_view s, std::vector<std::optional<std::string>>* out) {
  out->clear();
  std::string_view whole = s;
  if (!s.empty() && s[0] == '[') {  // explicit bounds: "[0:1]={...}"
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return BadArray(whole);
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return BadArray(whole);
  size_t i = 1, end = s.size() - 1;
  auto skip_space = [&] {
    while (i < end && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  skip_space();
  if (i == end) return {};
  for (;;) {
    skip_space();
    if (i >= end) return BadArray(whole);
    if (s[i] == '{') return Errorf("multi-dimensional array %q is not supported", whole);
    if (s[i] == '"') {
      ++i;
      std::string v;
      while (i < end && s[i] != '"') {
        if (s[i] == '\\') {
          ++i;
          if (i >= end) return BadArray(whole);
        }
        v += s[i++];
      }
      if (i >= end) return BadArray(whole);
      ++i;
      out->emplace_back(std::move(v));
    } else {
      size_t start = i;
      while (i < end && s[i] != ',') {
        if (s[i] == '"' || s[i] == '{' || s[i] == '}') return BadArray(whole);
        ++i;
      }
      std::string_view v = s.substr(start, i - start);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
        v.remove_suffix(1);
      if (v.empty()) return BadArray(whole);
      if (v.size() == 4 && (v[0] == 'N' || v[0] == 'n') && (v[1] == 'U' || v[1] == 'u') &&
          (v[2] == 'L' || v[2] == 'l') && (v[3] == 'L' || v[3] == 'l'))
        out->emplace_back(std::nullopt);
      else
        out->emplace_back(std::string(v));
    }
    skip_space();
    if (i == end) return {};
    if (s[i] != ',') return BadArray(whole);
    ++i;
  }
}

template <class T>
Error DecodeArrayOf(std::string_view s, std::vector<T>* out) {
  std::vector<std::optional<std::string>> raw;
  LW_CHECK(ParseArray(s, &raw));
  out->clear();
  out->reserve(raw.size());
  for (const auto& e : raw) {
    if (!e) return Errorf("array %q has a NULL element", s);
    T v{};
    LW_CHECK(Decode(*e, &v));
    out->push_back(std::move(v));
  }
  return {};
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Error Decode(std::string_view text, std::string* out) {
  out->assign(text);
  return {};
}
Error Decode(std::string_view text, int64_t* out) { return DecodeInt(text, out); }
Error Decode(std::string_view text, int32_t* out) { return DecodeInt(text, out); }
Error Decode(std::string_view text, int16_t* out) { return DecodeInt(text, out); }
Error Decode(std::string_view text, double* out) { return DecodeFloat(text, out); }
Error Decode(std::string_view text, float* out) { return DecodeFloat(text, out); }

Error Decode(std::string_view text, bool* out) {
  if (text == "t" || text == "true") *out = true;
  else if (text == "f" || text == "false") *out = false;
  else return Errorf("invalid boolean %q", text);
  return {};
}

// The server's ISO output: "2026-07-01 12:34:56.123456+00", with the offset
// as +hh, +hh:mm or +hh:mm:ss; a date alone; "infinity" and "-infinity"
// (the extremes of Time). A value without offset (timestamp) is taken as UTC.
Error Decode(std::string_view s, Time* out) {
  using namespace std::chrono;
  if (s == "infinity") {
    *out = Time::max();
    return {};
  }
  if (s == "-infinity") {
    *out = Time::min();
    return {};
  }
  auto bad = [&] { return Errorf("invalid time %q", s); };
  size_t ylen = 0;
  while (ylen < s.size() && s[ylen] >= '0' && s[ylen] <= '9') ++ylen;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (ylen < 4 || ylen > 6 || !Digits(s, 0, ylen, &y)) return bad();
  size_t p = ylen;
  if (p >= s.size() || s[p] != '-' || !Digits(s, p + 1, 2, &mo) || p + 3 >= s.size() || s[p + 3] != '-' ||
      !Digits(s, p + 4, 2, &d))
    return bad();
  p += 6;
  int64_t frac_ns = 0, offset = 0;
  if (p < s.size()) {
    if (s[p] != ' ' && s[p] != 'T') return bad();
    if (!Digits(s, p + 1, 2, &h) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, &mi) ||
        p + 6 >= s.size() || s[p + 6] != ':' || !Digits(s, p + 7, 2, &sec))
      return bad();
    p += 9;
    if (p < s.size() && s[p] == '.') {
      ++p;
      int64_t scale = 100000000;
      size_t start = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        frac_ns += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return bad();
    }
    if (p < s.size()) {
      if (s[p] == 'Z') {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        int oh = 0, om = 0, os = 0;
        if (!Digits(s, p + 1, 2, &oh)) return bad();
        p += 3;
        if (p < s.size() && s[p] == ':') {
          if (!Digits(s, p + 1, 2, &om)) return bad();
          p += 3;
          if (p < s.size() && s[p] == ':') {
            if (!Digits(s, p + 1, 2, &os)) return bad();
            p += 3;
          }
        }
        offset = sign * (oh * 3600 + om * 60 + os);
      }
    }
    if (p != s.size()) return bad();  // " BC" and anything else
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec -
                 offset;
  // Time counts nanoseconds in 64 bits: about the years 1677 to 2262.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) return Errorf("time %q out of range", s);
  *out = Time(nanoseconds(secs * 1000000000 + frac_ns));
  return {};
}

Error Decode(std::string_view s, Bytes* out) {
  out->data.clear();
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    if (s.size() % 2 != 0) return Error::New("invalid bytea hex text");
    out->data.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
      int hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
      if (hi < 0 || lo < 0) return Error::New("invalid bytea hex text");
      out->data += static_cast<char>(hi * 16 + lo);
    }
    return {};
  }
  // The older escape form: "\\" for a backslash, "\ooo" for any byte.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out->data += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out->data += '\\';
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
               s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out->data += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      return Error::New("invalid bytea escape text");
    }
  }
  return {};
}

Error Decode(std::string_view text, UUID* out) {
  LW_TRY(*out, ParseUUID(text));
  return {};
}

Error Decode(std::string_view text, std::vector<std::string>* out) { return DecodeArrayOf(text, out); }
Error Decode(std::string_view text, std::vector<UUID>* out) { return DecodeArrayOf(text, out); }
Error Decode(std::string_view text, std::vector<std::optional<std::string>>* out) { return ParseArray(text, out); }
Error Decode(std::string_view text, std::vector<int64_t>* out) { return DecodeArrayOf(text, out); }
Error Decode(std::string_view text, std::vector<int32_t>* out) { return DecodeArrayOf(text, out); }
Error Decode(std::string_view text, std::vector<double>* out) { return DecodeArrayOf(text, out); }
Error Decode(std::string_view text, std::vector<float>* out) { return DecodeArrayOf(text, out); }

}  // namespace detail

// ---- Rows ----------------------------------------------------------------------

int Row::size() const { return res_ ? PQnfields(res_->res) : 0; }

int Row::Column(std::string_view name) const {
  int n = size();
  for (int i = 0; i < n; ++i)
    if (name == PQfname(res_->res, i)) return i;
  return -1;
}

std::string_view Row::ColumnName(int col) const {
  if (col < 0 || col >= size()) return {};
  return PQfname(res_->res, col);
}

bool Row::IsNull(int col) const {
  if (col < 0 || col >= size() || row_ >= PQntuples(res_->res)) return true;
  return PQgetisnull(res_->res, row_, col) != 0;
}

std::optional<std::string_view> Row::Raw(int col) const {
  if (IsNull(col)) return std::nullopt;
  return std::string_view(PQgetvalue(res_->res, row_, col), PQgetlength(res_->res, row_, col));
}

std::optional<std::string_view> Row::RawChecked(int col) const {
  const PGresult* r = res_->res;
  if (PQgetisnull(r, row_, col)) return std::nullopt;
  return std::string_view(PQgetvalue(r, row_, col), PQgetlength(r, row_, col));
}

Result<int> Row::ColumnIndex(std::string_view name) const {
  int col = Column(name);
  if (col < 0) return Fail(Errorf("db: no column %q in the result", name));
  return col;
}

Error Row::CheckColumn(int col) const {
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_->res)) return Errorf("db: no row %d in the result", row_);
  if (col < 0 || col >= size()) return Errorf("db: no column %d in a result of %d columns", col, size());
  return {};
}

Error Row::ColumnError(int col, const Error& cause) const {
  return Errorf("db: column %q: %w", ColumnName(col), cause);
}

Error Row::NullError(int col) const {
  return Errorf("db: column %q is NULL (read it as an std::optional)", ColumnName(col));
}

Error Row::ScanCountError(int wanted) const {
  return Errorf("db: scan of %d values from a row of %d columns", wanted, size());
}

size_t Rows::size() const { return res_ ? static_cast<size_t>(PQntuples(res_->res)) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_->res) : 0; }

int64_t Rows::RowsAffected() const {
  if (!res_) return 0;
  const char* t = PQcmdTuples(res_->res);
  int64_t n = 0;
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

std::string_view Rows::CommandTag() const {
  if (!res_) return {};
  const char* t = PQcmdStatus(res_->res);
  return t ? std::string_view(t) : std::string_view();
}

// ---- Conn ------------------------------------------------------------------------

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<ConnImpl> impl, std::shared_ptr<PoolState> pool)
    : impl_(std::move(impl)), pool_(std::move(pool)) {}
Conn::Conn(Conn&& o) noexcept : impl_(std::move(o.impl_)), pool_(std::move(o.pool_)) {}
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    impl_ = std::move(o.impl_);
    pool_ = std::move(o.pool_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

void Conn::Release() {
  if (!impl_) return;
  bool healthy = impl_->usable() && PQtransactionStatus(impl_->pg) == PQTRANS_IDLE;
  if (pool_) pool_->Put(std::move(impl_), healthy);
  impl_.reset();
  pool_.reset();
}

Error Conn::ExecScript(const Context& ctx, std::string_view script) {
  if (!impl_) return ErrConnClosed;
  return platform::detail::ErrOf(Execute(*impl_, ctx, script, {}, true));
}

Result<Rows> Conn::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (!impl_) return Fail(ErrConnClosed);
  return Execute(*impl_, ctx, sql, params, false);
}

Result<int> Conn::WaitNotification(const Context& ctx) {
  if (!impl_ || !impl_->usable()) return Fail(ErrConnClosed);
  ConnImpl& c = *impl_;
  DrainEventfd(c.efd);
  Registration reg = ctx.OnDone(Waker(c.efd));
  for (;;) {
    if (!PQconsumeInput(c.pg)) return Fail(c.Fail("wait for notification"));
    int n = 0;
    while (PGnotify* note = PQnotifies(c.pg)) {
      PQfreemem(note);
      ++n;
    }
    if (n > 0) return n;
    if (Error e = ctx.Err()) return Fail(e);
    if (Error e = WaitSocket(c, ctx, true, false)) return Fail(e);
  }
}

Result<int64_t> Conn::RunEachBinary(const Context& ctx, std::string_view sql, std::span<const Param> params,
                                    const RowFunc& each) {
  if (!impl_) return Fail(ErrConnClosed);
  LW_TRY(Rows rows, Execute(*impl_, ctx, sql, params, false, &each));
  return rows.RowsAffected();
}

// ---- Tx ----------------------------------------------------------------------------

Result<Tx> Tx::Begin(const Context& ctx, Conn conn) {
  LW_CHECK(conn.Run(ctx, "BEGIN", {}));
  return Tx(std::move(conn));
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    Rollback();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Tx::~Tx() {
  if (!conn_.valid()) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Rollback(ctx);
  cancel();
}

Error Tx::Commit(const Context& ctx) {
  if (!conn_.valid()) return ErrTxDone;
  auto r = conn_.Run(ctx, "COMMIT", {});
  conn_.Release();
  if (!r) return r.error();
  if (r->CommandTag() == "ROLLBACK") return ErrTxRolledBack;
  return {};
}

Error Tx::Rollback(const Context& ctx) {
  if (!conn_.valid()) return {};
  auto r = conn_.Run(ctx, "ROLLBACK", {});
  conn_.Release();
  return platform::detail::ErrOf(r);
}

Error Tx::AdvisoryLock(const Context& ctx, int64_t key) {
  return platform::detail::ErrOf(Exec(ctx, "SELECT pg_advisory_xact_lock($1)", key));
}

Error Tx::ExecScript(const Context& ctx, std::string_view script) {
  if (!conn_.valid()) return ErrTxDone;
  return conn_.ExecScript(ctx, script);
}

Result<Rows> Tx::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (!conn_.valid()) return Fail(ErrTxDone);
  return conn_.Run(ctx, sql, params);
}

Result<int64_t> Tx::RunEachBinary(const Context& ctx, std::string_view sql, std::span<const Param> params,
                                  const RowFunc& each) {
  if (!conn_.valid()) return Fail(ErrTxDone);
  return conn_.RunEachBinary(ctx, sql, params, each);
}

// ---- Pool ----------------------------------------------------------------------------

Pool::Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

Pool::~Pool() {
  // Connections still handed out are closed when they come back.
  std::vector<std::unique_ptr<ConnImpl>> idle;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->open -= static_cast<int>(idle.size());
    for (auto* w : state_->waiters) w->cv.notify_one();
    state_->cv.notify_all();
  }
}

int Pool::max_conns() const { return state_->max_conns; }

Result<Conn> Pool::Acquire(const Context& ctx) {
  PoolState& st = *state_;
  PoolState::Waiter w;  // outlives the registration, which may still wake it
  Registration reg;     // declared before the lock: released after unlocking
  bool registered = false;
  std::unique_lock lk(st.mu);
  for (;;) {
    if (st.closed) return Fail(ErrPoolClosed);
    if (Error e = ctx.Err()) {
      st.PassRoom();
      return Fail(e);
    }
    if (!st.idle.empty()) {
      std::unique_ptr<ConnImpl> c = std::move(st.idle.back());
      st.idle.pop_back();
      ++st.in_use;
      lk.unlock();
      if (StillAlive(*c)) return Conn(std::move(c), state_);
      st.Put(std::move(c), false);
      lk.lock();
      continue;
    }
    if (st.open < st.max_conns) {
      ++st.open;
      ++st.in_use;
      lk.unlock();
      auto c = OpenConn(ctx, st.cfg);
      if (!c) {
        st.Put(nullptr, false);  // gives the room to the next waiter
        return Fail(c.error());
      }
      return Conn(std::move(*c), state_);
    }
    if (!registered) {
      registered = true;
      lk.unlock();
      auto state = state_;
      reg = ctx.OnDone([state, &w] {
        std::lock_guard g(state->mu);
        w.cv.notify_one();
      });
      lk.lock();
      continue;
    }
    st.waiters.push_back(&w);
    w.cv.wait(lk, [&] { return w.conn || w.room || st.closed || ctx.Done(); });
    if (!w.conn && !w.room) st.Unqueue(&w);  // woken by the context or Close
    w.room = false;
    if (w.conn) {
      std::unique_ptr<ConnImpl> c = std::move(w.conn);
      lk.unlock();
      if (Error e = ctx.Err()) {
        st.Put(std::move(c), true);  // on to the next waiter
        return Fail(e);
      }
      return Conn(std::move(c), state_);
    }
  }
}

Result<Tx> Pool::Begin(const Context& ctx) {
  LW_TRY(Conn c, Acquire(ctx));
  return Tx::Begin(ctx, std::move(c));
}

Error Pool::ExecScript(const Context& ctx, std::string_view script) {
  LW_TRY(Conn c, Acquire(ctx));
  return c.ExecScript(ctx, script);
}

Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  LW_TRY(Conn c, Acquire(ctx));
  return c.Run(ctx, sql, params);
}

void Pool::Close() {
  std::vector<std::unique_ptr<ConnImpl>> idle;
  {
    std::unique_lock lk(state_->mu);
    state_->closed = true;
    for (auto* w : state_->waiters) w->cv.notify_one();
    state_->cv.notify_all();
    state_->cv.wait(lk, [&] { return state_->in_use == 0; });
    idle.swap(state_->idle);
    state_->open -= static_cast<int>(idle.size());
  }
}

Result<std::shared_ptr<Pool>> Connect(const Context&, std::string_view url) {
  auto cfg = ParseConnConfig(url);
  if (!cfg) return Fail(Errorf("db pool: %w", cfg.error()));
  auto st = std::make_shared<PoolState>();
  st->cfg = std::move(*cfg);
  st->max_conns = static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  return std::make_shared<Pool>(std::move(st));
}

namespace {

// A connection that owns its settings through a pool state of its own (the
// connection keeps a pointer to them for redacting errors).
Result<Conn> OpenAlone(const Context& ctx, ConnConfig cfg) {
  auto st = std::make_shared<PoolState>();
  st->cfg = std::move(cfg);
  st->max_conns = 1;
  LW_TRY(auto impl, OpenConn(ctx, st->cfg));
  ++st->open;
  ++st->in_use;
  st->closed = true;  // given back means closed
  return Conn(std::move(impl), std::move(st));
}

}  // namespace

Result<Conn> Open(const Context& ctx, std::string_view url) {
  auto cfg = ParseConnConfig(url);
  if (!cfg) return Fail(Errorf("db: connect: %w", cfg.error()));
  return OpenAlone(ctx, std::move(*cfg));
}

Result<Conn> Pool::OpenDedicated(const Context& ctx) { return OpenAlone(ctx, state_->cfg); }

// ---- Binary values ------------------------------------------------------------------

namespace {
// Microseconds from the Unix epoch to the server's epoch, 2000-01-01 UTC.
constexpr int64_t kServerEpochMicros = 946'684'800'000'000;
// Times beyond this many microseconds from the server's epoch do not fit
// the nanosecond clock (about ±292 years from 1970).
constexpr int64_t kMaxClockMicros = std::numeric_limits<int64_t>::max() / 1000 - kServerEpochMicros;

uint64_t BigEndian64(std::string_view raw) {
  uint64_t v = 0;
  for (unsigned char ch : raw) v = (v << 8) | ch;
  return v;
}
}  // namespace

Result<int64_t> BinaryInt64(std::string_view raw) {
  if (raw.size() != 8) return Fail(Errorf("db: binary int8 of %d bytes", static_cast<int>(raw.size())));
  return static_cast<int64_t>(BigEndian64(raw));
}

Result<Time> BinaryTime(std::string_view raw) {
  if (raw.size() != 8) return Fail(Errorf("db: binary timestamp of %d bytes", static_cast<int>(raw.size())));
  const auto us = static_cast<int64_t>(BigEndian64(raw));
  if (us > kMaxClockMicros || us < -kMaxClockMicros) return Fail(Error::New("db: timestamp out of range"));
  return Time(std::chrono::microseconds(us + kServerEpochMicros));
}

Result<bool> BinaryBool(std::string_view raw) {
  if (raw.size() != 1) return Fail(Errorf("db: binary bool of %d bytes", static_cast<int>(raw.size())));
  return raw[0] != 0;
}

}  // namespace lw::platform::db
