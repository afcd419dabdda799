// Discovery through the whole daemon: the daemon runs in the near side of
// a namespace pair, so that its only multicast link is the pair's veth;
// WS-Discovery, SADP and DHIP responders answer from the far side. The
// test services and the daemon's API are reached through small TCP
// forwarders between the root namespace and the near side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumenwardd/daemon_testing.h"
#include "internal/driver/vendordiscovery.h"
#include "internal/platform/httpclient_testing.h"
#include "internal/platform/json.h"
#include "internal/testing/multicast.h"
#include "internal/testing/netns.h"
#include "internal/testing/pgtest.h"

namespace lw::daemon {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// Listens on 127.0.0.1:port in one network namespace and carries every
// connection to 127.0.0.1:port in another (namespaces given as open
// descriptors of /proc/<pid>/ns/net or /run/netns/<name>).
class Forwarder {
 public:
  Forwarder(int listenNS, int connectNS, uint16_t port) : port_(port) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    accept_ = std::thread([this, listenNS, connectNS, &ready] {
      bool ok = ::setns(listenNS, CLONE_NEWNET) == 0;
      lfd_ = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in a = loopback();
      int one = 1;
      ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ok = lfd_ >= 0 && ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(lfd_, 64) == 0 &&
           ::setns(connectNS, CLONE_NEWNET) == 0;
      ready.set_value(ok);
      if (ok) acceptLoop();
    });
    ok_ = started.get();
  }
  ~Forwarder() {
    stop_ = true;
    accept_.join();
    if (lfd_ >= 0) ::close(lfd_);
    std::vector<std::thread> pumps;
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : fds_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  sockaddr_in loopback() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // in the connecting namespace
      sockaddr_in a = loopback();
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([in, out] { pump(in, out); });
    }
  }

  // Copies both ways until either side ends, then ends both.
  static void pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        done = n <= 0 || !testing::WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  uint16_t port_;
  int lfd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

std::string probeMatch(const std::string& ip) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Body><d:ProbeMatches><d:ProbeMatch>)"
         R"(<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/name/Gate%20Cam )"
         R"(onvif://www.onvif.org/hardware/DS-2CD2143G2-I</d:Scopes><d:XAddrs>http://)" +
         ip + R"(/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>)";
}

std::string sadpMatch(const std::string& ip) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProbeMatch><Uuid>6d1d5f2e-0000-4000-8000-000000000001</Uuid>"
         "<Types>inquiry</Types><DeviceDescription>DS-2CD2143G2-I</DeviceDescription><IPv4Address>" +
         ip + "</IPv4Address></ProbeMatch>";
}

std::string dhipAnswer(const std::string& ip) {
  return driver::dhipFrame(R"({"method":"client.notifyDevInfo","params":{"deviceInfo":{"DeviceType":"IPC-HDW2431T",)"
                           R"("IPv4Address":{"IPAddress":")" + ip + R"("},"MachineName":"Yard","Vendor":""}}})");
}

std::set<std::string> splitSources(const std::string& s) {
  std::set<std::string> out;
  size_t start = 0;
  for (size_t plus; (plus = s.find('+', start)) != std::string::npos; start = plus + 1)
    out.insert(s.substr(start, plus - start));
  out.insert(s.substr(start));
  return out;
}

TEST(DaemonDiscovery, ADeviceFoundByTwoPathsIsListedOnce) {
  auto pair = testing::NamespacePair::Create();
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  const std::string gate(testing::NamespacePair::kFarAddr), yard = "10.232.0.9";
  auto wsd = testing::MulticastResponder::Start(
      {.ns = (*pair)->Far(), .group = "239.255.255.250:3702", .answers = {"not xml", probeMatch(gate)}});
  auto sadp = testing::MulticastResponder::Start(
      {.ns = (*pair)->Far(), .group = "239.255.255.250:37020", .answers = {sadpMatch(gate)}});
  auto dhip = testing::MulticastResponder::Start(
      {.ns = (*pair)->Far(), .group = "239.255.255.251:37810", .answers = {dhipAnswer(yard)}});
  ASSERT_TRUE(wsd.has_value()) << wsd.error().message();
  ASSERT_TRUE(sadp.has_value()) << sadp.error().message();
  ASSERT_TRUE(dhip.has_value()) << dhip.error().message();

  // The test services on the near side, the daemon's API on this side.
  auto db = testing::NewMigratedDatabase();
  Install inst(db->name());
  const uint16_t apiPort = static_cast<uint16_t>(std::stoi(inst.addr().substr(inst.addr().rfind(':') + 1)));
  const std::string redis = testing::RequireEnv("LW_TEST_REDIS_ADDR");
  int root = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int near = ::open(("/run/netns/" + (*pair)->Near()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  ASSERT_GE(near, 0);
  {
    Forwarder pg(near, root, static_cast<uint16_t>(std::stoi(testing::RequireEnv("LW_TEST_PG_PORT"))));
    Forwarder rd(near, root, static_cast<uint16_t>(std::stoi(redis.substr(redis.rfind(':') + 1))));
    Forwarder api(root, near, apiPort);
    ASSERT_TRUE(pg.ok() && rd.ok() && api.ok());

    Daemon d(inst.config(), {}, {"ip", "netns", "exec", (*pair)->Near()});
    ASSERT_FALSE(d.WaitFor("listening").is_null());
    d.DrainInBackground();
    Client admin = Client::SignIn(inst.addr(), "admin@example.com", "correct horse");

    auto got = admin.Do("POST", "/cameras/discover", R"({"timeout_seconds": 1})");
    ASSERT_EQ(got.status, 200) << got.body;
    Json list = platform::ParseJson(got.body).value_or(Json())["data"];
    ASSERT_TRUE(list.is_array()) << got.body;
    // Every answer came from the one far host: whatever address an answer
    // claims (the DHIP one names another), the device is listed once, where
    // the answers came from, with every path that found it.
    ASSERT_EQ(list.size(), 1u) << got.body;
    const Json& g = list[0];
    EXPECT_EQ(g["ip"], gate);
    EXPECT_EQ(splitSources(g["source"]), (std::set<std::string>{"onvif", "sadp", "dhip"})) << g.dump();
    // The answers arrive in any order; the model is the one an answer gave.
    EXPECT_TRUE(g["model"] == "DS-2CD2143G2-I" || g["model"] == "IPC-HDW2431T") << g.dump();
    EXPECT_EQ(g["xaddrs"], Json::array({"http://" + gate + "/onvif/device_service"}));
    EXPECT_EQ(got.body.find(yard), std::string::npos) << got.body;
    EXPECT_EQ(wsd.value()->Received(), 1u);
    EXPECT_EQ(sadp.value()->Received(), 1u);

    auto row = db->pool().QueryOne(platform::Context::Background(),
                                   "SELECT count(*) FROM audit_log WHERE action = 'camera.discover'");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Get<int64_t>(0).value_or(-1), 1);

    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  ::close(near);
  ::close(root);
}

}  // namespace
}  // namespace lw::daemon
