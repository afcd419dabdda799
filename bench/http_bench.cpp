// Serves one trivial JSON route for load tests (wrk, h2load):
//   http_bench PORT [IO_THREADS] [core|beast [ANSWER_FILE]]
//   wrk -t4 -c64 -d10s http://127.0.0.1:PORT/api/v1/ping
// "core" (the default) serves the route through our server core, the router
// and one global middleware, as the API's routes are served. "beast" is the
// bare baseline (bench/bare_beast.h): a plain Boost.Beast server whose I/O
// threads answer every request themselves with fixed bytes: those of
// ANSWER_FILE (a whole answer, status line to body, as captured from the
// server it is compared with), or the ping answer of the core mode. Stops on
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_beast.h"
#include "internal/platform/http_router.h"
#include "internal/platform/http_server.h"

using namespace lw::platform;

namespace {

constexpr std::string_view kBody = R"({"data":{"ok":true}})";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS] [core|beast [ANSWER_FILE]]\n", argv[0]);
    return 2;
  }
  const int io_threads = argc > 2 ? std::atoi(argv[2]) : 0;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (argc > 3 && std::strcmp(argv[3], "beast") == 0) {
    const int n = io_threads > 0 ? io_threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string answer;
    if (argc > 4) {
      std::ifstream in(argv[4], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[4]);
        return 1;
      }
      answer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nX-Content-Type-Options: "
               "nosniff\r\nContent-Length: " +
               std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
    }
    lw::bench::BareBeast bare(static_cast<unsigned short>(std::atoi(argv[1])), n, std::move(answer));
    std::fprintf(stderr, "listening on %s (bare Beast, %d threads)\n", bare.Addr().c_str(), n);
    int sig = 0;
    sigwait(&sigs, &sig);
    return 0;
  }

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
    (void)resp.Write(kBody);
  });

  http::ServerOptions opts;
  opts.addr = std::string("127.0.0.1:") + argv[1];
  opts.io_threads = io_threads;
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
