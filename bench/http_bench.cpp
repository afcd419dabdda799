// Serves one trivial JSON route for load tests (wrk, h2load):
//   http_bench PORT [IO_THREADS] [core|beast]
//   wrk -t4 -c64 -d10s http://127.0.0.1:PORT/api/v1/ping
// "core" (the default) serves the route through our server core, the router
// and one global middleware, as the API's routes are served. "beast" is the
// bare baseline: a plain Boost.Beast server whose I/O threads answer every
// request themselves (no router, no worker threads), the usual way to write
// one. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/http_router.h"
#include "internal/platform/http_server.h"

using namespace lw::platform;

namespace {

constexpr std::string_view kBody = R"({"data":{"ok":true}})";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  explicit BeastSession(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    bhttp::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Answer();
    });
  }

 private:
  void Answer() {
    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(req_.keep_alive());
    if (req_.target() == "/api/v1/ping") {
      res_.result(bhttp::status::ok);
      res_.set(bhttp::field::content_type, "application/json; charset=utf-8");
      res_.set("X-Content-Type-Options", "nosniff");
      res_.body() = kBody;
    } else {
      res_.result(bhttp::status::not_found);
      res_.body() = "404 page not found\n";
    }
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

int ServeBeast(unsigned short port, int threads) {
  asio::io_context ioc(threads);
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::function<void()> accept = [&] {
    acc.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<BeastSession>(std::move(s))->Read();
      }
      if (acc.is_open()) accept();
    });
  };
  accept();
  asio::signal_set sigs(ioc, SIGINT, SIGTERM);
  sigs.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::fprintf(stderr, "listening on 127.0.0.1:%u (bare Beast)\n", port);
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : ts) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS] [core|beast]\n", argv[0]);
    return 2;
  }
  const int io_threads = argc > 2 ? std::atoi(argv[2]) : 0;
  if (argc > 3 && std::strcmp(argv[3], "beast") == 0) {
    const int n = io_threads > 0 ? io_threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return ServeBeast(static_cast<unsigned short>(std::atoi(argv[1])), n);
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
