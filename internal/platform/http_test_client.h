// A raw HTTP/1.1 client over a TCP socket for the server's tests: it sends
// exactly the bytes a test gives and reads answers byte for byte, so tests see
// framing, header repetition and connection closes as they are on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http_server.h"

namespace lw::platform::http::testclient {

// A server on 127.0.0.1 at a free port, serving on a background thread until
// the object is destroyed.
class Running {
 public:
  Running(std::shared_ptr<const Service> svc, ServerOptions opts = {}) {
    if (opts.addr.empty()) opts.addr = "127.0.0.1:0";
    srv_ = std::make_unique<Server>(std::move(svc), std::move(opts));
    if (Error err = srv_->Listen()) throw std::runtime_error(err.message());
    thread_ = std::thread([this] { serve_err_ = srv_->Serve(); });
  }
  Running(Handler h, ServerOptions opts = {}) : Running(std::make_shared<HandlerSvc>(std::move(h)), std::move(opts)) {}
  ~Running() {
    srv_->Close();
    if (thread_.joinable()) thread_.join();
    srv_.reset();
  }
  Server& server() { return *srv_; }
  std::string Addr() const { return srv_->Addr(); }
  // Waits for Serve to return and gives its result.
  Error JoinServe() {
    if (thread_.joinable()) thread_.join();
    return serve_err_;
  }

 private:
  struct HandlerSvc : Service {
    explicit HandlerSvc(Handler h) : h(std::move(h)) {}
    void ServeHTTP(Request& req, Response& resp) const override { h(req, resp); }
    Handler h;
  };
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  Error serve_err_;
};

struct Answer {
  int status = 0;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  static bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (Same(k, name)) return v;
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (Same(k, name)) return true;
    return false;
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (Same(k, name)) out.push_back(v);
    return out;
  }
};

class Conn {
 public:
  // Connects to "127.0.0.1:port" (any "host:port" with an IPv4 host), from
  // the IPv4 address `from` when one is given (another loopback address
  // stands for another client).
  explicit Conn(const std::string& addr, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                const char* from = nullptr)
      : timeout_(timeout) {
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    if (host.empty() || host == "[::]" || host == "0.0.0.0") host = "127.0.0.1";
    int port = std::stoi(addr.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("bind ") + from + " failed");
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("connect " + addr + " failed");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The local port of this connection, as the server sees it.
  int LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Sends a request with a Host header and, when a body is given, its length.
  void Request(std::string_view method, std::string_view target, std::string_view body = {},
               std::string_view extra_headers = {}) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    r += extra_headers;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    Send(r);
  }

  // Reads one answer; a HEAD answer, 1xx, 204 and 304 carry no body.
  Answer Read(bool head = false) {
    Answer a;
    std::string line = Line();
    size_t sp = line.find(' ');
    if (sp == std::string::npos) throw std::runtime_error("bad status line: " + line);
    a.version = line.substr(0, sp);
    a.status = std::stoi(line.substr(sp + 1, 3));
    for (;;) {
      std::string h = Line();
      if (h.empty()) break;
      size_t colon = h.find(':');
      std::string v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      a.headers.emplace_back(h.substr(0, colon), v);
    }
    if (head || a.status / 100 == 1 || a.status == 204 || a.status == 304) return a;
    if (Answer::Same(a.Get("Transfer-Encoding"), "chunked")) {
      a.chunked = true;
      for (;;) {
        size_t n = std::stoul(Line(), nullptr, 16);
        if (n == 0) {
          while (!Line().empty()) {
          }
          break;
        }
        a.body += Bytes(n);
        Line();
      }
    } else if (a.Has("Content-Length")) {
      a.body = Bytes(std::stoul(a.Get("Content-Length")));
    } else {
      a.body = RestUntilClose();
    }
    return a;
  }

  // Reads the status line and header of an answer and gives the status
  // line; the body is left to Some.
  std::string Head() {
    std::string status = Line();
    while (!Line().empty()) {
    }
    return status;
  }
  // Reads at least one and at most `n` bytes; 0 when the connection closed.
  size_t Some(size_t n) {
    if (buf_.empty()) {
      std::string tmp(std::min<size_t>(n, 1 << 20), '\0');
      ssize_t got = RecvSome(tmp.data(), tmp.size());
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    size_t take = std::min(n, buf_.size());
    buf_.erase(0, take);
    return take;
  }

  // True when the server closes the connection (or resets it) within the
  // wait, with no further bytes.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) {
      buf_.push_back(c);
      return false;
    }
    return true;
  }

  // Half-closes or fully closes the socket.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Everything until the server closes the connection.
  std::string RestUntilClose() {
    std::string out = std::move(buf_);
    buf_.clear();
    for (;;) {
      char tmp[65536];
      ssize_t n = RecvSome(tmp, sizeof tmp);
      if (n <= 0) break;
      out.append(tmp, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  ssize_t RecvSome(char* p, size_t n) {
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(timeout_.count())) <= 0) throw std::runtime_error("read timed out");
    return ::recv(fd_, p, n, 0);
  }
  void Fill() {
    char tmp[65536];
    ssize_t n = RecvSome(tmp, sizeof tmp);
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  std::string Line() {
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string l = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return l;
      }
      Fill();
    }
  }
  std::string Bytes(size_t n) {
    while (buf_.size() < n) Fill();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

}  // namespace lw::platform::http::testclient
