// The test camera as ffmpeg and ffprobe see it.
#include "internal/testing/rtspcam.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/platform/process.h"
#include "internal/testing/testing.h"

namespace lw::testing {
namespace {

using lw::platform::Context;

// Runs a tool to its end and returns what it printed, its error text and its error, if it had one.
// The limit of 30 seconds bounds a tool that would otherwise wait on a silent stream.
platform::RunOutput RunTool(const std::string& program, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto out = platform::RunCapture(ctx, std::move(cmd));
  cancel();
  return out;
}

// The codec of the first video stream of a stream or file, by ffprobe.
platform::RunOutput ProbeCodec(const std::string& url, bool rtsp = true) {
  std::vector<std::string> args = {"-v", "error"};
  // The transport is an option of the RTSP input alone, so a probe of a recorded file must go
  // without it.
  if (rtsp) args.insert(args.end(), {"-rtsp_transport", "tcp"});
  args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                           "default=noprint_wrappers=1:nokey=1", url});
  return RunTool("ffprobe", std::move(args));
}

class RTSPCameraTest : public ::testing::Test {
 protected:
  // One camera serves all tests of the suite, with a key frame every 10 frames. A failed ASSERT
  // returns from this function only and leaves cam_ null, which is why the tests check the pointer
  // before they use it.
  static void SetUpTestSuite() {
    auto cam = RTSPCamera::Start({.user = "viewer", .password = "s3cret", .keyint = 10});
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    // From here the raw pointer owns the camera, until TearDownTestSuite deletes it.
    cam_ = std::move(*cam).release();
  }
  static void TearDownTestSuite() {
    delete cam_;
    cam_ = nullptr;
  }
  static RTSPCamera* cam_;
};
RTSPCamera* RTSPCameraTest::cam_ = nullptr;

TEST_F(RTSPCameraTest, ServesCodecsAndDigestLogin) {
  ASSERT_NE(cam_, nullptr);
  EXPECT_TRUE(cam_->Base().starts_with("rtsp://127.0.0.1:"));
  EXPECT_EQ(cam_->Base(), "rtsp://" + cam_->HostPort());
  const std::string hp = cam_->HostPort();
  struct Case {
    std::string url;
    std::string codec;  // empty: refused
    std::string error;  // part of ffprobe's message when refused
  };
  // The open paths need no login. /secure must play with the right password and answer 401 both
  // without a login and with a wrong one, while an unknown path answers 404.
  const Case cases[] = {
      {cam_->URL("/h264"), "h264", ""},
      {cam_->URL("/h265"), "hevc", ""},
      {"rtsp://viewer:s3cret@" + hp + "/secure", "h264", ""},
      {cam_->URL("/secure"), "", "401 Unauthorized"},
      {"rtsp://viewer:wrong@" + hp + "/secure", "", "401 Unauthorized"},
      {cam_->URL("/nothing"), "", "404 Not Found"},
  };
  for (const Case& c : cases) {
    auto out = ProbeCodec(c.url);
    if (c.codec.empty()) {
      EXPECT_TRUE(out.error) << c.url;
      EXPECT_NE(out.errors.find(c.error), std::string::npos) << c.url << ": " << out.errors;
      continue;
    }
    EXPECT_FALSE(out.error) << c.url << ": " << out.errors;
    // The -of options strip keys and section marks, so the output is the bare codec name and a
    // newline.
    EXPECT_EQ(out.output, c.codec + "\n") << c.url;
  }
}

TEST_F(RTSPCameraTest, SeveralRecordersAtOnceWithTheKeyFrameInterval) {
  ASSERT_NE(cam_, nullptr);
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"/h264", "h264"}, {"/h264", "h264"}, {"/h265", "hevc"}, {"/h265", "hevc"}};
  // The results get their full size before a thread starts, and each thread writes only its own
  // element, so no lock is needed and no element moves. They are read after the joins.
  std::vector<platform::RunOutput> results(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] {
      // With -c copy the camera's own encoded frames land in the file. Encoding them again would
      // place new key frames and make the interval check below worthless.
      results[i] = RunTool("ffmpeg", {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                                  cam_->URL(jobs[i].first), "-c", "copy", "-t", "2", "-f", "mp4",
                                  (dir / (std::to_string(i) + ".mp4")).string()});
    });
  }
  // Short-lived clients come and go meanwhile.
  std::vector<platform::RunOutput> probes(6);
  for (size_t i = 0; i < probes.size(); ++i) {
    threads.emplace_back([&, i] {
      // The probes start 0, 150, 300 and so on up to 750 ms in, while the recordings of two
      // seconds are under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
      probes[i] = ProbeCodec(cam_->URL(i % 2 ? "/h265" : "/h264"));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < probes.size(); ++i) EXPECT_FALSE(probes[i].error) << i << ": " << probes[i].errors;
  for (size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_FALSE(results[i].error) << i << ": " << results[i].errors;
    const std::string file = (dir / (std::to_string(i) + ".mp4")).string();
    auto probe = ProbeCodec(file, false);
    EXPECT_EQ(probe.output, jobs[i].second + "\n") << i << ": " << probe.errors;
  }

  // A key frame every 10 frames.
  auto frames = RunTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame", "-of",
                                "default=noprint_wrappers=1:nokey=1", (dir / "0.mp4").string()});
  ASSERT_FALSE(frames.error) << frames.errors;
  std::vector<int> keys;
  int index = 0;
  // Each line is one frame, "1" for a key frame. For "1\n0\n0\n1\n" keys becomes 0 and 3. A last
  // line without a newline still counts, and nl + 1 then ends the loop.
  for (size_t pos = 0; pos < frames.output.size();) {
    size_t nl = frames.output.find('\n', pos);
    if (nl == std::string::npos) nl = frames.output.size();
    if (frames.output.compare(pos, nl - pos, "1") == 0) keys.push_back(index);
    ++index;
    pos = nl + 1;
  }
  // Two seconds at 25 frames per second are about 50 frames, with key frames at 0, 10, 20, 30 and
  // 40. Asking for three leaves room for a shorter recording.
  ASSERT_GE(keys.size(), 3u) << frames.output;
  EXPECT_EQ(keys.front(), 0);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 10) << frames.output;
}

// Each set of options breaks one rule: a key frame interval below 1, a port above 65535, a
// password without a user, an unknown option. The program must end with status 2 before it serves
// anything.
TEST(RTSPCameraProgram, RefusesBadOptions) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-keyint", "0"},
                                        {"-port", "70000"},
                                        {"-password", "x"},
                                        {"-no-such-option"}}) {
    auto out = RunTool(RTSPCamera::Program(), args);
    auto* status = platform::As<platform::ExitStatus>(out.error);
    ASSERT_NE(status, nullptr) << args[0];
    EXPECT_EQ(status->code, 2) << args[0];
  }
}


// The size option and the motion pictures: a 1920x1080 camera serves every
// path in that size; /moving scores scene changes, /still none, /ondemand
// only while its control file exists.
TEST(RTSPCameraMotion, SizeAndMovingPictures) {
  // Declared before the camera and so destroyed after it. The control file is only named here; it
  // must not exist until the first /ondemand check is done.
  TempDir dir;
  const std::string control = (dir.path() / "move").string();
  auto cam = RTSPCamera::Start({.width = 1920, .height = 1080, .motion_file = control});
  ASSERT_TRUE(cam.has_value()) << cam.error().message();
  auto size = RunTool("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height", "-of", "csv=p=0", (*cam)->URL("/still")});
  ASSERT_FALSE(size.error) << size.errors;
  EXPECT_EQ(size.output, "1920,1080\n");
  // Counts the scene changes ffmpeg finds in three seconds of a path. The metadata filter logs a
  // score for each frame that select lets through, so unlike the other runs this one must keep the
  // default log level.
  auto scenes = [&](const std::string& path) {
    auto out = RunTool("ffmpeg", {"-nostdin", "-rtsp_transport", "tcp", "-t", "3", "-i", (*cam)->URL(path), "-an",
                                  "-vf", "fps=4,scale=320:-1,select='gt(scene\\,0.04)',metadata=print", "-f", "null",
                                  "-"});
    int n = 0;
    for (size_t at = 0; (at = out.errors.find("lavfi.scene_score=", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The picture flips every 400 ms, about seven times in three seconds, and is sampled every 250
  // ms. Three changes are a low bar that tolerates a slow start.
  EXPECT_GE(scenes("/moving"), 3);
  EXPECT_EQ(scenes("/still"), 0);
  EXPECT_EQ(scenes("/ondemand"), 0);
  // The camera looks for the file at each flip, so creating it, even empty, starts the motion
  // without a restart.
  WriteFile(control, "");
  EXPECT_GE(scenes("/ondemand"), 3);
}

}  // namespace
}  // namespace lw::testing
