#include "internal/platform/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http_router.h"
#include "internal/platform/http_test_client.h"

namespace lw::platform::http {
namespace {

using namespace std::chrono_literals;
using testclient::Conn;
using testclient::Running;
using Steady = std::chrono::steady_clock;

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  // Counts the handlers that have arrived.
  void Arrive() {
    std::lock_guard lk(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  bool WaitArrived(int n, std::chrono::milliseconds within = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

void Text(Response& resp, std::string_view s) {
  resp.Headers().Set("Content-Type", "text/plain");
  (void)resp.Write(s);
}

// A router whose "/slow" handlers arrive at the gate, wait there until it
// opens and then answer slow_body, and whose "/fast" answers at once.
std::shared_ptr<Router> GatedRouter(Gate& gate, std::string slow_body) {
  auto r = std::make_shared<Router>();
  r->Get("/slow", [&gate, slow_body = std::move(slow_body)](Request&, Response& resp) {
    gate.Arrive();
    gate.Wait();
    Text(resp, slow_body);
  });
  r->Get("/fast", [](Request&, Response& resp) { Text(resp, "fast"); });
  return r;
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto r = std::make_shared<Router>();
  r->Get("/who", [](Request& req, Response& resp) { Text(resp, req.RemoteAddr()); });
  r->Post("/echo", [](Request& req, Response& resp) { Text(resp, req.Body()); });
  Running srv(r);
  Conn c(srv.Addr());
  const std::string me = "127.0.0.1:" + std::to_string(c.LocalPort());
  for (int i = 0; i < 3; ++i) {
    c.Request("GET", "/who");
    auto a = c.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, me);  // the same connection each time
    EXPECT_FALSE(a.Has("Connection"));
  }
  // Pipelined: two requests in one write come back in order.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none"
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "one");
  EXPECT_EQ(c.Read().body, "two");
  // HTTP/1.0 closes unless asked to keep the connection.
  c.Send("GET /who HTTP/1.0\r\n\r\n");
  auto a = c.Read();
  EXPECT_EQ(a.version, "HTTP/1.0");
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2s));

  Conn k(srv.Addr());
  k.Send("GET /who HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(k.Read().Get("Connection"), "keep-alive");
  k.Request("GET", "/who", {}, "Connection: close\r\n");
  EXPECT_EQ(k.Read().Get("Connection"), "close");
  EXPECT_TRUE(k.ClosedWithin(2s));
}

// The API's decode helper answers 413 when the engine flags the body; this
// stands in for it.
void EchoOrTooLarge(Request& req, Response& resp) {
  if (req.BodyTooLarge()) {
    resp.WriteHeader(413);
    Text(resp, "too large");
    return;
  }
  Text(resp, std::to_string(req.Body().size()));
}

TEST(HttpServer, BodyOverTheLimitIsFlaggedAndClosesTheConnection) {
  auto r = std::make_shared<Router>();
  r->Post("/small", EchoOrTooLarge, {.body_limit = 16});
  r->Post("/default", EchoOrTooLarge);
  ServerOptions opts;
  opts.max_body_bytes = 32;
  Running srv(r, opts);

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  auto cl = [](const char* path, size_t n) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'x');
  };
  auto chunked = [](const char* path, size_t n) {
    std::string body;
    for (size_t i = 0; i < n; i += 5) {
      size_t k = std::min<size_t>(5, n - i);
      body += std::to_string(k) + "\r\n" + std::string(k, 'y') + "\r\n";
    }
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
           "0\r\n\r\n";
  };
  const Case cases[] = {
      {"route limit exactly", cl("/small", 16), 200, "16", false},
      {"route limit plus one", cl("/small", 17), 413, "too large", true},
      {"chunked at the limit", chunked("/small", 15), 200, "15", false},
      {"chunked past the limit", chunked("/small", 25), 413, "too large", true},
      {"server default exactly", cl("/default", 32), 200, "32", false},
      {"server default plus one", cl("/default", 33), 413, "too large", true},
      {"large body, route unknown", cl("/nothing", 100000), 404, "404 page not found\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Addr());
    conn.Send(c.request);
    auto a = conn.Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Get("Connection") == "close", c.closes);
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(3s));
    } else {
      conn.Request("POST", "/small", "abc");
      EXPECT_EQ(conn.Read().body, "3");
    }
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredOnlyWithinTheLimit) {
  auto r = std::make_shared<Router>();
  r->Post("/small", EchoOrTooLarge, {.body_limit = 16});
  Running srv(r);

  Conn ok(srv.Addr());
  ok.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(ok.Read().status, 100);
  ok.Send("hello");
  EXPECT_EQ(ok.Read().body, "5");

  // Too large: no 100, the refusal comes before the client sends the body.
  Conn big(srv.Addr());
  big.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  auto a = big.Read();
  EXPECT_EQ(a.status, 413);
  EXPECT_TRUE(big.ClosedWithin(3s));
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(HttpServer, SlowHandlersDoNotHoldUpOthersAndTheirThreadsGoAfterwards) {
  Gate gate;
  auto r = GatedRouter(gate, "slow");
  ServerOptions opts;
  opts.io_threads = 2;
  opts.max_handler_threads = 32;
  opts.max_handler_threads_per_client = 32;
  opts.spare_thread_timeout = 200ms;
  Running srv(r, opts);
  {
    Conn warm(srv.Addr());
    warm.Request("GET", "/fast");
    EXPECT_EQ(warm.Read().body, "fast");
  }
  const int before = ThreadCount();

  // More handlers blocked at once than there are I/O threads or cores.
  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Conn>(srv.Addr()));
    slow.back()->Request("GET", "/slow");
  }
  ASSERT_TRUE(gate.WaitArrived(kSlow));
  auto start = Steady::now();
  for (int i = 0; i < 5; ++i) {
    Conn c(srv.Addr());
    c.Request("GET", "/fast");
    EXPECT_EQ(c.Read().body, "fast");
  }
  EXPECT_LT(Steady::now() - start, 2s);
  EXPECT_GE(ThreadCount(), before + kSlow);
  gate.Open();
  for (auto& c : slow) EXPECT_EQ(c->Read().body, "slow");
  // Once the handlers are done and the spare time has passed, the threads
  // started for the blocked handlers go.
  auto until = Steady::now() + 5s;
  while (ThreadCount() > before + 2 && Steady::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_LE(ThreadCount(), before + 2);
}

TEST(HttpServer, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<std::pair<bool, Error>> seen;
  auto r = std::make_shared<Router>();
  r->Get("/wait", [&](Request& req, Response& resp) {
    bool ended = req.Ctx().WaitUntil(Clock::now() + 10s);
    seen.set_value({ended, req.Ctx().Err()});
    Text(resp, "late");
  });
  Running srv(r);
  auto f = seen.get_future();
  {
    Conn c(srv.Addr());
    c.Request("GET", "/wait");
    std::this_thread::sleep_for(100ms);
  }  // the client closes its socket
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto [ended, err] = f.get();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(Is(err, ErrCanceled));
}

TEST(HttpServer, RequestContextDerivesFromTheBaseContext) {
  static const ContextKey kKey{"tenant"};
  auto [base, cancel] = WithCancel(Context::Background());
  std::promise<bool> ended;
  auto r = std::make_shared<Router>();
  r->Get("/wait", [&](Request& req, Response& resp) {
    const auto* v = req.Ctx().ValueAs<std::string>(kKey);
    EXPECT_TRUE(v != nullptr && *v == "t1");
    ended.set_value(req.Ctx().WaitUntil(Clock::now() + 10s));
    Text(resp, "done");
  });
  ServerOptions opts;
  opts.base = base.WithValue(kKey, std::string("t1"));
  Running srv(r, opts);
  Conn c(srv.Addr());
  c.Request("GET", "/wait");
  std::this_thread::sleep_for(100ms);
  cancel();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(c.Read().body, "done");  // the answer still goes out
}

TEST(HttpServer, ShutdownWaitsForRequestsInFlight) {
  Gate gate;
  auto r = GatedRouter(gate, "finished");
  Running srv(r);
  const std::string addr = srv.Addr();

  Conn idle(addr);  // a keep-alive connection between requests
  idle.Request("GET", "/fast");
  EXPECT_EQ(idle.Read().body, "fast");
  Conn busy(addr);
  busy.Request("GET", "/slow");
  ASSERT_TRUE(gate.WaitArrived(1));

  std::promise<Error> shut;
  auto start = Steady::now();
  std::thread t([&] { shut.set_value(srv.server().Shutdown(5s)); });
  // Serve returns at once; the idle connection is closed at once.
  EXPECT_TRUE(Is(srv.JoinServe(), ErrServerClosed));
  EXPECT_TRUE(idle.ClosedWithin(2s));
  auto f = shut.get_future();
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);  // still waiting for /slow
  gate.Open();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_LT(Steady::now() - start, 4s);
  t.join();
  auto a = busy.Read();
  EXPECT_EQ(a.body, "finished");
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(busy.ClosedWithin(2s));
  EXPECT_THROW(Conn late(addr), std::runtime_error);  // no longer accepting
}

TEST(HttpServer, ShutdownReportsRequestsThatOutlastTheTimeout) {
  Gate gate;
  Running srv(GatedRouter(gate, "finished"));
  Conn busy(srv.Addr());
  busy.Request("GET", "/slow");
  ASSERT_TRUE(gate.WaitArrived(1));
  auto start = Steady::now();
  Error err = srv.server().Shutdown(200ms);
  auto took = Steady::now() - start;
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.message();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  // The request goes on and still answers.
  gate.Open();
  EXPECT_EQ(busy.Read().body, "finished");
}

TEST(HttpServer, HandlerFailuresAnswer500OrCutTheConnection) {
  auto r = std::make_shared<Router>();
  r->Get("/throw", [](Request&, Response& resp) {
    resp.Headers().Set("X-Partial", "1");
    (void)resp.Write("partial");
    throw std::runtime_error("boom");
  });
  r->Get("/throw-late", [](Request&, Response& resp) {
    (void)resp.Write("started");
    (void)resp.Flush();
    throw std::runtime_error("boom");
  });
  r->Get("/abort", [](Request&, Response&) { throw AbortHandler(); });
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opts;
  opts.error_log = [&](std::string_view m) {
    std::lock_guard lk(mu);
    logged.emplace_back(m);
  };
  Running srv(r, opts);

  Conn a(srv.Addr());
  a.Request("GET", "/throw");
  auto ans = a.Read();
  EXPECT_EQ(ans.status, 500);
  EXPECT_EQ(ans.body, "500 Internal Server Error\n");
  EXPECT_FALSE(ans.Has("X-Partial"));  // nothing of the failed answer survives
  EXPECT_TRUE(a.ClosedWithin(2s));

  Conn b(srv.Addr());
  b.Request("GET", "/throw-late");
  // The header and first chunk went out; the answer is cut before its end.
  std::string late = b.RestUntilClose();
  EXPECT_EQ(late.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(late.find("started"), std::string::npos);
  EXPECT_EQ(late.find("0\r\n\r\n"), std::string::npos);

  Conn c(srv.Addr());
  c.Request("GET", "/abort");
  EXPECT_TRUE(c.ClosedWithin(2s));  // no answer at all

  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

TEST(HttpServer, AnswerFraming) {
  auto r = std::make_shared<Router>();
  std::string big(200 * 1024, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  r->Get("/stream", [&](Request&, Response& resp) {
    // Longer than the buffer, no length given: streamed in chunks.
    for (size_t off = 0; off < big.size(); off += 10000)
      ASSERT_FALSE(resp.Write(std::string_view(big).substr(off, 10000)));
  });
  r->Get("/flush", [](Request&, Response& resp) {
    (void)resp.Write("first ");
    ASSERT_FALSE(resp.Flush());
    (void)resp.Write("second");
  });
  r->Get("/sized", [](Request&, Response& resp) {
    resp.Headers().Set("Content-Length", "5");
    EXPECT_FALSE(resp.Write("hel"));
    EXPECT_FALSE(resp.Write("lo"));
    EXPECT_TRUE(Is(resp.Write("!"), ErrContentLength));
  });
  r->Get("/short", [](Request&, Response& resp) {
    resp.Headers().Set("Content-Length", "10");
    (void)resp.Write("12345");
  });
  r->Get("/nocontent", [](Request&, Response& resp) {
    resp.WriteHeader(204);
    EXPECT_TRUE(Is(resp.Write("x"), ErrBodyNotAllowed));
  });
  r->Get("/inject", [](Request&, Response& resp) {
    resp.Headers().Set("X-Name", "a\r\nSet-Cookie: evil=1");
    Text(resp, "ok");
  });
  Running srv(r);

  Conn c(srv.Addr());
  c.Request("GET", "/stream");
  auto a = c.Read();
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.body, big);
  c.Request("GET", "/flush");
  a = c.Read();
  EXPECT_TRUE(a.chunked);
  EXPECT_EQ(a.body, "first second");
  c.Request("GET", "/sized");
  a = c.Read();
  EXPECT_EQ(a.Get("Content-Length"), "5");
  EXPECT_EQ(a.body, "hello");
  c.Request("GET", "/nocontent");
  a = c.Read();
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(a.Has("Content-Length"));
  c.Request("GET", "/inject");
  a = c.Read();
  EXPECT_EQ(a.Get("X-Name"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(a.Has("Set-Cookie"));
  c.Request("GET", "/flush");  // still in step after every answer above
  EXPECT_EQ(c.Read().body, "first second");

  // An answer shorter than its declared length cannot be framed: the
  // connection closes after it.
  Conn s(srv.Addr());
  s.Request("GET", "/short");
  EXPECT_NE(s.RestUntilClose().find("12345"), std::string::npos);

  // HTTP/1.0 has no chunks: a streamed answer ends with the connection.
  Conn old(srv.Addr());
  old.Send("GET /stream HTTP/1.0\r\n\r\n");
  a = old.Read();
  EXPECT_FALSE(a.chunked);
  EXPECT_EQ(a.body, big);
}

TEST(HttpServer, HeadRequestsGetLengthWithoutBody) {
  Running srv([](Request&, Response& resp) { Text(resp, "twelve bytes"); });
  Conn c(srv.Addr());
  c.Request("HEAD", "/");
  auto a = c.Read(/*head=*/true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Get("Content-Length"), "12");
  c.Request("GET", "/");  // no stray body bytes before the next answer
  EXPECT_EQ(c.Read().body, "twelve bytes");
}

TEST(HttpServer, HeaderTimeLimitAppliesOnlyWhileAHeaderIsBeingRead) {
  Running srv([](Request&, Response& resp) { Text(resp, "ok"); },
              ServerOptions{.header_timeout = std::chrono::milliseconds(300)});
  // A header that never ends.
  Conn stalled(srv.Addr());
  stalled.Send("GET / HTTP/1.1\r\nHost: t\r\n");
  auto start = Steady::now();
  EXPECT_TRUE(stalled.ClosedWithin(3s));
  EXPECT_GE(Steady::now() - start, 250ms);
  // A fresh connection that sends nothing.
  Conn silent(srv.Addr());
  EXPECT_TRUE(silent.ClosedWithin(3s));
  // An idle keep-alive connection stays open past the limit.
  Conn idle(srv.Addr());
  idle.Request("GET", "/");
  EXPECT_EQ(idle.Read().body, "ok");
  EXPECT_FALSE(idle.ClosedWithin(700ms));
  idle.Request("GET", "/");
  EXPECT_EQ(idle.Read().body, "ok");
  // A later header on the same connection has its own full limit, whether
  // it starts long after the connection's last header or just after it.
  for (auto pause : {0ms, 200ms}) {
    SCOPED_TRACE(pause.count());
    Conn again(srv.Addr());
    again.Request("GET", "/");
    EXPECT_EQ(again.Read().body, "ok");
    std::this_thread::sleep_for(pause);
    again.Send("GET / HTTP/1.1\r\nHost: t\r\n");
    auto stall = Steady::now();
    EXPECT_TRUE(again.ClosedWithin(3s));
    EXPECT_GE(Steady::now() - stall, 250ms);
  }
}

TEST(HttpServer, MalformedRequestsAreRefused) {
  Running srv([](Request&, Response& resp) { Text(resp, "ok"); },
              ServerOptions{.max_header_bytes = 4096});
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Addr());
    conn.Send(c.request);
    auto a = conn.Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Get("Connection"), "close");
    EXPECT_TRUE(conn.ClosedWithin(2s));
  }
}

TEST(HttpServer, IdleConnectionsAndStalledBodiesAreClosedRequestsInProgressAreNot) {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, Response& resp) { Text(resp, req.Body()); });
  r->Get("/sleep", [](Request&, Response& resp) {
    std::this_thread::sleep_for(700ms);
    Text(resp, "slept");
  });
  Running srv(r, ServerOptions{.idle_timeout = 300ms});

  Conn idle(srv.Addr());
  idle.Request("POST", "/echo", "x");
  EXPECT_EQ(idle.Read().body, "x");
  auto start = Steady::now();
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_GE(Steady::now() - start, 250ms);

  Conn stalled(srv.Addr());
  stalled.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled.ClosedWithin(3s));

  // A body that keeps coming, slower in all than the idle limit, and a
  // handler that takes longer than it, are served.
  Conn trickle(srv.Addr());
  trickle.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n");
  for (char c : std::string("trickled")) {
    std::this_thread::sleep_for(100ms);
    trickle.Send(std::string(1, c));
  }
  EXPECT_EQ(trickle.Read().body, "trickled");
  Conn slow(srv.Addr());
  slow.Request("GET", "/sleep");
  EXPECT_EQ(slow.Read().body, "slept");
}

// A body must arrive whole within its time limit from the end of the
// header, however steadily it trickles; one that does is served, and the
// limit no longer applies once it has arrived.
TEST(HttpServer, ABodyThatTricklesPastItsTimeLimitIsCut) {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, Response& resp) { Text(resp, std::to_string(req.Body().size())); });
  Running srv(r, ServerOptions{.body_timeout = 300ms, .min_body_rate = 1 << 20});

  // One byte every 20 ms of a 1000-byte body: never stalled long enough for
  // the idle limit, far too slow for the body's.
  Conn trickle(srv.Addr());
  trickle.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
  int sent = 0;
  bool cut = false;
  for (; sent < 1000 && !cut; ++sent) {
    cut = trickle.ClosedWithin(20ms);
    if (!cut) trickle.Send("x");
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(sent, 1000);

  // A body that arrives at once is served; the keep-alive connection then
  // outlives the body's limit and serves again.
  Conn prompt(srv.Addr());
  prompt.Request("POST", "/echo", "twelve bytes");
  EXPECT_EQ(prompt.Read().body, "12");
  EXPECT_FALSE(prompt.ClosedWithin(600ms));
  prompt.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(prompt.Read().body, "3");
}

// One client address holds at most its share of the connections: past it,
// its own connection idle the longest makes room, or it is turned away when
// all of its connections are busy; other clients are served all along.
TEST(HttpServer, OneClientHoldsOnlyItsShareOfTheConnections) {
  Gate gate;
  constexpr int kShare = 3;
  Running srv(GatedRouter(gate, "slow"), ServerOptions{.max_connections = 20, .max_connections_per_client = kShare});
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < kShare; ++i) {
    busy.push_back(std::make_unique<Conn>(srv.Addr()));
    busy.back()->Request("GET", "/slow");
    ASSERT_TRUE(gate.WaitArrived(i + 1)) << i;
  }
  Conn refused(srv.Addr());
  refused.Request("GET", "/fast");
  EXPECT_EQ(refused.Read().status, 503);
  EXPECT_TRUE(refused.ClosedWithin(2s));

  // Addresses are counted by /24: a neighbour shares the share.
  Conn neighbour(srv.Addr(), 10s, "127.0.0.2");
  neighbour.Request("GET", "/fast");
  EXPECT_EQ(neighbour.Read().status, 503);

  Conn other(srv.Addr(), 10s, "127.0.1.1");
  other.Request("GET", "/fast");
  EXPECT_EQ(other.Read().body, "fast");

  gate.Open();
  for (auto& c : busy) EXPECT_EQ(c->Read().body, "slow");
  for (auto& c : busy) {  // idle from now on, one after another
    c->Request("GET", "/fast");
    EXPECT_EQ(c->Read().body, "fast");
    std::this_thread::sleep_for(2ms);  // distinct idle times
  }
  // Now idle: a newcomer from the same address displaces the first of them.
  Conn fresh(srv.Addr());
  fresh.Request("GET", "/fast");
  EXPECT_EQ(fresh.Read().body, "fast");
  EXPECT_TRUE(busy[0]->ClosedWithin(2s));
  EXPECT_FALSE(busy[1]->ClosedWithin(100ms));
  EXPECT_FALSE(other.ClosedWithin(100ms));
  other.Request("GET", "/fast");
  EXPECT_EQ(other.Read().body, "fast");
}

TEST(HttpServer, AFullServerClosesTheLongestIdleConnectionForANewClient) {
  Gate gate;
  constexpr int kMax = 20;
  Running srv(GatedRouter(gate, "slow"),
              ServerOptions{.max_connections = kMax, .max_handler_threads = kMax, .max_handler_threads_per_client = kMax});
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < kMax; ++i) {
    held.push_back(std::make_unique<Conn>(srv.Addr()));
    held.back()->Request("GET", "/fast");
    ASSERT_EQ(held.back()->Read().body, "fast");
    std::this_thread::sleep_for(2ms);  // distinct idle times
  }
  // Newcomers are served at once; each displaces the connection idle the longest.
  for (int i = 0; i < 3; ++i) {
    auto fresh = std::make_unique<Conn>(srv.Addr(), 2s);
    auto start = Steady::now();
    fresh->Request("GET", "/fast");
    EXPECT_EQ(fresh->Read().body, "fast");
    EXPECT_LT(Steady::now() - start, 1s);
    EXPECT_TRUE(held[static_cast<size_t>(i)]->ClosedWithin(2s)) << i;
    held.push_back(std::move(fresh));  // stays, idle
  }
  EXPECT_FALSE(held[3]->ClosedWithin(100ms));

  // When every connection is busy, a newcomer is turned away.
  std::vector<std::unique_ptr<Conn>> busy;
  for (int i = 0; i < kMax; ++i) {
    busy.push_back(std::make_unique<Conn>(srv.Addr()));
    busy.back()->Request("GET", "/slow");
    ASSERT_TRUE(gate.WaitArrived(i + 1)) << i;
  }
  Conn late(srv.Addr());
  late.Request("GET", "/fast");
  EXPECT_EQ(late.Read().status, 503);
  gate.Open();
  for (auto& c : busy) EXPECT_EQ(c->Read().body, "slow");
}

// The field store keeps a field's name and value in 16-bit lengths; a field
// just past that is refused as too large and the server serves on.
TEST(HttpServer, OverlongHeaderFieldsAreRefusedAndTheServerGoesOn) {
  Running srv([](Request& req, Response& resp) { Text(resp, std::to_string(req.Headers().Get("X-Long").size())); });
  const size_t limit = 65533;
  struct Case {
    const char* name;
    std::string field;
    int status;
  };
  const Case cases[] = {
      {"name at the limit", std::string(limit, 'n') + ": v", 200},
      {"name past the limit", std::string(limit + 1, 'n') + ": v", 431},
      {"value at the limit", "X-Long: " + std::string(limit, 'v'), 200},
      {"value past the limit", "X-Long: " + std::string(limit + 1, 'v'), 431},
      {"value far past the limit", "X-Long: " + std::string(200000, 'v'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.Addr());
    conn.Send("GET / HTTP/1.1\r\nHost: t\r\n" + c.field + "\r\n\r\n");
    auto a = conn.Read();
    EXPECT_EQ(a.status, c.status);
    if (c.status == 431) {
      EXPECT_TRUE(conn.ClosedWithin(2s));
    }
  }
  Conn after(srv.Addr());
  after.Request("GET", "/", {}, "X-Long: " + std::string(limit, 'v') + "\r\n");
  auto a = after.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::to_string(limit));
}

// A client that sends one request and then reads nothing: its receive
// window is small, so the server's answer stalls after a few kilobytes.
class StalledReader {
 public:
  StalledReader(const std::string& addr, const std::string& from, std::string_view target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("bind " + from + " failed");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send failed");
  }
  ~StalledReader() { ::close(fd_); }
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // The status of the answer, once its first bytes are in (reads them).
  int Status(std::chrono::milliseconds within = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return 0;
    char head[13] = {};
    if (::recv(fd_, head, 12, 0) < 12) return 0;
    return std::atoi(head + 9);
  }

 private:
  int fd_ = -1;
};

// Handlers that write a large answer, counting those whose writes failed
// (the connection was cut under them).
struct BigAnswers {
  std::atomic<int> started{0}, cut{0}, done{0};
  std::mutex mu;
  std::condition_variable cv;
  void Note(std::atomic<int>& n) {
    ++n;
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  bool WaitFor(std::atomic<int>& n, int want, std::chrono::seconds within) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, within, [&] { return n.load() >= want; });
  }
  Handler Handle(size_t bytes) {
    return [this, bytes](Request&, Response& resp) {
      Note(started);
      const std::string chunk(64 * 1024, 'x');
      resp.Headers().Set("Content-Length", std::to_string(bytes));
      for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
        if (resp.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - sent)))) {
          Note(cut);
          return;
        }
      }
      Note(done);
    };
  }
};

// Past the handler-thread cap, requests wait in a bounded queue and are
// turned away with 503 and Retry-After beyond it; the threads stay at the
// cap. Waiting requests are served as handlers end, client prefixes in turn.
TEST(HttpServer, HandlersStopAtTheCapTheRestWaitOrAreTurnedAway) {
  Gate gate;
  auto r = GatedRouter(gate, "slow");
  ServerOptions opts;
  opts.io_threads = 2;
  opts.max_handler_threads = 4;
  opts.max_handler_threads_per_client = 4;
  opts.max_queued_requests = 8;  // 2 per client prefix
  Running srv(r, opts);
  {
    Conn warm(srv.Addr());
    warm.Request("GET", "/fast");
    ASSERT_EQ(warm.Read().body, "fast");
  }
  const int before = ThreadCount();
  std::vector<std::unique_ptr<Conn>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::make_unique<Conn>(srv.Addr()));
    running.back()->Request("GET", "/slow");
  }
  ASSERT_TRUE(gate.WaitArrived(4));
  // Two more from the same prefix wait; a third is turned away at once.
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Conn>(srv.Addr()));
    waiting.back()->Request("GET", "/slow");
  }
  // Another prefix waits too.
  Conn other(srv.Addr(), 10s, "127.0.9.1");
  other.Request("GET", "/fast");
  Conn refused(srv.Addr());
  refused.Request("GET", "/fast");
  auto a = refused.Read();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Get("Retry-After"), "1");
  EXPECT_TRUE(refused.ClosedWithin(2s));
  EXPECT_FALSE(gate.WaitArrived(5, 100ms));  // nothing ran past the cap
  // The cap's handlers and the one thread kept free of them; the steady
  // set of 2 is already counted in `before`.
  EXPECT_LE(ThreadCount(), before + 4 + 1 - 2 + 1);

  gate.Open();
  for (auto& c : running) EXPECT_EQ(c->Read().body, "slow");
  for (auto& c : waiting) EXPECT_EQ(c->Read().body, "slow");
  EXPECT_EQ(other.Read().body, "fast");
}

// A thread that cannot be started fails only the request that needed it,
// while the running handlers wait on clients that stopped reading: the I/O
// goes on, the stalled answers are cut at the write time limit, and an
// honest request is answered once threads are free again.
TEST(HttpServer, AThreadThatCannotStartFailsOneRequestAndTheServerServesOn) {
  BigAnswers big;
  auto r = std::make_shared<Router>();
  r->Get("/big", big.Handle(64 << 20));
  r->Get("/fast", [](Request&, Response& resp) { Text(resp, "fast"); });
  std::atomic<bool> refuse{false};
  ServerOptions opts;
  opts.io_threads = 2;
  opts.max_handler_threads = 64;
  opts.write_timeout = 1s;
  opts.thread_start_allowed = [&] { return !refuse.load(); };
  Running srv(r, opts);
  {
    Conn warm(srv.Addr());
    warm.Request("GET", "/fast");
    ASSERT_EQ(warm.Read().body, "fast");
  }
  // Threads for three stalled answers start; then the system refuses more.
  std::vector<std::unique_ptr<StalledReader>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<StalledReader>(srv.Addr(), "127.0.0." + std::to_string(10 + i), "/big"));
    ASSERT_TRUE(big.WaitFor(big.started, i + 1, 10s)) << i;
  }
  refuse = true;
  StalledReader one_more(srv.Addr(), "127.0.0.20", "/big");
  EXPECT_EQ(one_more.Status(), 503);
  // The stalled answers are cut and their handlers end; the server then
  // answers an honest client.
  EXPECT_TRUE(big.WaitFor(big.cut, 3, 15s)) << big.cut.load();
  Conn honest(srv.Addr());
  honest.Request("GET", "/fast");
  EXPECT_EQ(honest.Read().body, "fast");
  EXPECT_EQ(big.started.load(), 3);
}

// An answer whose client takes no byte for the write time limit is cut and
// its handler ends; a slow reader that keeps taking bytes gets all of it.
TEST(HttpServer, AStalledAnswerIsCutASlowButMovingOneIsNot) {
  BigAnswers big;
  ServerOptions opts;
  opts.write_timeout = 1s;
  constexpr size_t kBytes = 12 << 20;
  Running srv(big.Handle(kBytes), opts);
  StalledReader stalled(srv.Addr(), "127.0.0.1", "/");
  ASSERT_TRUE(big.WaitFor(big.started, 1, 10s));

  // Reads 512 KiB at a time with pauses well within the limit.
  Conn slow(srv.Addr());
  slow.Request("GET", "/");
  size_t got = 0;
  std::string head = slow.Head();
  while (got < kBytes) {
    got += slow.Some(512 * 1024);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, kBytes);
  EXPECT_TRUE(big.WaitFor(big.done, 1, 10s));
  EXPECT_TRUE(big.WaitFor(big.cut, 1, 15s));
  EXPECT_EQ(big.cut.load(), 1);
}

// Many clients that ask a large answer and read nothing, from many client
// prefixes: the handler threads stop at their cap, the rest wait or are
// turned away, the stalled answers are cut, and a client from a new prefix
// is answered.
TEST(HttpServer, ManyStalledReadersHoldTheThreadsOnlyUpToTheCap) {
  BigAnswers big;
  auto r = std::make_shared<Router>();
  r->Get("/big", big.Handle(8 << 20));
  r->Get("/fast", [](Request&, Response& resp) { Text(resp, "fast"); });
  ServerOptions opts;
  opts.io_threads = 2;
  opts.max_handler_threads = 16;
  opts.write_timeout = 500ms;
  Running srv(r, opts);
  {
    Conn warm(srv.Addr());
    warm.Request("GET", "/fast");
    ASSERT_EQ(warm.Read().body, "fast");
  }
  const int before = ThreadCount();
  constexpr int kReaders = 2000, kPrefixes = 20;
  std::vector<std::unique_ptr<StalledReader>> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(std::make_unique<StalledReader>(
        srv.Addr(), "127.1." + std::to_string(i % kPrefixes) + "." + std::to_string(1 + i / kPrefixes), "/big"));
  ASSERT_TRUE(big.WaitFor(big.started, 16, 20s));
  const int peak = ThreadCount() - before;
  // The cap and the thread kept free, less the steady set already counted,
  // and room for a thread the test runtime may start.
  EXPECT_LE(peak, 16 + 1 - 2 + 2);

  auto start = Steady::now();
  Conn honest(srv.Addr(), 20s, "127.2.0.1");
  honest.Request("GET", "/fast");
  EXPECT_EQ(honest.Read().body, "fast");
  std::printf("honest client answered after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count()));
  EXPECT_TRUE(big.WaitFor(big.cut, 16, 20s));
  EXPECT_LE(ThreadCount() - before, 16 + 1 - 2 + 2);
  EXPECT_EQ(big.done.load(), 0);
}

// The token check of these tests: "Bearer good" is the one valid token.
bool GoodToken(std::string_view authorization) { return authorization == "Bearer good"; }

// A POST whose body has only begun: it holds its connection busy.
std::unique_ptr<Conn> Trickle(const std::string& addr, const std::string& from, std::string_view headers = {}) {
  auto c = std::make_unique<Conn>(addr, 10s, from.c_str());
  c->Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n" + std::string(headers) + "\r\nx");
  return c;
}

std::shared_ptr<Router> EchoRouter() {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, Response& resp) { Text(resp, req.Body()); });
  r->Get("/fast", [](Request&, Response& resp) { Text(resp, "fast"); });
  return r;
}

// Client addresses are counted by prefix, and the share is small: while
// several prefixes keep their shares busy with bodies that trickle, a new
// prefix is served. Past its share, a prefix is served only with a valid
// token; so is everyone once only the reserve is left (the open part busy,
// none of it idle), and a newcomer with a token takes the place of a
// reserve connection that showed none.
TEST(HttpServer, ConnectionSharesByPrefixAndAReserveForSignedInClients) {
  ServerOptions opts;
  opts.max_connections = 24;
  opts.max_connections_per_client = 2;
  opts.reserved_connections = 8;
  opts.valid_token = GoodToken;
  Running srv(EchoRouter(), opts);
  const std::string addr = srv.Addr();
  std::vector<std::unique_ptr<Conn>> held;
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 2; ++i) held.push_back(Trickle(addr, "127.10." + std::to_string(p) + "." + std::to_string(i + 1)));

  Conn fresh(addr, 10s, "127.20.0.1");
  fresh.Request("GET", "/fast");
  EXPECT_EQ(fresh.Read().body, "fast");

  // Past its share, from another host of a full prefix.
  Conn over(addr, 10s, "127.10.0.9");
  over.Request("GET", "/fast");
  auto a = over.Read();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.Get("Retry-After"), "1");
  Conn signed_in(addr, 10s, "127.10.0.9");
  for (int i = 0; i < 2; ++i) {  // every request on it needs the token
    signed_in.Request("GET", "/fast", {}, "Authorization: Bearer good\r\n");
    EXPECT_EQ(signed_in.Read().body, "fast");
  }
  signed_in.Request("GET", "/fast");
  EXPECT_EQ(signed_in.Read().status, 503);

  // On a server of its own (so that no connection closed above is still
  // counted), fill the open part (16 of 24) with connections that are all
  // busy: an idle one would give its place to a newcomer.
  Running srv2(EchoRouter(), opts);
  const std::string addr2 = srv2.Addr();
  std::vector<std::unique_ptr<Conn>> crowd;
  for (int p = 0; p < 8; ++p)
    for (int i = 0; i < 2; ++i) crowd.push_back(Trickle(addr2, "127.30." + std::to_string(p) + "." + std::to_string(i + 1)));
  // The open part is taken: a newcomer without a token is turned away, one
  // with a token is served.
  Conn anon(addr2, 10s, "127.40.0.1");
  anon.Request("GET", "/fast");
  EXPECT_EQ(anon.Read().status, 503);
  Conn with_token(addr2, 10s, "127.40.0.2");
  with_token.Request("GET", "/fast", {}, "Authorization: Bearer good\r\n");
  EXPECT_EQ(with_token.Read().body, "fast");

  // The reserve filled with connections that say nothing: a newcomer with a
  // token still gets in, in place of one of them (or of an idle one).
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<Conn>(addr2, 10s, ("127.50." + std::to_string(i) + ".1").c_str()));
  Conn late(addr2, 10s, "127.60.0.1");
  late.Request("GET", "/fast", {}, "Authorization: Bearer good\r\n");
  EXPECT_EQ(late.Read().body, "fast");
  for (auto& c : crowd) EXPECT_FALSE(c->ClosedWithin(0ms));  // the busy ones stay
}

// Idle keep-alive connections never keep out a client without a token (a
// sign-in): with the open part full of them, a newcomer takes the place of
// the one idle the longest instead of a place in the reserve.
TEST(HttpServer, IdleConnectionsGiveTheirPlaceToANewcomerWithoutAToken) {
  ServerOptions opts;
  opts.max_connections = 8;
  opts.reserved_connections = 4;
  opts.valid_token = GoodToken;
  Running srv(EchoRouter(), opts);
  const std::string addr = srv.Addr();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Conn>(addr, 10s, ("127.70." + std::to_string(i) + ".1").c_str()));
    idle.back()->Request("GET", "/fast");
    EXPECT_EQ(idle.back()->Read().body, "fast");
  }
  std::vector<std::unique_ptr<Conn>> logins;  // kept open: each holds its place
  for (int i = 0; i < 2; ++i) {
    logins.push_back(std::make_unique<Conn>(addr, 10s, ("127.71.0." + std::to_string(i + 1)).c_str()));
    logins.back()->Request("GET", "/fast");
    EXPECT_EQ(logins.back()->Read().body, "fast") << i;
  }
  EXPECT_TRUE(idle[0]->ClosedWithin(10s));
  EXPECT_TRUE(idle[1]->ClosedWithin(10s));
  EXPECT_FALSE(idle[3]->ClosedWithin(0ms));
}

// A request body without a valid token has a short time to arrive whole,
// whatever its declared size; with a token the usual limit applies.
TEST(HttpServer, ABodyWithoutATokenHasAShortDeadline) {
  ServerOptions opts;
  opts.valid_token = GoodToken;
  opts.unauthenticated_body_timeout = 300ms;
  Running srv(EchoRouter(), opts);
  auto anon = Trickle(srv.Addr(), "127.0.0.1");
  auto forged = Trickle(srv.Addr(), "127.0.0.1", "Authorization: Bearer forged\r\n");
  auto signed_in = Trickle(srv.Addr(), "127.0.0.1", "Authorization: Bearer good\r\n");
  EXPECT_TRUE(anon->ClosedWithin(5s));
  EXPECT_TRUE(forged->ClosedWithin(5s));
  EXPECT_FALSE(signed_in->ClosedWithin(300ms));
  signed_in->Send(std::string(99, 'y'));
  EXPECT_EQ(signed_in->Read().body, "x" + std::string(99, 'y'));
}

TEST(HttpServer, ListenAddresses) {
  {
    Server s([](Request&, Response&) {}, ServerOptions{.addr = ":0"});
    ASSERT_FALSE(s.Listen());
    std::string addr = s.Addr();
    EXPECT_NE(addr.substr(addr.rfind(':') + 1), "0");  // a port was chosen
    // Reachable over IPv4 although bound to every interface.
    std::thread t([&] { (void)s.Serve(); });
    Conn c("127.0.0.1" + addr.substr(addr.rfind(':')));
    c.Request("GET", "/");
    EXPECT_EQ(c.Read().status, 200);
    s.Close();
    t.join();
  }
  for (const char* bad : {"::1:8080", "127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "[::1:80"}) {
    Server s([](Request&, Response&) {}, ServerOptions{.addr = bad});
    EXPECT_TRUE(s.Listen()) << bad;
  }
  // A port in use makes Serve fail with an error that is not "closed".
  Server first([](Request&, Response&) {}, ServerOptions{.addr = "127.0.0.1:0"});
  ASSERT_FALSE(first.Listen());
  Server second([](Request&, Response&) {}, ServerOptions{.addr = first.Addr()});
  Error err = second.Serve();
  EXPECT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrServerClosed));
  // Shut down before serving: Serve returns at once.
  Server third([](Request&, Response&) {}, ServerOptions{.addr = "127.0.0.1:0"});
  EXPECT_FALSE(third.Shutdown(1s));
  EXPECT_TRUE(Is(third.Serve(), ErrServerClosed));
}

}  // namespace
}  // namespace lw::platform::http
