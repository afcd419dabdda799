// The stream choice and the snapshot capture sharing, without a database.
#include "internal/camera/video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "internal/camera/store.h"
#include "internal/media/media.h"

namespace lw::camera {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using platform::Result;

// The codec defaults to h264, so a case that expects an empty codec shows that the choice dropped
// it, not that the profile had none.
Profile prof(std::string kind, std::string path, std::string codec = "h264") {
  Profile p;
  p.kind = std::move(kind);
  p.rtsp_path = std::move(path);
  p.codec = std::move(codec);
  return p;
}

TEST(StreamChoice, ExactProfileCarriesItsCodecEveryFallbackNone) {
  struct Case {
    const char* name;
    std::vector<Profile> profiles;
    std::string profile;
    std::string camera_url;
    std::string path, codec;
  } cases[] = {
      {"exact main",
       {prof("main", "rtsp://m", "h265"), prof("sub", "rtsp://s")},
       "main",
       "rtsp://cam",
       "rtsp://m",
       "h265"},
      {"exact sub", {prof("main", "rtsp://m"), prof("sub", "rtsp://s", "mjpeg")}, "sub", "", "rtsp://s", "mjpeg"},
      // The main profile has no path: the sub stream, and no codec, even
      // though the sub profile's codec would need a transcode.
      {"main without path falls back to sub",
       {prof("main", ""), prof("sub", "rtsp://s", "h265")},
       "main",
       "",
       "rtsp://s",
       ""},
      {"tertiary only", {prof("tertiary", "rtsp://t", "h265")}, "main", "rtsp://cam", "rtsp://t", ""},
      {"no profile path: the camera's URL", {prof("main", ""), prof("sub", "")}, "sub", "rtsp://cam", "rtsp://cam", ""},
      {"nothing at all", {}, "main", "", "", ""},
      {"kind compared exactly", {prof("main", "rtsp://m")}, "Main", "", "rtsp://m", ""},
  };
  for (const Case& c : cases) {
    streamChoice got = pickProfile(c.profiles, c.profile, c.camera_url);
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.codec, c.codec) << c.name;
  }
}

// The rank is by kind and not by position in the list, and a profile with an empty path counts as
// absent.
TEST(StreamChoice, StreamPathPrefersSubThenMainThenTertiary) {
  struct Case {
    std::vector<Profile> profiles;
    std::string want;
  } cases[] = {
      {{prof("main", "rtsp://m"), prof("sub", "rtsp://s"), prof("tertiary", "rtsp://t")}, "rtsp://s"},
      {{prof("main", "rtsp://m"), prof("sub", ""), prof("tertiary", "rtsp://t")}, "rtsp://m"},
      {{prof("tertiary", "rtsp://t"), prof("main", "")}, "rtsp://t"},
      // A later profile of the same kind replaces an earlier one.
      {{prof("sub", "rtsp://s1"), prof("sub", "rtsp://s2")}, "rtsp://s2"},
      // A kind outside the three ranked ones: the first profile with a path.
      {{prof("other", ""), prof("extra", "rtsp://x"), prof("more", "rtsp://y")}, "rtsp://x"},
      {{prof("main", "")}, "rtsp://cam"},
  };
  // The camera's own URL is wanted only in the last case, where no profile has a path.
  for (const Case& c : cases) EXPECT_EQ(pickStreamPath(c.profiles, "rtsp://cam"), c.want);
}

// ---- Snapshot capture sharing -------------------------------------------------------------

// A capture that blocks until released and counts its runs.
class gatedCapture {
 public:
  // Runs on whichever thread the cache captures on and blocks there until release() or the end of
  // ctx. This lets a test hold a capture open while other callers arrive or leave.
  Result<std::string> operator()(const Context& ctx) {
    runs.fetch_add(1);
    // The end of a context does not by itself wake a condition variable, so the callback does it.
    // reg is declared before lock, so on return mu is unlocked before reg is destroyed, and a
    // callback running at that moment can still take it.
    auto reg = ctx.OnDone([this] {
      // Taking mu keeps the wake-up from falling between the wait's check of ctx.Done() and its
      // sleep, where it would be lost.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released || ctx.Done(); });
    // An open gate wins over an ended context: a capture counts as stopped only if it was not
    // released.
    if (!released) {
      ctx_ended = true;
      return platform::Fail(ctx.Err());
    }
    if (fail) return platform::Fail(platform::Error::New("capture failed"));
    // The run number is part of the picture, so "jpeg-1" after a later call proves a cached answer
    // and "jpeg-2" a second capture.
    return std::string("jpeg-") + std::to_string(runs.load());
  }
  // started is not reset, so this waits for the first run only and returns at once afterwards.
  void waitStarted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // The gate stays open: later runs of the same object pass without blocking.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  bool fail = false;
  bool ctx_ended = false;
};

// Holds g by reference, so g must outlive the captures made through it. Every function bound to
// one g adds to the same run count.
snapshotCache::captureFunc bind(gatedCapture& g) {
  return [&g](const Context& ctx) { return g(ctx); };
}

// Gives callers started on other threads the time to join a capture.
void settle() { std::this_thread::sleep_for(100ms); }

TEST(SnapshotCache, ConcurrentCallersShareOneCaptureAndItsBytes) {
  snapshotCache cache;
  gatedCapture g;
  std::vector<std::future<Result<std::shared_ptr<const std::string>>>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, bind(g)); }));
  // With one capture known to be running and held at the gate, the other callers have something to
  // join. Releasing earlier could let a late caller find a cached picture instead.
  g.waitStarted();
  settle();
  g.release();
  std::shared_ptr<const std::string> first;
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (!first) first = *got;
    EXPECT_EQ(*got, first);  // the very same bytes
  }
  EXPECT_EQ(*first, "jpeg-1");
  EXPECT_EQ(g.runs.load(), 1);
}

TEST(SnapshotCache, KeysCaptureIndependently) {
  snapshotCache cache;
  gatedCapture slow, quick;
  // Opened beforehand, so that only a wait on the other key could hold up the call made on this
  // thread.
  quick.release();
  auto blocked =
      std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t1:cam", 2s, bind(slow)); });
  slow.waitStarted();
  // Another tenant's camera of the same id is another key: captured at
  // once, not held up by the running capture.
  auto other = cache.get(Context::Background(), "t2:cam", 2s, bind(quick));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(**other, "jpeg-1");
  slow.release();
  ASSERT_TRUE(blocked.get().has_value());
  EXPECT_EQ(slow.runs.load(), 1);
  EXPECT_EQ(quick.runs.load(), 1);
}

TEST(SnapshotCache, ServesAPictureForLessThanTheTTL) {
  Clock::time_point now = Clock::now();
  // The cache reads now by reference, so the test moves time by hand and needs no sleeping.
  snapshotCache cache([&] { return now; });
  gatedCapture g;
  g.release();
  auto get = [&] { return cache.get(Context::Background(), "t:cam", 2s, bind(g)); };

  ASSERT_TRUE(get().has_value());
  // 1.9 s is still less than the 2 s lifetime. The next step brings the age to exactly 2 s, which
  // is no longer less.
  now += 1900ms;
  auto cached = get();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(**cached, "jpeg-1");
  EXPECT_EQ(g.runs.load(), 1);

  now += 100ms;  // 2 s after the capture: a new one
  auto fresh = get();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(**fresh, "jpeg-2");
  EXPECT_EQ(g.runs.load(), 2);
}

TEST(SnapshotCache, FailureReachesItsWaitersAndIsNotKept) {
  snapshotCache cache;
  gatedCapture g;
  g.fail = true;
  auto a = std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, bind(g)); });
  g.waitStarted();
  auto b = std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, bind(g)); });
  settle();
  g.release();
  for (auto* f : {&a, &b}) {
    auto got = f->get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "capture failed");
  }
  // One run for two failed calls: b joined the capture of a and did not start its own after the
  // failure.
  EXPECT_EQ(g.runs.load(), 1);

  // Changed only after both calls have returned, when no capture is reading it. The gate is still
  // open, so the next capture runs straight through.
  g.fail = false;
  auto next = cache.get(Context::Background(), "t:cam", 2s, bind(g));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(g.runs.load(), 2);
}

TEST(SnapshotCache, ACaptureThatThrowsFailsItsWaitersAndTheNextCallCapturesAfresh) {
  snapshotCache cache;
  gatedCapture g;
  std::atomic<int> calls{0};
  // Passes the gate before it throws, so both callers can be waiting when the exception comes.
  // calls is 0 for the first capture, which throws, and 1 for the second, which returns its
  // picture.
  snapshotCache::captureFunc throwsFirst = [&](const Context& ctx) -> Result<std::string> {
    auto got = g(ctx);
    if (calls.fetch_add(1) == 0) throw std::runtime_error("out of memory");
    return got;
  };
  auto a = std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, throwsFirst); });
  g.waitStarted();
  auto b = std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, throwsFirst); });
  // Waits for the cache's own count instead of a fixed time. It has to reach 2 because the caller
  // that started the capture is counted too.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); cache.waiting("t:cam") < 2; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
    if (std::chrono::steady_clock::now() > giveUp) {
      // Reports the failure but carries on to release(). Leaving with the gate shut would hang the
      // test, as the futures of std::async wait for their threads when destroyed.
      ADD_FAILURE() << "the second caller never waited for the first";
      break;
    }
  g.release();
  for (auto* f : {&a, &b}) {
    auto got = f->get();
    ASSERT_FALSE(got.has_value());
    // Callers get the general snapshot error in place of the exception.
    EXPECT_TRUE(platform::Is(got.error(), media::ErrSnapshotUnavailable)) << got.error().message();
  }
  EXPECT_EQ(cache.waiting("t:cam"), 0);

  // Bounded, so that a key left stuck fails here instead of hanging.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 20s);
  auto next = cache.get(ctx, "t:cam", 2s, throwsFirst);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(g.runs.load(), 2);
}

TEST(SnapshotCache, WaiterThatLeavesGetsItsContextErrorAndTheCaptureGoesOn) {
  snapshotCache cache;
  gatedCapture g;
  auto runner = std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, bind(g)); });
  g.waitStarted();
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return cache.get(c, "t:cam", 2s, bind(g)); });
  settle();
  cancel();
  // The gate is still shut here, so this returns only because the waiter leaves on its own context
  // without waiting for the capture.
  auto left = waiter.get();
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(platform::Is(left.error(), platform::ErrCanceled));

  g.release();
  ASSERT_TRUE(runner.get().has_value());
  // The runner was still waiting, so the departure of one caller must not have ended the capture's
  // context.
  EXPECT_FALSE(g.ctx_ended);
  // Cached for the next caller.
  auto next = cache.get(Context::Background(), "t:cam", 2s, bind(g));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(**next, "jpeg-1");
  EXPECT_EQ(g.runs.load(), 1);
}

TEST(SnapshotCache, ClientOfTheCapturingCallGoingAwayDoesNotFailTheOthers) {
  snapshotCache cache;
  gatedCapture g;
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto starter = std::async(std::launch::async, [&, c = ctx] { return cache.get(c, "t:cam", 2s, bind(g)); });
  g.waitStarted();
  auto other = std::async(std::launch::async, [&] { return cache.get(Context::Background(), "t:cam", 2s, bind(g)); });
  settle();
  cancel();  // the starting request's client goes away
  // Gives the cancellation time to reach the capture, had it been tied to the context of the call
  // that started it.
  settle();
  EXPECT_FALSE(g.ctx_ended) << "the capture was stopped although a caller still waits";
  g.release();

  auto mine = starter.get();
  ASSERT_FALSE(mine.has_value());
  EXPECT_TRUE(platform::Is(mine.error(), platform::ErrCanceled));
  auto theirs = other.get();
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  EXPECT_EQ(**theirs, "jpeg-1");
  EXPECT_EQ(g.runs.load(), 1);
}

TEST(SnapshotCache, CaptureNobodyWaitsForIsStopped) {
  snapshotCache cache;
  gatedCapture g;
  auto [c1, cancel1] = platform::WithCancel(Context::Background());
  auto [c2, cancel2] = platform::WithCancel(Context::Background());
  auto starter = std::async(std::launch::async, [&, c = c1] { return cache.get(c, "t:cam", 2s, bind(g)); });
  g.waitStarted();
  auto waiter = std::async(std::launch::async, [&, c = c2] { return cache.get(c, "t:cam", 2s, bind(g)); });
  settle();
  cancel2();
  cancel1();
  EXPECT_FALSE(starter.get().has_value());
  EXPECT_FALSE(waiter.get().has_value());
  // The gate was shut throughout, so the capture can only have ended through its context, once the
  // last waiter had gone.
  EXPECT_TRUE(g.ctx_ended);

  // Nothing was kept: the next caller captures again.
  g.release();
  auto next = cache.get(Context::Background(), "t:cam", 2s, bind(g));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(g.runs.load(), 2);
}

}  // namespace
}  // namespace lw::camera
