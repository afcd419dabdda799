#include "internal/recording/writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "internal/media/media.h"
#include "internal/platform/process.h"
#include "internal/recording/segment.h"
#include "internal/recording/test_helpers.h"

namespace lw::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lw::testing::ReadFile;
using lw::testing::TempDir;
using lw::testing::WriteFile;
using testhelp::Eventually;
using testhelp::FakePlacer;
using testhelp::FilesUnder;
using testhelp::LogCapture;

const std::string kTenant = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kCamera = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(RecordArgsTest, CopyAndTranscode) {
  EncParams enc{25, "veryfast", "zerolatency", "baseline"};
  auto copy = RecordArgs("rtsp://u:p@10.0.0.5:554/live", "/in/c_%010d.mp4.part", 5, "copy", enc);
  EXPECT_EQ(copy, (std::vector<std::string>{
                      "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout", "5000000", "-i",
                      "rtsp://u:p@10.0.0.5:554/live", "-map", "0:v:0", "-c", "copy", "-f", "segment",
                      "-segment_time", "5", "-reset_timestamps", "1", "-segment_format", "mp4",
                      "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof",
                      "-segment_list", "pipe:1", "-segment_list_type", "csv", "/in/c_%010d.mp4.part"}));

  auto h264 = RecordArgs("rtsp://h/x", "/in/p", 5, "h264", enc);
  ASSERT_EQ(h264.size(), 42u);
  const std::vector<std::string> encode = {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                                           "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-r", "25", "-g", "50",
                                           "-force_key_frames", "expr:gte(t,n_forced*5)"};
  EXPECT_EQ(std::vector<std::string>(h264.begin() + 11, h264.begin() + 27), encode);
  EXPECT_EQ(h264.back(), "/in/p");
  // Anything but "h264" copies.
  EXPECT_EQ(RecordArgs("rtsp://h/x", "/in/p", 5, "hevc", enc).size(), 28u);
}

// The list's times are tied to the wall clock by the arrival of each line:
// the first segment ends when its line arrives however long ffmpeg took to
// connect, segments meet while the clocks agree, a stall or a late line
// moves the anchor, and no segment starts before the one before it ended.
TEST(SegmentClockTest, AnchorsOnTheArrivalOfEachLine) {
  const Time t0 = Time(std::chrono::milliseconds(1'700'000'000'000));
  auto at = [&](double s) { return AddSeconds(t0, s); };
  auto mono = [](double s) {
    return platform::Clock::time_point(std::chrono::hours(100)) +
           std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(s));
  };
  struct Line {
    double arrival, listStart, listEnd;
    double wantStart, wantEnd;
  };
  struct {
    std::string name;
    std::vector<Line> lines;
  } cases[] = {
      // ffmpeg spent 7 s connecting: the list counts from its first packet.
      {"late first packet", {{9, 0, 2, 7, 9}, {11.05, 2, 4, 9, 11}, {12.9, 4, 6, 11, 13}}},
      // The stream stalls for 100 s while its clock stands still.
      {"stall", {{2, 0, 2, 0, 2}, {4, 2, 4, 2, 4}, {106, 4, 6, 104, 106}, {108, 6, 8, 106, 108}}},
      // The second line was read 1 s late, the third on time: the third
      // keeps its own times (overlapping the late one), and so do the
      // next ones.
      {"late line", {{2, 0, 2, 0, 2}, {5, 2, 4, 3, 5}, {6, 4, 6, 4, 6}, {8.1, 6, 8, 6, 8}}},
      // What the camera had buffered arrives at once: each segment still
      // starts after the one before, and once the stream is live the
      // segments are where their footage is.
      {"burst", {{2, 0, 2, 0, 2}, {2, 2, 4, 0.001, 2}, {2.05, 4, 6, 0.05, 2.05}, {4, 6, 8, 2.05, 4.05}}},
      // A clock drifting slowly is followed in small steps.
      {"drift", {{2, 0, 2, 0, 2}, {4.1, 2, 4, 2, 4}, {6.3, 4, 6, 4.3, 6.3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentClock clock;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const Line& l = c.lines[i];
      auto [start, end] = clock.Place(at(l.arrival), mono(l.arrival), l.listStart, l.listEnd);
      EXPECT_NEAR(platform::UnixMilli(start) - platform::UnixMilli(t0), l.wantStart * 1000, 1) << i;
      EXPECT_NEAR(platform::UnixMilli(end) - platform::UnixMilli(t0), l.wantEnd * 1000, 1) << i;
    }
  }
}

// The wall clock steps back or forward by a minute between two lines (NTP):
// every segment keeps its true length, those after the step stand on the
// wall clock as it now reads, and a step back does not pack them together.
TEST(SegmentClockTest, WallClockStepsMoveTheAnchorAndKeepTheLengths) {
  const Time t0 = Time(std::chrono::milliseconds(1'700'000'000'000));
  auto mono = [](double s) {
    return platform::Clock::time_point(std::chrono::hours(100)) +
           std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(s));
  };
  struct Line {
    double arrival, step;  // on the monotonic clock; the wall clock's error then
    double listStart, listEnd;
    double wantStart, wantEnd;  // on the wall clock
  };
  struct {
    std::string name;
    std::vector<Line> lines;
  } cases[] = {
      {"back a minute",
       {{2, 0, 0, 2, 0, 2}, {4, 0, 2, 4, 2, 4}, {6, -60, 4, 6, -56, -54}, {8, -60, 6, 8, -54, -52},
        {10, -60, 8, 10, -52, -50}}},
      {"forward a minute",
       {{2, 0, 0, 2, 0, 2}, {4, 0, 2, 4, 2, 4}, {6, 60, 4, 6, 64, 66}, {8, 60, 6, 8, 66, 68}}},
      {"back and forward again",
       {{2, 0, 0, 2, 0, 2}, {4, -60, 2, 4, -58, -56}, {6, -60, 4, 6, -56, -54}, {8, 0, 6, 8, 6, 8}}},
      // A clock slewed by a few milliseconds is not a step.
      {"slew", {{2, 0, 0, 2, 0, 2}, {4, 0.05, 2, 4, 2, 4}, {6, 0.1, 4, 6, 4, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentClock clock;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const Line& l = c.lines[i];
      auto [start, end] = clock.Place(AddSeconds(t0, l.arrival + l.step), mono(l.arrival), l.listStart, l.listEnd);
      EXPECT_NEAR(platform::UnixMilli(start) - platform::UnixMilli(t0), l.wantStart * 1000, 1) << i;
      EXPECT_NEAR(platform::UnixMilli(end) - platform::UnixMilli(t0), l.wantEnd * 1000, 1) << i;
    }
  }
}

TEST(ParseSegmentLineTest, Cases) {
  struct {
    std::string line;
    bool ok;
    std::string name;
    double start, end;
  } cases[] = {
      {"cam_0000000003.mp4.part,10.000000,15.000000", true, "cam_0000000003.mp4.part", 10, 15},
      {"  a.part,0,2.5 \r", true, "a.part", 0, 2.5},
      {"a.part,1e1,+2", true, "a.part", 10, 2},
      {"a.part,10.0", false, "", 0, 0},
      {"a.part,ten,15", false, "", 0, 0},
      {"a.part,10, 15", false, "", 0, 0},
      {"a.part,1,2,3", false, "", 0, 0},
      {"", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseSegmentLine(c.line);
    ASSERT_EQ(p.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->start, c.start);
    EXPECT_EQ(p->end, c.end);
  }
}

TEST(RedactStreamLoginsTest, RemovesUserInformation) {
  struct {
    std::string in, want;
  } cases[] = {
      {"[rtsp @ 0x5] method DESCRIBE failed: 401 Unauthorized", "[rtsp @ 0x5] method DESCRIBE failed: 401 Unauthorized"},
      {"rtsp://admin:s3cret@10.0.0.5:554/live: Connection refused", "rtsp://10.0.0.5:554/live: Connection refused"},
      {"RTSPS://u%40x:p%3A@cam.example/x?y=1", "RTSPS://cam.example/x?y=1"},
      {"a rtsp://user@[fd00::5]:554 b rtsp://h/ok", "a rtsp://[fd00::5]:554 b rtsp://h/ok"},
      {"'rtsp://u:p@h'", "'rtsp://h'"},
      {"rtsp://u:p@h", "rtsp://h"},
      {"rtsp://", "rtsp://"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactStreamLogins(c.in), c.want) << c.in;
}

// A stand-in for ffmpeg: writes $FAKE_SEGMENTS in-flight files following
// the output pattern (its last argument), lists each as ffmpeg does, prints
// an error line with a login in it, and ends after $FAKE_HOLD seconds.
const char* kFakeFFmpeg = R"(for last; do :; done
n=${FAKE_SEGMENTS:-3}
i=0
while [ $i -lt $n ]; do
  f=$(printf "$last" $i)
  printf "segment %d" $i > "$f"
  echo "$(basename "$f"),$((i*2)).000000,$((i*2+2)).000000"
  i=$((i+1))
done
echo "[rtsp @ 0x1] rtsp://admin:hunter2@10.1.2.3:554/live: Connection refused" >&2
exec sleep ${FAKE_HOLD:-0}
)";

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = testhelp::WriteScript(dir_ / "ffmpeg", kFakeFFmpeg);
    ::setenv("FAKE_SEGMENTS", "3", 1);
    ::setenv("FAKE_HOLD", "0", 1);
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
  }

  PoolTarget A() { return {"pool-a", (dir_ / "a").string()}; }
  PoolTarget B() { return {"pool-b", (dir_ / "b").string()}; }

  WriterConfig Config(std::shared_ptr<Placer> placer) {
    WriterConfig c;
    c.camera_id = kCamera;
    c.tenant_id = kTenant;
    c.pinned_url = "rtsp://admin:hunter2@10.1.2.3:554/live";
    c.inflight_dir = (dir_ / "spool" / kTenant / kCamera / "_inflight").string();
    c.ffmpeg_bin = ffmpeg_;
    c.seg_seconds = 2;
    c.codec_target = "copy";
    c.enc = {25, "veryfast", "zerolatency", "baseline"};
    c.placer = std::move(placer);
    c.index = [this](const std::string& path, const std::string& pool, Time start, Time end) {
      std::lock_guard lk(mu_);
      indexed_.push_back({path, pool, start, end});
    };
    c.mark_degraded = [this](const std::string& pool, const std::string&) {
      std::lock_guard lk(mu_);
      degraded_.push_back(pool);
    };
    c.mirror_degraded = [this](const std::string& tenant, const std::string& camera) {
      std::lock_guard lk(mu_);
      mirrorFailures_.push_back(tenant + "/" + camera);
    };
    c.on_exit = [this] { exits_++; };
    return c;
  }

  struct Indexed {
    std::string path, pool;
    Time start, end;
  };
  std::vector<Indexed> Index() {
    std::lock_guard lk(mu_);
    return indexed_;
  }
  std::vector<std::string> Degraded() {
    std::lock_guard lk(mu_);
    return degraded_;
  }
  std::vector<std::string> MirrorFailures() {
    std::lock_guard lk(mu_);
    return mirrorFailures_;
  }

  TempDir dir_;
  std::string ffmpeg_;
  std::mutex mu_;
  std::vector<Indexed> indexed_;
  std::vector<std::string> degraded_;
  std::vector<std::string> mirrorFailures_;
  std::atomic<int> exits_{0};
};

TEST_F(WriterTest, PlacesListedSegmentsInOrderAndReportsTheExit) {
  LogCapture logs;
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  Writer w(Config(placer));
  w.SetAffinity("pool-a");
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return exits_ == 1 && Index().size() == 3; }));
  EXPECT_TRUE(w.Exited());
  w.Stop();

  // Each segment ends when its line came (here all at once, after ffmpeg
  // started), each starting after the one before.
  auto idx = Index();
  ASSERT_EQ(idx.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Time start = idx[i].start;
    EXPECT_EQ(idx[i].path, SegmentPath(A().base_path, kTenant, kCamera, platform::UnixMilli(start), i + 1));
    EXPECT_EQ(idx[i].pool, "pool-a");
    EXPECT_GE(idx[i].end, w.StartWall());
    if (i > 0) {
      EXPECT_GT(idx[i].start, idx[i - 1].start);
    }
    EXPECT_EQ(ReadFile(idx[i].path), "segment " + std::to_string(i));
  }
  EXPECT_EQ(placer->Affinities(), (std::vector<std::string>{"pool-a", "pool-a", "pool-a"}));
  EXPECT_TRUE(FilesUnder(dir_ / "spool").empty());
  // ffmpeg's error line is logged without the login.
  EXPECT_EQ(logs.Count("recording: ffmpeg"), 1u);
  EXPECT_EQ(logs.All().find("hunter2"), std::string::npos) << logs.All();
  EXPECT_NE(logs.All().find("rtsp://10.1.2.3:554/live"), std::string::npos) << logs.All();
  // Stopping after the exit does not report it again.
  EXPECT_EQ(exits_, 1);
}

TEST_F(WriterTest, FailedPlacementKeepsThePartAndItsNumber) {
  LogCapture logs;
  // The second segment finds no pool; the others go to pool A.
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int call) -> Result<Placement> {
    if (call == 1) return platform::Fail(Error::New("storage: no eligible pool"));
    return Placement{A(), std::nullopt};
  });
  Writer w(Config(placer));
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return exits_ == 1 && w.Exited(); }));
  w.Stop();

  auto idx = Index();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_TRUE(idx[0].path.ends_with("_0000000001.mp4")) << idx[0].path;
  EXPECT_TRUE(idx[1].path.ends_with("_0000000002.mp4")) << idx[1].path;
  EXPECT_EQ(FilesUnder(dir_ / "spool"),
            (std::vector<std::string>{kTenant + "/" + kCamera + "/_inflight/" + kCamera + "_0000000001.mp4.part"}));
  EXPECT_EQ(logs.Count("recording: no eligible pool, leaving .part for scanner"), 1u);
}

TEST_F(WriterTest, FailsOverToAnotherPoolAndStaysThere) {
  // Pool A cannot take files: its base path is a regular file.
  fs::remove(dir_ / "a");
  WriteFile(dir_ / "a", "not a directory");
  auto placer = std::make_shared<FakePlacer>([&](std::string_view affinity, bool, int) -> Result<Placement> {
    if (affinity == "pool-a") return Placement{A(), std::nullopt};
    return Placement{B(), std::nullopt};
  });
  Writer w(Config(placer));
  w.SetAffinity("pool-a");
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Index().size() == 3; }));
  w.Stop();

  for (const auto& i : Index()) EXPECT_EQ(i.pool, "pool-b");
  EXPECT_EQ(Degraded(), std::vector<std::string>{"pool-a"});
  EXPECT_EQ(placer->Degraded().size(), 0u);  // the writer reports through its callback only
  // After the failover the next segments ask for pool B first.
  EXPECT_EQ(placer->Affinities(), (std::vector<std::string>{"pool-a", "", "pool-b", "pool-b"}));
  EXPECT_EQ(FilesUnder(dir_ / "b").size(), 3u);
}

TEST_F(WriterTest, NoFailoverTargetLeavesThePart) {
  LogCapture logs;
  ::setenv("FAKE_SEGMENTS", "1", 1);
  fs::remove(dir_ / "a");
  WriteFile(dir_ / "a", "not a directory");
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  Writer w(Config(placer));
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return logs.Count("recording: placement failed, no failover target") == 1; }));
  w.Stop();
  EXPECT_TRUE(Index().empty());
  EXPECT_EQ(Degraded(), std::vector<std::string>{"pool-a"});
  EXPECT_EQ(FilesUnder(dir_ / "spool").size(), 1u);
}

TEST_F(WriterTest, MirrorCopiesAreIndexedAfterThePrimary) {
  ::setenv("FAKE_SEGMENTS", "2", 1);
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool redundant, int) -> Result<Placement> {
    EXPECT_TRUE(redundant);
    return Placement{A(), B()};
  });
  auto cfg = Config(placer);
  cfg.redundant = true;
  Writer w(std::move(cfg));
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Index().size() == 4; }));
  w.Stop();

  auto idx = Index();
  for (int i = 0; i < 2; ++i) {
    const auto& primary = idx[2 * i];
    const auto& mirror = idx[2 * i + 1];
    EXPECT_EQ(primary.pool, "pool-a");
    EXPECT_EQ(mirror.pool, "pool-b");
    EXPECT_EQ(fs::relative(primary.path, A().base_path), fs::relative(mirror.path, B().base_path));
    EXPECT_EQ(ReadFile(mirror.path), ReadFile(primary.path));
    EXPECT_EQ(mirror.start, primary.start);
  }
  EXPECT_TRUE(MirrorFailures().empty());
}

TEST_F(WriterTest, FailedMirrorLeavesOneIndexedCopyPerSegment) {
  ::setenv("FAKE_SEGMENTS", "2", 1);
  fs::remove(dir_ / "b");
  WriteFile(dir_ / "b", "not a directory");
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), B()};
  });
  auto cfg = Config(placer);
  cfg.redundant = true;
  Writer w(std::move(cfg));
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return MirrorFailures().size() == 2; }));
  w.Stop();
  auto idx = Index();
  ASSERT_EQ(idx.size(), 2u);
  for (const auto& i : idx) EXPECT_EQ(i.pool, "pool-a");
  EXPECT_EQ(MirrorFailures()[0], kTenant + "/" + kCamera);
  EXPECT_TRUE(Degraded().empty());  // a failed mirror is not a degraded primary
}

TEST_F(WriterTest, TranscodeSlotIsHeldUntilStop) {
  ::setenv("FAKE_SEGMENTS", "0", 1);
  auto limiter = media::NewTranscodeLimiter(1);
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  auto cfg = Config(placer);
  cfg.codec_target = "h264";
  cfg.limiter = limiter;
  Writer first(cfg);
  ASSERT_FALSE(first.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return first.Exited(); }));

  // The first writer's ffmpeg is gone but its slot is still taken.
  Writer second(cfg);
  EXPECT_TRUE(platform::Is(second.Start(Context::Background()), ErrRecordTranscodeBusy));
  second.Stop();
  first.Stop();
  first.Stop();
  Writer third(cfg);
  ASSERT_FALSE(third.Start(Context::Background()));
  third.Stop();
  // Every slot is back.
  EXPECT_TRUE(limiter->TryAcquire());
  limiter->Release();

  // A copying writer takes no slot.
  cfg.codec_target = "copy";
  EXPECT_TRUE(limiter->TryAcquire());
  Writer copying(cfg);
  EXPECT_FALSE(copying.Start(Context::Background()));
  copying.Stop();
  limiter->Release();
}

TEST_F(WriterTest, StartErrorsReturnTheSlot) {
  auto limiter = media::NewTranscodeLimiter(1);
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  auto cfg = Config(placer);
  cfg.codec_target = "h264";
  cfg.limiter = limiter;
  cfg.ffmpeg_bin = (dir_ / "no-such-ffmpeg").string();
  Writer missing(cfg);
  Error err = missing.Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("recording: ffmpeg not found: ")) << err.message();
  EXPECT_TRUE(platform::Is(err, platform::ErrNotFound));

  WriteFile(dir_ / "spool-file", "x");
  cfg.ffmpeg_bin = ffmpeg_;
  cfg.inflight_dir = (dir_ / "spool-file" / "_inflight").string();
  Writer noDir(cfg);
  err = noDir.Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("recording: mkdir inflight: ")) << err.message();

  EXPECT_TRUE(limiter->TryAcquire());
}

// A writer that cannot have all of its threads ends its ffmpeg again,
// returns its transcode slot and reports no exit, wherever the threads ran
// out.
TEST_F(WriterTest, StartWithoutThreadsLeavesNothingRunning) {
  ::setenv("FAKE_HOLD", "30", 1);
  auto limiter = media::NewTranscodeLimiter(1);
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  for (int allowed = 0; allowed < 4; ++allowed) {
    SCOPED_TRACE(allowed);
    auto cfg = Config(placer);
    cfg.codec_target = "h264";
    cfg.limiter = limiter;
    int started = 0;
    cfg.start_thread = [&](std::function<void()> fn) -> std::thread {
      if (started++ == allowed) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return std::thread(std::move(fn));
    };
    Writer w(cfg);
    Error err = w.Start(Context::Background());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("recording: start: ")) << err.message();
    EXPECT_TRUE(lw::testing::ProcessesWhere([&](std::string_view cmdline) {
                  return cmdline.find(ffmpeg_) != std::string_view::npos;
                }).empty());
    EXPECT_TRUE(limiter->TryAcquire());
    limiter->Release();
    w.Stop();
  }
  EXPECT_EQ(exits_, 0);
}

TEST_F(WriterTest, StopKillsFFmpegAndLeavesNoExitReport) {
  ::setenv("FAKE_SEGMENTS", "1", 1);
  ::setenv("FAKE_HOLD", "30", 1);
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  Writer w(Config(placer));
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Index().size() == 1; }));
  EXPECT_FALSE(w.Exited());
  const auto before = std::chrono::steady_clock::now();
  w.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(w.Exited());
  EXPECT_EQ(exits_, 0);
}

TEST_F(WriterTest, UnfinishedPartOfAnEarlierRecorderIsMovedAside) {
  ::setenv("FAKE_SEGMENTS", "0", 1);
  ::setenv("FAKE_HOLD", "0", 1);
  const fs::path inflight = dir_ / "spool" / kTenant / kCamera / "_inflight";
  fs::create_directories(inflight);
  // What a killed recorder left: the segment it was writing.
  WriteFile(inflight / (kCamera + "_0000000000.mp4.part"), "earlier footage");
  WriteFile(inflight / "other.mp4.part", "not ffmpeg's name");
  // A recorder that overwrites its first in-flight file.
  const std::string overwriting =
      testhelp::WriteScript(dir_ / "ffmpeg-overwrite", "for last; do :; done\nprintf new > \"$(printf \"$last\" 0)\"\n");
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  auto cfg = Config(placer);
  cfg.ffmpeg_bin = overwriting;
  Writer w(cfg);
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return w.Exited(); }));
  w.Stop();

  auto files = FilesUnder(inflight);
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  std::map<std::string, std::string> contents;
  for (const auto& f : files) contents[ReadFile(inflight / f)] = f;
  ASSERT_TRUE(contents.count("earlier footage"));
  EXPECT_NE(contents["earlier footage"], kCamera + "_0000000000.mp4.part");
  EXPECT_TRUE(contents["earlier footage"].ends_with(".mp4.part"));
  EXPECT_EQ(contents["new"], kCamera + "_0000000000.mp4.part");
  EXPECT_EQ(contents["not ffmpeg's name"], "other.mp4.part");
}

// Stop asks ffmpeg to finish: a recorder that closes and lists its segment
// on SIGINT has that segment placed and indexed before Stop returns; one
// that ignores SIGINT is killed after the grace.
TEST_F(WriterTest, StopLetsFFmpegFinishItsSegment) {
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  auto cfg = Config(placer);
  cfg.ffmpeg_bin = testhelp::WriteScript(dir_ / "ffmpeg-finishing", R"(for last; do :; done
f=$(printf "$last" 0)
trap 'printf " and tail" >> "$f"; echo "$(basename "$f"),0.000000,1.500000"; exit 255' INT
printf head > "$f"
echo started > "$f.started"
while :; do sleep 0.05; done
)");
  Writer w(cfg);
  ASSERT_FALSE(w.Start(Context::Background()));
  const fs::path inflight = cfg.inflight_dir;
  ASSERT_TRUE(Eventually([&] { return fs::exists(inflight / (kCamera + "_0000000000.mp4.part.started")); }));
  const auto before = std::chrono::steady_clock::now();
  w.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  auto index = Index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(ReadFile(index[0].path), "head and tail");
  EXPECT_FALSE(fs::exists(inflight / (kCamera + "_0000000000.mp4.part")));
  EXPECT_EQ(exits_, 0);
}

TEST_F(WriterTest, FFmpegThatIgnoresTheInterruptIsKilled) {
  LogCapture logs;
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  auto cfg = Config(placer);
  cfg.ffmpeg_bin = testhelp::WriteScript(dir_ / "ffmpeg-deaf", R"(for last; do :; done
trap '' INT
echo started > "$(printf "$last" 0).started"
exec sleep 30
)");
  Writer w(cfg);
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return fs::exists(fs::path(cfg.inflight_dir) / (kCamera + "_0000000000.mp4.part.started")); }));
  const auto before = std::chrono::steady_clock::now();
  w.Stop();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(w.Exited());
  EXPECT_EQ(logs.Count("did not finish its segment in time"), 1u);
  EXPECT_EQ(exits_, 0);
}

// While this process has no descriptor free, a finished segment cannot be
// flushed; it is tried again and placed once descriptors are free again.
TEST_F(WriterTest, SegmentIsPlacedOnceDescriptorsAreFreeAgain) {
  LogCapture logs;
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  auto cfg = Config(placer);
  cfg.ffmpeg_bin = testhelp::WriteScript(dir_ / "ffmpeg-late", R"(for last; do :; done
f=$(printf "$last" 0)
sleep 0.5
printf "late segment" > "$f"
echo "$(basename "$f"),0.000000,2.000000"
exec sleep 30
)");
  Writer w(cfg);
  ASSERT_FALSE(w.Start(Context::Background()));
  {
    // Every descriptor number from the lowest free one on is refused.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct Restore {
      rlimit lim;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{old};
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_TRUE(Eventually([&] { return logs.Count("fsync segment failed, retrying") >= 2; }));
    EXPECT_TRUE(Index().empty());
  }
  ASSERT_TRUE(Eventually([&] { return Index().size() == 1; }));
  EXPECT_EQ(ReadFile(Index()[0].path), "late segment");
  EXPECT_EQ(logs.Count("leaving .part for scanner"), 0u);
  w.Stop();
}

// A stand-in for ffmpeg that lists its segments at the pace of real time:
// for each segment it waits for $FAKE_DIR/go.<i>, one more second, then
// writes the in-flight file and lists it with the seconds since it started
// (as ffmpeg's stream clock counts), noting the wall time of the line in
// $FAKE_DIR/printed.<i> (nanoseconds; its start in $FAKE_DIR/start).
const char* kPacedFFmpeg = R"SH(for last; do :; done
dir=$FAKE_DIR
start=$(date +%s%N)
echo $start > "$dir/start"
i=0
prev=0
while [ $i -lt $FAKE_SEGMENTS ]; do
  while [ ! -e "$dir/go.$i" ]; do sleep 0.02; done
  sleep 1
  f=$(printf "$last" $i)
  printf "segment %d" $i > "$f"
  now=$(date +%s%N)
  ms=$(( (now - start) / 1000000 ))
  echo "$(basename "$f"),$((prev / 1000)).$(printf %03d $((prev % 1000))),$((ms / 1000)).$(printf %03d $((ms % 1000)))"
  echo $now > "$dir/printed.$i"
  prev=$ms
  i=$((i+1))
done
exec sleep 60
)SH";

class PacedWriterTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    ffmpeg_ = testhelp::WriteScript(dir_ / "paced-ffmpeg", kPacedFFmpeg);
    fs::create_directories(dir_ / "fake");
    ::setenv("FAKE_DIR", (dir_ / "fake").c_str(), 1);
    ::setenv("FAKE_SEGMENTS", std::to_string(kSegments).c_str(), 1);
  }
  void Go(int i) { WriteFile(dir_ / "fake" / ("go." + std::to_string(i)), ""); }
  bool Printed(int i) { return fs::exists(dir_ / "fake" / ("printed." + std::to_string(i))); }
  // The wall time a file of the fake holds.
  Time Stamp(const std::string& name) {
    return Time(std::chrono::nanoseconds(std::stoll(ReadFile(dir_ / "fake" / name))));
  }
  // Each row ends when its line was printed and starts when the line before
  // it was (the fake's start for the first), as the wall clock read then
  // plus `offset[i]`, within half a second.
  void ExpectRowsOnTheirFootage(const std::vector<platform::Nanos>& offset) {
    auto idx = Index();
    ASSERT_EQ(idx.size(), static_cast<size_t>(kSegments));
    for (int i = 0; i < kSegments; ++i) {
      const Time start = (i == 0 ? Stamp("start") : Stamp("printed." + std::to_string(i - 1))) + offset[i];
      const Time end = Stamp("printed." + std::to_string(i)) + offset[i];
      EXPECT_NEAR(platform::UnixMilli(idx[i].start), platform::UnixMilli(start), 500) << "segment " << i;
      EXPECT_NEAR(platform::UnixMilli(idx[i].end), platform::UnixMilli(end), 500) << "segment " << i;
    }
  }
  static constexpr int kSegments = 5;
};

// Each placement takes until the fake has listed two more segments (longer
// than a segment lasts): the rows still lie where their footage is.
TEST_F(PacedWriterTest, SlowPlacementsDoNotMoveTheNextSegmentsTimes) {
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int call) -> Result<Placement> {
    const int until = std::min(call + 2, kSegments - 1);
    EXPECT_TRUE(Eventually([&] { return Printed(until); }, 30s)) << "placement " << call;
    return Placement{A(), std::nullopt};
  });
  for (int i = 0; i < kSegments; ++i) Go(i);
  Writer w(Config(placer));
  ASSERT_FALSE(w.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Index().size() == static_cast<size_t>(kSegments); }, 60s));
  w.Stop();
  ExpectRowsOnTheirFootage(std::vector<platform::Nanos>(kSegments, platform::Nanos(0)));
}

// The wall clock steps back a minute while the third segment records and
// forward again while the fifth does: every row keeps its length and lies
// where its footage is on the wall clock as it read when the segment ended.
TEST_F(PacedWriterTest, WallClockStepsKeepRowsOnTheirFootage) {
  auto placer = std::make_shared<FakePlacer>([&](std::string_view, bool, int) -> Result<Placement> {
    return Placement{A(), std::nullopt};
  });
  std::atomic<int64_t> offset{0};
  WriterConfig cfg = Config(placer);
  cfg.now = [&] { return platform::Now() + platform::Nanos(offset.load()); };
  const std::vector<platform::Nanos> plan = {0s, 0s, -60s, -60s, 0s};
  Writer w(std::move(cfg));
  ASSERT_FALSE(w.Start(Context::Background()));
  for (int i = 0; i < kSegments; ++i) {
    offset = plan[i].count();
    Go(i);
    ASSERT_TRUE(Eventually([&] { return Index().size() == static_cast<size_t>(i + 1); }, 30s)) << i;
  }
  w.Stop();
  ExpectRowsOnTheirFootage(plan);
  auto idx = Index();
  for (size_t i = 1; i < idx.size(); ++i) EXPECT_GE(idx[i].end - idx[i].start, 500ms) << i;
}

}  // namespace
}  // namespace lw::recording
