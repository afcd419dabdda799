/*
 * Drives the RTSP client end to end against a streaming test camera and a scripted one, and checks
 * the URL and SDP helpers on plain strings. Most connection tests go through play, which dials,
 * describes, picks the H.264 media, sets it up and counts packets, and returns the first error it
 * meets. The keep-alive and egress tests call the client directly, because they need to look at it
 * between those steps.
 */
#include "internal/webrtc/rtsp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/platform/process.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"
#include "internal/webrtc/rtsp_fake_test.h"

namespace lw::webrtc {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// The cameras listen on loopback, which the policy refuses unless it is allowed here.
rtspOptions loopbackOptions(Nanos readTimeout = 5s) {
  return rtspOptions{.policy = {.AllowLoopback = true, .DialTimeout = 2s}, .readTimeout = readTimeout, .tlsRootsFile = {}};
}

// Plays url's first H.264 media and counts packets until `enough` or 10 s.
struct played {
  Error err;
  int packets = 0;
  int badVersion = 0;
  // Already closed when set; null when a step up to Play failed.
  std::unique_ptr<rtspClient> client;
};

played play(const std::string& url, int enough, rtspOptions opts = loopbackOptions()) {
  played out;
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 10s);
  auto c = rtspClient::Dial(ctx, url, opts);
  if (!c) {
    out.err = c.error();
    return out;
  }
  auto d = (*c)->Describe(ctx);
  if (!d) {
    out.err = d.error();
    return out;
  }
  auto media = findH264(d->sdp);
  if (!media) {
    out.err = Error::New("no h264");
    return out;
  }
  if (Error e = (*c)->Setup(ctx, controlURL(d->baseURL, media->control)); e) {
    out.err = e;
    return out;
  }
  // The callback runs on the reader thread, hence the atomics. It refers to these locals and to
  // media, so the client has to be closed before this function returns.
  std::atomic<int> packets{0}, bad{0};
  if (Error e = (*c)->Play(ctx, [&](std::string_view pkt) {
        // The size test comes first and guards both reads. The top two bits of byte 0 are the RTP
        // version (0x80 >> 6 = 2), and the low seven bits of byte 1 the payload type without the
        // marker (0xE0 & 0x7f = 96). An RTCP sender report has 200 there, which gives 72 and
        // counts as bad.
        if (pkt.size() < 12 || (static_cast<unsigned char>(pkt[0]) >> 6) != 2 ||
            (static_cast<unsigned char>(pkt[1]) & 0x7f) != media->payloadType)
          ++bad;
        // Bad packets count here too, so callers check badVersion separately.
        ++packets;
      });
      e) {
    out.err = e;
    return out;
  }
  while (packets < enough && !(*c)->Done().Done() && !ctx.Done()) std::this_thread::sleep_for(10ms);
  // Running into the 10 s deadline sets no error; it shows only as a packet count below what was
  // asked for.
  out.packets = packets;
  out.badVersion = bad;
  // Read before Close, which also ends Done and would make a healthy run look like a failed one.
  if ((*c)->Done().Done()) out.err = (*c)->Err();
  (*c)->Close();
  out.client = std::move(*c);
  return out;
}

TEST(RTSPClient, PlaysTheTestCameraAndLogsIn) {
  auto cam = testing::RTSPCamera::Start({.user = "admin", .password = "s3cret"});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  std::string hostPort = (*cam)->HostPort();

  struct Case {
    std::string name, url;
    bool ok;
    std::string errPart;
  } cases[] = {
      {"open path", "rtsp://" + hostPort + "/h264", true, ""},
      {"digest login", "rtsp://admin:s3cret@" + hostPort + "/secure", true, ""},
      {"wrong password", "rtsp://admin:nope@" + hostPort + "/secure", false, "refused the login"},
      {"no login", "rtsp://" + hostPort + "/secure", false, "refused the login"},
      {"h265 only", "rtsp://" + hostPort + "/h265", false, "no h264"},
  };
  // One camera serves all the cases, so a refused login must not spoil the connections after it.
  // The "no h264" text comes from play, the login refusals from the client.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    played p = play(c.url, 100);
    if (c.ok) {
      EXPECT_FALSE(p.err) << p.err.message();
      EXPECT_GE(p.packets, 100);
      EXPECT_EQ(p.badVersion, 0) << "RTCP or foreign packets were handed over";
    } else {
      ASSERT_TRUE(p.err);
      EXPECT_NE(p.err.message().find(c.errPart), std::string::npos) << p.err.message();
    }
  }
}

TEST(RTSPClient, KeepsTheSessionAliveAndTearsDown) {
  // The camera drops sessions after 2 s without a request.
  auto cam = testing::RTSPCamera::Start({.sessionTimeout = 2});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 20s);
  // With a 3 s read time-out, a camera that fell silent after dropping the session at 2 s would
  // end the client before the check at 7 s.
  auto c = rtspClient::Dial(ctx, (*cam)->URL("/h264"), loopbackOptions(3s));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto d = (*c)->Describe(ctx);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto media = findH264(d->sdp);
  ASSERT_TRUE(media);
  ASSERT_FALSE((*c)->Setup(ctx, controlURL(d->baseURL, media->control)));
  // Shows that the announced value replaced the default of 60 s.
  EXPECT_EQ((*c)->sessionTimeout(), 2s);
  std::atomic<int> packets{0};
  ASSERT_FALSE((*c)->Play(ctx, [&](std::string_view) { ++packets; }));
  // Seven seconds span three of the camera's 2 s limits, so the session lives on only if the
  // client sends requests by itself.
  std::this_thread::sleep_for(7s);
  int before = packets;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE((*c)->Done().Done()) << (*c)->Err().message();
  // Counts only the last second, so packets from before an expiry cannot hide a stopped stream.
  EXPECT_GT(packets - before, 10) << "the stream stopped: session expired";
  (*c)->Close();
  EXPECT_TRUE((*c)->Done().Done());
}

// rtsps: TLS on the URL's name, checked against the trusted roots.
TEST(RTSPClient, RTSPSChecksTheCertificateName) {
  lw::testing::TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  platform::Command gen;
  gen.program = "openssl";
  gen.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj",
              "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
  auto out = platform::RunCapture(Context::Background(), gen);
  ASSERT_FALSE(out.error) << out.errors;
  auto cam = testing::RTSPCamera::Start({.tlsCert = cert, .tlsKey = key});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  const std::string port = std::to_string((*cam)->Port());

  rtspOptions trusting = loopbackOptions();
  trusting.tlsRootsFile = cert;
  played ok = play("rtsps://localhost:" + port + "/h264", 50, trusting);
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_GE(ok.packets, 50);

  // The first case keeps the trusted root and changes only the host; the second keeps the host and
  // drops the root. Each therefore fails for a single reason.
  struct Case {
    std::string name, url;
    rtspOptions opts;
  } refused[] = {
      {"name not in the certificate", "rtsps://127.0.0.1:" + port + "/h264", trusting},
      {"untrusted certificate", "rtsps://localhost:" + port + "/h264", loopbackOptions()},
      {"plain rtsp to a TLS camera", "rtsp://localhost:" + port + "/h264", loopbackOptions(1s)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    played p = play(c.url, 1, c.opts);
    EXPECT_TRUE(p.err);
    EXPECT_EQ(p.packets, 0);
  }
}

TEST(RTSPClient, RefusedByTheEgressPolicy) {
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  rtspOptions opts = loopbackOptions();
  // The only change from the working options, and the camera is really listening, so the policy is
  // what stops the dial.
  opts.policy.AllowLoopback = false;
  auto c = rtspClient::Dial(Context::Background(), (*cam)->URL("/h264"), opts);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(platform::Is(c.error(), egress::ErrBlocked)) << c.error().message();
}

// Both oversize cases send 70000 bytes against the limit of 65536: one in a body with a declared
// length, one in a header that never ends, where only the bytes received so far can give it away.
// The garbage is 0x01, which starts neither an RTSP answer nor an interleaved frame ('$').
TEST(RTSPClient, ScriptedCameraFaults) {
  struct Case {
    std::string name;
    fakeRTSP::Script script;
    std::string errPart;
  } cases[] = {
      {"play without packets", fakeRTSP::Script{}, "read time-out"},
      {"garbage after play", fakeRTSP::Script{.afterPlay = std::string(64, '\x01')}, "not RTSP"},
      {"oversize answer", fakeRTSP::Script{.describeBody = std::string(70000, 'a')}, "too large"},
      {"endless header", fakeRTSP::Script{.rawDescribe = "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a')},
       "too large"},
      {"no h264 media", fakeRTSP::Script{.describeBody = fakeRTSP::H265SDP()}, "no h264"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRTSP fake(c.script);
    auto start = std::chrono::steady_clock::now();
    played p = play(fake.URL(), 1, loopbackOptions(1s));
    ASSERT_TRUE(p.err);
    EXPECT_NE(p.err.message().find(c.errPart), std::string::npos) << p.err.message();
    // Well under the 10 s deadline in play, so the client's own limits must have ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Joins the camera thread before the flag is read.
    fake.Stop();
    // TEARDOWN is expected here even though the reader has already given up on the silent
    // connection.
    if (c.name == "play without packets") {
      EXPECT_TRUE(fake.sawTeardown());
    }
  }
}

TEST(RTSPParse, ControlURLsAndH264Media) {
  EXPECT_EQ(controlURL("rtsp://h/p/", "stream=0"), "rtsp://h/p/stream=0");
  // A base without a trailing slash gets one; its last segment is kept, not replaced as in
  // ordinary relative URL resolution.
  EXPECT_EQ(controlURL("rtsp://h/p", "stream=0"), "rtsp://h/p/stream=0");
  EXPECT_EQ(controlURL("rtsp://h/p/", "rtsp://o/x"), "rtsp://o/x");
  EXPECT_EQ(controlURL("rtsp://h/p/", "*"), "rtsp://h/p/");
  EXPECT_EQ(controlURL("rtsp://h/p/", ""), "rtsp://h/p/");

  // H.264 is the second format of the second media, so taking the first media or the first format
  // (97, H265) would fail. The session-level control "*" must not replace track2.
  const std::string sdp =
      "v=0\r\ns=x\r\na=control:*\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:track1\r\n"
      "m=video 0 RTP/AVP 97 98\r\na=rtpmap:97 H265/90000\r\na=rtpmap:98 H264/90000\r\n"
      "a=fmtp:98 packetization-mode=1;profile-level-id=42e01f\r\na=control:track2\r\n";
  auto m = findH264(sdp);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payloadType, 98);
  EXPECT_EQ(m->control, "track2");
  EXPECT_EQ(m->fmtp, "packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(m->clockRate, 90000);
  // A video media alone is not enough; without an H264 rtpmap the result is empty.
  EXPECT_FALSE(findH264("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"));
}

}  // namespace
}  // namespace lw::webrtc
