// WebRTC (WHEP) delivery against the RTSP test camera (25 fps, a key frame
// every 25 frames, that is every 1 s), each figure beside a bare baseline:
//   1. offer-to-answer time and time to the first decoded frame, cold (the
//      offer starts the stream's ingest) and warm (a further viewer of a
//      running ingest); baselines: a bare webrtcbin answer with no ingest,
//      and the key-frame interval;
//   2. glass-to-glass delay: the camera paints each picture's capture time
//      into it, the viewer reads it back from the decoded picture; baseline:
//      a bare GStreamer RTSP player (rtspsrc latency=0) reading the same
//      stamps straight from the camera;
//   3. CPU of the passthrough ingest and per added viewer, 1 to 32 viewers
//      (the viewers run in a child process, receiving without decoding, so
//      only the sending side is measured); baseline: the ingest alone;
//   4. CPU of one transcode ingest (the daemon's share plus its `ffmpeg`);
//      baseline: the passthrough ingest alone.
//   webrtc_bench
// (`webrtc_bench --clients N --offer-url URL` is the child process of
// measurement 3.)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/egress/egress.h"
#include "internal/platform/flags.h"
#include "internal/platform/http.h"
#include "internal/platform/http_router.h"
#include "internal/platform/http_server.h"
#include "internal/platform/httpclient.h"
#include "internal/platform/process.h"
#include "internal/testing/rtspcam.h"
#include "internal/webrtc/webrtc.h"
#include "internal/webrtc/whep_testclient.h"

namespace {

using namespace std::chrono_literals;
using lw::platform::Context;
using Clock = std::chrono::steady_clock;

const lw::egress::Policy kLoopback{.AllowLoopback = true, .DialTimeout = 2s, .RequestTimeout = 10s, .MaxBodyBytes = 0};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// The capture time the camera painted into a picture (milliseconds, low 40
// bits), read from the middle of each 16-pixel block of the top rows.
int64_t readStamp(const uint8_t* luma, int stride) {
  int64_t v = 0;
  for (int bit = 0; bit < 40; ++bit) v = (v << 1) | (luma[8 * stride + bit * 16 + 8] > 128 ? 1 : 0);
  return v;
}
int64_t nowStampMs() {
  return (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()) &
         ((int64_t(1) << 40) - 1);
}

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

lw::webrtc::Key key(const std::string& cam) { return lw::webrtc::Key{"bench", cam, "main"}; }

// ---- 1 and 2 -----------------------------------------------------------------------

void startupAndDelay(lw::webrtc::Manager& m, const std::string& url) {
  struct round {
    double answerMs = 0, firstFrameMs = 0;
  };
  auto viewerRound = [&](const std::string& cam, std::vector<double>* delays) -> round {
    std::atomic<bool> first{false};
    Clock::time_point firstAt{};
    std::mutex mu;
    lw::webrtc::WHEPTestClientOptions o;
    o.onFrame = [&](const uint8_t* y, int stride, int, int) {
      if (!first.exchange(true)) firstAt = Clock::now();
      if (delays) {
        int64_t d = nowStampMs() - readStamp(y, stride);
        std::lock_guard lk(mu);
        if (d >= 0 && d < 10000) delays->push_back(static_cast<double>(d));
      }
    };
    auto client = lw::webrtc::WHEPTestClient::Create(o);
    if (!client) return {};
    auto t0 = Clock::now();
    auto r = m.StartSession(Context::Background(), key(cam), url, nullptr, lw::media::PipelinePassthrough,
                            (*client)->Offer());
    auto t1 = Clock::now();
    if (!r) {
      std::fprintf(stderr, "offer: %s\n", r.error().message().c_str());
      return {};
    }
    (void)(*client)->Answer(r->first);
    (*client)->WaitFrames(1, 10s);
    round out{ms(t1 - t0), first ? ms(firstAt - t0) : -1};
    if (delays) (*client)->WaitFrames(125, 10s);  // 5 s of pictures
    (void)m.Close("bench", cam, r->second);
    return out;
  };

  std::vector<double> coldAnswer, coldFirst, warmAnswer, warmFirst, bare;
  for (int i = 0; i < 5; ++i) {
    const std::string cam = "cold" + std::to_string(i);
    // Keep one viewer so the warm round finds the ingest running.
    auto keep = lw::webrtc::WHEPTestClient::Create({.localAddresses = {}, .onFrame = {}, .decode = false});
    round cold = viewerRound(cam, nullptr);
    auto held = m.StartSession(Context::Background(), key(cam), url, nullptr, lw::media::PipelinePassthrough,
                               (*keep)->Offer());
    round warm = viewerRound(cam, nullptr);
    if (held) (void)m.Close("bench", cam, held->second);
    coldAnswer.push_back(cold.answerMs);
    coldFirst.push_back(cold.firstFrameMs);
    warmAnswer.push_back(warm.answerMs);
    warmFirst.push_back(warm.firstFrameMs);

    // Bare: one webrtcbin answering the same kind of offer, no ingest.
    auto c = lw::webrtc::WHEPTestClient::Create();
    auto t0 = Clock::now();
    auto v = lw::webrtc::viewer::negotiate(Context::Background(), (*c)->Offer(), {}, {}, [] {});
    bare.push_back(ms(Clock::now() - t0));
    if (v) (*v)->close();
  }
  const double b = median(bare);
  std::printf("offer-to-answer (median of 5)\n");
  std::printf("  cold %8.1f ms   warm %8.1f ms   bare webrtcbin answer %8.1f ms   ratio cold %.2f warm %.2f\n",
              median(coldAnswer), median(warmAnswer), b, median(coldAnswer) / b, median(warmAnswer) / b);
  std::printf("time to first decoded frame, from the offer (median of 5)\n");
  std::printf("  cold %8.1f ms   warm %8.1f ms   key-frame interval 1000.0 ms   ratio cold %.2f warm %.2f\n",
              median(coldFirst), median(warmFirst), median(coldFirst) / 1000.0, median(warmFirst) / 1000.0);

  std::vector<double> ours;
  viewerRound("delay", &ours);

  // Bare: GStreamer's own RTSP player, straight from the camera.
  std::vector<double> direct;
  std::mutex mu;
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(("rtspsrc location=" + url +
                                    " protocols=tcp latency=0 ! rtph264depay ! avdec_h264 ! "
                                    "appsink name=sink sync=false max-buffers=4 drop=true")
                                       .c_str(),
                                   &err);
  if (p) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
    gst_element_set_state(p, GST_STATE_PLAYING);
    auto end = Clock::now() + 6s;
    while (Clock::now() < end) {
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
      if (!s) continue;
      GstVideoInfo info;
      GstVideoFrame f;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(s)) &&
          gst_video_frame_map(&f, &info, gst_sample_get_buffer(s), GST_MAP_READ)) {
        int64_t d = nowStampMs() - readStamp(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                                             GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0));
        if (d >= 0 && d < 10000) direct.push_back(static_cast<double>(d));
        gst_video_frame_unmap(&f);
      }
      gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(p);
  }
  // Nothing but the CPU measurement's own ingest may run while it measures.
  m.reapIdle();
  std::printf("glass-to-glass delay (capture to decoded picture, %zu and %zu pictures)\n", ours.size(), direct.size());
  std::printf("  WHEP median %6.1f ms p95 %6.1f ms   bare RTSP player median %6.1f ms p95 %6.1f ms   ratio %.2f\n",
              median(ours), p95(ours), median(direct), p95(direct),
              median(direct) > 0 ? median(ours) / median(direct) : 0.0);
}

// ---- 3 and 4 -----------------------------------------------------------------------

// The child: n viewers that post their offers to url and drop what arrives.
int runClients(int n, const std::string& url) {
  lw::platform::HTTPClient http(lw::platform::HTTPClientOptions{
      .dial = [](const Context& ctx, std::string_view net, std::string_view addr) {
        return kLoopback.DialContext(ctx, net, addr);
      },
      .timeout = 30s});
  std::vector<std::unique_ptr<lw::webrtc::WHEPTestClient>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = lw::webrtc::WHEPTestClient::Create({.localAddresses = {}, .onFrame = {}, .decode = false});
    if (!c) return 1;
    lw::platform::HTTPRequest req{.method = "POST", .url = url, .headers = {}, .body = (*c)->Offer()};
    auto r = http.Do(Context::Background(), req);
    if (!r || r->status != 201) return 1;
    (void)(*c)->Answer(r->body);
    clients.push_back(std::move(*c));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[16];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

void cpuPerViewer(lw::webrtc::Manager& m, const std::string& url, const std::string& h265URL, const char* self) {
  std::mutex mu;
  std::vector<std::string> sessions;
  auto router = std::make_shared<lw::platform::http::Router>();
  router->Post("/offer", [&](lw::platform::http::Request& r, lw::platform::http::Response& w) {
    auto s = m.StartSession(r.Ctx(), key("cpu"), url, nullptr, lw::media::PipelinePassthrough, r.Body());
    if (!s) {
      w.WriteHeader(502);
      return;
    }
    {
      std::lock_guard lk(mu);
      sessions.push_back(s->second);
    }
    w.WriteHeader(201);
    (void)w.Write(s->first);
  });
  lw::platform::http::Server server(router, lw::platform::http::ServerOptions{.addr = "127.0.0.1:0"});
  if (server.Listen()) return;
  std::thread serving([&] { (void)server.Serve(); });

  auto measure = [&](Clock::duration window) {
    const double c0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    return 100.0 * (cpuSeconds(RUSAGE_SELF) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  };

  auto ingest = m.Acquire(Context::Background(), key("cpu"), url, nullptr, lw::media::PipelinePassthrough);
  if (!ingest) {
    std::fprintf(stderr, "ingest: %s\n", ingest.error().message().c_str());
    return;
  }
  // Let the viewers of the earlier measurements finish closing first.
  std::this_thread::sleep_for(3s);
  const double alone = measure(10s);
  std::printf("CPU of the sending side (one core = 100%%)\n");
  std::printf("  passthrough ingest alone (bare baseline) %6.2f%%\n", alone);
  for (int n : {1, 2, 4, 8, 16, 32}) {
    lw::platform::Command cmd;
    cmd.program = self;
    cmd.args = {"--clients", std::to_string(n), "--offer-url", "http://" + server.Addr() + "/offer"};
    cmd.std_in = lw::platform::Stdio::Pipe();
    cmd.std_out = lw::platform::Stdio::Pipe();
    auto child = lw::platform::Process::Start(Context::Background(), std::move(cmd));
    if (!child) return;
    auto [rctx, cancel] = lw::platform::WithTimeout(Context::Background(), 60s);
    lw::platform::LineReader lines(child->Stdout(), rctx);
    if (!lines.Next() || lines.Line() != "ready") {
      std::fprintf(stderr, "clients did not start\n");
      return;
    }
    std::this_thread::sleep_for(1s);
    const double with = measure(5s);
    std::printf("  %2d viewers %6.2f%%   per added viewer %5.2f%%   ratio to the ingest alone %.2f\n", n, with,
                (with - alone) / n, alone > 0 ? with / alone : 0.0);
    child->Stdin()->Close();
    (void)child->Wait();
    std::vector<std::string> ids;
    {
      std::lock_guard lk(mu);
      ids.swap(sessions);
    }
    for (const auto& id : ids) (void)m.Close("bench", "cpu", id);
  }
  server.Close();
  serving.join();

  // One transcode ingest: this process's share and its ffmpeg's.
  const double self0 = cpuSeconds(RUSAGE_SELF), kids0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  auto t = lw::webrtc::startTranscodeIngest(kLoopback, h265URL, "ffmpeg", 25, 10s);
  if (!t) {
    std::fprintf(stderr, "transcode: %s\n", t.error().message().c_str());
    return;
  }
  std::this_thread::sleep_for(10s);
  (*t)->stop();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double total = 100.0 * ((cpuSeconds(RUSAGE_SELF) - self0) + (cpuSeconds(RUSAGE_CHILDREN) - kids0)) / secs;
  std::printf("  transcode ingest (H.265 to H.264, ffmpeg included) %6.2f%%   passthrough ingest %6.2f%%   ratio %.1f\n",
              total, alone, alone > 0 ? total / alone : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 0;
  std::string offerURL;
  lw::platform::FlagSet fs("webrtc_bench");
  fs.Int(&clients, "clients", 0, "child mode: number of viewers");
  fs.String(&offerURL, "offer-url", "", "child mode: where the viewers post their offers");
  lw::platform::ParseOrExit(fs, argc, argv);
  if (clients > 0) return runClients(clients, offerURL);

  auto cam = lw::testing::RTSPCamera::Start();
  if (!cam) {
    std::fprintf(stderr, "camera: %s\n", cam.error().message().c_str());
    return 1;
  }
  auto m = lw::webrtc::NewManager(kLoopback, lw::webrtc::Config{.MaxSessions = 16, .MaxPeers = 64, .IdleTimeout = 1ms});
  if (!m) {
    std::fprintf(stderr, "manager: %s\n", m.error().message().c_str());
    return 1;
  }
  startupAndDelay(**m, (*cam)->URL("/h264"));
  cpuPerViewer(**m, (*cam)->URL("/h264"), (*cam)->URL("/h265"), argv[0]);
  return 0;
}
