// Manager behaviour with a stand-in `ffmpeg`: a shell script that logs its
// command line and acts according to the last path element of its input URL
// (writes a playlist, fails like a camera that refuses the login, hangs...).
#include "internal/live/live.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace lw::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Is;
using ::testing::ElementsAreArray;

// Modes, chosen by the URL's last path element:
//   ok       init segment, one segment and the playlist, then runs on
//   slow     the same after 0.4 s
//   sticky   like ok, but a child keeps standard error open for 2.5 s after
//            the script is killed, so waiting for it takes the 2 s pipe grace
//   auth     fails with a 401 answer on standard error
//   authlate 9000 bytes of other output first, then the 401 answer
//   refused  fails with "Connection refused"
//   hang     runs on without writing anything
constexpr const char* kFakeFFmpeg = R"(#!/bin/sh
prev=""; url=""; last=""
for a in "$@"; do
  if [ "$prev" = "-i" ]; then url="$a"; fi
  prev="$a"; last="$a"
done
echo "$$ $*" >> "@LOG@"
dir=$(dirname "$last")
publish() {
  printf 'init' > "$dir/init.mp4"
  printf 'seg0' > "$dir/seg_0.m4s"
  printf '#EXTM3U\n#EXT-X-MAP:URI="init.mp4"\n#EXTINF:1.0,\nseg_0.m4s\n' > "$last.tmp"
  mv "$last.tmp" "$last"
}
case "${url##*/}" in
  ok) publish; exec sleep 600 ;;
  slow) sleep 0.4; publish; exec sleep 600 ;;
  sticky) (sleep 2.5) & publish; exec sleep 600 ;;
  auth) echo "[rtsp @ 0x55] method DESCRIBE failed: 401 Unauthorized" >&2; exit 1 ;;
  authlate) head -c 9000 /dev/zero | tr '\000' 'x' >&2; echo "401 Unauthorized" >&2; exit 1 ;;
  refused) echo "[tcp @ 0x55] Connection to tcp://10.0.0.5:554 failed: Connection refused" >&2; exit 1 ;;
  hang) exec sleep 600 ;;
esac
exit 2
)";

// The script picks its branch by what follows the last '/', so URL("slow") selects `slow`; it
// never connects to the address. The default policy lets this address through but blocks
// 127.0.0.1.
std::string URL(const std::string& mode) { return "rtsp://10.0.0.5/" + mode; }
Key K(const std::string& camera, const std::string& profile = "main") { return Key{"t1", camera, profile}; }

// Signal 0 only tests whether the pid exists. A process that has ended but was not waited for
// still counts as alive, so false means that it ended and was also waited for.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// Every test gets its own script, log and cache directory. Tests steer a session through the URL's
// mode and then judge the Manager by three traces: the log of starts, the files in the cache
// directory and the pids still alive.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string script = kFakeFFmpeg;
    // Puts the log's path in place of the 5 characters of "@LOG@", which occurs once in the
    // script. If the marker were gone, find would return npos and replace would throw.
    script.replace(script.find("@LOG@"), 5, log_.string());
    lw::testing::WriteFile(bin_, script);
    fs::permissions(bin_, fs::perms(0755));
  }

  Config Cfg() const {
    Config c;
    c.CacheDir = cache_.string();
    c.FFmpegBin = bin_.string();
    c.StartTimeout = 5s;
    return c;
  }

  // One entry per start: the pid and the arguments.
  struct Start {
    int pid = 0;
    std::vector<std::string> args;
  };
  // Splits each line at white space, which undoes the script's `echo "$$ $*"` as long as no
  // argument contains a space. The script logs before it acts, so failed starts count too. Without
  // a log file the result is empty.
  std::vector<Start> Starts() const {
    std::vector<Start> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Start s;
      words >> s.pid;
      for (std::string w; words >> w;) s.args.push_back(w);
      out.push_back(std::move(s));
    }
    return out;
  }

  // The background context never ends, so a call made through here is bounded by the start
  // time-out and not by its request.
  Result<Acquired> Get(Manager& m, const Key& key, const std::string& mode,
                       media::Pipeline p = media::PipelinePassthrough) {
    return m.Acquire(Context::Background(), key, URL(mode), nullptr, p);
  }

  lw::testing::TempDir tmp_;
  // Not created by the fixture: a test can take its absence as proof that no session directory was
  // ever made.
  fs::path cache_ = tmp_ / "cache";
  fs::path log_ = tmp_ / "ffmpeg.log";
  fs::path bin_ = tmp_ / "ffmpeg";
  egress::Policy policy_{};
};

TEST(ConfigTest, DefaultsReplaceEmptyAndNonPositiveValues) {
  // Negative values go into two fields and the rest stay empty or zero, so both kinds of replaced
  // value are covered.
  auto m = NewManager(egress::Policy{}, Config{.MaxSessions = -1, .SegmentDuration = -1s});
  const Config& c = m->config();
  EXPECT_EQ(c.CacheDir, "/var/cache/vms");
  EXPECT_EQ(c.FFmpegBin, "ffmpeg");
  EXPECT_EQ(c.MaxSessions, 8);
  EXPECT_EQ(c.SegmentDuration, 1s);
  EXPECT_EQ(c.IdleTimeout, 30s);
  EXPECT_EQ(c.StartTimeout, 10s);
  EXPECT_EQ(c.Transcode, nullptr);
  const Key key{"t1", "c9", "sub"};
  EXPECT_EQ(fs::path(c.CacheDir) / key.dir(), fs::path("/var/cache/vms/t1_c9_sub"));

  auto set = NewManager(egress::Policy{}, Config{.CacheDir = "/srv/live", .FFmpegBin = "/opt/ff", .MaxSessions = 3,
                                                 .SegmentDuration = 2s, .IdleTimeout = 5s, .StartTimeout = 7s});
  EXPECT_EQ(set->config().CacheDir, "/srv/live");
  EXPECT_EQ(set->config().FFmpegBin, "/opt/ff");
  EXPECT_EQ(set->config().MaxSessions, 3);
  EXPECT_EQ(set->config().SegmentDuration, 2s);
  EXPECT_EQ(set->config().IdleTimeout, 5s);
  EXPECT_EQ(set->config().StartTimeout, 7s);
}

TEST_F(LiveTest, CommandLineForPassthroughAndTranscode) {
  struct Case {
    Nanos segment;
    media::Pipeline pipeline;
    std::vector<std::string> middle;  // the codec arguments
    std::string hlsTime;
  };
  // The expected segment time is in seconds without trailing zeros: 250 ms becomes "0.25", 1500 ms
  // becomes "1.5". The transcoded row expects "-g" 50 at 25 frames a second, a keyframe every 50 /
  // 25 = 2 s, although its segments are set to 1.5 s.
  const std::vector<Case> cases = {
      {1s, media::PipelinePassthrough, {"-c:v", "copy"}, "1"},
      {250ms, media::PipelinePassthrough, {"-c:v", "copy"}, "0.25"},
      {1500ms, media::PipelineTranscode,
       {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt",
        "yuv420p", "-g", "50", "-r", "25"},
       "1.5"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hlsTime);
    Config cfg = Cfg();
    cfg.SegmentDuration = c.segment;
    // Set for the passed-through rows as well, whose expected arguments show that these settings
    // have no effect there.
    cfg.EncoderFPS = 25;
    cfg.EncoderPreset = "veryfast";
    cfg.EncoderTune = "zerolatency";
    cfg.EncoderProfile = "baseline";
    Manager m(policy_, cfg);
    // n is still the number of finished cases here, giving cam0, cam1 and cam2, each with its own
    // directory.
    Key key = K("cam" + std::to_string(n));
    auto got = Get(m, key, "ok", c.pipeline);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const fs::path dir = cache_ / key.dir();
    EXPECT_EQ(got->session->Dir(), dir);

    std::vector<std::string> want = {"-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", URL("ok"),
                                     "-an"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    // The playlist must be the last argument: the script, like `ffmpeg`, takes it as the output,
    // and it derives the session directory from it.
    want.insert(want.end(), {"-f", "hls", "-hls_segment_type", "fmp4", "-hls_flags",
                             "delete_segments+independent_segments+temp_file", "-hls_time", c.hlsTime,
                             "-hls_list_size", "6", "-hls_segment_filename", (dir / "seg_%d.m4s").string(),
                             (dir / "index.m3u8").string()});
    auto starts = Starts();
    // The log lives as long as the fixture and collects the starts of all cases, so each round
    // expects exactly one more line.
    ASSERT_EQ(starts.size(), static_cast<size_t>(++n));
    EXPECT_THAT(starts.back().args, ElementsAreArray(want));
  }
}

TEST_F(LiveTest, SecondRequestSharesTheSession) {
  Manager m(policy_, Cfg());
  auto first = Get(m, K("c1"), "ok");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->created);
  auto second = Get(m, K("c1"), "ok");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->session, first->session);
  EXPECT_EQ(m.Lookup(K("c1")), first->session);
  // Another profile is another key. Lookup must not start a session for it, which the single start
  // counted below confirms.
  EXPECT_EQ(m.Lookup(K("c1", "sub")), nullptr);
  EXPECT_EQ(Starts().size(), 1u);

  auto manifest = first->session->Manifest();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_THAT(*manifest, ::testing::HasSubstr("seg_0.m4s"));
}

// ffmpeg writes the target duration of the segments in its current window;
// the session serves one that never goes down: the longest segment its
// settings can produce, raised only by a longer segment it has listed.
TEST_F(LiveTest, TargetDurationStaysConstantAcrossReloads) {
  auto playlist = [](const std::string& target, const std::vector<std::string>& extinf) {
    std::string p = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" + target + "\n#EXT-X-MEDIA-SEQUENCE:3\n";
    for (size_t i = 0; i < extinf.size(); ++i) p += "#EXTINF:" + extinf[i] + ",\nseg_" + std::to_string(i) + ".m4s\n";
    return p;
  };
  // Returns the digits between the tag and the end of its line. As a non-void function it cannot
  // use ASSERT; on failure it returns an empty string, which matches no expected value.
  auto target = [](const Result<std::string>& m) {
    EXPECT_TRUE(m.has_value());
    if (!m.has_value()) return std::string();
    size_t at = m->find("#EXT-X-TARGETDURATION:");
    EXPECT_NE(at, std::string::npos) << *m;
    if (at == std::string::npos) return std::string();
    // The length of "#EXT-X-TARGETDURATION:".
    at += 22;
    return m->substr(at, m->find('\n', at) - at);
  };

  Config c = Cfg();
  c.EncoderFPS = 25;
  Manager m(policy_, c);
  // Passed through: the camera's keyframes decide; one reload lists a
  // 1.92 s segment, the next only 1 s ones.
  auto pass = Get(m, K("c1"), "ok");
  ASSERT_TRUE(pass.has_value()) << pass.error().message();
  // The script writes this file once and then only sleeps, so the test can overwrite it without a
  // second writer getting in between.
  const fs::path file = pass->session->Dir() / "index.m3u8";
  struct Case {
    std::string written_target;
    std::vector<std::string> extinf;
    std::string served;
  };
  // The rows run in order against one session and build on each other. The served value starts at
  // 1, rises to 2 for 1.92 s, stays there for the shorter and the exact 2 s segments, rises to 4
  // for 3.2 s and remains 4. Reordering the rows changes the expected values.
  const std::vector<Case> cases = {
      {"1", {"1.000000"}, "1"},
      {"2", {"1.000000", "1.920000"}, "2"},
      {"1", {"1.000000", "1.000000"}, "2"},
      {"2", {"2.000000"}, "2"},  // exactly whole seconds do not round up
      {"3", {"3.200000"}, "4"},  // ffmpeg's own value is rounded to nearest, ours up
      {"1", {"1.000000"}, "4"},
  };
  for (const Case& tc : cases) {
    lw::testing::WriteFile(file, playlist(tc.written_target, tc.extinf));
    EXPECT_EQ(target(pass->session->Manifest()), tc.served) << tc.extinf.back();
  }
  // Transcoded: a keyframe every 2 s, so 1 s segments last 2 s from the
  // first playlist on.
  auto trans = Get(m, K("c2"), "ok", media::PipelineTranscode);
  ASSERT_TRUE(trans.has_value()) << trans.error().message();
  lw::testing::WriteFile(trans->session->Dir() / "index.m3u8", playlist("1", {"1.000000"}));
  EXPECT_EQ(target(trans->session->Manifest()), "2");
}

TEST_F(LiveTest, SegmentServesOnlySessionFiles) {
  Manager m(policy_, Cfg());
  auto got = Get(m, K("c1"), "ok");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto& s = *got->session;
  // These files really exist, so a refusal of "seg_1.ts" or "seg_.m4s" comes from the check of the
  // name and not from a missing file.
  lw::testing::WriteFile(s.Dir() / "seg_12.m4s", "twelve");
  lw::testing::WriteFile(s.Dir() / "seg_1.ts", "ts");
  lw::testing::WriteFile(s.Dir() / "seg_.m4s", "none");
  // Lies in the parent of the session directory, exactly where "../secret.m4s" would lead if the
  // name were joined to the path unchecked.
  lw::testing::WriteFile(cache_ / "secret.m4s", "outside");

  struct Case {
    std::string name;
    std::string data;  // empty: not served
    std::string type;
  };
  // "index.m3u8" exists as well but is refused here: the playlist is served through Manifest,
  // which puts in the session's own target duration. "init.mp4x" and "seg_0.m4s/" show that the
  // whole name has to match, not just its beginning.
  const std::vector<Case> cases = {
      {"init.mp4", "init", "video/mp4"},
      {"seg_0.m4s", "seg0", "video/iso.segment"},
      {"seg_12.m4s", "twelve", "video/iso.segment"},
      {"seg_7.m4s", "", ""},  // allowed name, no such file
      {"index.m3u8", "", ""},
      {"seg_1.ts", "", ""},
      {"seg_.m4s", "", ""},
      {"seg_1a.m4s", "", ""},
      {"../secret.m4s", "", ""},
      {"seg_0.m4s/", "", ""},
      {"sub/seg_0.m4s", "", ""},
      {"/init.mp4", "", ""},
      {"init.mp4x", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = s.Segment(c.name);
    if (c.data.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error(), ErrSegmentNotFound);
    } else {
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->data, c.data);
      EXPECT_EQ(f->content_type, c.type);
    }
  }
}

TEST_F(LiveTest, StartFailuresLeaveNothingBehind) {
  struct Case {
    std::string mode;
    Error want;
  };
  const std::vector<Case> cases = {
      {"auth", media::ErrStreamUnauthorized},
      {"authlate", ErrStreamUnreachable},  // the 401 lies beyond the kept 8192 bytes
      {"refused", ErrStreamUnreachable},
      {"hang", ErrLiveStartTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // One slot, new for each case, and a transcoded start below: the final TryAcquire can succeed
    // only if the failed start gave the slot back.
    auto budget = media::NewTranscodeLimiter(1);
    Config cfg = Cfg();
    // Only the hanging start should meet the time limit: the others must fail
    // on their own account even on a slow, loaded machine.
    cfg.StartTimeout = c.mode == "hang" ? 400ms : 20s;
    cfg.Transcode = budget;
    cfg.EncoderFPS = 25;
    Manager m(policy_, cfg);
    const size_t before = Starts().size();
    auto got = Get(m, K(c.mode), c.mode, media::PipelineTranscode);
    ASSERT_FALSE(got.has_value());
    // Compares with == and not with Is: these failures are expected as the plain error values,
    // without wrapping.
    EXPECT_EQ(got.error(), c.want) << got.error().message();
    EXPECT_FALSE(fs::exists(cache_ / K(c.mode).dir()));
    EXPECT_EQ(m.Lookup(K(c.mode)), nullptr);
    auto starts = Starts();
    ASSERT_EQ(starts.size(), before + 1);
    // Checked right after Acquire returns, so a failed start must have killed its process and
    // waited for it before reporting the failure.
    EXPECT_FALSE(Alive(starts.back().pid));
    EXPECT_TRUE(budget->TryAcquire()) << "the transcode slot was not returned";
  }
}

TEST_F(LiveTest, RefusedBeforeAnythingStarts) {
  auto budget = media::NewTranscodeLimiter(1);
  Config cfg = Cfg();
  cfg.Transcode = budget;
  // Makes the "fps" case fail. The other cases are passed through and need no frame rate.
  cfg.EncoderFPS = 0;
  Manager m(policy_, cfg);
  struct Case {
    std::string name;
    Key key;
    std::string url;
    media::Pipeline pipeline;
    Error want;
    std::string text;  // expected message when not empty
  };
  // The first two cases fail when the URL is pinned, the third for lack of a frame rate. In the
  // last, Key::dir() would give "t1_../c1_main", which contains a '/' and so is not a single
  // directory name.
  const std::vector<Case> cases = {
      {"scheme", K("c1"), "http://10.0.0.5/ok", media::PipelinePassthrough, media::ErrSchemeUnsupported, ""},
      {"loopback", K("c1"), "rtsp://127.0.0.1/ok", media::PipelinePassthrough, egress::ErrBlocked, ""},
      {"fps", K("c1"), URL("ok"), media::PipelineTranscode, ErrLiveUnavailable,
       "live: unavailable: transcode requires FPS > 0"},
      {"key", Key{"t1", "../c1", "main"}, URL("ok"), media::PipelinePassthrough, ErrLiveUnavailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m.Acquire(Context::Background(), c.key, c.url, nullptr, c.pipeline);
    ASSERT_FALSE(got.has_value());
    // Is also accepts an error that wraps the wanted one, as the "fps" message shows: "live:
    // unavailable: " followed by the reason.
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text);
    }
    EXPECT_TRUE(Starts().empty());
    // Not even the parent directory may appear: each refusal comes before anything is created on
    // disk.
    EXPECT_FALSE(fs::exists(cache_));
  }
  EXPECT_TRUE(budget->TryAcquire()) << "the transcode slot was not returned";
}

TEST_F(LiveTest, MissingProgramIsUnavailableItself) {
  Config cfg = Cfg();
  cfg.FFmpegBin = (tmp_ / "no-such-ffmpeg").string();
  Manager m(policy_, cfg);
  auto got = Get(m, K("c1"), "ok");
  ASSERT_FALSE(got.has_value());
  // Equality is stricter than Is: a missing program has to give the plain ErrLiveUnavailable,
  // unlike the other set-up failures, which wrap it.
  EXPECT_EQ(got.error(), ErrLiveUnavailable);
  EXPECT_FALSE(fs::exists(cache_ / K("c1").dir()));
}

TEST_F(LiveTest, StalePlaylistInTheDirectoryDoesNotCountAsStarted) {
  Config cfg = Cfg();
  cfg.StartTimeout = 300ms;
  Manager m(policy_, cfg);
  const fs::path dir = cache_ / K("hang").dir();
  fs::create_directories(dir);
  // Imitates what an earlier process could leave behind. In mode "hang" the script never writes a
  // playlist, so a successful start could only come from this old file; the time-out shows that it
  // was not accepted.
  lw::testing::WriteFile(dir / "index.m3u8", "#EXTM3U\nseg_99.m4s\n");
  auto got = Get(m, K("hang"), "hang");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrLiveStartTimeout);
}

TEST_F(LiveTest, SessionLimitCountsRegisteredAndStartingSessions) {
  Config cfg = Cfg();
  cfg.MaxSessions = 2;
  Manager m(policy_, cfg);
  ASSERT_TRUE(Get(m, K("a"), "ok").has_value());
  ASSERT_TRUE(Get(m, K("b"), "ok").has_value());
  auto third = Get(m, K("c"), "ok");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), ErrLiveBusy);
  EXPECT_FALSE(fs::exists(cache_ / K("c").dir()));
  // At the limit a known key is still served, since sharing its session adds none.
  auto again = Get(m, K("a"), "ok");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);

  // First requests for different keys arriving together stay within the limit.
  Manager burst(policy_, cfg);
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&, i] {
      auto r = Get(burst, K("burst" + std::to_string(i)), "slow");
      if (r.has_value())
        ok++;
      else if (r.error() == ErrLiveBusy)
        busy++;
    });
  for (auto& t : threads) t.join();
  // Together with the next line this accounts for all three requests; any other error would be
  // counted in neither.
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(busy.load(), 1);
}

TEST_F(LiveTest, TranscodeBudgetIsSharedAndReturned) {
  auto budget = media::NewTranscodeLimiter(1);
  Config cfg = Cfg();
  cfg.Transcode = budget;
  cfg.EncoderFPS = 25;
  cfg.IdleTimeout = 10s;
  Manager m(policy_, cfg);
  auto now = Clock::now();
  // The clock reads the local variable by reference, so adding to `now` moves the manager's time
  // without sleeping.
  m.SetClock([&] { return now; });

  ASSERT_TRUE(Get(m, K("h265a"), "ok", media::PipelineTranscode).has_value());
  auto refused = Get(m, K("h265b"), "ok", media::PipelineTranscode);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrLiveBusy);
  EXPECT_TRUE(Get(m, K("h264"), "ok", media::PipelinePassthrough).has_value());
  // The starts of h265a and h264; the refused request must not have run the script.
  EXPECT_EQ(Starts().size(), 2u);

  // The first session goes idle; its slot comes back when it is stopped.
  now += 11s;
  ASSERT_NE(m.Lookup(K("h264")), nullptr);  // keeps this one fresh
  // Returns only after the idle session has been stopped, so its slot is free for the next
  // Acquire.
  m.ReapIdle();
  EXPECT_EQ(m.Lookup(K("h265a")), nullptr);
  auto later = Get(m, K("h265b"), "ok", media::PipelineTranscode);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  // The one slot is now held by h265b.
  EXPECT_FALSE(budget->TryAcquire());
}

TEST_F(LiveTest, ReaperStopsSessionsIdleLongerThanTheTimeout) {
  Config cfg = Cfg();
  cfg.IdleTimeout = 30s;
  Manager m(policy_, cfg);
  auto now = Clock::now();
  m.SetClock([&] { return now; });
  auto got = Get(m, K("c1"), "ok");
  ASSERT_TRUE(got.has_value());
  const int pid = Starts().back().pid;

  now += 30s;  // exactly the time-out: stays
  m.ReapIdle();
  ASSERT_EQ(m.Lookup(K("c1")), got->session);  // this refreshes the last access

  // Counted from the Lookup above, this is one nanosecond more than the time-out; together with
  // the pass before, it fixes the limit as "longer than", not "at least".
  now += 30s + 1ns;
  m.ReapIdle();
  EXPECT_EQ(m.Lookup(K("c1")), nullptr);
  EXPECT_FALSE(fs::exists(got->session->Dir()));
  EXPECT_FALSE(Alive(pid));
  // The test's pointer keeps the stopped session object alive, but its directory is gone, so
  // reading reports an error instead of old content.
  auto manifest = got->session->Manifest();
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error(), ErrSegmentNotFound);
}

TEST_F(LiveTest, SessionWhoseFFmpegEndedIsReplaced) {
  Manager m(policy_, Cfg());
  auto first = Get(m, K("c1"), "ok");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::kill(Starts().back().pid, SIGKILL), 0);
  // The exit is noticed by another thread a little after the kill, so this polls for at most 200 x
  // 10 ms = 2 s.
  for (int i = 0; i < 200 && !first->session->Exited(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first->session->Exited());

  EXPECT_EQ(m.Lookup(K("c1")), nullptr);  // segment requests no longer find it
  auto second = Get(m, K("c1"), "ok");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->created);
  EXPECT_NE(second->session, first->session);
  // The directory depends only on the key. The old session therefore has to be stopped and its
  // files deleted before the new process writes there.
  EXPECT_EQ(second->session->Dir(), first->session->Dir());
  EXPECT_TRUE(second->session->Manifest().has_value());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(Alive(starts.back().pid));

  // Nobody asks again: the reaper removes an ended session at once.
  ASSERT_EQ(::kill(starts.back().pid, SIGKILL), 0);
  for (int i = 0; i < 200 && !second->session->Exited(); i++) std::this_thread::sleep_for(10ms);
  // The session was requested moments ago, so it is the ended process and not idleness that makes
  // the reaper take it.
  m.ReapIdle();
  EXPECT_FALSE(fs::exists(second->session->Dir()));
}

TEST_F(LiveTest, SimultaneousFirstRequestsStartOneProcess) {
  Manager m(policy_, Cfg());
  constexpr int kCallers = 4;
  // Starts out filled with an error, so an element that no thread has set fails the check below.
  // Each thread writes only its own element and the reads follow the joins, so no lock is needed.
  std::vector<Result<Acquired>> results(kCallers, platform::Fail(ErrLiveBusy));
  std::vector<std::thread> threads;
  // "slow" keeps the start open for 0.4 s, which gives the other callers time to arrive while it
  // is still in progress.
  for (int i = 0; i < kCallers; i++) threads.emplace_back([&, i] { results[i] = Get(m, K("c1"), "slow"); });
  for (auto& t : threads) t.join();

  int created = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->session, results[0]->session);
    // Adds 1 for true and 0 for false: of all callers that share the session, exactly one may
    // report having started it.
    created += r->created;
  }
  EXPECT_EQ(created, 1);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(Alive(starts[0].pid));
  EXPECT_TRUE(results[0]->session->Manifest().has_value());
  EXPECT_TRUE(results[0]->session->Segment("seg_0.m4s").has_value());
}

TEST_F(LiveTest, WaitersShareAFailedStartAndMayGiveUp) {
  Manager m(policy_, Cfg());
  // A failure reaches the callers waiting for it: one process, one answer.
  std::vector<Error> errs(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&, i] {
      auto r = Get(m, K("refused"), "refused");
      if (!r.has_value()) errs[i] = r.error();
    });
  for (auto& t : threads) t.join();
  for (auto& e : errs) EXPECT_EQ(e, ErrStreamUnreachable);
  EXPECT_EQ(Starts().size(), 1u);

  // A waiter whose request ends stops waiting; the start goes on.
  Result<Acquired> leader = platform::Fail(ErrLiveBusy);
  std::thread lead([&] { leader = Get(m, K("slow"), "slow"); });
  // Lets the other thread begin the start, which takes at least 400 ms. The waiter then joins at
  // about 100 ms and gives up at about 150 ms, well before the playlist appears.
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 50ms);
  auto waiter = m.Acquire(ctx, K("slow"), URL("slow"), nullptr, media::PipelinePassthrough);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program. The join also makes `leader` ready to read.
  lead.join();
  ASSERT_FALSE(waiter.has_value());
  // The waiter gets the error of its own context; the start it was waiting for still succeeds for
  // the leader.
  EXPECT_EQ(waiter.error(), platform::ErrDeadlineExceeded);
  ASSERT_TRUE(leader.has_value());
  EXPECT_TRUE(leader->created);
  cancel();
}

TEST_F(LiveTest, NewStartWaitsForTheStopOfItsPredecessor) {
  Config cfg = Cfg();
  cfg.IdleTimeout = 1s;
  Manager m(policy_, cfg);
  auto now = Clock::now();
  m.SetClock([&] { return now; });
  ASSERT_TRUE(Get(m, K("c1"), "sticky").has_value());

  // The reaper's stop of the idle session takes about 2 s (its output pipe
  // stays open); a request for the key arrives meanwhile.
  now += 2s;
  std::thread reaper([&] { m.ReapIdle(); });
  // Gives the reaper time to take the session out of the registry, so that the request below
  // arrives in the middle of the stop.
  std::this_thread::sleep_for(200ms);
  // Has the same key and so the same directory as the session being stopped. It must wait until
  // that directory is deleted; starting earlier would let the deletion remove the new playlist and
  // init.mp4.
  auto fresh = Get(m, K("c1"), "ok");
  reaper.join();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_TRUE(fresh->created);
  EXPECT_TRUE(fresh->session->Manifest().has_value()) << "the old session's stop deleted the new session's files";
  EXPECT_TRUE(fresh->session->Segment("init.mp4").has_value());
}

TEST_F(LiveTest, RunStopsEverySessionAtShutdown) {
  // Two slots, of which only session b takes one. That both can be acquired at the end shows that
  // shutdown gave it back.
  auto budget = media::NewTranscodeLimiter(2);
  Config cfg = Cfg();
  cfg.Transcode = budget;
  cfg.EncoderFPS = 25;
  auto m = NewManager(policy_, cfg);
  ASSERT_TRUE(Get(*m, K("a"), "ok").has_value());
  ASSERT_TRUE(Get(*m, K("b"), "sticky", media::PipelineTranscode).has_value());
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::thread run([&] { m->Run(ctx); });
  // Gives Run time to enter its loop, so that cancelling interrupts a reaper already at work.
  std::this_thread::sleep_for(50ms);
  const auto t0 = Clock::now();
  cancel();
  run.join();
  // Run returns only after its stops are done. One stop waits at most 3 s for its process, so 3.5
  // s has room for one such wait but not for two in a row.
  EXPECT_LT(Clock::now() - t0, 3500ms);
  for (const auto& s : Starts()) EXPECT_FALSE(Alive(s.pid));
  EXPECT_FALSE(fs::exists(cache_ / K("a").dir()));
  EXPECT_FALSE(fs::exists(cache_ / K("b").dir()));
  EXPECT_TRUE(budget->TryAcquire());
  EXPECT_TRUE(budget->TryAcquire());

  // Once Run has ended, the manager starts nothing new, even for a key it served before. The error
  // wraps ErrLiveUnavailable, hence Is below.
  auto after = Get(*m, K("a"), "ok");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrLiveUnavailable));
}

}  // namespace
}  // namespace lw::live
