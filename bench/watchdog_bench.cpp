// One pass of the camera health watchdog over many cameras, most of them
// unreachable: N cameras (default 500), of which 10 stream from the RTSP
// test camera and the rest point at addresses of a network namespace with
// nothing behind them (a route leads there, the namespace forwards nothing,
// so every connection runs into the probe time-out). The pass runs as the
// daemon runs it: the real RTSP prober under the daemon's egress policy, the
// store over a real database, at the default concurrency (8) and probe
// time-out (4 s; the second argument changes it).
//
// Printed: the pass time beside its bound, N / concurrency × time-out, and
// their ratio; then a bare baseline, the same N plain TCP connects to the
// same addresses with the same concurrency and time-out, and the ratio of
// the pass to it.
//
// Needs root (the namespace) and a PostgreSQL server (LW_TEST_PG_URL; a
// fresh database is made and dropped).
//   watchdog_bench [cameras] [timeout_ms]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/camera/store.h"
#include "internal/camera/watchdog.h"
#include "internal/platform/netaddr.h"
#include "internal/probe/probe.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"

namespace {

using namespace std::chrono_literals;
using lw::platform::Context;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrency = 8;
constexpr int kAnswering = 10;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class T>
T must(lw::platform::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "watchdog_bench: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// One plain non-blocking TCP connect to host:port, given up after timeout;
// true when it connected.
bool bareConnect(const std::string& hostport, std::chrono::milliseconds timeout) {
  auto hp = lw::platform::SplitHostPort(hostport);
  if (!hp) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  if (::inet_pton(AF_INET, hp->host.c_str(), &a.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::chrono::milliseconds timeout(argc > 2 ? std::atoi(argv[2]) : 4000);
  if (n < kAnswering || timeout <= 0ms) {
    std::fprintf(stderr, "usage: watchdog_bench [cameras >= %d] [timeout_ms > 0]\n", kAnswering);
    return 2;
  }

  auto ns = must(lw::testing::NetNamespace::Create(), "network namespace");
  auto cam = must(lw::testing::StartRTSPCameraIn(*ns), "RTSP test camera");
  const std::string& host = ns->HostAddr();  // 10.231.K.1
  const std::string silent = "10.239." + host.substr(7, host.size() - 9) + ".";
  if (lw::platform::Error err =
          lw::testing::RunIP({"route", "add", silent + "0/24", "via", ns->PeerAddr(), "dev", ns->HostLink()})) {
    std::fprintf(stderr, "watchdog_bench: route: %s\n", err.message().c_str());
    return 1;
  }

  // Host and port of every camera: the answering ones first, then the
  // silent ones spread over the range and two ports.
  std::vector<std::string> targets;
  for (int i = 0; i < n; ++i)
    targets.push_back(i < kAnswering ? cam->Base().substr(7)
                                     : silent + std::to_string(1 + i % 254) + (i % 508 < 254 ? ":554" : ":8554"));

  auto db = lw::testing::NewMigratedDatabase();
  Context ctx = Context::Background();
  auto& pool = db->pool();
  auto tenant = must(pool.QueryOne(ctx, "INSERT INTO tenants (name, slug) VALUES ('B', 'b') RETURNING id::text"),
                     "tenant")
                    .Get<std::string>(0)
                    .value_or("");
  auto site = must(pool.QueryOne(ctx, "INSERT INTO sites (tenant_id, name) VALUES ($1::uuid, 'HQ') RETURNING id::text",
                                 tenant),
                   "site")
                  .Get<std::string>(0)
                  .value_or("");
  std::string urls = "{";
  for (const std::string& t : targets) {
    if (urls.size() > 1) urls += ',';
    urls += "rtsp://" + t + "/h264";
  }
  urls += "}";
  must(pool.Exec(ctx,
                 "INSERT INTO cameras (tenant_id, site_id, name, status, rtsp_url) "
                 "SELECT $1::uuid, $2::uuid, 'cam' || o, 'online', u FROM unnest($3::text[]) WITH ORDINALITY AS x(u, o)",
                 tenant, site, urls),
       "cameras");

  auto store = lw::camera::NewStore(
      lw::camera::Options{.pool = db->shared_pool(), .audit = std::make_shared<lw::audit::Writer>(db->shared_pool())});
  // The daemon's outbound policy: loopback refused, 5 s connect limit.
  const lw::egress::Policy policy{false, lw::egress::DefaultDialTimeout, lw::egress::DefaultRequestTimeout,
                                  lw::egress::DefaultMaxBodyBytes};
  lw::camera::Watchdog w(store, std::make_shared<lw::probe::RTSPProber>(policy), store->healthStates(),
                         {.ProbeTimeout = timeout, .Concurrency = kConcurrency});

  auto t0 = Clock::now();
  w.tick(ctx);
  const double pass = Seconds(t0);
  int answered = 0, timedOut = 0, probed = 0;
  auto ids = must(pool.Query(ctx, "SELECT id::text FROM cameras"), "ids");
  for (const auto& row : ids) {
    auto st = store->healthStates()->get(row.Get<std::string>(0).value_or(""));
    if (!st) continue;
    ++probed;
    answered += st->last_class == "ok";
    timedOut += st->last_class == "timeout";
  }

  std::atomic<int> next{0}, connected{0};
  t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < kConcurrency; ++k)
    workers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) connected += bareConnect(targets[static_cast<size_t>(i)], timeout);
    });
  for (auto& t : workers) t.join();
  const double bare = Seconds(t0);

  const double bound = static_cast<double>(n) / kConcurrency * std::chrono::duration<double>(timeout).count();
  std::printf("watchdog pass: %d cameras, concurrency %d, probe time-out %.1f s: probed %d (%d answered, %d timed out)\n",
              n, kConcurrency, std::chrono::duration<double>(timeout).count(), probed, answered, timedOut);
  std::printf("ours %8.2f s | bound n/concurrency x time-out %8.2f s | ratio %.3f\n", pass, bound, pass / bound);
  std::printf("ours %8.2f s | bare %d TCP connects (%d connected) %8.2f s | ratio %.3f\n", pass, n,
              connected.load(), bare, pass / bare);
  return 0;
}
