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
//   3. CPU of the passthrough ingest, and per extra viewer with 2 to 32
//      viewers against 1 (the viewers run in a child process, receiving
//      without decoding, so only the sending side is measured), in several
//      rounds; baseline: as many bare senders (appsrc ! srtpenc ! udpsink,
//      the encryption and sending a viewer cannot do without) fed by the
//      same ingest;
//   4. CPU of one transcode ingest (the daemon's share plus its `ffmpeg`);
//      baseline: the passthrough ingest alone.
//   webrtc_bench
//   webrtc_bench --cpu-only --rounds 5     (measurement 3 and 4 only)
// (`webrtc_bench --clients N --offer-url URL` and `webrtc_bench --drain` are
// the child processes of measurement 3.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <mutex>
#include <optional>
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
    int seen = 0;
    o.onFrame = [&](const uint8_t* y, int stride, int, int) {
      if (!first.exchange(true)) firstAt = Clock::now();
      // A viewer starts with the frames since the last key frame, which are
      // older than live by up to a key-frame interval (25 frames): the delay
      // is measured once it runs live.
      if (delays && ++seen > 50) {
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
    if (delays) (*client)->WaitFrames(175, 12s);  // 5 s of live pictures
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
  std::printf("glass-to-glass delay (capture to decoded picture, %zu and %zu pictures; WHEP from its 51st picture)\n",
              ours.size(), direct.size());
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

// The child of the bare senders: one UDP socket on loopback that drops what
// arrives; prints its port.
int runDrain() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::thread([fd] {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, 0) >= 0) {
    }
  }).detach();
  char b[16];
  while (::read(0, b, sizeof b) > 0) {
  }
  return 0;
}

// The bare sender of one viewer: what a viewer must do at the least, with
// no peer connection around it: appsrc ! srtpenc ! udpsink (AES-CM and
// HMAC-SHA1-80, the SRTP profile webrtcbin negotiates), fed the same shared
// buffer lists as the viewers.
class bareSender final : public lw::webrtc::packetSink {
 public:
  explicit bareSender(int port) {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(("appsrc name=src is-live=true format=time do-timestamp=true "
                                  "caps=application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102 "
                                  "! srtpenc random-key=true ! udpsink host=127.0.0.1 sync=false async=false port=" +
                                  std::to_string(port))
                                     .c_str(),
                                 &err);
    if (err) g_error_free(err);
    if (!pipeline_) return;
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~bareSender() override {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(src_);
      gst_object_unref(pipeline_);
    }
  }
  void writeRTP(std::string_view) override {}
  void writeRun(lw::webrtc::runLists& run) override {
    if (src_) gst_app_src_push_buffer_list(GST_APP_SRC(src_), gst_buffer_list_ref(run.list(102, ssrc_)));
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  uint32_t ssrc_ = 0x11223344;
};

// A child process of this program, with its first line of output.
struct child {
  std::optional<lw::platform::Process> proc;
  std::string line;
  static std::optional<child> start(const char* self, std::vector<std::string> args) {
    lw::platform::Command cmd;
    cmd.program = self;
    cmd.args = std::move(args);
    cmd.std_in = lw::platform::Stdio::Pipe();
    cmd.std_out = lw::platform::Stdio::Pipe();
    auto p = lw::platform::Process::Start(Context::Background(), std::move(cmd));
    if (!p) return std::nullopt;
    child c;
    c.proc.emplace(std::move(*p));
    auto [rctx, cancel] = lw::platform::WithTimeout(Context::Background(), 120s);
    lw::platform::LineReader lines(c.proc->Stdout(), rctx);
    if (!lines.Next()) {
      c.stop();
      return std::nullopt;
    }
    c.line = lines.Line();
    return c;
  }
  void stop() {
    if (!proc) return;
    proc->Stdin()->Close();
    (void)proc->Wait();
    proc.reset();
  }
};

void cpuPerViewer(lw::webrtc::Manager& m, const std::string& url, const std::string& h265URL, const char* self,
                  int rounds) {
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
  // Packets per second of the stream, counted by a receiver of the ingest.
  struct counter : lw::webrtc::packetSink {
    std::atomic<long> packets{0}, bytes{0};
    void writeRTP(std::string_view p) override {
      ++packets;
      bytes += static_cast<long>(p.size());
    }
  };
  auto count = std::make_shared<counter>();
  (*ingest)->attach(count);
  // Let the viewers of the earlier measurements finish closing first.
  std::this_thread::sleep_for(3s);
  const long p0 = count->packets, b0 = count->bytes;
  const auto tc = Clock::now();
  const double alone = measure(10s);
  const double countSecs = std::chrono::duration<double>(Clock::now() - tc).count();
  (*ingest)->detach(count.get());
  std::printf("CPU of the sending side (one core = 100%%); stream %.0f packets/s, %.2f Mbit/s\n",
              (count->packets - p0) / countSecs, 8e-6 * (count->bytes - b0) / countSecs);
  std::printf("  passthrough ingest alone %6.2f%%\n", alone);

  auto drain = child::start(self, {"--drain"});
  const int port = drain && drain->line.starts_with("port ") ? std::atoi(drain->line.c_str() + 5) : 0;
  if (!port) {
    std::fprintf(stderr, "drain did not start\n");
    return;
  }
  const std::vector<int> counts{1, 2, 4, 8, 16, 32};
  // CPU with n WHEP viewers (a child process receiving undecoded), and with
  // n bare senders fed by the same ingest.
  auto withViewers = [&](int n) -> double {
    auto c = child::start(self, {"--clients", std::to_string(n), "--offer-url", "http://" + server.Addr() + "/offer"});
    if (!c || c->line != "ready") {
      std::fprintf(stderr, "clients did not start\n");
      if (c) c->stop();
      return -1;
    }
    std::this_thread::sleep_for(2s);
    const double with = measure(5s);
    c->stop();
    std::vector<std::string> ids;
    {
      std::lock_guard lk(mu);
      ids.swap(sessions);
    }
    for (const auto& id : ids) (void)m.Close("bench", "cpu", id);
    return with;
  };
  auto withBare = [&](int n) -> double {
    std::vector<std::shared_ptr<bareSender>> senders;
    for (int i = 0; i < n; ++i) {
      senders.push_back(std::make_shared<bareSender>(port));
      (*ingest)->attach(senders.back());
    }
    std::this_thread::sleep_for(1s);
    const double with = measure(5s);
    for (const auto& b : senders) (*ingest)->detach(b.get());
    return with;
  };
  std::printf("  per extra viewer: (CPU with n - CPU with 1) / (n - 1); bare: appsrc ! srtpenc ! udpsink per viewer\n");
  for (int r = 1; r <= rounds; ++r) {
    std::vector<double> ours, bare;
    for (int n : counts) {
      ours.push_back(withViewers(n));
      bare.push_back(withBare(n));
    }
    for (size_t i = 0; i < counts.size(); ++i) {
      const int n = counts[i];
      if (n == 1) {
        std::printf("  round %d  1 viewer  WHEP %6.2f%%  bare %6.2f%%   first viewer: WHEP %5.2f%%  bare %5.2f%%\n", r,
                    ours[i], bare[i], ours[i] - alone, bare[i] - alone);
        continue;
      }
      const double o = (ours[i] - ours[0]) / (n - 1), b = (bare[i] - bare[0]) / (n - 1);
      std::printf("  round %d %2d viewers WHEP %6.2f%%  bare %6.2f%%   per extra viewer: WHEP %5.3f core  bare %5.3f core  "
                  "ratio %.1f\n",
                  r, n, ours[i], bare[i], o / 100, b / 100, b > 0 ? o / b : 0.0);
    }
  }
  drain->stop();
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
  int clients = 0, rounds = 3;
  bool drain = false, cpuOnly = false;
  std::string offerURL;
  lw::platform::FlagSet fs("webrtc_bench");
  fs.Int(&clients, "clients", 0, "child mode: number of viewers");
  fs.String(&offerURL, "offer-url", "", "child mode: where the viewers post their offers");
  fs.Bool(&drain, "drain", false, "child mode: a UDP socket that drops what the bare senders send");
  fs.Bool(&cpuOnly, "cpu-only", false, "measure only the CPU per viewer");
  fs.Int(&rounds, "rounds", 3, "rounds of the CPU per viewer measurement");
  lw::platform::ParseOrExit(fs, argc, argv);
  if (clients > 0) return runClients(clients, offerURL);
  if (drain) return runDrain();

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
  if (!cpuOnly) startupAndDelay(**m, (*cam)->URL("/h264"));
  cpuPerViewer(**m, (*cam)->URL("/h264"), (*cam)->URL("/h265"), argv[0], rounds);
  return 0;
}
