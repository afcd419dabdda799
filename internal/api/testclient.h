// A small HTTP/1.1 client for the API's tests over real sockets: it sends a
// request, reads one answer (Content-Length, chunked or close-delimited) and
// keeps the connection for the next one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/errors.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace lw::api::testclient {

struct answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (platform::EqualFold(k, name)) out.push_back(v);
    return out;
  }
  std::string header(std::string_view name) const {
    auto v = all(name);
    return v.empty() ? std::string() : v.front();
  }
  Json json() const {
    auto j = platform::ParseJson(body);
    EXPECT_TRUE(j.has_value()) << body;
    return j ? *j : Json();
  }
};

class conn {
 public:
  // `from`, when given, is the local IPv4 address to connect from (any
  // 127.0.0.0/8 address works without set-up).
  explicit conn(const std::string& addr, const std::string& from = {}) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "bind " << from;
    }
    // Generous: a login waits for its password derivation behind others
    // in the queue, which takes seconds on a loaded machine. A server that
    // never answers still fails the test.
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~conn() { close(fd_); }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Sends what it can; a peer that stopped reading is no test failure here.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  answer read() {
    answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    a.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    if (a.status == 204 || a.status == 304) return a;
    if (std::string cl = a.header("Content-Length"); !cl.empty()) {
      size_t n = std::stoul(cl);
      while (buf_.size() < n)
        if (!fill()) break;
      a.body = buf_.substr(0, n);
      buf_.erase(0, std::min(n, buf_.size()));
    } else if (a.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return a;
        size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
        while (buf_.size() < e + 2 + n + 2)
          if (!fill()) return a;
        a.body += buf_.substr(e + 2, n);
        buf_.erase(0, e + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      while (fill()) {
      }
      a.body = std::move(buf_);
      buf_.clear();
    }
    return a;
  }

  answer roundTrip(std::string_view method, std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    send(req);
    return read();
  }

  // True when the server closed the connection (end of stream) within 5 s.
  bool closedByPeer() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    for (int i = 0; i < 50; ++i) {
      if (poll(&p, 1, 100) > 0) {
        char c[4096];
        ssize_t n = recv(fd_, c, sizeof c, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

using headerList = std::vector<std::pair<std::string, std::string>>;

inline headerList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace lw::api::testclient
