#include "internal/webrtc/webrtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/testing/rtspcam.h"
#include "internal/webrtc/rtsp_fake_test.h"
#include "internal/webrtc/whep_testclient.h"

namespace lw::webrtc {
namespace {

using namespace std::chrono_literals;
using platform::Context;

const egress::Policy kLoopback{.AllowLoopback = true, .DialTimeout = 2s, .RequestTimeout = 0s, .MaxBodyBytes = 0};

Key key(std::string camera, std::string profile = "main") { return Key{"t1", std::move(camera), std::move(profile)}; }

std::shared_ptr<Manager> newManager(Config cfg = {}) {
  auto m = NewManager(kLoopback, std::move(cfg));
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return *m;
}

// An ingest with no feed behind it: live until the test ends it.
Manager::IngestStarter idleStarter(std::atomic<int>* starts = nullptr) {
  return [starts](const egress::Policy&, const std::string&, Nanos) -> Result<std::shared_ptr<Ingest>> {
    if (starts) ++*starts;
    auto i = Ingest::make();
    i->markReady();
    return i;
  };
}

// Like idleStarter, keeping every ingest it made.
Manager::IngestStarter keepingStarter(std::vector<std::shared_ptr<Ingest>>& made) {
  return [&made](const egress::Policy&, const std::string&, Nanos) -> Result<std::shared_ptr<Ingest>> {
    auto i = Ingest::make();
    i->markReady();
    made.push_back(i);
    return i;
  };
}

// A viewer: the test client's offer answered by the manager.
struct watched {
  std::unique_ptr<WHEPTestClient> client;
  std::string id;
  std::string answer;
  Error err;
};

watched watch(Manager& m, const Key& k, const std::string& url, media::Pipeline p = media::PipelinePassthrough) {
  watched w;
  auto c = WHEPTestClient::Create();
  if (!c) {
    w.err = c.error();
    return w;
  }
  w.client = std::move(*c);
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 30s);
  auto r = m.StartSession(ctx, k, url, nullptr, p, w.client->Offer());
  if (!r) {
    w.err = r.error();
    return w;
  }
  w.answer = r->first;
  w.id = r->second;
  w.err = w.client->Answer(w.answer);
  return w;
}

TEST(Manager, PassthroughViewersShareOneCameraConnection) {
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto m = newManager();
  std::atomic<int> starts{0};
  m->SetIngestStarter([&](const egress::Policy& p, const std::string& u, Nanos t) {
    ++starts;
    return startIngest(p, u, t);
  });

  watched a = watch(*m, key("c1"), (*cam)->URL("/h264"));
  ASSERT_FALSE(a.err) << a.err.message();
  watched b = watch(*m, key("c1"), (*cam)->URL("/h264"));
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(a.id, "s1");
  EXPECT_EQ(b.id, "s2");
  EXPECT_EQ(starts, 1) << "a second viewer opened a second camera connection";
  EXPECT_EQ(m->peersOf(key("c1")), 2);

  // The answer: every candidate, one sendonly H.264 format (the offer's
  // payload type, packetization-mode=1), nothing else.
  EXPECT_NE(a.answer.find("a=candidate:"), std::string::npos);
  EXPECT_NE(a.answer.find("a=sendonly"), std::string::npos);
  EXPECT_NE(a.answer.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos) << a.answer;
  EXPECT_NE(a.answer.find("a=fmtp:102 packetization-mode=1"), std::string::npos) << a.answer;

  for (watched* w : {&a, &b}) {
    EXPECT_TRUE(w->client->WaitFrames(50, 10s)) << w->id << " decoded " << w->client->Frames();
    EXPECT_EQ(w->client->Width(), 640);
    EXPECT_EQ(w->client->Height(), 360);
  }

  // Another camera's session id is unknown here, and that session plays on.
  EXPECT_EQ(m->Close("t1", "c2", b.id), ErrSessionNotFound);
  EXPECT_EQ(m->Close("t2", "c1", b.id), ErrSessionNotFound);
  EXPECT_FALSE(m->Close("t1", "c1", a.id));
  EXPECT_EQ(m->Close("t1", "c1", a.id), ErrSessionNotFound);
  EXPECT_EQ(m->peersOf(key("c1")), 1);
  int before = b.client->Frames();
  EXPECT_TRUE(b.client->WaitFrames(before + 25, 5s));

  // Shutdown closes the viewers and stops the ingest.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { m->Run(ctx); });
  cancel();
  run.join();
  EXPECT_EQ(m->sessionCount(), 0u);
  EXPECT_EQ(m->ingestCount(), 0u);
}

TEST(Manager, CameraFailuresAndCodecs) {
  auto cam = testing::RTSPCamera::Start({.user = "admin", .password = "pw"});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  fakeRTSP silent(fakeRTSP::Script{});
  auto m = newManager({.StartTimeout = 2s});
  const std::string hp = (*cam)->HostPort();
  struct Case {
    std::string name, url;
    Error want;
  } cases[] = {
      {"h265 on passthrough", "rtsp://" + hp + "/h265", ErrUnsupportedCodec},
      {"wrong login", "rtsp://admin:bad@" + hp + "/secure", ErrStreamUnreachable},
      {"play without packets", silent.URL(), ErrStreamUnreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = m->Acquire(Context::Background(), key(c.name), c.url, nullptr, media::PipelinePassthrough);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), c.want)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  EXPECT_EQ(m->ingestCount(), 0u);
  silent.Stop();
  EXPECT_TRUE(silent.sawTeardown()) << "the silent camera's connection was not closed with TEARDOWN";

  // The login from the URL and from the stored credentials both work.
  media::Credentials creds{.Username = "admin", .Password = "pw"};
  auto ok = m->Acquire(Context::Background(), key("secure"), "rtsp://" + hp + "/secure", &creds,
                       media::PipelinePassthrough);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(Ingest, EndsWhenTheCameraFallsSilentOrSendsGarbage) {
  // One RTP packet on channel 0, then silence: the ingest starts and ends
  // within the read time-out (start time-out + 2 s).
  const std::string packet = std::string("\x24\x00\x00\x0c\x80\x60\x00\x01", 8) + std::string(8, '\0');
  fakeRTSP once(fakeRTSP::Script{.afterPlay = packet});
  auto ing = startIngest(kLoopback, once.URL(), 1s);
  ASSERT_TRUE(ing.has_value()) << ing.error().message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*ing)->done().WaitUntil(Clock::now() + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  (*ing)->stop();

  fakeRTSP garbage(fakeRTSP::Script{.afterPlay = std::string(100000, 'z')});
  auto bad = startIngest(kLoopback, garbage.URL(), 2s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(platform::Is(bad.error(), ErrStreamUnreachable)) << bad.error().message();
}

TEST(Manager, LimitsAndSessionIDs) {
  auto m = newManager({.MaxSessions = 1, .MaxPeers = 1});
  m->SetIngestStarter(idleStarter());
  auto c1 = WHEPTestClient::Create();
  ASSERT_TRUE(c1.has_value());

  // A failed negotiation consumes an id and registers nothing.
  auto bad = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, "this is not sdp");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(platform::Is(bad.error(), ErrNegotiation)) << bad.error().message();
  EXPECT_EQ(m->sessionCount(), 0u);

  auto first = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                               media::PipelinePassthrough, (*c1)->Offer());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->second, "s2");

  // The peer limit refuses even a running ingest, without using an id.
  auto c2 = WHEPTestClient::Create();
  auto full = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                              media::PipelinePassthrough, (*c2)->Offer());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), ErrWebRTCBusy);
  // The ingest limit refuses a new key.
  auto other = m->Acquire(Context::Background(), key("c2"), "rtsp://127.0.0.1/x", nullptr, media::PipelinePassthrough);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ErrWebRTCBusy);

  ASSERT_FALSE(m->Close("t1", "c1", "s2"));
  auto again = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                               media::PipelinePassthrough, (*c2)->Offer());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->second, "s3");

  // A transcode with the budget taken is refused before anything starts.
  auto budget = media::NewTranscodeLimiter(1);
  ASSERT_TRUE(budget->TryAcquire());
  auto tm = newManager({.TranscodeFPS = 25, .Transcode = budget});
  auto busy = tm->Acquire(Context::Background(), key("c3"), "rtsp://127.0.0.1/x", nullptr, media::PipelineTranscode);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ErrWebRTCBusy);
}

TEST(Manager, OffersWithoutUsableH264AreRefused) {
  auto m = newManager();
  m->SetIngestStarter(idleStarter());
  auto c = WHEPTestClient::Create();
  ASSERT_TRUE(c.has_value());
  std::string pm0 = (*c)->Offer();
  for (std::string from : {"packetization-mode=1", "H264/90000"}) {
    size_t at = pm0.find(from);
    ASSERT_NE(at, std::string::npos);
  }
  std::string noMode1 = pm0;
  noMode1.replace(noMode1.find("packetization-mode=1"), 20, "packetization-mode=0");
  std::string vp8 = pm0;
  vp8.replace(vp8.find("H264/90000"), 10, "VP8/90000");
  for (const std::string& offer : {std::string(), std::string("v=0\r\n"), noMode1, vp8}) {
    auto r = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, offer);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrNegotiation)) << r.error().message();
  }
  EXPECT_EQ(m->sessionCount(), 0u);
}

TEST(Manager, ReaperKeepsWatchedIngestsAndClosesSessionsOfDeadOnes) {
  auto m = newManager({.IdleTimeout = 30s});
  std::vector<std::shared_ptr<Ingest>> made;
  m->SetIngestStarter(keepingStarter(made));
  Clock::time_point now = Clock::now();
  m->SetClock([&] { return now; });

  watched a = watch(*m, key("c1"), "rtsp://127.0.0.1/x");
  ASSERT_FALSE(a.err) << a.err.message();
  now += 1h;
  m->reapIdle();
  EXPECT_EQ(m->ingestCount(), 1u) << "an ingest with a viewer was reaped";

  // The camera restarts: the old feed ends, a new viewer gets a new ingest,
  // and the old viewer's session ends with its ingest.
  made[0]->markDone();
  watched b = watch(*m, key("c1"), "rtsp://127.0.0.1/x");
  ASSERT_FALSE(b.err) << b.err.message();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(m->sessionCount(), 1u);
  EXPECT_EQ(m->Close("t1", "c1", a.id), ErrSessionNotFound);
  EXPECT_EQ(m->peersOf(key("c1")), 1);
  now += 1h;
  m->reapIdle();
  EXPECT_EQ(m->ingestCount(), 1u) << "the new viewer's ingest was reaped after the old viewer left";

  // A feed that ends with viewers attached: removed at the next pass, its
  // sessions closed so the viewers can offer again.
  made[1]->markDone();
  m->reapIdle();
  EXPECT_EQ(m->ingestCount(), 0u);
  EXPECT_EQ(m->sessionCount(), 0u);
  EXPECT_EQ(m->Close("t1", "c1", b.id), ErrSessionNotFound);

  // Without viewers, an ingest goes once idle for longer than the time-out.
  auto i = m->Acquire(Context::Background(), key("c2"), "rtsp://127.0.0.1/x", nullptr, media::PipelinePassthrough);
  ASSERT_TRUE(i.has_value());
  now += 30s;
  m->reapIdle();
  EXPECT_EQ(m->ingestCount(), 1u);
  now += 1s;
  m->reapIdle();
  EXPECT_EQ(m->ingestCount(), 0u);
}

TEST(Manager, SessionCountsAgainstTheIngestItJoined) {
  // Without the restart closing sessions, an old session's close must still
  // lower its own ingest's count, not the new one's.
  auto m = newManager();
  std::vector<std::shared_ptr<Ingest>> made;
  m->SetIngestStarter(keepingStarter(made));
  watched a = watch(*m, key("c1"), "rtsp://127.0.0.1/x");
  watched b = watch(*m, key("c1"), "rtsp://127.0.0.1/x");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(m->peersOf(key("c1")), 2);
  ASSERT_FALSE(m->Close("t1", "c1", a.id));
  EXPECT_EQ(m->peersOf(key("c1")), 1);
}

TEST(Transcode, H265CameraPlaysAsH264WithFrameTimestamps) {
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto budget = media::NewTranscodeLimiter(1);
  auto m = newManager({.TranscodeFPS = 25, .Transcode = budget});
  watched w = watch(*m, key("c1"), (*cam)->URL("/h265"), media::PipelineTranscode);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_TRUE(w.client->WaitFrames(50, 15s)) << w.client->Frames();
  EXPECT_EQ(w.client->Width(), 640);
  EXPECT_EQ(w.client->Height(), 360);
  EXPECT_FALSE(budget->TryAcquire()) << "the running transcode holds no slot";
  ASSERT_FALSE(m->Close("t1", "c1", w.id));
}

// Records the RTP timestamps of the frames an ingest sends.
struct stampSink : packetSink {
  std::mutex mu;
  std::vector<uint32_t> frameStamps;  // one per marker packet
  int packets = 0;
  void writeRTP(std::string_view p) override {
    std::lock_guard lk(mu);
    ++packets;
    if (static_cast<unsigned char>(p[1]) & 0x80)
      frameStamps.push_back((uint32_t(uint8_t(p[4])) << 24) | (uint32_t(uint8_t(p[5])) << 16) |
                            (uint32_t(uint8_t(p[6])) << 8) | uint8_t(p[7]));
  }
};

TEST(Transcode, FramesAdvanceOneIntervalEach) {
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto ing = startTranscodeIngest(kLoopback, (*cam)->URL("/h265"), "ffmpeg", 25, 10s);
  ASSERT_TRUE(ing.has_value()) << ing.error().message();
  auto sink = std::make_shared<stampSink>();
  (*ing)->attach(sink);
  std::this_thread::sleep_for(10s);
  (*ing)->stop();
  std::lock_guard lk(sink->mu);
  ASSERT_GE(sink->frameStamps.size(), 200u);
  EXPECT_GT(sink->packets, static_cast<int>(sink->frameStamps.size())) << "one packet per frame: slices missing?";
  for (size_t i = 1; i < sink->frameStamps.size(); ++i)
    ASSERT_EQ(sink->frameStamps[i] - sink->frameStamps[i - 1], 3600u) << "frame " << i;
  // 10 s of pictures span about 10 s of media time, not five times that.
  double span = (sink->frameStamps.back() - sink->frameStamps.front()) / 90000.0;
  EXPECT_GT(span, 7.0);
  EXPECT_LT(span, 11.0);
}

TEST(Transcode, RefusedWithoutFrameRateOrProgram) {
  auto r = startTranscodeIngest(kLoopback, "rtsp://127.0.0.1:1/x", "/nonexistent/ffmpeg", 0, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrWebRTCUnavailable)) << r.error().message();
  EXPECT_NE(r.error().message().find("frame rate"), std::string::npos) << "a process was tried";
  r = startTranscodeIngest(kLoopback, "rtsp://127.0.0.1:1/x", "/nonexistent/ffmpeg", 25, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(platform::Is(r.error(), ErrWebRTCUnavailable)) << r.error().message();

  // A failed start returns its transcode slot.
  auto budget = media::NewTranscodeLimiter(1);
  auto m = newManager({.FFmpegBin = "/nonexistent/ffmpeg", .TranscodeFPS = 25, .Transcode = budget});
  auto a = m->Acquire(Context::Background(), key("c1"), "rtsp://127.0.0.1:1/x", nullptr, media::PipelineTranscode);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(budget->TryAcquire());
}

}  // namespace
}  // namespace lw::webrtc
