// Camera listing under load: GET /api/v1/cameras answering 50 cameras,
// through the whole API (token check, permission resolver, store, JSON),
// from several keep-alive connections at once; then, in the same process, a
// plain Boost.Beast server (bench/bare_beast.h) on as many I/O threads as
// our server starts with, answering every request with the very bytes of
// the API's answer, under the same load. The two take turns for a few
// rounds, so that a change in the host's other load shows in the rounds'
// spread rather than in the ratio. Reports requests per second and latency
// percentiles of each, the ratio of their rates in each round and overall.
//
//   camera_list_bench [CONNECTIONS=64] [SECONDS=10] [CAMERAS=50] [ROUNDS=3]
//
// SECONDS is the time of each side in each round. Needs a PostgreSQL
// server: a fresh migrated database is made on the server named by
// LW_TEST_PG_URL (scripts/test-services starts one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_beast.h"
#include "bench/benchutil.h"
#include "internal/api/server.h"
#include "internal/audit/writer.h"
#include "internal/auth/login.h"
#include "internal/camera/store.h"
#include "internal/platform/http_router.h"
#include "internal/platform/http_server.h"
#include "internal/platform/json.h"
#include "internal/platform/uuid.h"
#include "internal/testing/pgtest.h"

namespace {

using lw::bench::die;
using lw::bench::scalar;

using namespace lw;
using Clock = std::chrono::steady_clock;

// One keep-alive connection that sends the same request again and again.
class client {
 public:
  explicit client(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect " + addr);
  }
  ~client() { close(fd_); }

  // Sends the request and reads the whole answer; gives its status and
  // body, or status 0 when the connection failed.
  int roundTrip(const std::string& request, std::string& body) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    // Consumed bytes are dropped once per answer, not per chunk.
    buf_.erase(0, pos_);
    pos_ = 0;
    int status = readAnswer(body);
    if (keep_raw_) raw_.assign(buf_, 0, pos_);
    return status;
  }

  // Keeps the bytes of the next answers, status line to body.
  void keepRaw() { keep_raw_ = true; }
  const std::string& raw() const { return raw_; }

 private:
  int readAnswer(std::string& body) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string_view head(buf_.data(), end);
    int status = std::atoi(buf_.c_str() + 9);
    pos_ = end + 4;
    body.clear();
    size_t cl = head.find("Content-Length: ");
    if (cl != std::string_view::npos) {
      size_t length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
      while (buf_.size() < pos_ + length)
        if (!fill()) return 0;
      body.assign(buf_, pos_, length);
      pos_ += length;
      return status;
    }
    if (head.find("Transfer-Encoding: chunked") == std::string_view::npos) return 0;
    for (;;) {
      size_t line;
      while ((line = buf_.find("\r\n", pos_)) == std::string::npos)
        if (!fill()) return 0;
      size_t n = std::strtoul(buf_.c_str() + pos_, nullptr, 16);
      while (buf_.size() < line + 2 + n + 2)
        if (!fill()) return 0;
      body.append(buf_, line + 2, n);
      pos_ = line + 2 + n + 2;
      if (n == 0) break;
    }
    return status;
  }

  bool fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  size_t pos_ = 0;
  int fd_ = -1;
  std::string buf_;
  bool keep_raw_ = false;
  std::string raw_;
};

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int cameras = argc > 3 ? std::atoi(argv[3]) : 50;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (connections < 1 || seconds < 1 || cameras < 1 || rounds < 1)
    die("usage: camera_list_bench [CONNECTIONS] [SECONDS] [CAMERAS] [ROUNDS]");
  if (!std::getenv("LW_TEST_PG_URL")) die("LW_TEST_PG_URL is not set");

  auto database = lw::testing::NewMigratedDatabase();
  auto pool = database->shared_pool();
  std::string tenant = scalar(*pool, "INSERT INTO tenants (name, slug) VALUES ('Bench', 'bench') RETURNING id::text");
  std::string site =
      scalar(*pool, "INSERT INTO sites (tenant_id, name) VALUES ('" + tenant + "', 'HQ') RETURNING id::text");
  std::string admin = scalar(*pool, "INSERT INTO users (tenant_id, email, display_name) VALUES ('" + tenant +
                                        "', 'admin@bench.test', 'Admin') RETURNING id::text");
  scalar(*pool, "INSERT INTO user_roles (user_id, role_id) SELECT '" + admin +
                    "', id FROM roles WHERE tenant_id IS NULL AND name = 'admin' RETURNING user_id::text");
  // Cameras as the API stores them: every optional column set, as on a
  // configured system.
  scalar(*pool, "WITH c AS (INSERT INTO cameras (tenant_id, site_id, name, manufacturer, model, ip_address, "
                "rtsp_url, onvif_url, ptz_capable, status) SELECT '" +
                    tenant + "', '" + site +
                    "', 'camera ' || g, 'Axis', 'P3265-LVE', ('10.0.' || (g / 250) || '.' || (g % 250 + 1))::inet, "
                    "'rtsp://10.0.0.' || (g % 250 + 1) || '/axis-media/media.amp', "
                    "'http://10.0.0.' || (g % 250 + 1) || '/onvif/device_service', g % 3 = 0, 'online' "
                    "FROM generate_series(1, " +
                    std::to_string(cameras) + ") g RETURNING 1) SELECT count(*)::text FROM c");

  const char* redis = std::getenv("LW_TEST_REDIS_ADDR");
  auto rdb = std::make_shared<platform::RedisClient>(redis ? redis : "127.0.0.1:6379", "");
  auto tokenizer = std::make_shared<auth::Tokenizer>(std::string(32, 'k'), "lumenward", std::chrono::hours(1));
  auto writer = std::make_shared<audit::Writer>(pool);
  auto authenticator = std::make_shared<auth::Authenticator>(
      pool, rdb,
      auth::Options{.tokenizer = tokenizer,
                    .lockout = std::make_shared<auth::Lockout>(rdb, "lwbench:", 5),
                    .sessions = std::make_shared<auth::SessionStore>(pool),
                    .audit = writer});
  auto store = camera::NewStore(camera::Options{.pool = pool, .audit = writer});
  auto router = api::NewServer(authenticator, store);
  platform::http::Server server(router, platform::http::ServerOptions{.addr = "127.0.0.1:0"});
  if (auto err = server.Listen()) die(err.message());
  std::thread serving([&] { (void)server.Serve(); });

  auto token = tokenizer->Issue(auth::Principal{.user_id = admin, .tenant_id = tenant, .roles = {"admin"},
                                                .session_id = platform::NewUUIDString()});
  if (!token) die(token.error().message());
  const std::string request = "GET /api/v1/cameras HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + *token +
                              "\r\n\r\n";

  // One request first: the answer must hold every camera.
  size_t answer_bytes = 0;
  std::string answer;
  {
    client c(server.Addr());
    c.keepRaw();
    std::string body;
    int status = c.roundTrip(request, body);
    if (status != 200) die("first request answered " + std::to_string(status) + ": " + body.substr(0, 200));
    auto j = platform::ParseJson(body);
    if (!j || !(*j)["data"].is_array() || (*j)["data"].size() != static_cast<size_t>(cameras))
      die("the answer does not list every camera");
    answer_bytes = body.size();
    answer = c.raw();
  }

  struct Load {
    double elapsed = 0;
    int64_t failures = 0;
    std::vector<int64_t> micros;  // sorted
    void add(const Load& o) {
      elapsed += o.elapsed;
      failures += o.failures;
      micros.insert(micros.end(), o.micros.begin(), o.micros.end());
      std::sort(micros.begin(), micros.end());
    }
    double rate() const { return elapsed > 0 ? static_cast<double>(micros.size()) / elapsed : 0; }
  };
  // `connections` keep-alive clients sending `req` to `addr` for a round.
  auto run = [&](const std::string& addr, const std::string& req) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> failures{0};
    std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(connections));
    std::vector<std::thread> load;
    const auto started = Clock::now();
    for (int i = 0; i < connections; ++i) {
      load.emplace_back([&, i] {
        pthread_setname_np(pthread_self(), "bench-client");  // apart from the server's threads in a profile
        client c(addr);
        std::string body;
        auto& mine = latencies[static_cast<size_t>(i)];
        mine.reserve(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
          auto t0 = Clock::now();
          int status = c.roundTrip(req, body);
          auto t1 = Clock::now();
          if (status != 200) {
            ++failures;
            return;
          }
          mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : load) t.join();
    Load out;
    out.elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    out.failures = failures.load();
    for (auto& l : latencies) out.micros.insert(out.micros.end(), l.begin(), l.end());
    std::sort(out.micros.begin(), out.micros.end());
    return out;
  };
  auto report = [&](const char* what, const Load& l) {
    if (l.micros.empty()) die(std::string(what) + ": no request completed");
    auto pct = [&](double p) {
      size_t idx = static_cast<size_t>(p * static_cast<double>(l.micros.size() - 1));
      return static_cast<double>(l.micros[idx]) / 1000.0;
    };
    std::printf("%s: requests %zu, failures %lld, requests/s %.1f\n", what, l.micros.size(),
                static_cast<long long>(l.failures), l.rate());
    std::printf("  latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.90), pct(0.99),
                static_cast<double>(l.micros.back()) / 1000.0);
    return l.rate();
  };

  // The bare server, answering the same bytes on as many threads.
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  lw::bench::BareBeast bare(0, threads, answer);
  const std::string& ping = request;

  Load listed, pinged;
  std::vector<double> ratios;
  for (int round = 1; round <= rounds; ++round) {
    const Load l = run(server.Addr(), request);
    const Load b = run(bare.Addr(), ping);
    ratios.push_back(l.rate() / b.rate());
    std::printf("round %d: cameras %.1f requests/s, bare %.1f requests/s, ratio %.3f\n", round, l.rate(), b.rate(),
                ratios.back());
    listed.add(l);
    pinged.add(b);
  }
  server.Close();
  serving.join();

  std::printf(
      "GET /api/v1/cameras: %d cameras, %zu body bytes, %zu bytes per answer; %d connections, %d rounds of %d s "
      "each; bare server on %d threads\n",
      cameras, answer_bytes, answer.size(), connections, rounds, seconds, threads);
  const double listedRate = report("GET /api/v1/cameras (authenticated)", listed);
  const double bareRate = report("the same bytes from bare Beast      ", pinged);
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio cameras/bare: %.3f (rounds: median %.3f, min %.3f, max %.3f)\n", listedRate / bareRate,
              ratios[ratios.size() / 2], ratios.front(), ratios.back());
  const int64_t failures = listed.failures + pinged.failures;
  return failures == 0 ? 0 : 1;
}
