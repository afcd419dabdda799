// Live sessions against the RTSP test camera on 127.0.0.1 with the real
// `ffmpeg`, run through a wrapper that records the pid of every start.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/live/live.h"
#include "internal/platform/http_router.h"
#include "internal/platform/http_test_client.h"
#include "internal/platform/process.h"
#include "internal/testing/browser.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace lw::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The login the test camera is started with. StreamLogin is the one test that sends credentials;
// the others pass null and use the camera's /h264 and /h265 paths.
constexpr const char* kUser = "viewer";
constexpr const char* kPassword = "s3cret";

// One camera serves the whole suite, while every test gets its own temporary directory with its
// own wrapper script and pid log. Pids() therefore counts only the starts of the current test.
class LiveCameraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cam = lw::testing::RTSPCamera::Start({.user = kUser, .password = kPassword});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    cam_ = std::move(*cam);
  }
  // cam_ is static, so without this reset the camera would live until static destruction at
  // program exit.
  static void TearDownTestSuite() { cam_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUpTestSuite merely returns from that function, so cam_ may still be
    // null here. Failing in SetUp makes gtest skip the test body, which dereferences cam_.
    ASSERT_NE(cam_, nullptr);
    // `$$` is the shell's pid, and `exec` puts `ffmpeg` in the shell's place under that same pid.
    // The logged number is therefore the pid of `ffmpeg` itself, which tests can probe or kill.
    // `>>` keeps one line per start.
    lw::testing::WriteFile(bin_, "#!/bin/sh\necho $$ >> '" + log_.string() + "'\nexec ffmpeg \"$@\"\n");
    fs::permissions(bin_, fs::perms(0755));
    policy_.AllowLoopback = true;
  }

  // Fields left out here get NewManager's defaults: 1 s segments, 30 s idle time-out, 10 s start
  // time-out. The encoder settings have no defaults and matter only for transcoded sessions, which
  // need a frame rate above 0.
  Config Cfg() const {
    Config c;
    c.CacheDir = (tmp_ / "cache").string();
    c.FFmpegBin = bin_.string();
    c.EncoderFPS = 25;
    c.EncoderPreset = "veryfast";
    c.EncoderTune = "zerolatency";
    c.EncoderProfile = "baseline";
    return c;
  }

  // Reads the log afresh on each call, in order of starts, so Pids()[0] is the first process.
  // Without a log file the first extraction fails and the result is empty.
  std::vector<int> Pids() const {
    std::vector<int> out;
    std::ifstream in(log_);
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // The codec and number of decoded frames of the session's first listed
  // segment, played with its initialisation segment.
  struct Played {
    std::string codec;
    int frames = 0;
  };
  // Uses EXPECT and early returns because gtest's ASSERT macros need a void function. On failure
  // the caller gets an empty codec and 0 frames, which its own checks then reject.
  Played PlayFirstSegment(const Session& s) {
    auto manifest = s.Manifest();
    EXPECT_TRUE(manifest.has_value());
    if (!manifest.has_value()) return {};
    std::string seg;
    std::istringstream lines(*manifest);
    // In a playlist, lines starting with '#' are tags or comments; the first other non-empty line
    // is the URI of the oldest listed segment.
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') {
        seg = line;
        break;
      }
    EXPECT_FALSE(seg.empty()) << *manifest;
    auto init = s.Segment("init.mp4");
    auto media = s.Segment(seg);
    EXPECT_TRUE(init.has_value());
    EXPECT_TRUE(media.has_value()) << seg;
    if (!init.has_value() || !media.has_value()) return {};
    const fs::path file = tmp_ / "played.mp4";
    // A fragmented-MP4 segment lacks the codec set-up, which is in init.mp4. Only the two joined,
    // initialisation first, make a file that `ffprobe` can decode.
    lw::testing::WriteFile(file, init->data + media->data);

    platform::Command cmd;
    cmd.program = "ffprobe";
    // -count_frames makes `ffprobe` read and decode the stream, so nb_read_frames is a real count
    // and not a header value. The output format gives plain key=value lines for the loop below.
    cmd.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", file.string()};
    auto out = platform::RunCapture(Context::Background(), cmd);
    EXPECT_FALSE(out.error) << out.errors;
    Played p;
    std::istringstream kv(out.output);
    for (std::string line; std::getline(kv, line);) {
      // 11 and 15 are the lengths of the two prefixes: "codec_name=h264" yields "h264". A count
      // that is not a number becomes 0 through atoi and fails the callers' check for more than 0
      // frames.
      if (line.starts_with("codec_name=")) p.codec = line.substr(11);
      if (line.starts_with("nb_read_frames=")) p.frames = std::atoi(line.c_str() + 15);
    }
    return p;
  }

  static inline std::unique_ptr<lw::testing::RTSPCamera> cam_;
  // Must stay above bin_ and log_, whose initialisers use it; members are initialised in
  // declaration order.
  lw::testing::TempDir tmp_;
  fs::path bin_ = tmp_ / "ffmpeg";
  fs::path log_ = tmp_ / "ffmpeg.pids";
  egress::Policy policy_{};
};

TEST_F(LiveCameraTest, PlaylistSegmentsPlayAndViewersShareOneProcess) {
  auto m = NewManager(policy_, Cfg());
  const Key key{"t1", "cam1", "main"};
  const auto t0 = Clock::now();
  auto first = m->Acquire(Context::Background(), key, cam_->URL("/h264"), nullptr, media::PipelinePassthrough);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_LT(Clock::now() - t0, m->config().StartTimeout);
  EXPECT_TRUE(first->created);

  auto played = PlayFirstSegment(*first->session);
  EXPECT_EQ(played.codec, "h264");
  EXPECT_GT(played.frames, 0);

  auto second = m->Acquire(Context::Background(), key, cam_->URL("/h264"), nullptr, media::PipelinePassthrough);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->session, first->session);
  EXPECT_EQ(m->Lookup(key), first->session);
  EXPECT_EQ(Pids().size(), 1u);
}

// A browser's web player plays the live playlist as served, reloading it
// while the stream runs; every reload names the same target duration.
TEST_F(LiveCameraTest, BrowserPlaysTheLiveStream) {
  if (std::string why = lw::testing::HlsBrowserPlayer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto m = NewManager(policy_, Cfg());
  auto got = m->Acquire(Context::Background(), Key{"t1", "cam1", "main"}, cam_->URL("/h264"), nullptr,
                        media::PipelinePassthrough);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::shared_ptr<Session> session = got->session;

  std::mutex mu;
  std::set<std::string> targets;
  int reloads = 0;
  auto router = std::make_shared<platform::http::Router>();
  router->Get("/live/index.m3u8", [&](platform::http::Request&, platform::http::Response& resp) {
    auto m3u8 = session->Manifest();
    if (!m3u8) return platform::http::WriteText(resp, 404, "gone");
    if (size_t at = m3u8->find("#EXT-X-TARGETDURATION:"); at != std::string::npos) {
      std::lock_guard lk(mu);
      // Stores the whole tag line, for example "#EXT-X-TARGETDURATION:1". Equal lines collapse in
      // the set, so one element at the end means the value never changed between reloads.
      targets.insert(m3u8->substr(at, m3u8->find('\n', at) - at));
      ++reloads;
    }
    resp.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
    (void)resp.Write(*m3u8);
  });
  // Segment refuses "index.m3u8", so the playlist needs its own route above.
  router->Get("/live/{name}", [&](platform::http::Request& req, platform::http::Response& resp) {
    auto seg = session->Segment(req.PathValue("name"));
    if (!seg) return platform::http::WriteText(resp, 404, "gone");
    resp.Headers().Set("Content-Type", seg->content_type);
    (void)resp.Write(seg->data);
  });
  lw::testing::HlsBrowserPlayer player;
  player.AddRoutes(*router);
  // Declared after everything the handlers capture by reference, so it is destroyed before the
  // session, the mutex and the counters.
  platform::http::testclient::Running server(router);

  std::string why;
  auto played = player.Play(server.Addr(), "/live/index.m3u8", 4, 30s, &why);
  ASSERT_TRUE(played) << why;
  EXPECT_TRUE(played->errors.empty()) << ::testing::PrintToString(played->errors);
  EXPECT_GE(played->current_time - played->start_time, 4);
  EXPECT_GE(played->decoded_frames, 4 * 25 - 10);  // 25 frames a second
  // The server is still running and a handler may be adding to the set. The lock is released
  // before the server is destroyed, so a handler waiting for it can finish.
  std::lock_guard lk(mu);
  // Gives the next check its meaning: a single load would trivially show a single target duration.
  EXPECT_GE(reloads, 3);
  EXPECT_EQ(targets.size(), 1u) << ::testing::PrintToString(targets);
}

TEST_F(LiveCameraTest, IdleSessionAndItsDirectoryAreRemoved) {
  Config cfg = Cfg();
  cfg.IdleTimeout = 1s;
  auto m = NewManager(policy_, cfg);
  auto got = m->Acquire(Context::Background(), Key{"t1", "cam1", "main"}, cam_->URL("/h264"), nullptr,
                        media::PipelinePassthrough);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const fs::path dir = got->session->Dir();
  ASSERT_TRUE(fs::exists(dir / "index.m3u8"));

  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::thread run([&] { m->Run(ctx); });
  // Idle for more than 1 s, noticed at a reaper tick every 2 s.
  const auto deadline = Clock::now() + 6s;
  while (fs::exists(dir) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  // The loop above watches the directory instead of calling Lookup, which would renew the last
  // access and keep the session from going idle.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(m->Lookup(Key{"t1", "cam1", "main"}), nullptr);
  auto pids = Pids();
  ASSERT_EQ(pids.size(), 1u);
  // Signal 0 delivers nothing and only tests whether the pid exists. An ended process that nobody
  // has waited for still exists, so failure here also shows that it was waited for.
  EXPECT_NE(::kill(pids[0], 0), 0) << "ffmpeg still runs";
  cancel();
  run.join();
}

TEST_F(LiveCameraTest, H265IsTranscodedWithinTheSharedBudget) {
  auto budget = media::NewTranscodeLimiter(1);
  Config cfg = Cfg();
  cfg.Transcode = budget;
  auto m = NewManager(policy_, cfg);
  auto got = m->Acquire(Context::Background(), Key{"t1", "cam265", "main"}, cam_->URL("/h265"), nullptr,
                        media::PipelineTranscode);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto played = PlayFirstSegment(*got->session);
  EXPECT_EQ(played.codec, "h264");
  EXPECT_GT(played.frames, 0);

  // The budget's one slot is taken: another transcoded stream is refused,
  // a passed-through one is not.
  auto refused = m->Acquire(Context::Background(), Key{"t1", "cam265", "sub"}, cam_->URL("/h265"), nullptr,
                            media::PipelineTranscode);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrLiveBusy);
  EXPECT_EQ(Pids().size(), 1u);
  auto passthrough = m->Acquire(Context::Background(), Key{"t1", "cam264", "main"}, cam_->URL("/h264"), nullptr,
                                media::PipelinePassthrough);
  EXPECT_TRUE(passthrough.has_value()) << passthrough.error().message();
}

TEST_F(LiveCameraTest, StreamLogin) {
  auto m = NewManager(policy_, Cfg());
  const media::Credentials right{kUser, kPassword};
  const media::Credentials wrong{kUser, "guess"};
  auto denied = m->Acquire(Context::Background(), Key{"t1", "secure", "main"}, cam_->URL("/secure"), &wrong,
                           media::PipelinePassthrough);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), media::ErrStreamUnauthorized) << denied.error().message();
  // The directory name is Key::dir(): tenant, camera and profile joined by "_".
  EXPECT_FALSE(fs::exists(tmp_ / "cache" / "t1_secure_main"));

  // The same key again: the earlier refusal is not remembered, and correct credentials start a new
  // process.
  auto allowed = m->Acquire(Context::Background(), Key{"t1", "secure", "main"}, cam_->URL("/secure"), &right,
                            media::PipelinePassthrough);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
  EXPECT_TRUE(allowed->session->Manifest().has_value());
}

TEST_F(LiveCameraTest, ViewerGetsAFreshStreamAfterFFmpegDies) {
  auto m = NewManager(policy_, Cfg());
  const Key key{"t1", "cam1", "main"};
  auto first = m->Acquire(Context::Background(), key, cam_->URL("/h264"), nullptr, media::PipelinePassthrough);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(Pids().size(), 1u);

  // A viewer polls the playlist twice a second, as a player does.
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(Pids()[0], SIGKILL), 0);
  std::shared_ptr<Session> fresh;
  while (Clock::now() - killed < 15s) {
    auto got = m->Acquire(Context::Background(), key, cam_->URL("/h264"), nullptr, media::PipelinePassthrough);
    // Until the exit is noticed, Acquire may still hand out the old session. Comparing pointers is
    // reliable because `first` keeps the old object alive, so its address cannot be reused.
    if (got.has_value() && got->session != first->session && got->session->Manifest().has_value()) {
      fresh = got->session;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_NE(fresh, nullptr) << "no fresh stream";
  // The loop allows 15 s so that a slow recovery is reported here with its time, and not as a
  // missing stream.
  EXPECT_LT(Clock::now() - killed, 6s);
  EXPECT_EQ(Pids().size(), 2u);
  EXPECT_EQ(PlayFirstSegment(*fresh).codec, "h264");
}

}  // namespace
}  // namespace lw::live
