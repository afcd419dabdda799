// A small thread-safe Redis client over hiredis (synchronous protocol).
//
// The client keeps a few idle connections and opens new ones on demand, so
// concurrent callers do not wait for each other. Nothing is dialled when the
// client is built: the first command connects, and a connection that failed
// (I/O error, time-out, cancelled context) is dropped, so the next command
// dials afresh. Each command's time limit is the context's remaining time,
// capped by the client's command time-out; cancelling the context aborts a
// command in flight.
//
// Keys and values are sent as binary-safe arguments, never formatted into a
// command text. The password is sent with AUTH and never appears in an error
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace lw::platform {

struct RedisOptions {
  // "host:port", "[v6addr]:port", or a Unix socket path beginning with "/".
  // Empty means "localhost:6379".
  std::string addr;
  // Sent with AUTH after connecting when not empty.
  std::string password;
  // Limit for establishing a connection (and for AUTH).
  Nanos dial_timeout = std::chrono::seconds(5);
  // Limit for one command when the context has no earlier deadline.
  Nanos command_timeout = std::chrono::seconds(3);
  // Idle connections kept for reuse; more may be open while busy.
  int max_idle = 8;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions opt);
  RedisClient(std::string addr, std::string password);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // INCR: the value after the increment.
  Result<int64_t> Incr(const Context& ctx, std::string_view key);
  // INCR, and when the counter was created by this increment (value 1) give
  // it a time-to-live of `ttl`, both in one atomic step on the server: a
  // counter can never be left without its expiry. Gives the new value.
  Result<int64_t> IncrWithExpiry(const Context& ctx, std::string_view key, Nanos ttl);
  // EXPIRE in whole seconds (rounded up, at least 1): true when the key exists.
  Result<bool> Expire(const Context& ctx, std::string_view key, Nanos ttl);
  // GET: nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key);
  // SET without expiry.
  Error Set(const Context& ctx, std::string_view key, std::string_view value);
  // DEL: the number of keys removed.
  Result<int64_t> Del(const Context& ctx, std::string_view key);
  // TTL in seconds as Redis reports it: -2 when the key does not exist, -1
  // when it has no expiry.
  Result<int64_t> TTL(const Context& ctx, std::string_view key);
  // PING.
  Error Ping(const Context& ctx);

  // The address the client dials (never the password).
  const std::string& Addr() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::platform
