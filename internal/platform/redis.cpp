/*
 * Sends Redis commands over blocking hiredis connections and turns the replies into plain C++
 * values. A public method builds its argument list and calls Do, which takes an idle connection or
 * dials a new one, bounds the socket by the context's remaining time, sends the command and
 * converts the reply. Idle connections sit in one vector guarded by a mutex; a connection is moved
 * out while in use, so two callers cannot share it. It goes back after a complete reply, a server
 * error included, and otherwise closes when its owner goes out of scope.
 */
#include "internal/platform/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <variant>
#include <vector>

namespace lw::platform {

namespace {

// Increments KEYS[1] and, when this created the counter, gives it a
// time-to-live of ARGV[1] milliseconds, atomically on the server.
constexpr std::string_view kIncrWithExpiryScript =
    "local n = redis.call('INCR', KEYS[1])\n"
    "if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end\n"
    "return n\n";

struct ContextFree {
  void operator()(redisContext* c) const {
    if (c != nullptr) redisFree(c);
  }
};
using Conn = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};

// A reply converted out of hiredis' structure: nil, integer, text (bulk or
// status) or array of those (nested arrays are not needed by the commands
// this client sends).
struct Nil {};
struct Reply {
  std::variant<Nil, int64_t, std::string, std::vector<Reply>> v;
};

// Copies the reply recursively, so the result stays valid after the redisReply is freed. A type
// not listed here, such as an error nested in an array, becomes Nil; Do deals with a top-level
// error before it calls this.
Reply Convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return Reply{static_cast<int64_t>(r->integer)};
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return Reply{std::string(r->str, r->len)};
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> items;
      items.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) items.push_back(Convert(r->element[i]));
      return Reply{std::move(items)};
    }
    default:
      return Reply{Nil{}};
  }
}

// Splits the limit into seconds and microseconds, for example 1.5 s into 1 and 500000. Anything
// below 1 ms, negative values included, is raised to 1 ms.
timeval ToTimeval(Nanos d) {
  // A zero timeval means "no limit" to the socket layer: never send one.
  auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 1000);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

struct Endpoint {
  bool unix_socket = false;
  std::string host;  // or the socket path
  int port = 0;
};

// Takes the port after the last colon, or after the bracket for an IPv6 host: in "[::1]:6379" the
// closing bracket is at index 4, so the host is "::1" and the port text starts at index 6. A host
// with a further colon must be bracketed, because otherwise its last group could be read as the
// port.
Result<Endpoint> ParseAddr(const std::string& addr) {
  Endpoint ep;
  if (addr.empty()) {
    ep.host = "localhost";
    ep.port = 6379;
    return ep;
  }
  if (addr.front() == '/') {
    ep.unix_socket = true;
    ep.host = addr;
    return ep;
  }
  std::string_view port_text;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Fail(Errorf("redis: address %q: missing port", addr));
    ep.host = addr.substr(1, close - 1);
    port_text = std::string_view(addr).substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail(Errorf("redis: address %q: missing port", addr));
    ep.host = addr.substr(0, colon);
    if (ep.host.find(':') != std::string::npos)
      return Fail(Errorf("redis: address %q: too many colons", addr));
    port_text = std::string_view(addr).substr(colon + 1);
  }
  int port = 0;
  // The whole text has to be consumed, which rejects "63x" as well as an empty port.
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 || port > 65535)
    return Fail(Errorf("redis: address %q: invalid port", addr));
  // ":6380" therefore means port 6380 on localhost.
  if (ep.host.empty()) ep.host = "localhost";
  ep.port = port;
  return ep;
}

}  // namespace

struct RedisClient::Impl {
  // The constructor reads opt.addr to initialise endpoint, so opt must stay declared before it.
  RedisOptions opt;
  Result<Endpoint> endpoint;
  std::mutex mu;
  std::vector<Conn> idle;

  // A bad address does not fail construction: the parse error is kept in endpoint, and Dial
  // returns it whenever a command needs a connection.
  explicit Impl(RedisOptions o) : opt(std::move(o)), endpoint(ParseAddr(opt.addr)) {
    if (opt.addr.empty()) opt.addr = "localhost:6379";
  }

  // The time allowed for the next step: the context's remaining time capped
  // by `limit`; an error when the context has already ended.
  Result<Nanos> Budget(const Context& ctx, Nanos limit) const {
    if (Error e = ctx.Err()) return Fail(e);
    if (auto rem = ctx.Remaining()) {
      if (*rem <= Nanos::zero()) return Fail(ErrDeadlineExceeded);
      return std::min(*rem, limit);
    }
    return limit;
  }

  Result<Conn> Dial(const Context& ctx) {
    if (!endpoint) return Fail(endpoint.error());
    LW_TRY(Nanos budget, Budget(ctx, opt.dial_timeout));
    timeval tv = ToTimeval(budget);
    Conn c(endpoint->unix_socket ? redisConnectUnixWithTimeout(endpoint->host.c_str(), tv)
                                 : redisConnectWithTimeout(endpoint->host.c_str(), endpoint->port, tv));
    if (!c) return Fail(Errorf("redis: dial %s: out of memory", opt.addr));
    if (c->err != 0) {
      // hiredis reports only that the connect failed; the clock tells whether the context's
      // deadline was the cause.
      if (auto dl = ctx.Deadline(); dl && Clock::now() >= *dl) return Fail(ErrDeadlineExceeded);
      return Fail(Errorf("redis: dial %s: %s", opt.addr, std::string_view(c->errstr)));
    }
    // AUTH runs before the connection is handed out, so connections in the idle list need no
    // further login.
    if (!opt.password.empty()) {
      redisSetTimeout(c.get(), tv);
      const char* argv[] = {"AUTH", opt.password.data()};
      const size_t lens[] = {4, opt.password.size()};
      std::unique_ptr<redisReply, ReplyFree> r(
          static_cast<redisReply*>(redisCommandArgv(c.get(), 2, argv, lens)));
      if (!r) return Fail(Errorf("redis: auth %s: %s", opt.addr, std::string_view(c->errstr)));
      if (r->type == REDIS_REPLY_ERROR)
        return Fail(Errorf("redis: auth %s: %s", opt.addr, std::string_view(r->str, r->len)));
    }
    return c;
  }

  Result<Conn> Acquire(const Context& ctx) {
    {
      // The lock covers only the list. Dialling happens after it is released, so a slow connect
      // does not hold up other callers.
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        Conn c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return Dial(ctx);
  }

  // Pass only a connection whose last reply was read in full; a leftover reply would be taken for
  // the answer to the next command. When the list is full, the connection closes as c goes out of
  // scope.
  void Release(Conn c) {
    std::lock_guard lk(mu);
    if (static_cast<int>(idle.size()) < opt.max_idle) idle.push_back(std::move(c));
  }

  // Runs one command. A server error reply becomes an error and keeps the
  // connection; a transport failure drops it.
  Result<Reply> Do(const Context& ctx, std::initializer_list<std::string_view> args) {
    if (Error e = ctx.Err()) return Fail(e);
    // From here on, an early return destroys c and so closes the connection; the two Release calls
    // below are the only ways back into the list.
    LW_TRY(Conn c, Acquire(ctx));
    LW_TRY(Nanos budget, Budget(ctx, opt.command_timeout));
    redisSetTimeout(c.get(), ToTimeval(budget));

    // The views need not end in NUL, so lengths travel beside the pointers. Both refer to the
    // caller's memory, which must stay valid until redisCommandArgv returns.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    std::unique_ptr<redisReply, ReplyFree> r;
    {
      // Cancelling the context shuts the socket down, which ends a blocked
      // read or write at once.
      int fd = c->fd;
      // The registration's scope ends before c is released or closed, because the callback holds a
      // bare descriptor number that could later belong to another socket.
      Registration reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
      r.reset(static_cast<redisReply*>(
          redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    }
    std::string_view cmd = *args.begin();
    if (Error e = ctx.Err()) return Fail(e);  // the connection may be shut down: drop it
    if (!r) {
      std::string why = c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("connection lost");
      // A socket time-out shows up as an I/O error that only its text tells apart from a lost
      // connection. The budget is below command_timeout only when the context had less time left,
      // for example 200 ms against 3 s.
      if (c->err == REDIS_ERR_IO && (why.find("temporarily unavailable") != std::string::npos ||
                                      why.find("timed out") != std::string::npos)) {
        // The socket's limit was the context's deadline: report it as such
        // even when the socket noticed a moment before the context did.
        if (budget < opt.command_timeout) return Fail(ErrDeadlineExceeded);
        why = "i/o timeout";
      }
      return Fail(Errorf("redis: %s: %s", cmd, why));
    }
    if (r->type == REDIS_REPLY_ERROR) {
      std::string msg(r->str, r->len);
      Release(std::move(c));
      return Fail(Errorf("redis: %s: %s", cmd, msg));
    }
    Reply out = Convert(r.get());
    Release(std::move(c));
    return out;
  }
};

namespace {

Result<int64_t> AsInt(Result<Reply> r, std::string_view cmd) {
  if (!r) return Fail(r.error());
  if (auto* i = std::get_if<int64_t>(&r->v)) return *i;
  return Fail(Errorf("redis: %s: unexpected reply", cmd));
}

}  // namespace

RedisClient::RedisClient(RedisOptions opt) : impl_(std::make_unique<Impl>(std::move(opt))) {}

RedisClient::RedisClient(std::string addr, std::string password)
    : RedisClient(RedisOptions{.addr = std::move(addr), .password = std::move(password)}) {}

RedisClient::~RedisClient() = default;

const std::string& RedisClient::Addr() const { return impl_->opt.addr; }

Result<int64_t> RedisClient::Incr(const Context& ctx, std::string_view key) {
  return AsInt(impl_->Do(ctx, {"INCR", key}), "INCR");
}

Result<int64_t> RedisClient::IncrWithExpiry(const Context& ctx, std::string_view key, Nanos ttl) {
  // Rounding up and the minimum of 1 matter because PEXPIRE with zero or less deletes the key: 1.5
  // ms becomes 2, and 0 becomes 1.
  auto ms = std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(ttl).count(), 1);
  std::string ms_text = std::to_string(ms);
  return AsInt(impl_->Do(ctx, {"EVAL", kIncrWithExpiryScript, "1", key, ms_text}), "EVAL");
}

Result<bool> RedisClient::Expire(const Context& ctx, std::string_view key, Nanos ttl) {
  auto s = std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(ttl).count(), 1);
  std::string s_text = std::to_string(s);
  LW_TRY(int64_t n, AsInt(impl_->Do(ctx, {"EXPIRE", key, s_text}), "EXPIRE"));
  return n == 1;
}

Result<std::optional<std::string>> RedisClient::Get(const Context& ctx, std::string_view key) {
  LW_TRY(Reply r, impl_->Do(ctx, {"GET", key}));
  if (auto* s = std::get_if<std::string>(&r.v)) return std::optional<std::string>(std::move(*s));
  if (std::holds_alternative<Nil>(r.v)) return std::optional<std::string>();
  return Fail(Error::New("redis: GET: unexpected reply"));
}

Error RedisClient::Set(const Context& ctx, std::string_view key, std::string_view value) {
  auto r = impl_->Do(ctx, {"SET", key, value});
  return r ? Error() : r.error();
}

Result<int64_t> RedisClient::Del(const Context& ctx, std::string_view key) {
  return AsInt(impl_->Do(ctx, {"DEL", key}), "DEL");
}

Result<int64_t> RedisClient::TTL(const Context& ctx, std::string_view key) {
  return AsInt(impl_->Do(ctx, {"TTL", key}), "TTL");
}

Error RedisClient::Ping(const Context& ctx) {
  auto r = impl_->Do(ctx, {"PING"});
  return r ? Error() : r.error();
}

}  // namespace lw::platform
