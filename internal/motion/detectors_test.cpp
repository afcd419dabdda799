// Tests of the detectors and the cooldown gate: a fake ffmpeg (a shell
// script given as the program) printing scripted standard error, an
// in-process vendor driver with an event source, and a PullPoint device
// answering the real ONVIF client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/motion/fakes_test.h"
#include "internal/motion/motion.h"
#include "internal/onvif/client.h"
#include "internal/onvif/testdevice.h"
#include "internal/platform/process.h"
#include "internal/testing/logcapture.h"
#include "internal/testing/testing.h"

namespace lw::motion {
namespace {

using namespace std::chrono_literals;
using platform::Time;

Time at(int sec) { return Time(std::chrono::seconds(1700000000 + sec)); }

TEST(Debouncer, LetsThroughOnlyAfterTheCooldown) {
  struct Case {
    std::string name;
    platform::Nanos cooldown;
    std::vector<int> ticks;
    std::vector<bool> want;
  } cases[] = {
      {"15 s", 15s, {0, 10, 15, 20, 31}, {true, false, true, false, true}},
      {"zero lets all through", 0s, {0, 0, 1, 1}, {true, true, true, true}},
      {"negative lets all through", -1s, {5, 0}, {true, true}},
      {"an earlier tick is refused", 10s, {100, 50, 109, 110}, {true, false, false, true}},
  };
  for (const auto& tc : cases) {
    Debouncer d(tc.cooldown);
    for (size_t i = 0; i < tc.ticks.size(); ++i)
      EXPECT_EQ(d.Observe(at(tc.ticks[i])), tc.want[i]) << tc.name << " tick " << i;
  }
}

TEST(ParseSceneScore, ReadsTheNumberAfterTheKey) {
  struct Case {
    std::string line;
    std::optional<double> want;
  } cases[] = {
      {"[Parsed_metadata_3 @ 0x55] lavfi.scene_score=0.5 ", 0.5},
      {"lavfi.scene_score=0.123456", 0.123456},
      {"frame=  12 fps=4.0 q=-0.0 size=N/A\rlavfi.scene_score=1.000000\tx", 1.0},
      {"a lavfi.scene_score=0.2 lavfi.scene_score=0.9", 0.2},
      {"lavfi.scene_score=", std::nullopt},
      {"lavfi.scene_score= 0.5", std::nullopt},
      {"lavfi.scene_score=abc", std::nullopt},
      {"lavfi.scene_score=0.5x", std::nullopt},
      {"frame:3 pts:12 pts_time:0.75", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseSceneScore(tc.line), tc.want) << tc.line;
}

TEST(BuildFFmpegArgs, SamplesScalesAndPrintsScores) {
  ffmpegParams p{"rtsp://u:p@127.0.0.1:554/s", 4, 320, 0.04, 5000000};
  std::vector<std::string> want = {"-nostdin",
                                   "-loglevel",
                                   "info",
                                   "-rtsp_transport",
                                   "tcp",
                                   "-timeout",
                                   "5000000",
                                   "-i",
                                   "rtsp://u:p@127.0.0.1:554/s",
                                   "-an",
                                   "-vf",
                                   "fps=4,scale=320:-1,select='gt(scene\\,0.04)',metadata=print",
                                   "-f",
                                   "null",
                                   "-"};
  EXPECT_EQ(buildFFmpegArgs(p), want);
  p.SampleFPS = 2.5;
  p.Scale = 640;
  p.Threshold = 0.3;
  EXPECT_EQ(buildFFmpegArgs(p)[11], "fps=2.5,scale=640:-1,select='gt(scene\\,0.3)',metadata=print");
}

// ---- the scene-score detector with a fake ffmpeg
// ------------------------------------------------

class FakeFFmpeg : public ::testing::Test {
 protected:
  // A script that prints body's output on standard error.
  std::string Script(const std::string& body) {
    auto path = std::filesystem::path(dir_.path()) / ("ffmpeg" + std::to_string(n_++));
    lw::testing::WriteFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  struct Outcome {
    Error err;
    std::vector<Tick> ticks;
  };
  Outcome RunDetector(const std::string& bin, const std::string& url = "rtsp://127.0.0.1:1/s",
                      platform::Nanos limit = 30s) {
    ffmpegDetector d(bin, ffmpegParams{url, 4, 320, 0.04, 5000000});
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), limit);
    Outcome out;
    out.err = d.Run(ctx, [&](const Tick& t) { out.ticks.push_back(t); });
    cancel();
    return out;
  }

  lw::testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(FakeFFmpeg, ScoreAfterAMebibyteOfCarriageReturnOutputCounts) {
  // 1 MiB of progress lines that end in CR alone, then a score line.
  std::string bin = Script(
      "i=0; while [ $i -lt 16384 ]; do printf 'frame=%5d fps=4.0 q=-0.0 "
      "size=N/A time=00:00:01 speed=1x \\r' $i "
      ">&2; i=$((i+1)); done\n"
      "printf '[Parsed_metadata_3 @ 0x1] lavfi.scene_score=0.5\\n' "
      ">&2\nexit 0\n");
  auto before = std::chrono::steady_clock::now();
  Outcome o = RunDetector(bin);
  EXPECT_FALSE(o.err) << o.err.message();
  ASSERT_EQ(o.ticks.size(), 1u);
  EXPECT_EQ(o.ticks[0].Score, 0.5);
  EXPECT_EQ(o.ticks[0].Source, "ffmpeg");
  EXPECT_GE(o.ticks[0].At,
            platform::Now() - std::chrono::duration_cast<platform::Nanos>(std::chrono::steady_clock::now() - before));
}

TEST_F(FakeFFmpeg, LongLinesAreSkippedAndTenMebibytesNeverStall) {
  // A 100 KiB line without any line end, a score, a 10 MiB stream of
  // progress and over-long lines, a last score, then exit.
  std::string bin = Script(
      "head -c 102400 /dev/zero | tr '\\0' 'x' >&2\n"
      "printf '\\nlavfi.scene_score=0.7\\n' >&2\n"
      "head -c 10485760 /dev/zero | tr '\\0' 'y' >&2\n"
      "printf '\\rlavfi.scene_score=0.9\\r' >&2\n"
      "head -c 70000 /dev/zero | tr '\\0' 'z' >&2\n"
      "printf 'lavfi.scene_score=0.1\\n' >&2\n"  // glued to a 70 000-byte
                                                 // line: skipped
      "printf 'lavfi.scene_score=0.3' >&2\n"     // last line without an end
      "exit 0\n");
  auto start = std::chrono::steady_clock::now();
  Outcome o = RunDetector(bin, "rtsp://127.0.0.1:1/s", 20s);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  std::vector<double> scores;
  for (const auto& t : o.ticks) scores.push_back(t.Score);
  EXPECT_EQ(scores, (std::vector<double>{0.7, 0.9, 0.3}));
}

TEST_F(FakeFFmpeg, ExitStatusAndMissingProgram) {
  lw::testing::LogCapture logs;
  // The script echoes its arguments (the URL with its login) on standard
  // error before failing: none of it may reach the log.
  std::string bin = Script(
      "echo \"Input #0, rtsp, from '$*'\" >&2\nprintf "
      "'lavfi.scene_score=0.25\\n' >&2\nexit 3\n");
  Outcome o = RunDetector(bin, "rtsp://admin:S3cretPw@127.0.0.1:1/s");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.message(), "motion: ffmpeg exited: exit status 3");
  EXPECT_EQ(o.ticks.size(), 1u);
  EXPECT_EQ(logs.Count("motion: ffmpeg scene-detector exited"), 1u);
  EXPECT_EQ(logs.All().find("S3cretPw"), std::string::npos) << logs.All();

  Outcome missing = RunDetector((std::filesystem::path(dir_.path()) / "no-such-ffmpeg").string());
  EXPECT_EQ(missing.err, ErrMotionUnavailable) << missing.err.message();
  ffmpegDetector byName("lw-no-such-ffmpeg-program", ffmpegParams{});
  EXPECT_EQ(byName.Run(platform::Context::Background(), [](const Tick&) {}), ErrMotionUnavailable);
}

TEST_F(FakeFFmpeg, CancelKillsTheProgram) {
  std::string bin = Script("printf 'lavfi.scene_score=0.5\\n' >&2\nexec sleep 60\n");
  ffmpegDetector d(bin, ffmpegParams{});
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::atomic<int> ticks{0};
  Error err;
  std::thread run([&, ctx = ctx] { err = d.Run(ctx, [&](const Tick&) { ++ticks; }); });
  for (int i = 0; i < 500 && ticks == 0; ++i) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(err, platform::ErrCanceled) << err.message();
  EXPECT_EQ(ticks, 1);
}

// ---- the driver-event detector
// ----------------------------------------------------------------------

TEST(DriverDetector, ActiveMotionOnlyAtTheEventsTime) {
  auto vendor = std::make_shared<FakeVendor>("hikvision",
                                             std::vector<driver::Event>{{"motion", true, at(1), {}},
                                                                        {"tamper", true, at(2), {}},
                                                                        {"motion", false, at(3), {}},
                                                                        {"videoloss", true, at(4), {}},
                                                                        {"motion", true, at(5), {{"channel", "1"}}}});
  driver::Registry reg(std::make_shared<PlainDriver>("generic"), {vendor});
  driver::Bound bound = reg.Resolve("hikvision");
  ASSERT_TRUE(bound.Native());
  driver::DeviceEndpoint ep{"10.0.0.5", "10.0.0.5:8080", "http://10.0.0.5:8080/onvif/device_service", ""};
  driverDetector d(bound, ep, driver::Credentials{"admin", "pw"});
  std::vector<Tick> ticks;
  Error err = d.Run(platform::Context::Background(), [&](const Tick& t) { ticks.push_back(t); });
  EXPECT_FALSE(err) << err.message();  // a closed stream ends the run without error
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].At, at(1));
  EXPECT_EQ(ticks[1].At, at(5));
  for (const auto& t : ticks) {
    EXPECT_EQ(t.Source, "onvif");
    EXPECT_EQ(t.Score, 1);
  }
  EXPECT_EQ(vendor->gotEP.Host, "10.0.0.5:8080");
  EXPECT_EQ(vendor->gotUser, "admin");

  // Neither the bound driver nor the generic one has an event source.
  driver::Registry bare(std::make_shared<PlainDriver>("generic"), {std::make_shared<PlainDriver>("axis")});
  driverDetector none(bare.Resolve("axis"), ep, std::nullopt);
  EXPECT_EQ(none.Run(platform::Context::Background(), [](const Tick&) {}), driver::ErrUnsupported);
}

// ---- the ONVIF subscription detector
// --------------------------------------------------------------

TEST(ONVIFDetector, PullsThatReportMotionBecomeTicks) {
  MotionDevice dev;
  auto client = std::make_shared<onvif::HTTPClient>(onvif::testdevice::LoopbackPolicy());
  onvifDetector d(
      [client](const platform::Context& ctx, std::string_view ep, const std::function<void()>& cb) {
        return client->SubscribeMotion(ctx, ep, onvif::Credentials{}, cb);
      },
      dev.URL());
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::atomic<int> ticks{0};
  Error err;
  std::thread run([&, ctx = ctx] {
    err = d.Run(ctx, [&](const Tick& t) {
      EXPECT_EQ(t.Source, "onvif");
      EXPECT_EQ(t.Score, 1);
      ++ticks;
    });
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ticks, 0);
  dev.Move();
  for (int i = 0; i < 300 && ticks < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ticks, 1);
  cancel();
  run.join();
  EXPECT_EQ(err, platform::ErrCanceled) << err.message();
  EXPECT_EQ(dev.Ops().back(), "Unsubscribe");
}

}  // namespace
}  // namespace lw::motion
