#include "internal/webrtc/webrtc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <gst/gst.h>

#include "internal/testing/rtspcam.h"
#include "internal/webrtc/h264.h"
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

watched watch(Manager& m, const Key& k, const std::string& url, media::Pipeline p = media::PipelinePassthrough,
              WHEPTestClientOptions opts = {}) {
  watched w;
  auto c = WHEPTestClient::Create(std::move(opts));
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
  EXPECT_THAT(a.id, ::testing::MatchesRegex("s[0-9a-f]{32}"));
  EXPECT_THAT(b.id, ::testing::MatchesRegex("s[0-9a-f]{32}"));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(starts, 1) << "a second viewer opened a second camera connection";
  EXPECT_EQ(m->peersOf(key("c1")), 2);

  // The answer: every candidate, one sendonly H.264 format (the offer's
  // payload type, packetization-mode=1), nothing else.
  EXPECT_NE(a.answer.find("a=candidate:"), std::string::npos);
  EXPECT_NE(a.answer.find("a=sendonly"), std::string::npos);
  EXPECT_NE(a.answer.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos) << a.answer;
  EXPECT_NE(a.answer.find("a=fmtp:102 packetization-mode=1"), std::string::npos) << a.answer;
  // The video is media stream "lumenward", track "video", wherever the
  // answer names it.
  EXPECT_NE(a.answer.find("a=msid:lumenward video\r\n"), std::string::npos) << a.answer;
  for (size_t at = 0; (at = a.answer.find("msid:", at)) != std::string::npos; at += 5)
    EXPECT_EQ(a.answer.substr(at, 21), "msid:lumenward video\r") << a.answer;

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

// The H.264 NAL unit types an RTP packet carries: a single unit's, each
// unit of a STAP-A, the type of an FU-A's first fragment (later fragments
// carry none).
std::vector<int> nalTypes(std::string_view packet) {
  const std::optional<std::string_view> payload = rtpPayload(packet);
  if (!payload) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(payload->data());
  const size_t n = payload->size();
  const int type = b[0] & 0x1f;
  if (type == 28) return (n > 1 && (b[1] & 0x80)) ? std::vector<int>{b[1] & 0x1f} : std::vector<int>{};
  if (type != 24) return {type};
  std::vector<int> out;
  for (size_t at = 1; at + 2 < n; at += 2 + ((size_t(b[at]) << 8) | b[at + 1])) out.push_back(b[at + 2] & 0x1f);
  return out;
}

// Counts the key frames (access units with an IDR slice) an ingest sends
// and the frames after the first.
struct gopSink : packetSink {
  std::mutex mu;
  std::condition_variable cv;
  bool unitHasIDR = false;
  int keyFrames = 0;
  int afterKey = 0;
  void writeRTP(std::string_view p) override {
    std::lock_guard lk(mu);
    for (int t : nalTypes(p)) unitHasIDR = unitHasIDR || t == 5;
    if (!(static_cast<uint8_t>(p[1]) & 0x80)) return;
    if (unitHasIDR) ++keyFrames;
    else if (keyFrames > 0) ++afterKey;
    unitHasIDR = false;
    cv.notify_all();
  }
};

// An RTP packet of payload type 96, SSRC 0x01020304.
std::string rtp(uint16_t seq, uint32_t stamp, bool marker, std::string_view payload) {
  std::string p(12, '\0');
  p[0] = char(0x80);
  p[1] = char((marker ? 0x80 : 0) | 96);
  p[2] = char(seq >> 8), p[3] = char(seq);
  p[4] = char(stamp >> 24), p[5] = char(stamp >> 16), p[6] = char(stamp >> 8), p[7] = char(stamp);
  p[8] = 1, p[9] = 2, p[10] = 3, p[11] = 4;
  return p + std::string(payload);
}

// Records the runs it is given, and is live when told.
struct runSink : packetSink {
  std::atomic<bool> isLive{true};
  std::vector<std::vector<std::string>> runs;
  void writeRTP(std::string_view) override { ADD_FAILURE() << "a single packet outside a run"; }
  void writeRun(runLists& run) override {
    runs.emplace_back();
    for (std::string_view p : run.packets()) runs.back().emplace_back(p);
  }
  bool live() const override { return isLive; }
};

TEST(Ingest, SendsWholeFramesAndGivesNewcomersTheFramesSinceTheKeyFrame) {
  const std::string stapSPSPPS("\x18\x00\x04\x67\x42\xe0\x1f\x00\x02\x68\xce", 11);
  // Frame 0: parameter sets and a key frame in two fragments; 1, 2: deltas.
  const std::string key0 = rtp(1, 0, false, stapSPSPPS), key1 = rtp(2, 0, false, "\x7c\x85idr-a"),
                    key2 = rtp(3, 0, true, "\x7c\x45idr-b"), d1 = rtp(4, 3000, true, "\x41p1"),
                    d2 = rtp(5, 6000, true, "\x41p2");
  auto ing = Ingest::make();
  auto early = std::make_shared<runSink>(), late = std::make_shared<runSink>();
  late->isLive = false;
  ing->attach(early);
  ing->attach(late);
  ing->write(key0);
  ing->write(key1);
  EXPECT_TRUE(early->runs.empty()) << "a frame went out before its last packet";
  ing->write(key2);
  ing->write(d1);
  using run = std::vector<std::string>;
  EXPECT_EQ(early->runs, (std::vector<run>{{key0, key1, key2}, {d1}}));
  EXPECT_TRUE(late->runs.empty()) << "a viewer that is not connected was sent to";

  late->isLive = true;
  ing->write(d2);
  EXPECT_EQ(late->runs, (std::vector<run>{{key0, key1, key2, d1}, {d2}}));
  EXPECT_EQ(early->runs.back(), run{d2});

  // A new key frame whose parameter sets come as frames of their own starts
  // the kept packets afresh; a frame without a marker bit ends with the next
  // time stamp.
  const std::string sps = rtp(6, 9000, true, "\x67\x42\xe0\x1f"), pps = rtp(7, 9000, true, "\x68\xce"),
                    idr = rtp(8, 9000, true, "\x65idr"), d3 = rtp(9, 12000, false, "\x41p3"),
                    d4 = rtp(10, 15000, true, "\x41p4");
  for (const std::string* p : {&sps, &pps, &idr, &d3}) ing->write(*p);
  auto third = std::make_shared<runSink>();
  ing->attach(third);
  ing->write(d4);
  EXPECT_EQ(third->runs, (std::vector<run>{{sps, pps, idr}, {d3}, {d4}}));
  EXPECT_EQ(late->runs.back(), run{d4});

  // The runs' buffers carry each viewer's payload type and SSRC; one list
  // per form, shared.
  gst_init(nullptr, nullptr);
  std::vector<std::string_view> views{d3, d4};
  runLists lists(views);
  GstBufferList* a = lists.list(102, 0xa0b0c0d0);
  EXPECT_EQ(lists.list(102, 0xa0b0c0d0), a);
  EXPECT_NE(lists.list(96, 0xa0b0c0d0), a);
  ASSERT_EQ(gst_buffer_list_length(a), 2u);
  std::string got(d4.size(), '\0');
  ASSERT_EQ(gst_buffer_extract(gst_buffer_list_get(a, 1), 0, got.data(), got.size()), d4.size());
  std::string want = d4;
  want[1] = char(0x80 | 102);
  want[8] = char(0xa0), want[9] = char(0xb0), want[10] = char(0xc0), want[11] = char(0xd0);
  EXPECT_EQ(got, want);
}

TEST(Manager, ViewerJoiningMidGroupOfPicturesStartsWithItsKeyFrame) {
  // A key frame every 10 s: without the kept group a newcomer would start
  // with frames that refer to pictures it never got.
  auto cam = testing::RTSPCamera::Start({.keyint = 250});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto m = newManager();
  const std::string url = (*cam)->URL("/h264");
  auto ing = m->Acquire(Context::Background(), key("c1"), url, nullptr, media::PipelinePassthrough);
  ASSERT_TRUE(ing.has_value()) << ing.error().message();
  // Join once the stream is well past a key frame.
  auto gop = std::make_shared<gopSink>();
  (*ing)->attach(gop);
  {
    std::unique_lock lk(gop->mu);
    ASSERT_TRUE(gop->cv.wait_for(lk, 30s, [&] { return gop->afterKey >= 10; }));
  }

  std::mutex mu;
  std::vector<int> types;  // of the first packets received
  WHEPTestClientOptions opts;
  opts.onPacket = [&](std::string_view p) {
    std::lock_guard lk(mu);
    if (types.size() < 200)
      for (int t : nalTypes(p)) types.push_back(t);
  };
  watched w = watch(*m, key("c1"), url, media::PipelinePassthrough, std::move(opts));
  ASSERT_FALSE(w.err) << w.err.message();
  ASSERT_TRUE(w.client->WaitFrames(10, 15s)) << w.client->Frames();
  {
    std::lock_guard lk(gop->mu);
    ASSERT_EQ(gop->keyFrames, 1) << "the viewer did not join in the middle of a group of pictures";
  }
  std::lock_guard lk(mu);
  auto firstSlice = std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
  ASSERT_NE(firstSlice, types.end());
  EXPECT_EQ(*firstSlice, 5) << "the first picture received is not a key frame";
  EXPECT_NE(std::find(types.begin(), firstSlice, 7), firstSlice) << "no SPS before the key frame";
  EXPECT_NE(std::find(types.begin(), firstSlice, 8), firstSlice) << "no PPS before the key frame";
  EXPECT_FALSE(m->Close("t1", "c1", w.id));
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
  // One user, whose own share is not what refuses here.
  auto m = newManager({.MaxSessions = 1, .MaxPeers = 1, .MaxPeersPerUser = 2});
  m->SetIngestStarter(idleStarter());
  auto c1 = WHEPTestClient::Create();
  ASSERT_TRUE(c1.has_value());

  // A refused offer registers nothing.
  auto bad = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, "this is not sdp");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(platform::Is(bad.error(), ErrInvalidOffer)) << bad.error().message();
  EXPECT_EQ(m->sessionCount(), 0u);

  auto first = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                               media::PipelinePassthrough, (*c1)->Offer());
  ASSERT_TRUE(first.has_value()) << first.error().message();

  // The peer limit refuses even a running ingest.
  auto c2 = WHEPTestClient::Create();
  auto full = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                              media::PipelinePassthrough, (*c2)->Offer());
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), ErrWebRTCBusy);
  // The ingest limit refuses a new key.
  auto other = m->Acquire(Context::Background(), key("c2"), "rtsp://127.0.0.1/x", nullptr, media::PipelinePassthrough);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ErrWebRTCBusy);

  ASSERT_FALSE(m->Close("t1", "c1", first->second));
  auto again = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                               media::PipelinePassthrough, (*c2)->Offer());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_NE(again->second, first->second);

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
  // An rtpmap whose payload type is not a number: its format cannot be read.
  std::string unreadable = pm0;
  unreadable.replace(unreadable.find("a=rtpmap:102 "), 13, "a=rtpmap:102x ");
  // Each is refused for what it says, before anything starts.
  std::atomic<int> starts{0};
  m->SetIngestStarter(idleStarter(&starts));
  for (const std::string& offer : {std::string(), std::string("v=0\r\n"), noMode1, vp8, unreadable}) {
    auto r = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, offer);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrInvalidOffer)) << r.error().message();
  }
  EXPECT_EQ(starts, 0) << "an ingest was started for a refused offer";
  // Payload types and profiles no browser offers are invalid, not a failed
  // exchange; and nothing is started for them.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"102", "-5"}, {"102", "200"}, {"102", "95"}, {"102", "1x2"}}) {
    SCOPED_TRACE(to);
    std::string offer = pm0;
    for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
      for (size_t at = 0; (at = offer.find(prefix + from + " ", at)) != std::string::npos;)
        offer.replace(at + strlen(prefix), from.size(), to);
    size_t mline = offer.find("m=video ");
    ASSERT_NE(mline, std::string::npos);
    size_t eol = offer.find("\r\n", mline);
    std::string line = offer.substr(mline, eol - mline);
    line.replace(line.find(" " + from), from.size() + 1, " " + to);
    offer.replace(mline, eol - mline, line);
    auto got = pickOfferedH264(offer);
    ASSERT_FALSE(got.has_value()) << offer;
    EXPECT_TRUE(platform::Is(got.error(), ErrInvalidOffer)) << got.error().message();
    auto r = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, offer);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrInvalidOffer)) << r.error().message();
  }
  for (std::string plid : {"zzzzzz", "42e01f42e01f42e01f", "4"}) {
    SCOPED_TRACE(plid);
    std::string offer = pm0;
    size_t at = offer.find("profile-level-id=");
    ASSERT_NE(at, std::string::npos) << offer;
    offer.replace(at + 17, 6, plid);
    std::atomic<int> starts{0};
    m->SetIngestStarter(idleStarter(&starts));
    auto r = m->StartSession(Context::Background(), key("plid"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, offer);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), ErrInvalidOffer)) << r.error().message();
    EXPECT_EQ(starts, 0) << "an ingest was started for an invalid offer";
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
  ASSERT_TRUE(m->waitConnected(a.id, 10s));  // else the start time-out would close it
  now += 1h;
  m->reapIdle();
  EXPECT_EQ(m->ingestCount(), 1u) << "an ingest with a viewer was reaped";

  // The camera restarts: the old feed ends, a new viewer gets a new ingest,
  // and the old viewer's session ends with its ingest.
  made[0]->markDone();
  watched b = watch(*m, key("c1"), "rtsp://127.0.0.1/x");
  ASSERT_FALSE(b.err) << b.err.message();
  ASSERT_TRUE(m->waitConnected(b.id, 10s));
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

TEST(Manager, ReaperFreesThePlacesOfViewersThatNeverConnect) {
  // Offers whose answer is never applied fill the peer limit; once the
  // start time-out has passed since their answers, the reaper closes them
  // and their places serve new viewers. A viewer that connected stays.
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto m = newManager({.MaxPeers = 4, .MaxPeersPerUser = 4, .StartTimeout = 10s});
  Clock::time_point now = Clock::now();
  std::mutex clockMu;
  m->SetClock([&] {
    std::lock_guard lk(clockMu);
    return now;
  });
  auto advance = [&](Nanos d) {
    std::lock_guard lk(clockMu);
    now += d;
  };
  const std::string url = (*cam)->URL("/h264");

  watched playing = watch(*m, key("c1"), url);
  ASSERT_FALSE(playing.err) << playing.err.message();
  ASSERT_TRUE(playing.client->WaitFrames(10, 10s));
  ASSERT_TRUE(m->waitConnected(playing.id, 10s));

  std::vector<std::unique_ptr<WHEPTestClient>> silent;
  for (int i = 0; i < 3; ++i) {
    auto c = WHEPTestClient::Create();
    ASSERT_TRUE(c.has_value());
    auto r = m->StartSession(Context::Background(), key("c1"), url, nullptr, media::PipelinePassthrough,
                             (*c)->Offer(), "u1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    silent.push_back(std::move(*c));  // never told the answer
  }
  auto late = WHEPTestClient::Create();
  ASSERT_TRUE(late.has_value());
  auto full = m->StartSession(Context::Background(), key("c1"), url, nullptr, media::PipelinePassthrough,
                              (*late)->Offer(), "u2");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), ErrWebRTCBusy);

  advance(10s);
  m->reapIdle();
  EXPECT_EQ(m->sessionCount(), 4u) << "a viewer was closed before its start time-out";
  advance(1s);
  m->reapIdle();
  EXPECT_EQ(m->sessionCount(), 1u) << "viewers that never connected kept their places";
  EXPECT_EQ(m->peersOf(key("c1")), 1);

  watched next = watch(*m, key("c1"), url);
  ASSERT_FALSE(next.err) << next.err.message();
  EXPECT_TRUE(next.client->WaitFrames(10, 10s));
  const int before = playing.client->Frames();
  EXPECT_TRUE(playing.client->WaitFrames(before + 10, 10s)) << "the connected viewer was cut";
}

TEST(Manager, SessionCountsHoldTheLimitsAgainstConcurrentOffers) {
  // Negotiation is held open until every offer has either taken a place or
  // been refused: the limits must count places taken, not sessions done.
  auto m = newManager({.MaxPeers = 4, .MaxPeersPerUser = 3});
  m->SetIngestStarter(idleStarter());
  std::mutex mu;
  std::condition_variable cv;
  int negotiating = 0, refused = 0;
  bool release = false;
  m->SetNegotiationHook([&] {
    std::unique_lock lk(mu);
    ++negotiating;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });

  struct attempt {
    std::string owner;
    std::unique_ptr<WHEPTestClient> client;
    Result<std::pair<std::string, std::string>> result = Fail(Error::New("not run"));
  };
  std::vector<attempt> attempts;
  for (int i = 0; i < 8; ++i) attempts.push_back({.owner = "u1"});
  for (int i = 0; i < 2; ++i) attempts.push_back({.owner = "u2"});
  for (attempt& a : attempts) {
    auto c = WHEPTestClient::Create();
    ASSERT_TRUE(c.has_value());
    a.client = std::move(*c);
  }
  // The first ingest start is made before the race, so that every offer
  // reaches the place-taking step.
  ASSERT_TRUE(m->Acquire(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                         media::PipelinePassthrough).has_value());
  std::vector<std::thread> threads;
  // One user's eight offers race, then another user's two.
  auto race = [&](size_t from, size_t to, int wantNegotiating) {
    for (size_t i = from; i < to; ++i)
      threads.emplace_back([&, i] {
        attempt& a = attempts[i];
        a.result = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                                   media::PipelinePassthrough, a.client->Offer(), a.owner);
        if (!a.result) {
          std::lock_guard lk(mu);
          ++refused;
          cv.notify_all();
        }
      });
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return negotiating + refused == static_cast<int>(to); }))
        << negotiating << " negotiating, " << refused << " refused";
    EXPECT_EQ(negotiating, wantNegotiating) << "more offers negotiated at once than the limits allow";
  };
  race(0, 8, 3);
  race(8, 10, 4);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  std::map<std::string, int> accepted;
  for (const attempt& a : attempts) {
    if (a.result) {
      ++accepted[a.owner];
    } else if (a.owner == "u1") {
      // Past the user's share; the host still had room.
      EXPECT_EQ(a.result.error(), ErrUserShare) << a.result.error().message();
    } else {
      // The host is full, and its one tenant holds every place.
      EXPECT_EQ(a.result.error(), ErrWebRTCBusy) << a.result.error().message();
    }
  }
  EXPECT_EQ(accepted["u1"], 3) << "one user took more than its share";
  EXPECT_EQ(accepted["u2"], 1);
  EXPECT_EQ(m->sessionCount(), 4u);
  EXPECT_EQ(m->peersOf(key("c1")), 4);

  // A failed negotiation gives its place back.
  m->SetNegotiationHook({});
  ASSERT_FALSE(m->Close("t1", "c1", std::find_if(attempts.begin(), attempts.end(), [](const attempt& a) {
                                       return a.owner == "u2" && a.result;
                                     })->result->second));
  auto bad = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, "not sdp", "u2");
  ASSERT_FALSE(bad.has_value());
  auto c = WHEPTestClient::Create();
  auto ok = m->StartSession(Context::Background(), key("c1"), "rtsp://127.0.0.1/x", nullptr,
                            media::PipelinePassthrough, (*c)->Offer(), "u2");
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
}

TEST(Manager, SessionCountsShareAFullHostByTenantWithoutCuttingConnectedViewers) {
  auto m = newManager({.MaxPeers = 2, .MaxPeersPerUser = 2});
  m->SetIngestStarter(idleStarter());
  std::vector<std::unique_ptr<WHEPTestClient>> clients;
  // An offer of `owner` in `tenant`, connected when asked.
  auto offer = [&](const std::string& tenant, const std::string& owner, bool connect) -> Result<std::string> {
    auto c = WHEPTestClient::Create();
    if (!c) return Fail(c.error());
    auto r = m->StartSession(Context::Background(), Key{tenant, "c1", "main"}, "rtsp://127.0.0.1/x", nullptr,
                             media::PipelinePassthrough, (*c)->Offer(), owner);
    if (!r) return Fail(r.error());
    if (connect) {
      if (Error err = (*c)->Answer(r->first); err) return Fail(err);
      if (!m->waitConnected(r->second, 10s)) return Fail(Error::New("did not connect"));
    }
    clients.push_back(std::move(*c));
    return r->second;
  };

  // Tenant t1 alone fills the host with connected viewers: a second tenant
  // finds nothing that may give way (503), and t1 is simply at the limit.
  auto a = offer("t1", "u1", true), b = offer("t1", "u2", true);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  auto other = offer("t2", "v1", false);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), ErrWebRTCBusy) << other.error().message();
  auto more = offer("t1", "u3", false);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error(), ErrWebRTCBusy) << more.error().message();
  EXPECT_TRUE(m->waitConnected(*a, 1s) && m->waitConnected(*b, 1s)) << "a connected viewer was cut";

  // Once a place is free t2 takes it; t1, now at its share of a full host
  // that another tenant shares, is refused for that share.
  ASSERT_FALSE(m->Close("t1", "c1", *a));
  auto theirs = offer("t2", "v1", false);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  auto past = offer("t1", "u3", false);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), ErrTenantShare) << past.error().message();
  EXPECT_TRUE(platform::Is(past.error(), ErrWebRTCBusy));
  EXPECT_EQ(m->sessionCount(), 2u);
}

TEST(Manager, SessionCountsEndWithTheirCameraAndOwner) {
  auto m = newManager();
  std::vector<std::shared_ptr<Ingest>> made;
  m->SetIngestStarter(keepingStarter(made));
  auto open = [&](const Key& k, const std::string& owner) {
    auto c = WHEPTestClient::Create();
    EXPECT_TRUE(c.has_value());
    auto r = m->StartSession(Context::Background(), k, "rtsp://127.0.0.1/x", nullptr, media::PipelinePassthrough,
                             (*c)->Offer(), owner);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->second : std::string();
  };
  const std::string mainA = open(key("c1", "main"), "u1");
  const std::string subA = open(key("c1", "sub"), "u2");
  const std::string other = open(key("c2"), "u1");

  // Only the owner, or a caller allowed to end any, closes a session.
  EXPECT_EQ(m->Close("t1", "c1", mainA, "u2", false), ErrSessionNotFound);
  EXPECT_EQ(m->Close("t1", "c1", subA, "u1", false), ErrSessionNotFound);
  EXPECT_EQ(m->sessionCount(), 3u);

  // Ending a camera's viewing closes every profile's viewers and stops its
  // ingests; other cameras play on.
  m->CloseCamera("t1", "c1");
  EXPECT_EQ(m->sessionCount(), 1u);
  EXPECT_EQ(m->peersOf(key("c1", "main")), -1);
  EXPECT_EQ(m->peersOf(key("c1", "sub")), -1);
  EXPECT_EQ(m->peersOf(key("c2")), 1);
  EXPECT_EQ(m->Close("t1", "c1", mainA), ErrSessionNotFound);
  EXPECT_FALSE(m->Close("t1", "c2", other, "u1", false));
}

// The process's open descriptors and threads.
struct footprint {
  int fds = 0, threads = 0;
};
footprint measure() {
  footprint f;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++f.fds;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.threads;
  return f;
}

TEST(Manager, PassthroughSessionsGiveTheirSocketsAndThreadsBack) {
  // Fifty viewers of a real camera ingest, ended each way a session ends:
  // deleted by its client, its client gone without a word, never connected
  // and closed by the reaper. Each viewer's ICE agent holds sockets on every
  // interface and threads of its own; all of it must go with the session.
  auto cam = testing::RTSPCamera::Start();
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto m = newManager({.MaxPeers = 64, .MaxPeersPerUser = 64, .MaxPendingPerUser = 64, .StartTimeout = 10s,
                       .IdleTimeout = 1h});
  Clock::time_point now = Clock::now();
  std::mutex clockMu;
  m->SetClock([&] {
    std::lock_guard lk(clockMu);
    return now;
  });
  const std::string url = (*cam)->URL("/h264");
  // Whatever is made once per process (GStreamer's registry and pools, the
  // ingest's own connection) is made by a first viewer before measuring.
  {
    watched warm = watch(*m, key("c1"), url);
    ASSERT_FALSE(warm.err) << warm.err.message();
    ASSERT_TRUE(warm.client->WaitFrames(5, 10s));
    ASSERT_FALSE(m->Close("t1", "c1", warm.id));
  }
  const footprint base = measure();
  // Room for what other parts of the process may start meanwhile; one
  // viewer left behind holds more than this.
  constexpr int kRoomFDs = 12, kRoomThreads = 6;
  auto settled = [&](const char* what) {
    footprint got{};
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      got = measure();
      if (got.fds <= base.fds + kRoomFDs && got.threads <= base.threads + kRoomThreads) return;
    }
    ADD_FAILURE() << what << ": " << got.fds << " descriptors (" << base.fds << " before), " << got.threads
                  << " threads (" << base.threads << " before)";
  };

  // 15 whose clients vanish without a word: their ICE checks go unanswered
  // and the connections fail, which takes the agent tens of seconds; the
  // other sessions run meanwhile.
  std::vector<watched> vanishing;
  for (int i = 0; i < 15; ++i) {
    vanishing.push_back(watch(*m, key("c1"), url));
    ASSERT_FALSE(vanishing.back().err) << vanishing.back().err.message();
  }
  std::set<std::string> vanished;
  for (watched& w : vanishing) {
    ASSERT_TRUE(m->waitConnected(w.id, 10s));
    vanished.insert(w.id);
  }
  vanishing.clear();

  // 20 deleted by their clients, five at a time.
  for (int round = 0; round < 4; ++round) {
    std::vector<watched> ws;
    for (int i = 0; i < 5; ++i) {
      ws.push_back(watch(*m, key("c1"), url));
      ASSERT_FALSE(ws.back().err) << ws.back().err.message();
    }
    for (watched& w : ws) ASSERT_TRUE(m->waitConnected(w.id, 10s));
    for (watched& w : ws) ASSERT_FALSE(m->Close("t1", "c1", w.id));
  }

  // 15 answered but never connected, closed by the reaper.
  {
    std::vector<std::unique_ptr<WHEPTestClient>> silent;
    for (int i = 0; i < 15; ++i) {
      auto c = WHEPTestClient::Create();
      ASSERT_TRUE(c.has_value());
      auto r = m->StartSession(Context::Background(), key("c1"), url, nullptr, media::PipelinePassthrough,
                               (*c)->Offer());
      ASSERT_TRUE(r.has_value()) << r.error().message();
      silent.push_back(std::move(*c));
    }
    silent.clear();
    {
      std::lock_guard lk(clockMu);
      now += 11s;
    }
    m->reapIdle();
  }
  EXPECT_EQ(m->sessionCount(), vanished.size()) << "only the vanished clients' sessions are left";

  for (auto deadline = std::chrono::steady_clock::now() + 90s;
       m->sessionCount() > 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(m->sessionCount(), 0u) << "sessions of vanished clients were not closed";
  settled("after 50 sessions");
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
