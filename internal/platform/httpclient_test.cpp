#include "internal/platform/httpclient.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/httpclient_testing.h"
#include "internal/testing/testing.h"

namespace lw::platform {
namespace {

using namespace std::chrono_literals;
using lw::testing::Answer;
using lw::testing::FakeServer;
using lw::testing::RawRequest;
using lw::testing::ReadRequest;
using lw::testing::WriteAll;

// Dials 127.0.0.1 at the requested port whatever the host name, and notes
// every address it was asked for.
struct LoopbackDial {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  DialFunc Func() const {
    auto m = mu;
    auto a = asked;
    return [m, a](const Context& ctx, std::string_view network, std::string_view address) -> Result<Conn> {
      {
        std::lock_guard lk(*m);
        a->emplace_back(address);
      }
      if (network != "tcp") return Fail(Error::New("unexpected network"));
      LW_TRY(auto hp, SplitHostPort(address));
      return DialTCP(ctx, IPAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(hp.port)));
    };
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lk(*mu);
    return *asked;
  }
};

HTTPClient NewClient(const LoopbackDial& d, HTTPClientOptions o = {}) {
  o.dial = d.Func();
  return HTTPClient(std::move(o));
}

// Serves one scripted answer per connection and keeps the requests it read.
struct Recorder {
  std::mutex mu;
  std::vector<RawRequest> requests;
  void Add(RawRequest r) {
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
  }
  RawRequest Last() {
    std::lock_guard lk(mu);
    return requests.back();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
};

FakeServer::Handler Respond(Recorder& rec, std::string answer) {
  return [&rec, answer](FakeServer&, int fd) {
    auto r = ReadRequest(fd);
    if (!r) return;
    rec.Add(*r);
    WriteAll(fd, answer);
  };
}

TEST(HTTPClient, SendsTheRequestThroughTheDialledConnectionAndReadsTheAnswer) {
  Recorder rec;
  FakeServer srv(Respond(rec, Answer(200, "OK", "hello",
                                     {"X-Multi: one", "x-multi: two", "Content-Type: text/plain"})));
  LoopbackDial d;
  HTTPClient c = NewClient(d);
  std::string url = "http://camera.test:" + std::to_string(srv.port()) + "/cgi-bin/a.cgi?action=attach&codes=[A,B]";
  HTTPRequest req{.method = "GET", .url = url};
  req.headers.Add("User-Agent", "lumenward-test");
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->headers.Get("content-type"), "text/plain");
  EXPECT_EQ(r->headers.Values("X-MULTI"), (std::vector<std::string_view>{"one", "two"}));

  // The name reached the dial function; the request kept it in Host and
  // carried the target exactly as written.
  EXPECT_EQ(d.Asked(), std::vector<std::string>{"camera.test:" + std::to_string(srv.port())});
  RawRequest got = rec.Last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/cgi-bin/a.cgi?action=attach&codes=[A,B]");
  EXPECT_EQ(got.Header("Host"), "camera.test:" + std::to_string(srv.port()));
  EXPECT_EQ(got.Header("User-Agent"), "lumenward-test");
  EXPECT_EQ(got.Header("Connection"), "close");
  EXPECT_FALSE(got.Header("Accept").has_value());
  EXPECT_FALSE(got.Header("Authorization").has_value());
}

TEST(HTTPClient, KeepsConnectionsForReuseOnlyWhenAsked) {
  std::atomic<int> conns{0}, reqs{0};
  std::mutex mu;
  std::vector<std::optional<std::string>> connectionHeaders;
  // Serves two requests per connection, then closes it.
  FakeServer srv([&](FakeServer&, int fd) {
    ++conns;
    for (int i = 0; i < 2; ++i) {
      auto r = ReadRequest(fd);
      if (!r) return;
      ++reqs;
      {
        std::lock_guard lk(mu);
        connectionHeaders.push_back(r->Header("Connection"));
      }
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    }
  });
  const std::string url = "http://hooks.test:" + std::to_string(srv.port()) + "/h";
  LoopbackDial kept;
  HTTPClient c = NewClient(kept, HTTPClientOptions{.max_idle_per_host = 2});
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(Context::Background(), HTTPRequest{.method = "POST", .url = url, .body = "{}"});
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    EXPECT_EQ(r->body, "hi");
  }
  // A connection served until the server closed it; the next one was
  // dialled through the same function.
  EXPECT_EQ(reqs.load(), 5);
  EXPECT_EQ(conns.load(), 3);
  EXPECT_EQ(kept.Asked().size(), 3u);
  for (const auto& h : connectionHeaders) EXPECT_NE(h, std::optional<std::string>("close"));

  // Without the option every request has its own connection.
  LoopbackDial fresh;
  HTTPClient once = NewClient(fresh);
  conns = 0;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(once.Do(Context::Background(), HTTPRequest{.method = "GET", .url = url}));
  EXPECT_EQ(conns.load(), 2);
  EXPECT_EQ(fresh.Asked().size(), 2u);
}

// A resolver and an address guard in one dial function: the name resolves
// to the address the test sets now, and addresses the test refuses are
// never connected to (as the egress policy's dial does).
struct MovingName {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> ip = std::make_shared<std::string>();
  std::shared_ptr<std::vector<std::string>> refused = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> dialled = std::make_shared<std::vector<std::string>>();

  void MoveTo(std::string to) {
    std::lock_guard lk(*mu);
    *ip = std::move(to);
  }
  void Refuse(std::string addr) {
    std::lock_guard lk(*mu);
    refused->push_back(std::move(addr));
  }
  std::vector<std::string> Dialled() const {
    std::lock_guard lk(*mu);
    return *dialled;
  }
  DialFunc Func() const {
    auto self = *this;
    return [self](const Context& ctx, std::string_view, std::string_view address) -> Result<Conn> {
      LW_TRY(auto hp, SplitHostPort(address));
      std::string to;
      {
        std::lock_guard lk(*self.mu);
        to = *self.ip;
        if (std::find(self.refused->begin(), self.refused->end(), to) != self.refused->end())
          return Fail(Error::New("blocked address " + to));
        self.dialled->push_back(to);
      }
      return DialTCP(ctx, ParseIP(to), static_cast<uint16_t>(std::stoi(hp.port)));
    };
  }
};

// Serves requests on one connection until the client closes it, or only
// `per_conn` of them and then closes it.
FakeServer::Handler Serve(std::atomic<int>& served, int per_conn = 1 << 30, std::string body = "hi") {
  return [&served, per_conn, body](FakeServer&, int fd) {
    for (int i = 0; i < per_conn; ++i) {
      if (!ReadRequest(fd)) return;
      ++served;
      // An answer that leaves the connection open as far as the client knows.
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
        return;
    }
  };
}

TEST(HTTPClient, AKeptConnectionThatClosedIsDialledAgainLikeAFirstOne) {
  // The name first points at .2, which closes each connection after one
  // answer; then it moves to .3, an allowed address; then to .4, which the
  // guard refuses. All listen on one port.
  std::atomic<int> first{0}, moved{0}, refusedServed{0};
  FakeServer a(Serve(first, 1), "127.0.0.2");
  FakeServer b(Serve(moved, 1), "127.0.0.3", a.port());
  FakeServer c(Serve(refusedServed), "127.0.0.4", a.port());
  MovingName name;
  name.MoveTo("127.0.0.2");
  name.Refuse("127.0.0.4");
  HTTPClient client(HTTPClientOptions{.dial = name.Func(), .max_idle_per_host = 2});
  const HTTPRequest req{.method = "POST", .url = "http://hooks.test:" + std::to_string(a.port()) + "/h", .body = "{}"};

  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Its connection closed behind it; the name moved to an allowed address:
  // the next request goes there over a connection dialled anew.
  name.MoveTo("127.0.0.3");
  r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "hi");
  EXPECT_EQ(moved.load(), 1);
  EXPECT_EQ(name.Dialled(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

  // Closed again, and the name moved to a refused address: the request
  // fails without a byte sent anywhere.
  name.MoveTo("127.0.0.4");
  r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("blocked address 127.0.0.4"), std::string::npos) << r.error().message();
  EXPECT_EQ(c.accepted(), 0);
  EXPECT_EQ(first.load() + moved.load(), 2);
}

TEST(HTTPClient, AKeptConnectionServesOnlyForItsAgeAndItsIdleTime) {
  std::atomic<int> served{0};
  FakeServer srv(Serve(served), "127.0.0.2");
  MovingName name;
  name.MoveTo("127.0.0.2");
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // seconds on the test's clock
  const auto base = std::chrono::steady_clock::now();
  HTTPClient client(HTTPClientOptions{
      .dial = name.Func(), .max_idle_per_host = 2, .max_conn_age = 3min,
      .now = [now, base] { return base + std::chrono::seconds(now->load()); }});
  const HTTPRequest req{.method = "POST", .url = "http://hooks.test:" + std::to_string(srv.port()) + "/h", .body = "{}"};
  auto at = [&](int64_t sec) {
    *now = sec;
    return client.Do(Context::Background(), req);
  };

  ASSERT_TRUE(at(0));
  // The name moves to a refused address. Within its age and idle time the
  // kept connection still serves...
  name.Refuse("127.0.0.9");
  name.MoveTo("127.0.0.9");
  auto fifty = at(50);
  ASSERT_TRUE(fifty.has_value()) << fifty.error().message();
  ASSERT_TRUE(at(100));
  ASSERT_TRUE(at(150));
  EXPECT_EQ(srv.accepted(), 1);
  // ...but once it is older than its age the name is resolved and checked
  // again: refused, and nothing reaches the old address.
  auto late = at(181);
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(served.load(), 4);
  EXPECT_EQ(srv.accepted(), 1);

  // A connection idle for longer than a minute is not taken either.
  name.MoveTo("127.0.0.2");
  ASSERT_TRUE(at(200));
  ASSERT_TRUE(at(230));
  EXPECT_EQ(srv.accepted(), 2);
  ASSERT_TRUE(at(300));
  EXPECT_EQ(srv.accepted(), 3);
  EXPECT_EQ(name.Dialled().size(), 3u);
}

TEST(HTTPClient, AnAnswerCutAtTheLimitLeavesItsConnectionUnused) {
  std::atomic<int> served{0};
  FakeServer srv(Serve(served, 1 << 30, std::string(4096, 'x')), "127.0.0.2");
  MovingName name;
  name.MoveTo("127.0.0.2");
  HTTPClient client(HTTPClientOptions{.dial = name.Func(), .max_body_bytes = 1024, .max_idle_per_host = 2});
  const HTTPRequest req{.url = "http://hooks.test:" + std::to_string(srv.port()) + "/big"};
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->truncated);
  }
  // The rest of each body was never read: each request had a connection
  // of its own.
  EXPECT_EQ(srv.accepted(), 2);
  EXPECT_EQ(name.Dialled().size(), 2u);
}

TEST(HTTPClient, PostsTheBodyAsGivenWithoutExpectOrDefaultContentType) {
  Recorder rec;
  FakeServer srv(Respond(rec, Answer(204, "No Content", "")));
  LoopbackDial d;
  HTTPClient c = NewClient(d);
  std::string big(5000, 'x');  // large enough that libcurl would ask for 100-continue
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/onvif/device_service";

  HTTPRequest typed{.method = "POST", .url = url, .body = big};
  typed.headers.Add("Content-Type", "application/soap+xml; charset=utf-8");
  auto r = c.Do(Context::Background(), typed);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 204);
  RawRequest got = rec.Last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, big);
  EXPECT_EQ(got.Header("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_FALSE(got.Header("Expect").has_value());

  HTTPRequest put{.method = "PUT", .url = url, .body = std::string("<a/>")};
  ASSERT_TRUE(c.Do(Context::Background(), put).has_value());
  got = rec.Last();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, "<a/>");
  EXPECT_FALSE(got.Header("Content-Type").has_value());
}

TEST(HTTPClient, RefusesBadRequestsBeforeDialling) {
  struct Case {
    const char* name;
    HTTPRequest req;
  };
  auto with_header = [](std::string name, std::string value) {
    HTTPRequest r{.url = "http://10.0.0.5/"};
    r.headers.Add(std::move(name), std::move(value));
    return r;
  };
  std::vector<Case> cases = {
      {"ftp scheme", {.url = "ftp://10.0.0.5/file"}},
      {"file scheme", {.url = "file:///etc/passwd"}},
      {"rtsp scheme", {.url = "rtsp://10.0.0.5/stream"}},
      {"no host", {.url = "http:///path"}},
      {"relative", {.url = "/only/a/path"}},
      {"port too large", {.url = "http://10.0.0.5:65536/"}},
      {"port far too large", {.url = "http://10.0.0.5:99999999999/"}},
      {"port with letters", {.url = "http://10.0.0.5:80a/"}},
      {"port zero", {.url = "http://10.0.0.5:0/"}},
      {"user information", {.url = "http://admin:secret@10.0.0.5/"}},
      {"ipv6 zone", {.url = "http://[fe80::1%25eth0]/"}},
      {"odd host characters", {.url = "http://a%2Fb/"}},
      {"control character", {.url = "http://10.0.0.5/a\nb"}},
      {"CR in value", with_header("X-Note", "a\r\nInjected: yes")},
      {"LF in value", with_header("Authorization", "Digest username=\"a\nb\"")},
      {"NUL in value", with_header("X-Note", std::string("a\0b", 3))},
      {"bad name", with_header("Bad Name", "v")},
      {"name with colon", with_header("X:Y", "v")},
      {"bad method", {.method = "GET /x HTTP/1.1\r\n", .url = "http://10.0.0.5/"}},
  };
  LoopbackDial d;
  HTTPClient c = NewClient(d);
  for (const auto& tc : cases) {
    auto r = c.Do(Context::Background(), tc.req);
    EXPECT_FALSE(r.has_value()) << tc.name;
    auto s = c.Open(Context::Background(), tc.req);
    EXPECT_FALSE(s.has_value()) << tc.name;
    // A password in the address never shows in the error text.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    }
  }
  EXPECT_TRUE(d.Asked().empty());
}

TEST(HTTPClient, AcceptsTheDefaultAndHighestPorts) {
  LoopbackDial d;
  HTTPClient c = NewClient(d, {.timeout = 2s});
  // Nothing listens there; only the address handed to the dial matters.
  (void)c.Do(Context::Background(), {.url = "http://cam/"});
  (void)c.Do(Context::Background(), {.url = "https://cam/"});
  (void)c.Do(Context::Background(), {.url = "http://[::1]:65535/x"});
  EXPECT_EQ(d.Asked(), (std::vector<std::string>{"cam:80", "cam:443", "[::1]:65535"}));
}

TEST(HTTPClient, PassesTheDialErrorThrough) {
  const Error blocked = Error::New("guard: blocked");
  HTTPClient c({.dial = [&](const Context&, std::string_view, std::string_view) -> Result<Conn> {
    return Fail(blocked);
  }});
  auto r = c.Do(Context::Background(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), blocked));
  EXPECT_EQ(r.error().message(), "GET \"http://127.0.0.1:1/x\": guard: blocked");
  auto s = c.Open(Context::Background(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), blocked));
}

TEST(HTTPClient, HandsARedirectBackWithoutFollowingIt) {
  Recorder rec;
  FakeServer srv(Respond(rec, Answer(302, "Found", "moved", {"Location: http://127.0.0.1:1/elsewhere"})));
  LoopbackDial d;
  HTTPClient c = NewClient(d);
  auto r = c.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.Get("Location"), "http://127.0.0.1:1/elsewhere");
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(d.Asked().size(), 1u);
  EXPECT_EQ(rec.Count(), 1u);
}

TEST(HTTPClient, CutsTheBodyAtTheLimit) {
  const int64_t limit = 1 << 20;
  struct Case {
    size_t size;
    bool chunked;
    bool truncated;
  };
  for (Case tc : {Case{3u << 20, false, true}, Case{3u << 20, true, true}, Case{1u << 20, false, false},
                  Case{10, false, false}}) {
    std::string body(tc.size, 'b');
    FakeServer srv([&](FakeServer&, int fd) {
      if (!ReadRequest(fd)) return;
      if (tc.chunked) {
        WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (size_t off = 0; off < body.size(); off += 65536) {
          size_t n = std::min<size_t>(65536, body.size() - off);
          char head[32];
          snprintf(head, sizeof head, "%zx\r\n", n);
          if (!WriteAll(fd, head) || !WriteAll(fd, std::string_view(body).substr(off, n)) || !WriteAll(fd, "\r\n"))
            return;
        }
        WriteAll(fd, "0\r\n\r\n");
      } else {
        WriteAll(fd, Answer(200, "OK", body));
      }
    });
    LoopbackDial d;
    HTTPClient c = NewClient(d, {.max_body_bytes = limit});
    auto r = c.Do(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/big"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), std::min<size_t>(tc.size, limit)) << tc.size;
    EXPECT_EQ(r->truncated, tc.truncated) << tc.size;
  }
}

// A server that reads the request and then says nothing until stopped.
FakeServer::Handler Silent() {
  return [](FakeServer& s, int fd) {
    ReadRequest(fd);
    s.WaitStop(30s);
  };
}

TEST(HTTPClient, TimeLimitsEndSilentExchanges) {
  struct Case {
    const char* name;
    HTTPClientOptions opts;
    bool tls;
  };
  std::vector<Case> cases = {
      {"overall limit", {.timeout = 300ms}, false},
      {"response header limit", {.response_header_timeout = 300ms}, false},
      {"tls handshake limit", {.tls_handshake_timeout = 300ms}, true},
  };
  for (auto& tc : cases) {
    FakeServer srv([&](FakeServer& s, int) { s.WaitStop(30s); });
    LoopbackDial d;
    HTTPClient c = NewClient(d, tc.opts);
    std::string url = std::string(tc.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv.port()) + "/";
    auto start = Clock::now();
    auto r = c.Do(Context::Background(), {.url = url});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(Is(r.error(), ErrTimeout)) << tc.name << ": " << r.error().message();
    EXPECT_LT(took, 3s) << tc.name;
  }
}

TEST(HTTPClient, TimeLimitsAlsoBoundStreams) {
  FakeServer silent(Silent());
  LoopbackDial d;
  HTTPClient c = NewClient(d, {.response_header_timeout = 300ms});
  auto s = c.Open(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/stream"});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrTimeout)) << s.error().message();

  // The overall limit covers the body read through the stream.
  FakeServer trickle([](FakeServer& srv, int fd) {
    if (!ReadRequest(fd)) return;
    WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\nsome");
    srv.WaitStop(30s);
  });
  HTTPClient limited = NewClient(d, {.timeout = 400ms});
  auto st = limited.Open(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(trickle.port()) + "/"});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  char buf[16];
  auto first = (*st)->Read(buf, sizeof buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buf, *first), "some");
  auto start = Clock::now();
  auto next = (*st)->Read(buf, sizeof buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrTimeout)) << next.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HTTPClient, CancellingTheContextAbortsTheExchange) {
  FakeServer srv(Silent());
  LoopbackDial d;
  HTTPClient c = NewClient(d, {.timeout = 20s});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = Clock::now();
  auto r = c.Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/"});
  auto took = Clock::now() - start;
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_LT(took, 2s);

  // A context that is already over never dials.
  LoopbackDial d2;
  HTTPClient c2 = NewClient(d2);
  auto r2 = c2.Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/"});
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
}

TEST(HTTPClient, StreamsTheBodyPieceByPieceUntilItEnds) {
  std::atomic<bool> second_sent{false};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  FakeServer srv([&](FakeServer&, int fd) {
    if (!ReadRequest(fd)) return;
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\nfirst");
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return go; });
    WriteAll(fd, "second");
    second_sent = true;
  });
  LoopbackDial d;
  // Without an overall limit a stream may pause as long as it likes.
  HTTPClient c = NewClient(d, {.response_header_timeout = 200ms});
  auto s = c.Open(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/events"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto& st = **s;
  EXPECT_EQ(st.Status(), 200);
  EXPECT_EQ(st.Headers().Get("content-type"), "multipart/mixed; boundary=b");

  std::string got;
  char buf[3];
  while (got.size() < 5) {
    auto n = st.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "first");
  std::this_thread::sleep_for(300ms);  // past the header limit
  EXPECT_FALSE(second_sent);
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  for (;;) {
    auto n = st.Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "firstsecond");
  // The end stays the end.
  auto n = st.Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(HTTPClient, CancellingTheContextEndsABlockedStreamRead) {
  FakeServer srv([](FakeServer& s, int fd) {
    if (!ReadRequest(fd)) return;
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    s.WaitStop(30s);
  });
  LoopbackDial d;
  HTTPClient c = NewClient(d);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto s = c.Open(ctx, {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/events"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  char buf[16];
  auto start = Clock::now();
  auto n = (*s)->Read(buf, sizeof buf);
  auto took = Clock::now() - start;
  t.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().message();
  EXPECT_LT(took, 2s);
  EXPECT_FALSE((*s)->Read(buf, sizeof buf).has_value());
  (*s)->Close();
  auto after = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 0u);
}

TEST(HTTPClient, StreamReaderThatStopsReadingHoldsTheConnection) {
  // The server pushes far more than fits in socket buffers; a reader that
  // takes a little and closes must not have swallowed the rest.
  std::atomic<size_t> written{0};
  FakeServer srv([&](FakeServer&, int fd) {
    if (!ReadRequest(fd)) return;
    WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
    std::string chunk(65536, 'z');
    for (int i = 0; i < 512; ++i) {
      if (!WriteAll(fd, chunk)) return;
      written += chunk.size();
    }
  });
  LoopbackDial d;
  HTTPClient c = NewClient(d);
  auto s = c.Open(Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/"});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  char buf[4096];
  ASSERT_TRUE((*s)->Read(buf, sizeof buf).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(written.load(), size_t{16} << 20);
  s->reset();
}

// ---- TLS -------------------------------------------------------------------

// A certificate authority and a server certificate for "camera.test",
// made with the openssl tool in a temporary directory.
struct TestPKI {
  lw::testing::TempDir dir;
  std::string ca, cert, key;
  TestPKI() {
    ca = (dir / "ca.pem").string();
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    std::string d = dir.path().string();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=test-ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out req.csr"
        " -subj /CN=camera.test 2>/dev/null"
        " && printf 'subjectAltName=DNS:camera.test\\n' > ext.cnf"
        " && openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2"
        " -extfile ext.cnf 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

struct TLSServer {
  SSL_CTX* ctx;
  std::mutex mu;
  std::vector<std::string> sni;
  Recorder rec;
  std::unique_ptr<FakeServer> srv;

  TLSServer(const TestPKI& pki) {
    // OpenSSL writes with write(2): a client that hangs up must not kill the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.key.c_str(), SSL_FILETYPE_PEM);
    srv = std::make_unique<FakeServer>([this](FakeServer&, int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard lk(mu);
          const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          sni.emplace_back(name ? name : "");
        }
        std::string buf;
        char tmp[4096];
        while (buf.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, tmp, sizeof tmp);
          if (n <= 0) break;
          buf.append(tmp, n);
        }
        if (buf.empty()) {
          // The client gave up after the handshake (its name check).
          SSL_free(ssl);
          return;
        }
        RawRequest r;
        r.head = buf;
        rec.Add(r);
        std::string ans = Answer(200, "OK", "secure");
        SSL_write(ssl, ans.data(), static_cast<int>(ans.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    });
  }
  ~TLSServer() {
    srv.reset();
    SSL_CTX_free(ctx);
  }
};

TEST(HTTPClient, TLSKeepsTheNameForSNIAndTheCertificateCheck) {
  TestPKI pki;
  TLSServer tls(pki);
  std::string port = std::to_string(tls.srv->port());
  LoopbackDial d;

  HTTPClient trusted = NewClient(d, {.timeout = 5s, .ca_file = pki.ca});
  auto ok = trusted.Do(Context::Background(), {.url = "https://camera.test:" + port + "/"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  {
    std::lock_guard lk(tls.mu);
    ASSERT_EQ(tls.sni.size(), 1u);
    EXPECT_EQ(tls.sni[0], "camera.test");
  }
  EXPECT_NE(tls.rec.Last().head.find("Host: camera.test:" + port + "\r\n"), std::string::npos);

  // The same server under another name, or without the test authority.
  auto wrong_name = trusted.Do(Context::Background(), {.url = "https://other.test:" + port + "/"});
  EXPECT_FALSE(wrong_name.has_value());
  HTTPClient system_roots = NewClient(d, {.timeout = 5s});
  auto untrusted = system_roots.Do(Context::Background(), {.url = "https://camera.test:" + port + "/"});
  ASSERT_FALSE(untrusted.has_value());
  // Refused by the check against the system's roots, which did load.
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos) << untrusted.error().message();
  EXPECT_EQ(untrusted.error().message().find("cannot load"), std::string::npos) << untrusted.error().message();
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().message().find("other.test"), std::string::npos) << wrong_name.error().message();

  // A missing authority file refuses every HTTPS request before dialling.
  LoopbackDial d2;
  HTTPClient broken = NewClient(d2, {.timeout = 5s, .ca_file = (pki.dir / "missing.pem").string()});
  auto no_roots = broken.Do(Context::Background(), {.url = "https://camera.test:" + port + "/"});
  ASSERT_FALSE(no_roots.has_value());
  EXPECT_NE(no_roots.error().message().find("cannot load trusted certificates"), std::string::npos);
  EXPECT_TRUE(d2.Asked().empty());
  EXPECT_EQ(tls.rec.Count(), 1u);
}

}  // namespace
}  // namespace lw::platform
