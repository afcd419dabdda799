// Fake devices for multicast discovery tests: a responder that joins a
// multicast group inside a network namespace (the far side of a
// NamespacePair, netns.h) and answers every datagram it receives with a
// fixed list of datagrams, sent by unicast to the sender, in order.
//
//   auto pair = lw::testing::NamespacePair::Create();
//   auto wsd = lw::testing::MulticastResponder::Start(
//       {.ns = (*pair)->Far(), .group = "239.255.255.250:3702", .answers = {"not xml", probeMatches}});
//   ASSERT_TRUE(wsd.has_value()) << wsd.error().message();
//   RunInNamespace((*pair)->Near(), [&] { /* discover */ });
//   EXPECT_EQ((*wsd)->Received(), 1u);
//   EXPECT_EQ((*wsd)->Requests()[0].size(), 630u);
//
// The responder runs on its own thread, which has joined the namespace; it
// stops when destroyed. MulticastTest is a test fixture with the pair, a
// helper that starts responders on its far side and one that runs code on
// its near side.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/netaddr.h"
#include "internal/testing/netns.h"

namespace lw::testing {

class MulticastResponder {
 public:
  struct Options {
    std::string ns;                    // the namespace to run in (a NamespacePair's Far())
    std::string group;                 // "239.255.255.250:3702"
    std::vector<std::string> answers;  // sent to the sender of every datagram received
    std::string link = "eth0";         // the interface that joins the group
  };

  static platform::Result<std::unique_ptr<MulticastResponder>> Start(Options opts) {
    auto r = std::unique_ptr<MulticastResponder>(new MulticastResponder(std::move(opts)));
    std::promise<platform::Error> ready;
    auto started = ready.get_future();
    r->thread_ = std::thread([self = r.get(), ready = std::move(ready)]() mutable { self->Run(ready); });
    if (platform::Error err = started.get()) return platform::Fail(err);  // the thread has ended
    return r;
  }

  MulticastResponder(const MulticastResponder&) = delete;
  MulticastResponder& operator=(const MulticastResponder&) = delete;
  ~MulticastResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The datagrams received so far.
  size_t Received() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  // Their bytes, in arrival order.
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits until n datagrams have arrived; false when timeout passes first.
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  explicit MulticastResponder(Options opts) : opts_(std::move(opts)) {}

  void Run(std::promise<platform::Error>& ready) {
    int fd = -1;
    if (platform::Error err = Open(fd)) {
      if (fd >= 0) ::close(fd);
      ready.set_value(err);
      return;
    }
    ready.set_value(platform::Error());
    std::vector<char> buf(65535);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      {
        std::lock_guard lk(mu_);
        requests_.emplace_back(buf.data(), static_cast<size_t>(n));
      }
      cv_.notify_all();
      for (const std::string& a : opts_.answers)
        (void)::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
    }
    ::close(fd);
  }

  // Joins the namespace, binds the group's port on the group address and
  // joins the group on the link.
  platform::Error Open(int& fd) {
    LW_CHECK(JoinNamespace(opts_.ns));
    LW_TRY(platform::HostPort hp, platform::SplitHostPort(opts_.group));
    platform::IPAddr group = platform::ParseIP(hp.host);
    if (!group.Is4()) return platform::Errorf("responder: %s is not an IPv4 group", opts_.group);
    auto g4 = group.As4();
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return platform::Errorf("responder: socket: %s", std::strerror(errno));
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
    std::memcpy(&local.sin_addr, g4.data(), 4);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      return platform::Errorf("responder: bind %s: %s", opts_.group, std::strerror(errno));
    ip_mreqn mreq{};
    std::memcpy(&mreq.imr_multiaddr, g4.data(), 4);
    mreq.imr_ifindex = static_cast<int>(::if_nametoindex(opts_.link.c_str()));
    if (mreq.imr_ifindex == 0) return platform::Errorf("responder: no link %s in %s", opts_.link, opts_.ns);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
      return platform::Errorf("responder: join %s on %s: %s", opts_.group, opts_.link, std::strerror(errno));
    // Only what arrives on this link: two responders on one group, each on
    // its own link, must not both see every probe.
    int all = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0)
      return platform::Errorf("responder: IP_MULTICAST_ALL: %s", std::strerror(errno));
    return platform::Error();
  }

  Options opts_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
};

class MulticastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = NamespacePair::Create();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pair_ = std::move(*p);
  }

  // A responder on the far side; null (and the test failed) when it cannot
  // start.
  std::unique_ptr<MulticastResponder> Responder(const std::string& group, std::vector<std::string> answers) {
    auto r = MulticastResponder::Start({.ns = pair_->Far(), .group = group, .answers = std::move(answers)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? std::move(*r) : nullptr;
  }

  // Runs fn on a thread inside the near namespace and waits for it.
  void RunNear(const std::function<void()>& fn) {
    platform::Error err = RunInNamespace(pair_->Near(), fn);
    EXPECT_FALSE(err) << err.message();
  }

  std::unique_ptr<NamespacePair> pair_;
};

}  // namespace lw::testing
