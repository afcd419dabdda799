// The HTTP/1.1 server: plain HTTP with keep-alive.
//
// Sockets are served by a set of I/O threads, and a request's handler runs
// on one of those threads, outside the connection's strand, most often the
// one that read it. Handler threads are a bounded resource:
// - at most max_handler_threads handlers run at once, and at most
//   max_handler_threads_per_client of them for one client prefix;
// - a request past either waits in a bounded queue, served in turn by client
//   prefix as handlers end, and is answered 503 with "Retry-After" when its
//   share of the queue, or the queue, is full;
// - one thread of the I/O context is always outside a handler, so accepting,
//   timers, disconnect detection and the writes a handler waits for always
//   progress: a request that would need one more thread when none can be
//   started is answered 503, and the server serves on.
// The threads are a steady set (io_threads) that grows as handlers need, up
// to the cap; threads beyond the steady set that the load no longer needs
// leave after a while, so under a steady load no thread starts or ends.
//
// Connections are a bounded resource. A request's header must arrive within
// the header time limit (10 s by default, counted from the connection's start
// for its first request and from the first byte of each later one); a
// keep-alive connection that stays idle, or a request body that stalls (no
// byte), for the idle time limit (60 s by default) is closed. A request's
// body must arrive whole within the body time limit (30 s by default, plus a
// second for every min_body_rate bytes it may hold), counted from the end of
// its header; a request that carries no valid token (see valid_token) has
// the shorter unauthenticated_body_timeout for its whole body. A body that
// trickles past its limit has its connection closed. An answer that the
// client takes no byte of for the write time limit (30 s by default) is cut:
// the connection closes and the handler's writes fail.
// At most max_connections are held. Client addresses are counted by prefix
// (/24 for IPv4, /64 for IPv6): one prefix holds at most
// max_connections_per_client. The last reserved_connections of the cap, and
// connections of a prefix past its share, serve only requests that carry a
// valid token (others are answered 503 and closed). A client that arrives
// when the whole is taken is served after the connection idle the longest
// is closed, or answered 503 and closed when every connection is busy.
//
// A request's body is read whole before its handler runs, up to the limit of
// its route (Service::BodyLimit) or the server's default. A larger body is
// not read: the handler runs with an empty body and Request::BodyTooLarge()
// set, answers as it sees fit (the API answers 413), and the connection is
// closed after that answer.
//
// Each request's context derives from the base context of the options (the
// daemon's shutdown context) and ends when the client disconnects, when the
// base context ends, or once its answer is done.
//
// A handler that throws is answered 500 "500 Internal Server Error" in plain
// text (or, when its answer had already started, has its connection cut), and
// the connection is closed; AbortHandler cuts the connection without a word.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace lw::platform::http {

// "http: server closed": what Serve returns once Shutdown or Close began.
extern const Error ErrServerClosed;

struct ServerOptions {
  // "host:port". An empty host listens on every interface; port 0 takes any
  // free port (Addr tells which). An IPv6 host is written in brackets.
  std::string addr;
  // Every request's context derives from this one.
  Context base = Context::Background();
  // The largest request body when the route sets no limit of its own.
  int64_t max_body_bytes = 1 << 20;
  // The time allowed to read a request's header.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  // The largest request line and header together.
  uint32_t max_header_bytes = 1 << 20;
  // How long a keep-alive connection may stay idle between requests, and a
  // request body may go without a byte, before the connection is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // The time allowed to read a request's whole body, counted from the end
  // of its header, and the slowest rate a long body must keep on top of it:
  // a body of n bytes (its declared length, or the route's limit when none
  // is declared) has body_timeout + n / min_body_rate seconds. A zero
  // body_timeout sets no limit.
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(30);
  int64_t min_body_rate = 64 * 1024;  // bytes per second
  // The time allowed to read the whole body of a request that carries no
  // valid token; zero applies body_timeout alone. Used only when
  // valid_token is set.
  std::chrono::nanoseconds unauthenticated_body_timeout = std::chrono::seconds(10);
  // How long an answer may wait for the client to take a byte before the
  // connection is cut; zero sets no limit.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // The most connections held at once; 0 for no limit.
  int max_connections = 0;
  // The most connections one client prefix (/24, /64) holds at once without
  // a valid token; 0 for no limit.
  int max_connections_per_client = 0;
  // The connections at the top of max_connections kept for requests that
  // carry a valid token; 0 keeps none.
  int reserved_connections = 0;
  // Whether a request's Authorization header carries a valid token; called
  // on I/O threads, so it must be cheap and never block. Unset: no request
  // is taken to carry one (and no body or connection rule depends on it).
  std::function<bool(std::string_view authorization)> valid_token;
  // The steady set of threads serving the sockets and running handlers;
  // 0 picks min(4, number of cores), at least 2.
  int io_threads = 0;
  // The most handlers running at once; 0 picks 8 per core, at least 32 and
  // at most 1024.
  int max_handler_threads = 0;
  // The most handlers of one client prefix running at once; 0 picks a
  // quarter of max_handler_threads (at least 1).
  int max_handler_threads_per_client = 0;
  // The most requests waiting for a handler thread; 0 picks 4 times
  // max_handler_threads. One client prefix holds at most a quarter of them.
  int max_queued_requests = 0;
  // How long threads beyond the steady set stay once the load no longer
  // needs them.
  std::chrono::nanoseconds spare_thread_timeout = std::chrono::seconds(10);
  // Consulted before each thread is started; a thread it refuses is treated
  // as one the system would not start. For tests; unset allows every one.
  std::function<bool()> thread_start_allowed;
  // Told about handlers that threw and connections that could not be
  // accepted; nothing is reported when unset.
  std::function<void(std::string_view message)> error_log;
};

class Server {
 public:
  Server(std::shared_ptr<const Service> service, ServerOptions opts);
  Server(Handler handler, ServerOptions opts);
  // Closes every connection, then waits for the handlers still running to
  // return (their contexts have ended) before releasing the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address. Serve calls it when it has not been called.
  Error Listen();
  // The bound address ("127.0.0.1:41234", "[::]:8080"); empty before Listen.
  std::string Addr() const;

  // Accepts and serves connections until Shutdown or Close, then returns
  // ErrServerClosed at once (requests in flight go on). Any other error
  // means the address could not be bound.
  Error Serve();

  // Stops accepting, closes idle connections at once, and waits until every
  // connection with a request in flight has answered and closed, or until
  // `ctx` ends: then returns ctx.Err() and the remaining requests go on.
  Error Shutdown(const Context& ctx);
  Error Shutdown(std::chrono::nanoseconds timeout);

  // Stops accepting and closes every connection now; returns at once.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::platform::http
