#include "internal/media/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/media/fakeprog_test.h"
#include "internal/testing/rtspcam.h"
#include "internal/testing/testing.h"

namespace lw::media {
namespace {

using namespace std::chrono_literals;
using lw::platform::Is;
using lw::testing::ReadFile;
using lw::testing::TempDir;

const egress::Policy kLoopbackOK{true, egress::DefaultDialTimeout, egress::DefaultRequestTimeout,
                                 egress::DefaultMaxBodyBytes};
const egress::Policy kDaemon{false, egress::DefaultDialTimeout, egress::DefaultRequestTimeout,
                             egress::DefaultMaxBodyBytes};

FFmpegSnapshotter Fake(const std::string& bin, std::chrono::nanoseconds timeout = 5s,
                       egress::Policy policy = kLoopbackOK) {
  return FFmpegSnapshotter(bin, policy, std::make_shared<netResolver>(), timeout);
}

bool IsJPEGStart(const std::string& b) {
  return b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

TEST(Snapshot, Arguments) {
  TempDir dir;
  std::string bin = WriteScript(dir, "ffmpeg", RecordArgs(dir / "args") + "\nprintf '\\377\\330\\377'");
  const Credentials login{"admin", "pw:1"};
  auto got = Fake(bin, 2500ms).Snapshot(platform::Context::Background(),
                                         {.RawURL = " rtsp://old@10.1.2.3/Streaming/101 ", .Creds = &login});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ReadFile(dir / "args"),
            "-nostdin\n-loglevel\nerror\n-rtsp_transport\ntcp\n-timeout\n2500000\n-i\n"
            "rtsp://admin:pw%3A1@10.1.2.3/Streaming/101\n-frames:v\n1\n-f\nimage2\n-c:v\nmjpeg\n-\n");
}

TEST(Snapshot, OutputAndFailureClasses) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string frame;  // expected frame when the grab succeeds
    Error err;          // expected error otherwise
  };
  const std::string jpeg3 = "\xFF\xD8\xFF";
  const Case cases[] = {
      {"printf '\\377\\330\\377'", jpeg3, {}},
      {"printf '\\377\\330\\377\\340JFIF'", jpeg3 + "\xE0JFIF", {}},
      // The largest frame passes; one byte more is refused.
      {"printf '\\377\\330\\377'; head -c 8388605 /dev/zero", "", {}},
      {"printf '\\377\\330\\377'; head -c 8388606 /dev/zero", "", ErrBadFrame},
      {"printf '\\377\\330\\377'; head -c 20000000 /dev/zero", "", ErrBadFrame},
      {"printf '\\211PNG'", "", ErrBadFrame},
      {"printf '\\377\\330'", "", ErrBadFrame},
      {"true", "", ErrBadFrame},
      // A failed run is classed by its standard error; a frame written
      // before the failure is not returned.
      {"printf '\\377\\330\\377'; echo 'method DESCRIBE failed: 401 UnAuthorized' >&2; exit 1", "",
       ErrStreamUnauthorized},
      {"echo 'Server returned 403 Forbidden (access denied)' >&2; exit 1", "", ErrStreamUnauthorized},
      {"echo 'Connection to tcp://10.0.0.5:554 failed: Connection refused' >&2; exit 1", "", ErrStreamUnreachable},
      {"echo 'No route to host' >&2; exit 1", "", ErrStreamUnreachable},
      {"echo 'Invalid data found when processing input' >&2; exit 1", "", ErrBadFrame},
      {"exit 1", "", ErrBadFrame},
      {"kill -9 $$", "", ErrBadFrame},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string bin = WriteScript(dir, "ffmpeg" + std::to_string(n++), c.script);
    auto got = Fake(bin).Snapshot(platform::Context::Background(), {.RawURL = "rtsp://10.0.0.5/live"});
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.script;
      EXPECT_EQ(got.error(), c.err) << c.script << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().message();
    if (!c.frame.empty()) {
      EXPECT_EQ(*got, c.frame) << c.script;
    } else {
      EXPECT_EQ(got->size(), maxFrameBytes) << c.script;
    }
  }
}

TEST(Snapshot, TimeLimit) {
  TempDir dir;
  // A frame is written, but the program outlives the grab's limit.
  std::string bin = WriteScript(dir, "ffmpeg", "printf '\\377\\330\\377'; exec sleep 30");
  auto start = platform::Clock::now();
  auto got = Fake(bin, 300ms).Snapshot(platform::Context::Background(), {.RawURL = "rtsp://10.0.0.5/live"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrSnapshotTimeout);
  EXPECT_LT(platform::Clock::now() - start, 3s);

  // The caller's earlier deadline counts the same way.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
  got = Fake(bin, 10s).Snapshot(ctx, {.RawURL = "rtsp://10.0.0.5/live"});
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrSnapshotTimeout);

  // A caller that gives up gets its cancellation back, not a verdict on the camera.
  auto [cctx, ccancel] = platform::WithCancel(platform::Context::Background());
  std::thread t([&, c = ccancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  got = Fake(bin, 10s).Snapshot(cctx, {.RawURL = "rtsp://10.0.0.5/live"});
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), platform::ErrCanceled);
}

TEST(Snapshot, ProgramProblems) {
  TempDir dir;
  auto got = Fake((dir / "no-such-ffmpeg").string()).Snapshot(platform::Context::Background(),
                                                              {.RawURL = "rtsp://10.0.0.5/live"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrSnapshotUnavailable);

  got = Fake("lw-no-such-ffmpeg-on-path").Snapshot(platform::Context::Background(), {.RawURL = "rtsp://10.0.0.5/"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrSnapshotUnavailable);

  // A program that cannot be executed is unavailable, with the reason.
  testing::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  got = Fake((dir / "not-executable").string())
            .Snapshot(platform::Context::Background(), {.RawURL = "rtsp://10.0.0.5/live"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrSnapshotUnavailable));
  EXPECT_TRUE(got.error().message().starts_with("media: snapshotter unavailable: start: ")) << got.error().message();
}

TEST(Snapshot, URLIsPinnedBeforeAnythingRuns) {
  TempDir dir;
  std::string bin = WriteScript(dir, "ffmpeg", "touch '" + (dir / "ran").string() + "'");
  struct Case {
    std::string url;
    Error err;
  };
  const Case cases[] = {
      {"http://10.0.0.5/live", ErrSchemeUnsupported},
      {"rtsp://127.0.0.1/live", egress::ErrBlocked},
      {"rtsp://localhost/live", egress::ErrBlocked},
      {"rtsp://camera.invalid/live", ErrStreamUnreachable},
  };
  for (const Case& c : cases) {
    auto got = Fake(bin, 5s, kDaemon).Snapshot(platform::Context::Background(), {.RawURL = c.url});
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_TRUE(Is(got.error(), c.err)) << c.url << ": " << got.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(Snapshot, OutputClassification) {
  struct Case {
    const char* text;
    bool auth;
    Error err;
  };
  const Case cases[] = {
      {"method DESCRIBE failed: 401 Unauthorized", true, ErrStreamUnauthorized},
      {"HTTP error 403 FORBIDDEN", true, ErrStreamUnauthorized},
      {"Authorization failed", true, ErrStreamUnauthorized},
      {"client not authorized", true, ErrStreamUnauthorized},
      // Login failures win over network words in the same text.
      {"401 Unauthorized after Connection reset", true, ErrStreamUnauthorized},
      {"Connection refused", false, ErrStreamUnreachable},
      {"No route to host", false, ErrStreamUnreachable},
      {"Network is unreachable", false, ErrStreamUnreachable},
      {"Operation timed out", false, ErrStreamUnreachable},
      {"Connection timed out", false, ErrStreamUnreachable},
      {"Name or service not known", false, ErrStreamUnreachable},
      {"Could not connect to server", false, ErrStreamUnreachable},
      {"Connection reset by peer", false, ErrStreamUnreachable},
      {"Host is down", false, ErrStreamUnreachable},
      {"404 Not Found", false, ErrBadFrame},
      {"", false, ErrBadFrame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAuthFailureOutput(c.text), c.auth) << c.text;
    EXPECT_EQ(classifyExitError(c.text), c.err) << c.text;
  }
}

// The real ffmpeg against the test camera.
class CameraSnapshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cam = lw::testing::RTSPCamera::Start({.user = "admin", .password = "pa ss@1"});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    cam_ = std::move(*cam).release();
  }
  static void TearDownTestSuite() {
    delete cam_;
    cam_ = nullptr;
  }
  static lw::testing::RTSPCamera* cam_;
};
lw::testing::RTSPCamera* CameraSnapshot::cam_ = nullptr;

TEST_F(CameraSnapshot, GrabsJPEGFrames) {
  ASSERT_NE(cam_, nullptr);
  auto snap = NewFFmpegSnapshotter("", kLoopbackOK);
  const Credentials login{"admin", "pa ss@1"};
  for (auto [path, creds] : {std::pair<const char*, const Credentials*>{"/h264", nullptr},
                             {"/h265", nullptr},
                             {"/secure", &login}}) {
    auto got = snap->Snapshot(platform::Context::Background(), {.RawURL = cam_->URL(path), .Creds = creds});
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().message();
    EXPECT_TRUE(IsJPEGStart(*got)) << path;
    EXPECT_GT(got->size(), 1000u) << path;
  }
}

TEST_F(CameraSnapshot, Failures) {
  ASSERT_NE(cam_, nullptr);
  auto snap = NewFFmpegSnapshotter("ffmpeg", kLoopbackOK);
  const Credentials wrong{"admin", "nope"};
  struct Case {
    std::string url;
    const Credentials* creds;
    Error err;
  };
  const Case cases[] = {
      {cam_->URL("/secure"), nullptr, ErrStreamUnauthorized},
      {cam_->URL("/secure"), &wrong, ErrStreamUnauthorized},
      // Nothing listens on port 1.
      {"rtsp://127.0.0.1:1/h264", nullptr, ErrStreamUnreachable},
  };
  for (const Case& c : cases) {
    auto got = snap->Snapshot(platform::Context::Background(), {.RawURL = c.url, .Creds = c.creds});
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error(), c.err) << c.url << ": " << got.error().message();
  }
  // The daemon's policy refuses the camera on loopback before ffmpeg runs.
  auto got = NewFFmpegSnapshotter("ffmpeg", kDaemon)->Snapshot(platform::Context::Background(),
                                                               {.RawURL = cam_->URL("/h264")});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(platform::Is(got.error(), egress::ErrBlocked)) << got.error().message();
}

}  // namespace
}  // namespace lw::media
