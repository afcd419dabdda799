// A door's HTTP interface for the access tests, on 127.0.0.1 unless told
// otherwise: it records every request and answers as the test sets (200,
// 500, a redirect, or a 6 s stall). InNamespace puts its socket inside a
// test network namespace, where the daemon reaches it as another host.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http_test_client.h"
#include "internal/platform/strings.h"

namespace lw::access::testing {

struct seenRequest {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (platform::EqualFold(k, name)) return v;
    return {};
  }
};

class DoorServer {
 public:
  enum class Mode { ok, fail500, redirect, stall };

  // Listens on addr ("host:port"; port 0 takes a free one).
  explicit DoorServer(std::string addr = "127.0.0.1:0")
      : running_([this](platform::http::Request& r, platform::http::Response& w) { serve(r, w); },
                 platform::http::ServerOptions{.addr = std::move(addr)}) {}

  // A door listening on addr inside the network namespace `name` (as `ip
  // netns` names it): the listening socket is made by a thread that joined
  // that namespace, and stays there. Null when the namespace cannot be
  // joined.
  static std::unique_ptr<DoorServer> InNamespace(const std::string& name, std::string addr) {
    std::unique_ptr<DoorServer> out;
    std::thread joiner([&] {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      try {
        if (::setns(fd, CLONE_NEWNET) == 0) out = std::make_unique<DoorServer>(std::move(addr));
      } catch (const std::exception&) {
        out.reset();  // could not listen there
      }
      ::close(fd);
    });
    joiner.join();
    return out;
  }

  std::string URL(const std::string& path = "/open") const { return "http://" + running_.Addr() + path; }
  std::string Addr() const { return running_.Addr(); }
  std::atomic<Mode> mode{Mode::ok};

  std::vector<seenRequest> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void serve(platform::http::Request& r, platform::http::Response& w) {
    seenRequest s{std::string(r.Method()), std::string(r.Target()), r.Body(), {}};
    for (const auto& [k, v] : r.Headers()) s.headers.emplace_back(k, v);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(s));
    }
    switch (mode.load()) {
      case Mode::ok:
        (void)w.Write("opened");
        return;
      case Mode::fail500:
        w.WriteHeader(500);
        return;
      case Mode::redirect:
        w.Headers().Set("Location", "/elsewhere");
        w.WriteHeader(302);
        return;
      case Mode::stall:
        std::this_thread::sleep_for(std::chrono::seconds(6));
        (void)w.Write("late");
        return;
    }
  }

  std::mutex mu_;
  std::vector<seenRequest> seen_;
  platform::http::testclient::Running running_;
};

}  // namespace lw::access::testing
