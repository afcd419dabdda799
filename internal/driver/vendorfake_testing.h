// A fake camera HTTP interface for the vendor driver tests: a loopback
// server that demands digest login (RFC 2617, MD5, qop=auth), answers canned
// replies by method and target, and records every request it accepted
// (method, path with query, body) for byte-exact comparison.
//
// It can script statuses, a dropped connection, raw streamed answers, a
// login refused for everything, a Basic challenge listed before the Digest
// one, and TLS: a TLS handshake is counted and the connection closed, so a
// client trying https first fails there and falls back to http.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/driver/driver.h"
#include "internal/egress/egress.h"
#include "internal/platform/crypto.h"
#include "internal/platform/encoding.h"
#include "internal/platform/httpclient_testing.h"

namespace lw::driver::fake {

using lw::testing::Answer;
using lw::testing::RawRequest;
using lw::testing::WriteAll;

struct Req {
  std::string method, target, body;
  Req() = default;
  Req(std::string m, std::string t, std::string b) : method(std::move(m)), target(std::move(t)), body(std::move(b)) {}
  // "METHOD target", without body.
  Req(const std::string& methodTarget) {  // NOLINT: implicit on purpose, for tables
    size_t sp = methodTarget.find(' ');
    method = methodTarget.substr(0, sp);
    target = methodTarget.substr(sp + 1);
  }
  Req(const char* methodTarget) : Req(std::string(methodTarget)) {}  // NOLINT
  friend bool operator==(const Req&, const Req&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Req& r) {
    return o << r.method << " " << r.target << (r.body.empty() ? "" : " [" + r.body + "]");
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra header lines
  bool drop = false;                 // close the connection without answering
  // When set, writes the whole answer itself (status line included) on the
  // socket, for streamed answers; the connection closes when it returns.
  std::function<void(int fd)> stream;
};

inline Req R(const std::string& methodTarget) { return Req(methodTarget); }

// Drivers under test may dial loopback, where the fakes listen.
inline lw::egress::Policy LoopbackPolicy() {
  using namespace std::chrono_literals;
  return {.AllowLoopback = true, .DialTimeout = 2s, .RequestTimeout = 2s, .MaxBodyBytes = 1048576};
}

inline Reply OK(std::string body, std::string contentType = "text/plain") {
  return Reply{.status = 200, .body = std::move(body), .headers = {"Content-Type: " + contentType}};
}
inline Reply Status(int status, std::string body = "") { return Reply{.status = status, .body = std::move(body)}; }

class Camera {
 public:
  std::string user = "admin", pass = "pa55word";
  std::string realm = "fake-camera";
  bool deny_all = false;     // every login is refused
  bool basic_first = false;  // a Basic challenge precedes the Digest one

  Camera() : srv_([this](lw::testing::FakeServer&, int fd) { Serve(fd); }) {}
  // Listening on another address (see FakeServer).
  explicit Camera(std::string ip) : srv_([this](lw::testing::FakeServer&, int fd) { Serve(fd); }, std::move(ip)) {}

  // The reply to "METHOD /target?query" (exact); unknown requests get 404.
  void On(const std::string& methodTarget, Reply r) {
    std::lock_guard lk(mu_);
    routes_[methodTarget] = std::move(r);
  }
  // A reply computed from the request, tried before the fixed routes.
  void Handle(std::function<std::optional<Reply>(const Req&)> h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }

  std::string host() const { return srv_.addr(); }
  DeviceEndpoint ep() const { return DeviceEndpoint{.Host = host()}; }
  Credentials creds() const { return Credentials{user, pass}; }

  // The authenticated requests, in arrival order.
  std::vector<Req> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }
  int tlsAttempts() {
    std::lock_guard lk(mu_);
    return tls_;
  }
  int unauthenticated() {
    std::lock_guard lk(mu_);
    return challenged_;
  }
  // Connections accepted so far (every request, challenged ones included).
  int connections() const { return srv_.accepted(); }
  void stop() { srv_.Stop(); }

 private:
  static std::string md5(const std::string& s) { return lw::platform::HexEncode(lw::platform::MD5(s)); }

  static std::map<std::string, std::string> params(std::string_view v) {
    std::map<std::string, std::string> out;
    while (!v.empty()) {
      while (!v.empty() && (v.front() == ' ' || v.front() == ',')) v.remove_prefix(1);
      size_t eq = v.find('=');
      if (eq == std::string_view::npos) break;
      std::string key(v.substr(0, eq));
      v.remove_prefix(eq + 1);
      std::string val;
      if (!v.empty() && v.front() == '"') {
        size_t end = v.find('"', 1);
        if (end == std::string_view::npos) break;
        val = std::string(v.substr(1, end - 1));
        v.remove_prefix(end + 1);
      } else {
        size_t end = v.find(',');
        val = std::string(v.substr(0, end));
        v.remove_prefix(end == std::string_view::npos ? v.size() : end);
      }
      out[key] = val;
    }
    return out;
  }

  bool authorized(const RawRequest& r) {
    if (deny_all) return false;
    auto a = r.Header("Authorization");
    if (!a || a->rfind("Digest ", 0) != 0) return false;
    auto p = params(std::string_view(*a).substr(7));
    if (p["username"] != user || p["realm"] != realm || p["nonce"] != nonce_ || p["uri"] != r.target) return false;
    if (p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty()) return false;
    std::string ha1 = md5(user + ":" + realm + ":" + pass), ha2 = md5(r.method + ":" + r.target);
    return p["response"] == md5(ha1 + ":" + nonce_ + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  }

  void Serve(int fd) {
    unsigned char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
      std::lock_guard lk(mu_);
      tls_++;
      return;  // closed: the handshake fails
    }
    auto r = lw::testing::ReadRequest(fd);
    if (!r) return;
    Req req{r->method, r->target, r->body};
    std::unique_lock lk(mu_);
    if (!authorized(*r)) {
      challenged_++;
      std::vector<std::string> h;
      if (basic_first) h.push_back("WWW-Authenticate: Basic realm=\"" + realm + "\"");
      h.push_back("WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce_ +
                  "\", qop=\"auth\", opaque=\"0p4que\"");
      lk.unlock();
      WriteAll(fd, Answer(401, "Unauthorized", "", h));
      return;
    }
    requests_.push_back(req);
    auto handler = handler_;
    auto it = routes_.find(req.method + " " + req.target);
    std::optional<Reply> fixed = it == routes_.end() ? Status(404, "not found") : it->second;
    lk.unlock();
    std::optional<Reply> rep;
    if (handler) rep = handler(req);
    if (!rep) rep = std::move(fixed);
    if (rep->drop) return;
    if (rep->stream) return rep->stream(fd);
    WriteAll(fd, Answer(rep->status, "Reply", rep->body, rep->headers));
  }

  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::function<std::optional<Reply>(const Req&)> handler_;
  std::vector<Req> requests_;
  int tls_ = 0, challenged_ = 0;
  std::string nonce_ = "5f1a2b3c4d";
  lw::testing::FakeServer srv_;  // last: stopped before the state above goes
};

// Writes data in pieces of at most chunk bytes; false when the peer went away.
inline bool WriteChunks(int fd, std::string_view data, size_t chunk = 7) {
  while (!data.empty()) {
    size_t n = std::min(chunk, data.size());
    if (!WriteAll(fd, data.substr(0, n))) return false;
    data.remove_prefix(n);
  }
  return true;
}

// A streamed 200 answer with this Content-Type (no length: the body runs
// until body() returns and the connection closes).
inline Reply Streamed(std::string contentType, std::function<void(int fd)> body) {
  Reply r;
  r.stream = [contentType, body](int fd) {
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nConnection: close\r\n\r\n")) return;
    body(fd);
  };
  return r;
}

// One request/answer case of a driver table: the fake's script, the
// operation, the requests the fake must have seen, and the error text
// expected (empty for success).
template <class D>
struct OpCase {
  const char* name;
  std::function<void(Camera&)> setup;
  std::function<Error(D&, const DeviceEndpoint&, const Credentials*)> op;
  std::vector<Req> want;
  std::string err;
};

template <class D>
void RunOpCases(D& drv, const std::vector<OpCase<D>>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Camera cam;
    if (tc.setup) tc.setup(cam);
    auto creds = cam.creds();
    Error err = tc.op(drv, cam.ep(), &creds);
    EXPECT_EQ(err ? err.message() : "", tc.err);
    EXPECT_EQ(cam.requests(), tc.want);
  }
}

// Operations for the tables.
template <class D>
auto Move(double p, double t, double z) {
  return [=](D& d, const DeviceEndpoint& ep, const Credentials* c) {
    return d.ContinuousMove(lw::platform::Context::Background(), ep, c, PTZVector{p, t, z});
  };
}
template <class D>
auto StopOp() {
  return [](D& d, const DeviceEndpoint& ep, const Credentials* c) {
    return d.Stop(lw::platform::Context::Background(), ep, c);
  };
}
template <class D>
auto Preset(std::string id) {
  return [=](D& d, const DeviceEndpoint& ep, const Credentials* c) {
    return d.GotoPreset(lw::platform::Context::Background(), ep, c, id);
  };
}
template <class D>
auto CapsOp() {
  return [](D& d, const DeviceEndpoint& ep, const Credentials* c) {
    auto r = d.Capabilities(lw::platform::Context::Background(), ep, c);
    return r ? Error() : r.error();
  };
}
// Every request answered with this reply.
inline std::function<void(Camera&)> AnswerAll(Reply r) {
  return [r](Camera& c) { c.Handle([r](const Req&) { return std::optional<Reply>(r); }); };
}

}  // namespace lw::driver::fake
