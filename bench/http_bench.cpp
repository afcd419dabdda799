// Serves one trivial JSON route for load tests (wrk, h2load):
//   http_bench PORT [IO_THREADS]
//   wrk -t4 -c64 -d10s http://127.0.0.1:PORT/api/v1/ping
// The route goes through the router and one global middleware, as the API's
// routes do. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/platform/http_router.h"
#include "internal/platform/http_server.h"

using namespace lw::platform;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto router = std::make_shared<http::Router>();
  router->Use([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
      resp.Headers().Set("X-Content-Type-Options", "nosniff");
      next(req, resp);
    };
  });
  router->Get("/api/v1/ping", [](http::Request&, http::Response& resp) {
    resp.Headers().Set("Content-Type", "application/json; charset=utf-8");
    resp.WriteHeader(200);
    (void)resp.Write(R"({"data":{"ok":true}})");
  });

  http::ServerOptions opts;
  opts.addr = std::string("127.0.0.1:") + argv[1];
  if (argc > 2) opts.io_threads = std::atoi(argv[2]);
  http::Server srv(router, opts);
  if (auto err = srv.Listen()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", srv.Addr().c_str());
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    (void)srv.Shutdown(std::chrono::seconds(5));
  });
  Error err = srv.Serve();
  waiter.join();
  return Is(err, http::ErrServerClosed) ? 0 : 1;
}
