// The service against real ffmpeg: clips made from a generated test pattern,
// an ffmpeg wrapper that counts its runs and keeps its arguments, and
// ffprobe to check what the cache serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/media/media.h"
#include "internal/platform/process.h"
#include "internal/playback/playback.h"
#include "internal/testing/testing.h"

namespace lw::playback {
namespace {

using namespace std::chrono_literals;
using platform::Context;
namespace fs = std::filesystem;

// argv[0] names the program and the rest become its arguments, so the list must not be empty. A
// failed run is a non-fatal expectation: the test goes on with whatever output there was.
std::string Run(std::vector<std::string> argv) {
  platform::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  // With both streams merged, the failure message below also shows what the tool printed about its
  // error.
  cmd.stderr_to_stdout = true;
  platform::RunOutput out = platform::RunCapture(Context::Background(), std::move(cmd));
  EXPECT_FALSE(out.error) << argv[0] << ": " << out.error.message() << "\n" << out.output;
  return out.output;
}

// A 2-second test-pattern clip as the recorder writes it: fragmented MP4.
void MakeClip(const fs::path& path, const std::string& encoder) {
  // The pattern is generated by ffmpeg itself, so no media file has to be kept with the tests. At
  // 10 frames a second for 2 seconds the clip has 20 frames, which keeps each encode short.
  Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", encoder, "-pix_fmt", "yuv420p", "-x265-params",
       "log-level=error", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-y",
       path.string()});
}

// The output options drop wrappers and keys, so ffprobe prints a bare name such as "h264" and a
// line end. The loop strips that end, since callers compare the name with ==.
std::string ProbeCodec(const std::string& path) {
  std::string out = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
                         "-of", "default=noprint_wrappers=1:nokey=1", path});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The service starts the script as a program, so the owner needs the execute bit. Writing to a
// path that is already a script replaces it, which the cancellation test uses to swap the
// fixture's wrapper.
void WriteScript(const fs::path& path, const std::string& body) {
  lw::testing::WriteFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A file that does not exist fails to open and counts as 0 lines, so a run log that was never
// written reads as no runs.
int CountLines(const fs::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Directory iteration has no fixed order, so the names are sorted before tests compare them. A
// missing directory gives an empty list, the same as an empty one.
std::vector<std::string> CacheFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Clips shared by the suite: made once.
struct Clips {
  lw::testing::TempDir dir;
  fs::path h264, hevc;
  int64_t hevc_copy_size = 0;
};
// Set in SetUpTestSuite and cleared in TearDownTestSuite; test bodies may use it because they run
// between the two.
Clips* clips = nullptr;

// Encoding is slow, so the two source clips are shared by the suite, while each test gets its own
// pool, cache path and wrapper logs. Tests copy clips with Place and do not write to the shared
// ones.
class ServiceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    clips = new Clips;
    clips->h264 = clips->dir / "h264.mp4";
    clips->hevc = clips->dir / "hevc.mp4";
    MakeClip(clips->h264, "libx264");
    MakeClip(clips->hevc, "libx265");
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }

 protected:
  void SetUp() override {
    pool_ = tmp_ / "pool";
    // Only the path is set here. The directory is left uncreated so that tests can tell whether
    // the service made it.
    cache_ = (tmp_ / "cache").string();
    fs::create_directories(pool_ / "t" / "c");
    // The wrapper appends to the run log but overwrites the argument file, so runs add up while
    // the arguments are those of the latest run. Its exec replaces the shell with ffmpeg, leaving
    // one process to stop.
    runs_ = tmp_ / "runs.log";
    args_ = tmp_ / "args.txt";
    // Counts runs, keeps the last argument list, then runs the real ffmpeg.
    WriteScript(tmp_ / "ffmpeg", "echo run >> '" + runs_.string() + "'\nprintf '%s\\n' \"$@\" > '" +
                                     args_.string() + "'\nexec ffmpeg \"$@\"\n");
  }

  // A recording file in the pool, copied from a clip.
  std::string Place(const fs::path& clip, const std::string& name) {
    // The pool is laid out as t/c/name. Overwriting is allowed, so a test may place the same name
    // twice.
    fs::path p = pool_ / "t" / "c" / name;
    fs::copy_file(clip, p, fs::copy_options::overwrite_existing);
    return p.string();
  }

  // The base options name one root, the cache and the wrapper. Limiter, window, cache cap and
  // encoder fields keep their defaults unless a test sets them.
  Options Opts() {
    Options o;
    o.roots = {pool_.string()};
    o.cache_dir = cache_;
    o.ffmpeg_bin = (tmp_ / "ffmpeg").string();
    return o;
  }

  // A fatal assertion needs a function that returns void, hence the EXPECT here. The error text is
  // read only when the expectation fails.
  std::shared_ptr<Service> New(Options o) {
    auto s = NewService(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  // Counts starts of the wrapper, so a transcode that failed counts as well as one that succeeded.
  int Runs() { return CountLines(runs_); }

  lw::testing::TempDir tmp_;
  fs::path pool_;
  std::string cache_;
  fs::path runs_, args_;
};

TEST_F(ServiceTest, NewServiceChecksAndResolvesTheCacheDirectory) {
  Options o = Opts();
  o.cache_dir = "";
  // The options are passed as a copy, so the same object can be changed and used again for the
  // next two services.
  auto bad = NewService(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "playback: CacheDir must not be empty");

  fs::create_directories(tmp_ / "real-cache");
  fs::create_directory_symlink(tmp_ / "real-cache", tmp_ / "cache-link");
  o.cache_dir = (tmp_ / "cache-link").string();
  o.max_window = 24h;
  auto linked = New(o);
  // The link is resolved when the service is made. The expected side is made canonical too, since
  // the temporary directory may itself lie behind a link.
  EXPECT_EQ(linked->CacheDir(), fs::canonical(tmp_ / "real-cache").string());
  EXPECT_EQ(linked->MaxWindow(), 24h);

  // A cache directory that does not exist yet is kept as given, and nothing
  // is created until a copy is made.
  o.cache_dir = (tmp_ / "later" / "cache").string();
  // Neither "later" nor "later/cache" exists, so there is nothing to resolve. Checking the parent
  // shows that not even that level was created.
  auto later = New(o);
  EXPECT_EQ(later->CacheDir(), o.cache_dir);
  EXPECT_FALSE(fs::exists(tmp_ / "later"));
}

TEST_F(ServiceTest, PlayableCodecsAreServedAsStored) {
  auto svc = New(Opts());
  const std::string path = Place(clips->h264, "seg.mp4");
  // The request names the file through a link beside the pool, while the answer must be the real
  // path inside it.
  fs::create_directory_symlink(pool_, tmp_ / "pool-link");
  const std::string via_link = (tmp_ / "pool-link" / "t" / "c" / "seg.mp4").string();
  // The four spellings show that an empty codec counts as playable, that "avc" and "avc1" mean
  // H.264, and that case and surrounding blanks do not matter.
  for (std::string codec : {"h264", "", " AVC1 ", "avc"}) {
    auto got = svc->SegmentFile(Context::Background(), {"rec", via_link, codec});
    ASSERT_TRUE(got) << codec << ": " << got.error().message();
    EXPECT_EQ(got->path, fs::canonical(path).string());
    EXPECT_EQ(got->content_type, "video/mp4");
  }
  // Serving a stored file touches neither ffmpeg nor the cache: there is no run, and the cache
  // directory still does not exist.
  EXPECT_EQ(Runs(), 0);
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(ServiceTest, PathsOutsideTheRootsAndMissingFiles) {
  auto svc = New(Opts());
  fs::create_directories(tmp_ / "elsewhere");
  lw::testing::WriteFile(tmp_ / "elsewhere" / "x.mp4", "x");
  // This link sits inside the pool by name but leads to a file outside it, so a check of the
  // stored path's text alone would let it through.
  fs::create_symlink(tmp_ / "elsewhere" / "x.mp4", pool_ / "t" / "c" / "escape.mp4");
  fs::create_symlink(tmp_ / "elsewhere" / "gone.mp4", pool_ / "t" / "c" / "dangling.mp4");
  struct Case {
    std::string path;
    platform::Error want;
  };
  // A file that exists outside the roots is an escape, while a path with nothing at it is gone,
  // even when it lies outside the roots.
  const Case cases[] = {
      {(tmp_ / "elsewhere" / "x.mp4").string(), ErrPathEscapesRoot},
      {(pool_ / "t" / "c" / "escape.mp4").string(), ErrPathEscapesRoot},
      // The link itself is there, so the stored path is not simply gone.
      {(pool_ / "t" / "c" / "dangling.mp4").string(), ErrPathEscapesRoot},
      {(pool_ / "t" / "c" / "deleted.mp4").string(), ErrSegmentGone},
      {(tmp_ / "elsewhere" / "deleted.mp4").string(), ErrSegmentGone},
  };
  for (const Case& c : cases) {
    // Each path is tried with a playable codec and with one that needs a transcode, so both
    // branches must refuse it in the same way.
    for (std::string codec : {"h264", "hevc"}) {
      auto got = svc->SegmentFile(Context::Background(), {"rec", c.path, codec});
      ASSERT_FALSE(got) << c.path;
      // Is also matches an error that wraps the wanted one, so the service may add detail such as
      // the path.
      EXPECT_TRUE(platform::Is(got.error(), c.want)) << c.path << ": " << got.error().message();
    }
  }
  EXPECT_EQ(Runs(), 0);
}

TEST_F(ServiceTest, RootsFollowTheSource) {
  // Pools come and go while the service runs; the source is asked each time.
  std::mutex mu;
  // The service reads this list through the callback below, which captures it and the mutex by
  // reference. Both must therefore outlive svc, and each change is made under the mutex.
  std::vector<std::string> live_pools;
  Options o = Opts();
  o.roots_source = [&] {
    std::lock_guard lock(mu);
    return live_pools;
  };
  auto svc = New(o);
  fs::create_directories(tmp_ / "api-pool" / "t");
  fs::copy_file(clips->h264, tmp_ / "api-pool" / "t" / "seg.mp4");
  // The same reference is asked for three times. Only the list of pools changes in between, so
  // that alone explains the different answers.
  const SegmentRef ref{"rec", (tmp_ / "api-pool" / "t" / "seg.mp4").string(), "h264"};

  // The file is on disk, but its pool is not listed yet, so the error is an escape and not a
  // missing segment.
  auto before = svc->SegmentFile(Context::Background(), ref);
  ASSERT_FALSE(before);
  EXPECT_TRUE(platform::Is(before.error(), ErrPathEscapesRoot));

  {
    std::lock_guard lock(mu);
    live_pools = {(tmp_ / "api-pool").string()};
  }
  auto added = svc->SegmentFile(Context::Background(), ref);
  ASSERT_TRUE(added) << added.error().message();
  // The configured root comes first, followed by those of the source, each spelled as it was
  // given.
  EXPECT_EQ(svc->Roots(), (std::vector<std::string>{pool_.string(), (tmp_ / "api-pool").string()}));
  // The configured pool is still a root.
  EXPECT_TRUE(svc->SegmentFile(Context::Background(), {"r2", Place(clips->h264, "a.mp4"), "h264"}));

  {
    std::lock_guard lock(mu);
    live_pools.clear();
  }
  // The file was served a moment ago and is refused once its pool leaves the list, so an earlier
  // approval does not carry over.
  auto removed = svc->SegmentFile(Context::Background(), ref);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(platform::Is(removed.error(), ErrPathEscapesRoot));
}

TEST_F(ServiceTest, UnsupportedCodecTakesNoSlot) {
  Options o = Opts();
  o.limiter = media::NewTranscodeLimiter(1);
  // With the only slot taken, a service that asked for a slot before looking at the codec would
  // answer ErrTranscodeBusy here. Getting ErrUnsupportedCodec proves the order.
  ASSERT_TRUE(o.limiter->TryAcquire());  // the budget is full
  auto svc = New(o);
  const std::string path = Place(clips->h264, "seg.mp4");
  // The file on disk really is H.264; the codec named in the request is what leads to the refusal.
  for (std::string codec : {"vp9", "prores"}) {
    auto got = svc->SegmentFile(Context::Background(), {"rec", path, codec});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrUnsupportedCodec) << codec;
  }
  o.limiter->Release();
}

TEST_F(ServiceTest, HEVCIsTranscodedOnceForConcurrentRequests) {
  Options o = Opts();
  // Eight slots for six requests: even if each request holds one while it waits, none can be
  // turned away as busy.
  o.limiter = media::NewTranscodeLimiter(8);
  auto svc = New(o);
  const std::string src = Place(clips->hevc, "seg.mp4");

  constexpr int kRequests = 6;
  // The results start as an "unset" error, so a slot no thread wrote would show up as a failure.
  // Each thread writes its own element, and they are read only after the joins, so no lock is
  // needed.
  std::vector<platform::Result<ServedFile>> results(kRequests, platform::Fail(platform::Error::New("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] { results[i] = svc->SegmentFile(Context::Background(), {"rec-1", src, "HEVC"}); });
  for (auto& t : threads) t.join();

  const std::string want = (fs::path(cache_) / "rec-1.mp4").string();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, want);
    EXPECT_EQ(r->content_type, "video/mp4");
  }
  EXPECT_EQ(Runs(), 1);
  EXPECT_EQ(ProbeCodec(want), "h264");
  // The exact list also shows that no temporary file stayed behind next to the finished copy.
  EXPECT_EQ(CacheFiles(cache_), std::vector<std::string>{"rec-1.mp4"});
  // The cache directory has mode 0750: everything for the owner, read and search for the group,
  // nothing for others.
  EXPECT_EQ(fs::status(cache_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // A later request is a cache hit; every slot was given back.
  ASSERT_TRUE(svc->SegmentFile(Context::Background(), {"rec-1", src, "hevc"}));
  EXPECT_EQ(Runs(), 1);
  // All eight slots can be taken and a ninth cannot, so the requests neither kept a slot nor gave
  // one back twice.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(o.limiter->TryAcquire()) << i;
  EXPECT_FALSE(o.limiter->TryAcquire());
}

TEST_F(ServiceTest, FfmpegGetsTheEncoderSettings) {
  const std::string src = Place(clips->hevc, "seg.mp4");
  // Empty settings must reach ffmpeg as the service's defaults; set ones must pass through
  // unchanged.
  struct Case {
    std::string profile, preset, tune;
    std::vector<std::string> want;  // profile, preset, tune as passed
  };
  const Case cases[] = {
      {"", "", "", {"baseline", "veryfast", "zerolatency"}},
      {"main", "ultrafast", "film", {"main", "ultrafast", "film"}},
  };
  // Each case has its own key. With a shared key the second would be a cache hit, ffmpeg would not
  // run, and the argument file would still hold the first case's list.
  int n = 0;
  for (const Case& c : cases) {
    Options o = Opts();
    o.encoder_profile = c.profile;
    o.encoder_preset = c.preset;
    o.encoder_tune = c.tune;
    o.encoder_fps = 25;  // copies keep the source's rate
    auto svc = New(o);
    const std::string key = "rec-" + std::to_string(n++);
    auto got = svc->SegmentFile(Context::Background(), {key, src, "h265"});
    ASSERT_TRUE(got) << got.error().message();

    std::vector<std::string> args;
    // The wrapper prints one argument per line, so reading lines gives the list back, provided no
    // argument contains a line break.
    std::istringstream in(lw::testing::ReadFile(args_));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // This check is fatal because the next line takes the last element, which an empty list does
    // not have.
    ASSERT_EQ(args.size(), 23u);
    // The output name has a part that is not known beforehand, so its directory, its start and its
    // end are checked by themselves. The name is then put into the wanted list so that the whole
    // command can be compared in order.
    const std::string tmp = args.back();
    EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(cache_));
    EXPECT_TRUE(fs::path(tmp).filename().string().starts_with(key + ".")) << tmp;
    EXPECT_TRUE(tmp.ends_with(".tmp")) << tmp;
    const std::vector<std::string> want = {"-nostdin",
                                           "-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-i",
                                           fs::canonical(src).string(),
                                           "-an",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           c.want[1],
                                           "-tune",
                                           c.want[2],
                                           "-profile:v",
                                           c.want[0],
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-movflags",
                                           "+frag_keyframe+empty_moov+default_base_moof",
                                           "-f",
                                           "mp4",
                                           "-y",
                                           tmp};
    EXPECT_EQ(args, want);
  }
}

TEST_F(ServiceTest, BudgetIsTakenEvenForACachedCopy) {
  Options o = Opts();
  o.limiter = media::NewTranscodeLimiter(1);
  auto svc = New(o);
  const std::string src = Place(clips->hevc, "seg.mp4");
  ASSERT_TRUE(svc->SegmentFile(Context::Background(), {"rec", src, "hevc"}));
  ASSERT_EQ(Runs(), 1);

  ASSERT_TRUE(o.limiter->TryAcquire());  // live delivery holds the only slot
  // The copy is already cached, yet the request is refused: the slot is asked for before the cache
  // is used.
  auto busy = svc->SegmentFile(Context::Background(), {"rec", src, "hevc"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ErrTranscodeBusy);
  // Passthrough needs no slot.
  EXPECT_TRUE(svc->SegmentFile(Context::Background(), {"r", Place(clips->h264, "h.mp4"), "h264"}));
  o.limiter->Release();
  // Once the slot is free the cached copy is served, and the run count stays at 1.
  auto hit = svc->SegmentFile(Context::Background(), {"rec", src, "hevc"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(Runs(), 1);
}

TEST_F(ServiceTest, FailedTranscodeLeavesNoCacheEntry) {
  auto svc = New(Opts());
  fs::path bad = pool_ / "t" / "c" / "bad.mp4";
  lw::testing::WriteFile(bad, "this is not a video file");
  auto got = svc->SegmentFile(Context::Background(), {"rec", bad.string(), "hevc"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::Is(got.error(), ErrTranscodeFailed));
  const std::string& msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("transcode failed: ffmpeg: exit status ")) << msg;
  EXPECT_NE(msg.find("Invalid data"), std::string::npos) << msg;  // ffmpeg's own words
  // Both the finished copy and any temporary output must be missing after a failure.
  EXPECT_TRUE(CacheFiles(cache_).empty());

  // The next request tries again.
  fs::copy_file(clips->hevc, bad, fs::copy_options::overwrite_existing);
  // The same id and path now hold a real clip and succeed, so the failure was not remembered. The
  // two runs are the failed one and this one.
  EXPECT_TRUE(svc->SegmentFile(Context::Background(), {"rec", bad.string(), "hevc"}));
  EXPECT_EQ(Runs(), 2);
}

// The replacement script uses exec, so the sleep takes the place of the shell and stopping the
// child stops the wait itself. Unaided it would last 30 seconds, well over the 10 seconds allowed
// below.
TEST_F(ServiceTest, RequestGoingAwayKillsTheTranscodeForEveryWaiter) {
  // An ffmpeg that never finishes on its own.
  WriteScript(tmp_ / "ffmpeg", "echo run >> '" + runs_.string() + "'\nexec sleep 30\n");
  auto svc = New(Opts());
  const std::string src = Place(clips->hevc, "seg.mp4");

  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  platform::Result<ServedFile> first = platform::Fail(platform::Error::New("unset"));
  platform::Result<ServedFile> waiter = platform::Fail(platform::Error::New("unset"));
  const auto t0 = std::chrono::steady_clock::now();
  std::thread a([&] { first = svc->SegmentFile(ctx, {"rec", src, "hevc"}); });
  // Waits until the first request has started its transcode, so that it is the owner and the
  // second request can only join it.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); Runs() == 0; std::this_thread::sleep_for(5ms))
    if (std::chrono::steady_clock::now() > giveUp) {
      // The thread must be joined before FAIL returns from the test, since destroying a joinable
      // std::thread ends the program.
      cancel();
      a.join();
      FAIL() << "the transcoder never started";
    }
  // This request has a context that nobody cancels, so its failure can come only from the
  // transcode it shares.
  std::thread b([&] { waiter = svc->SegmentFile(Context::Background(), {"rec", src, "hevc"}); });
  // Gives the second request time to join the running transcode; arriving after the cancel, it
  // would start a run of its own.
  std::this_thread::sleep_for(100ms);
  cancel();
  a.join();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(first);
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(platform::Is(first.error(), ErrTranscodeFailed)) << first.error().message();
  // The waiter gets the owner's error itself, and the single run shows that it did not try again
  // on its own.
  EXPECT_EQ(waiter.error(), first.error());
  EXPECT_EQ(Runs(), 1);
  EXPECT_TRUE(CacheFiles(cache_).empty());
}

TEST_F(ServiceTest, CacheStaysWithinMaxCacheBytes) {
  // Learn the size of one transcoded copy, then cap the cache at one and a
  // half copies: each new copy pushes the older ones out.
  const std::string src = Place(clips->hevc, "seg.mp4");
  int64_t one = 0;
  {
    Options o = Opts();
    // The measuring copy goes to a separate directory, so it does not count against the capped
    // cache.
    o.cache_dir = (tmp_ / "probe-cache").string();
    auto got = New(o)->SegmentFile(Context::Background(), {"probe", src, "hevc"});
    ASSERT_TRUE(got);
    one = static_cast<int64_t>(fs::file_size(got->path));
    ASSERT_GT(one, 0);
  }
  Options o = Opts();
  // If one copy takes 1000 bytes the cap is 1500: one copy fits, while two need 2000, so the older
  // must go.
  o.max_cache_bytes = one + one / 2;
  auto svc = New(o);
  // The copies come from the same source with the same settings, so they are about equal in size.
  // After each round only the newest may remain.
  for (int i = 1; i <= 4; ++i) {
    const std::string key = "rec-" + std::to_string(i);
    auto got = svc->SegmentFile(Context::Background(), {key, src, "hevc"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(CacheFiles(cache_), std::vector<std::string>{key + ".mp4"}) << i;
  }
}

}  // namespace
}  // namespace lw::playback
