/*
 * Runs the prober against a scripted server on the loopback address and checks class, flags and
 * timing of each outcome. A Camera stores the request it read and then hands the socket to an
 * answer function, so each table row is one camera behaviour. The connection tests use a camera as
 * a witness instead: its count of accepted connections must stay at 0. The last test calls
 * classifyDialErr directly with prepared contexts and errors, which fixes the order of its checks
 * without any network.
 */
#include "internal/probe/probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>

#include "internal/platform/httpclient_testing.h"
#include "internal/testing/testing.h"

namespace lw::probe {
namespace {

using namespace std::chrono_literals;
using lw::platform::Clock;
using lw::testing::FakeServer;
using lw::testing::WriteAll;

// The scripted cameras listen on loopback, so this policy has to allow it. The second leaves that
// field at its default, and the tests below expect it to block such addresses.
const lw::egress::Policy kLoopback{.AllowLoopback = true, .DialTimeout = 2s};
const lw::egress::Policy kDaemon{.DialTimeout = 5s, .RequestTimeout = 5s, .MaxBodyBytes = 1048576};

// A camera that reads the request head and then acts out `answer`.
struct Camera {
  std::mutex mu;
  std::string request;
  std::function<void(FakeServer&, int)> answer;
  // The handler uses the mutex, the request and the answer function, so the server is declared
  // after them: it is built last and destroyed first.
  FakeServer srv{[this](FakeServer& s, int fd) {
    std::string buf;
    char tmp[256];
    // The head may arrive in pieces, so bytes are gathered until the blank line. A closed or
    // failed socket ends the wait with what has come so far.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    {
      // The request is stored before the answer is sent, so a test that has its answer from Probe
      // can already read it.
      std::lock_guard lk(mu);
      request = buf;
    }
    answer(s, fd);
  }};
  explicit Camera(std::function<void(FakeServer&, int)> a) : answer(std::move(a)) {}
  std::string Request() {
    std::lock_guard lk(mu);
    return request;
  }
};

auto Says(std::string text) {
  // The text is captured by value, because the function runs later on the server's side, after
  // Says has returned.
  return [text](FakeServer&, int fd) { WriteAll(fd, text); };
}

TEST(RTSPProbe, ClassifiesWhatTheCameraAnswers) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&, int)> answer;
    bool reachable, unauthorized;
    std::string_view cls;
  };
  std::vector<Case> cases = {
      {"rtsp 401", Says("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"x\"\r\n\r\n"), true,
       true, ClassUnauthorized},
      {"rtsp 200", Says("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE\r\n\r\n"), true, false, ClassOK},
      {"rtsp 454", Says("RTSP/1.0 454 Session Not Found\r\n\r\n"), true, false, ClassOK},
      {"http 401 is not rtsp", Says("HTTP/1.1 401 Unauthorized\r\n\r\n"), true, false, ClassOK},
      {"first line split across writes",
       [](FakeServer&, int fd) {
         // The status code itself is cut in two, "4" and "01", so the prober must join its reads
         // before it looks for 401.
         WriteAll(fd, "RTSP/1.0 4");
         std::this_thread::sleep_for(50ms);
         WriteAll(fd, "01 Unauthorized\r\n");
       },
       true, true, ClassUnauthorized},
      {"401 only after the first line", Says("RTSP/1.0 200 OK\r\nX: 401\r\n\r\n"), true, false, ClassOK},
      {"closes at once", [](FakeServer&, int) {}, true, false, ClassOK},
      {"512 bytes without a line feed", Says("RTSP/1.0 401" + std::string(600, 'x')), true, false, ClassOK},
      {"never answers", [](FakeServer& s, int) { s.WaitStop(30s); }, false, false, ClassTimeout},
  };
  RTSPProber p = NewRTSPProber(kLoopback);
  for (auto& tc : cases) {
    Camera cam(tc.answer);
    auto start = Clock::now();
    ProbeResult r = p.Probe(lw::platform::Context::Background(), cam.srv.addr(), 500ms);
    auto took = Clock::now() - start;
    EXPECT_EQ(r.Reachable, tc.reachable) << tc.name;
    EXPECT_EQ(r.Unauthorized, tc.unauthorized) << tc.name;
    EXPECT_EQ(r.Class, tc.cls) << tc.name;
    // The reported time must be above zero and no longer than the time measured around the call.
    // An unreachable camera reports zero.
    if (tc.reachable) {
      EXPECT_GT(r.RTT, Nanos::zero()) << tc.name;
      EXPECT_LE(r.RTT, took) << tc.name;
    } else {
      EXPECT_EQ(r.RTT, Nanos::zero()) << tc.name;
      // The silent camera must use up the 500 ms budget; the lower bound leaves 10 ms for clock
      // differences, and the upper one shows that the probe does not hang.
      EXPECT_GE(took, 490ms) << tc.name;
      EXPECT_LT(took, 3s) << tc.name;
    }
  }
}

TEST(RTSPProbe, SendsOneOptionsRequestNamingTheAddressAsWritten) {
  Camera cam(Says("RTSP/1.0 200 OK\r\n\r\n"));
  RTSPProber p = NewRTSPProber(kLoopback);
  std::string hostport = "127.0.0.1:" + std::to_string(cam.srv.port());
  ProbeResult r = p.Probe(lw::platform::Context::Background(), hostport, 2s);
  EXPECT_EQ(r.Class, ClassOK);
  // The whole request is compared, so a second request, another header or a rewritten address
  // would fail the test.
  EXPECT_EQ(cam.Request(), "OPTIONS rtsp://" + hostport +
                               "/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: lumenward-watchdog\r\n\r\n");
}

TEST(RTSPProbe, ClassifiesFailuresToConnect) {
  Camera cam(Says("RTSP/1.0 200 OK\r\n\r\n"));
  // Most of the malformed addresses are built on a port that really listens, so a prober that let
  // one through could reach the camera and raise its count.
  std::string port = std::to_string(cam.srv.port());
  // A port nobody listens on.
  std::string closed = "127.0.0.1:" + std::to_string(lw::testing::FreePort());

  struct Case {
    const char* name;
    lw::egress::Policy policy;
    std::string hostport;
    std::string_view cls;
  };
  std::vector<Case> cases = {
      {"loopback under the daemon's policy", kDaemon, "127.0.0.1:" + port, ClassBlocked},
      {"localhost under the daemon's policy", kDaemon, "localhost:" + port, ClassBlocked},
      {"link-local", kDaemon, "[fe80::1]:554", ClassBlocked},
      {"name that does not resolve", kLoopback, "camera.invalid:554", ClassDNS},
      {"closed port", kLoopback, closed, ClassRefused},
      {"no port", kLoopback, "10.0.0.7", ClassRefused},
      {"port too large", kLoopback, "127.0.0.1:65536", ClassRefused},
      {"port with a sign", kLoopback, "127.0.0.1:+" + port, ClassRefused},
      {"port with a blank", kLoopback, "127.0.0.1:" + port + " ", ClassRefused},
      {"line break in the host", kLoopback, "cam\r\nX: y:554", ClassRefused},
      {"empty host", kLoopback, ":" + port, ClassRefused},
  };
  for (const auto& tc : cases) {
    RTSPProber p = NewRTSPProber(tc.policy);
    ProbeResult r = p.Probe(lw::platform::Context::Background(), tc.hostport, 3s);
    EXPECT_FALSE(r.Reachable) << tc.name;
    EXPECT_FALSE(r.Unauthorized) << tc.name;
    EXPECT_EQ(r.RTT, Nanos::zero()) << tc.name;
    EXPECT_EQ(r.Class, tc.cls) << tc.name;
  }
  EXPECT_EQ(cam.srv.accepted(), 0);

  // No time at all: a time-out, and no connection made.
  RTSPProber p = NewRTSPProber(kLoopback);
  // With a budget of zero the deadline has passed before the dial begins, so the class is a
  // time-out although the port is open.
  ProbeResult r = p.Probe(lw::platform::Context::Background(), "127.0.0.1:" + port, 0s);
  EXPECT_EQ(r.Class, ClassTimeout);
  EXPECT_FALSE(r.Reachable);
  EXPECT_EQ(cam.srv.accepted(), 0);
}

TEST(ClassifyDialErr, ChecksTheCausesInOrder) {
  auto bg = lw::platform::Context::Background();
  // A zero time-out gives a context that has already ended by its deadline.
  auto [expired, release] = lw::platform::WithTimeout(bg, Nanos::zero());
  using lw::platform::Errorf;
  struct Case {
    const char* name;
    lw::platform::Context ctx;
    Error err;
    std::string_view want;
  };
  // The second row wraps both "unreachable" and "deadline exceeded" and must come out as dns, and
  // a cancelled dial under a live context is refused, not timed out.
  std::vector<Case> cases = {
      {"blocked beats an ended context", expired, lw::egress::ErrBlocked, ClassBlocked},
      {"slow resolution is dns", expired,
       Errorf("%w: resolve cam: %w", lw::egress::ErrUnreachable, lw::platform::ErrDeadlineExceeded), ClassDNS},
      {"deadline", expired, Error::New("dial tcp 10.0.0.1:554: connect: whatever"), ClassTimeout},
      {"dial time-out", bg, Errorf("dial tcp 10.0.0.1:554: %w", lw::platform::ErrTimeout), ClassTimeout},
      {"cancelled", bg, Errorf("dial tcp 10.0.0.1:554: %w", lw::platform::ErrCanceled), ClassRefused},
      {"refused", bg, Error::New("dial tcp 10.0.0.1:554: connect: connection refused"), ClassRefused},
  };
  for (const auto& tc : cases) EXPECT_EQ(classifyDialErr(tc.ctx, tc.err), tc.want) << tc.name;
  release();
}

}  // namespace
}  // namespace lw::probe
