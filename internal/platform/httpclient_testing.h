// Small scripted servers on 127.0.0.1 for tests of outbound clients: each
// accepted connection runs a handler on a thread of its own with the raw
// socket, plus helpers to read one HTTP/1.1 request and write bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lw::testing {

class FakeServer {
 public:
  using Handler = std::function<void(FakeServer& srv, int fd)>;

  explicit FakeServer(Handler h) : FakeServer(std::move(h), "127.0.0.1") {}

  // Listens on another IPv4 address of this host (or of the network
  // namespace the calling thread is in when it is built).
  FakeServer(Handler h, std::string ip) : FakeServer(std::move(h), std::move(ip), 0) {}

  // The same on a fixed port (0: the system's choice).
  FakeServer(Handler h, std::string ip, uint16_t port) : handler_(std::move(h)), ip_(std::move(ip)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr) != 1) throw std::runtime_error("fake server: bad address");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
      throw std::runtime_error("fake server: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeServer() { Stop(); }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

  // Waits until the server is stopped or d has passed; true when stopped.
  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return stopping_; });
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lk(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      accepted_++;
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] {
        handler_(*this, fd);
        {
          std::lock_guard lk2(mu_);
          std::erase(conns_, fd);
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  std::string ip_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// One request as a fake server read it.
struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and header lines, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          eq = false;
      if (eq) return v;
    }
    return std::nullopt;
  }
};

// Reads one request (header block and a Content-Length body); nullopt when
// the connection ends first.
inline std::optional<RawRequest> ReadRequest(int fd) {
  std::string buf;
  char tmp[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<size_t>(n));
  }
  RawRequest r;
  r.head = buf.substr(0, end + 4);
  std::string rest = buf.substr(end + 4);
  size_t line_end = r.head.find("\r\n");
  std::string first = r.head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end + 2;
  while (pos < end) {
    size_t e = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  size_t want = 0;
  if (auto cl = r.Header("Content-Length")) want = std::stoul(*cl);
  while (rest.size() < want) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return std::nullopt;
    rest.append(tmp, static_cast<size_t>(n));
  }
  r.body = rest.substr(0, want);
  return r;
}

// Writes all of data; false when the peer went away.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A complete answer with a Content-Length.
inline std::string Answer(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& header_lines = {}) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : header_lines) s += h + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  s += body;
  return s;
}

}  // namespace lw::testing
