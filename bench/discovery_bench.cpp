// Subnet scan of a /24 inside a test network namespace (run as root):
// the scan provider against a bare sweep that opens and closes a TCP
// connection to the same three ports of every address with the same
// concurrency. Fake cameras listen on a few addresses: RTSP with a login,
// Hikvision device information, an ONVIF clock and an ordinary web page.
//
//   discovery_bench [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/driver/scanfake_testing.h"
#include "internal/driver/subnetscan.h"

namespace {

using namespace std::chrono_literals;
using lw::driver::scanfake::Speaks;
using Clock = std::chrono::steady_clock;

// One TCP connection attempt with a limit; true when it opened.
bool connectOnce(uint32_t ip, int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(ip);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      open = err == 0;
    }
  }
  ::close(fd);
  return open;
}

// The bare sweep: every address of the /24, the ports 554, 80 and 443 in
// turn, `concurrency` hosts at a time; the hosts with an open port.
int sweep(uint32_t base, int concurrency) {
  std::atomic<int> next{1}, open{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < concurrency && w < 254; ++w) {
    pool.emplace_back([&] {
      for (int h; (h = next.fetch_add(1)) <= 254;) {
        bool any = false;
        for (int port : {554, 80, 443}) any = connectOnce(base + h, port, 1000ms) || any;
        if (any) open++;
      }
    });
  }
  for (auto& t : pool) t.join();
  return open.load();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto net = lw::driver::scanfake::Net::Create();
  if (!net) {
    std::fprintf(stderr, "namespace: %s\n", net.error().message().c_str());
    return 1;
  }
  auto& n = **net;
  for (int h : {10, 20, 30, 40}) n.Serve(h, 554, Speaks::rtsp401);
  n.Serve(50, 80, Speaks::isapi);
  n.Serve(60, 80, Speaks::onvifClock);
  n.Serve(70, 80, Speaks::webPage);
  n.Serve(80, 443, Speaks::closeAtOnce);

  const lw::egress::Policy policy{false, 5s, 5s, 1048576};
  auto provider = lw::driver::NewSubnetScanProvider({n.cidr()}, false, policy);
  in_addr base{};
  ::inet_pton(AF_INET, n.addr(0).c_str(), &base);
  const uint32_t base32 = ntohl(base.s_addr);

  std::vector<double> ours, bare;
  size_t hits = 0;
  int open = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto found = provider->Discover(lw::platform::Context::Background(), 30s);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    hits = found ? found->size() : 0;
    t0 = Clock::now();
    open = sweep(base32, lw::driver::DefaultSubnetScanConcurrency);
    bare.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double o = median(ours), b = median(bare);
  std::printf("subnet scan of %s, 254 hosts, concurrency %d, median of %d rounds\n", n.cidr().c_str(),
              lw::driver::DefaultSubnetScanConcurrency, rounds);
  std::printf("  subnet scan provider: %8.1f ms  %9.0f hosts/s  %zu hits (expected 6)\n", o * 1e3, 254 / o, hits);
  std::printf("  bare connect sweep:   %8.1f ms  %9.0f hosts/s  %d hosts with an open port\n", b * 1e3, 254 / b, open);
  std::printf("  ratio (provider time / bare time): %.2f\n", o / b);
  return 0;
}
