// The HTTP/1.1 server: plain HTTP with keep-alive.
//
// Sockets are served by a few I/O threads, and a request's handler runs on
// the thread that read it (outside the connection's strand), with no
// hand-over. At least one thread always stays free of handlers: a handler
// that starts when no other thread is free starts one more, and a thread
// whose handler ends while more than twice the I/O threads are free leaves.
// So an idle keep-alive connection costs no thread and a slow handler never
// holds up another request.
//
// Connections are a bounded resource. A request's header must arrive within
// the header time limit (10 s by default, counted from the connection's start
// for its first request and from the first byte of each later one); a
// keep-alive connection that stays idle, or a request body that stalls (no
// byte), for the idle time limit (60 s by default) is closed. A request's
// body must arrive whole within the body time limit (30 s by default, plus a
// second for every min_body_rate bytes it may hold), counted from the end of
// its header; a body that trickles past that has its connection closed.
// Nothing else is timed: an answer may take as long as the client needs.
// At most max_connections are held, and at most max_connections_per_client
// from one client address: a client that arrives when its share, or the
// whole, is taken is served after the connection idle the longest (among
// its own when its share is full) is closed, or answered 503 and closed when
// every one of those connections is busy.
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
  // The most connections held at once; 0 for no limit.
  int max_connections = 0;
  // The most connections one client address holds at once; 0 for no limit.
  int max_connections_per_client = 0;
  // Threads serving the sockets; 0 picks min(4, number of cores).
  int io_threads = 0;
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
