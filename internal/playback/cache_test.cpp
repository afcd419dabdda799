/*
 * Runs TranscodeCache on real temporary directories and checks file contents, directory listings
 * and errors. Run counters show whether a fill ran or a finished file was served. The concurrent
 * tests hold a fill open with an atomic flag, so that other requests meet it in progress, and
 * release it before joining the threads. The eviction tests start from files of known size and
 * age, so the names that should remain follow from the cap by arithmetic.
 */
#include "internal/playback/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/testing.h"

namespace lw::playback {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
namespace fs = std::filesystem;

// A fill that writes `content` and counts its runs.
TranscodeCache::FillFn Writer(std::string content, std::atomic<int>* runs = nullptr) {
  // content is copied into the function, but runs is a bare pointer and its counter must outlive
  // the returned fill. Null means that runs are not counted.
  return [content, runs](const Context&, const std::string& path) -> Error {
    if (runs) ++*runs;
    lw::testing::WriteFile(path, content);
    return {};
  };
}

void SetMtime(const fs::path& p, int64_t unix_seconds) {
  // The first element is the access time and the second the modification time; eviction sorts by
  // the second.
  struct timeval tv[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TranscodeCacheTest, FillsOnceThenHitsWithoutFilling) {
  lw::testing::TempDir tmp;
  // The test creates none of these three levels, so the first fill has to make the whole path.
  const fs::path dir = tmp / "a" / "b" / "cache";
  TranscodeCache cache(dir.string(), 0);
  std::atomic<int> runs = 0;

  std::string seen_tmp;
  auto fill = [&](const Context& ctx, const std::string& path) -> Error {
    seen_tmp = path;
    // The temporary file exists, empty, owner-only, beside the final name.
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    return Writer("copy", &runs)(ctx, path);
  };
  auto first = cache.GetOrFill(Context::Background(), "rec-1", fill);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path, (dir / "rec-1.mp4").string());
  EXPECT_EQ(lw::testing::ReadFile(first->path), "copy");
  EXPECT_EQ(fs::path(seen_tmp).parent_path(), dir);
  EXPECT_TRUE(seen_tmp.starts_with((dir / "rec-1.").string()) && seen_tmp.ends_with(".tmp")) << seen_tmp;
  // These bits add up to 0750, the mode that DoFill passes to MkdirAll.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // This writer has other content and shares the counter: had it run, the file would read "other"
  // and runs would be 2.
  auto again = cache.GetOrFill(Context::Background(), "rec-1", Writer("other", &runs));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, first->path);
  EXPECT_EQ(lw::testing::ReadFile(again->path), "copy");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"rec-1.mp4"});
}

TEST(TranscodeCacheTest, EmptyFinishedFileIsFilledAgain) {
  lw::testing::TempDir tmp;
  TranscodeCache cache(tmp.path().string(), 0);
  // An empty finished file counts as absent, so the fill runs and its rename replaces this one.
  lw::testing::WriteFile(tmp / "rec.mp4", "");
  std::atomic<int> runs = 0;
  auto got = cache.GetOrFill(Context::Background(), "rec", Writer("fresh", &runs));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(lw::testing::ReadFile(tmp / "rec.mp4"), "fresh");
}

TEST(TranscodeCacheTest, KeyNamesTheFileByItsLastElement) {
  lw::testing::TempDir tmp;
  TranscodeCache cache((tmp / "c").string(), 0);
  // Only the last element "rec" is used, so the parent steps in the key cannot lead out of the
  // cache directory.
  auto got = cache.GetOrFill(Context::Background(), "../../etc/rec", Writer("x"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, (tmp / "c" / "rec.mp4").string());
  // "" and "/" come down to an empty name, ".." and "a/.." to "..". GetOrFill refuses these before
  // it touches the directory or calls the fill.
  for (std::string key : {"", "/", "..", "a/.."}) {
    auto bad = cache.GetOrFill(Context::Background(), key, Writer("x"));
    EXPECT_FALSE(bad) << key;
  }
}

TEST(TranscodeCacheTest, FailedFillLeavesNothingAndIsRetried) {
  lw::testing::TempDir tmp;
  TranscodeCache cache(tmp.path().string(), 0);
  const Error boom = Error::New("boom");
  std::string tmp_path;
  auto failing = [&](const Context&, const std::string& path) -> Error {
    tmp_path = path;
    // The partial file is not empty, so a publish by mistake would leave a file that later calls
    // take for a hit. The checks below want both names gone.
    lw::testing::WriteFile(path, "partial");
    return boom;
  };
  auto got = cache.GetOrFill(Context::Background(), "rec", failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boom);  // returned unchanged
  EXPECT_FALSE(fs::exists(tmp_path));
  EXPECT_TRUE(Names(tmp.path()).empty());

  std::atomic<int> runs = 0;
  auto retry = cache.GetOrFill(Context::Background(), "rec", Writer("ok", &runs));
  ASSERT_TRUE(retry);
  // The failed call left the in-flight table, so this request led a fill of its own instead of
  // getting the old error.
  EXPECT_EQ(runs, 1);
}

TEST(TranscodeCacheTest, ConcurrentRequestsShareOneFill) {
  lw::testing::TempDir tmp;
  TranscodeCache cache(tmp.path().string(), 0);
  std::atomic<int> runs = 0;
  std::atomic<bool> release = false;
  auto slow = [&](const Context&, const std::string& path) -> Error {
    ++runs;
    // Polls until released. The 60-second limit lets the threads end and be joined even if release
    // is never set.
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !release && std::chrono::steady_clock::now() < giveUp;)
      std::this_thread::sleep_for(1ms);
    lw::testing::WriteFile(path, "shared");
    return {};
  };
  constexpr int kRequests = 8;
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock.
  std::vector<platform::Result<CachedFile>> results(kRequests, platform::Fail(Error::New("unset")));
  std::vector<std::thread> threads;
  // i is captured by value, because the loop changes it while the threads run.
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] { results[i] = cache.GetOrFill(Context::Background(), "rec", slow); });
  // A request later than this pause would find either the running fill or the finished file, so
  // runs is 1 in both cases; the pause makes it likely that the waiting path is used.
  std::this_thread::sleep_for(100ms);  // let every request reach the cache
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, (tmp / "rec.mp4").string());
  }
}

TEST(TranscodeCacheTest, WaitersGetTheFillersErrorAndDifferentKeysRunApart) {
  lw::testing::TempDir tmp;
  TranscodeCache cache(tmp.path().string(), 0);
  const Error boom = Error::New("boom");
  std::atomic<int> runs = 0;
  std::atomic<bool> release = false;
  auto slow_fail = [&](const Context&, const std::string&) -> Error {
    ++runs;
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !release && std::chrono::steady_clock::now() < giveUp;)
      std::this_thread::sleep_for(1ms);
    return boom;
  };
  std::vector<platform::Result<CachedFile>> results(4, platform::Fail(Error::New("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = cache.GetOrFill(Context::Background(), "rec", slow_fail); });
  // Here the pause matters more: a failure leaves no file, so a request arriving after it would
  // start a second fill and runs would be 2.
  std::this_thread::sleep_for(50ms);
  // Another key is not held up by the fill in progress.
  auto other = cache.GetOrFill(Context::Background(), "other", Writer("x"));
  // The "rec" fill is still held open here, so this call returns promptly only if keys do not wait
  // for one another.
  EXPECT_TRUE(other);
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), boom);
  }
}

TEST(TranscodeCacheTest, WaiterLeavesWhenItsOwnContextEnds) {
  lw::testing::TempDir tmp;
  TranscodeCache cache(tmp.path().string(), 0);
  std::atomic<bool> started = false, release = false;
  auto slow = [&](const Context&, const std::string& path) -> Error {
    started = true;
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !release && std::chrono::steady_clock::now() < giveUp;)
      std::this_thread::sleep_for(1ms);
    lw::testing::WriteFile(path, "late");
    return {};
  };
  std::thread filler([&] { EXPECT_TRUE(cache.GetOrFill(Context::Background(), "rec", slow)); });
  // Waiting for started ensures that the filler leads the call for "rec". Otherwise the request
  // below could become the leader and run its own writer.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60); !started; std::this_thread::sleep_for(1ms))
    if (std::chrono::steady_clock::now() > giveUp) {
      // The filler must be released and joined before FAIL returns, since destroying a joinable
      // std::thread ends the process.
      release = true;
      filler.join();
      FAIL() << "the fill never started";
    }

  // The deadline belongs to the waiter alone; the fill runs under the background context and is
  // not cut short by it.
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 50ms);
  auto t0 = std::chrono::steady_clock::now();
  auto waited = cache.GetOrFill(ctx, "rec", Writer("never"));
  // 2 seconds is far above the 50 ms deadline and far below the 60 seconds that the fill could
  // hold out, so passing means that the waiter left by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(platform::Is(waited.error(), platform::ErrDeadlineExceeded)) << waited.error().message();
  release = true;
  filler.join();
  cancel();
}

TEST(TranscodeCacheTest, MkdirFailureIsReported) {
  lw::testing::TempDir tmp;
  // A regular file stands where a parent directory is needed, so the directory cannot be made.
  lw::testing::WriteFile(tmp / "file", "x");
  TranscodeCache cache((tmp / "file" / "cache").string(), 0);
  auto got = cache.GetOrFill(Context::Background(), "rec", Writer("x"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("cache mkdir: ")) << got.error().message();
}

// ---- Eviction ----------------------------------------------------------------

// A cache directory with four finished files of 100 bytes, oldest first,
// plus things that eviction leaves alone.
class EvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times one second apart make old1 the oldest and old4 the newest of the four. All lie in the
    // past, so a file written during a test is newer.
    int64_t t = 1'700'000'000;
    for (std::string name : {"old1.mp4", "old2.mp4", "old3.mp4", "old4.mp4"}) {
      lw::testing::WriteFile(tmp_ / name, std::string(100, 'x'));
      SetMtime(tmp_ / name, t++);
    }
    // Temporary files of fills (even one that died with its process) and
    // directories are neither counted nor removed.
    lw::testing::WriteFile(tmp_ / "dead.123456.tmp", std::string(1000, 'x'));
    // This time makes it the oldest file of all, and its 1000 bytes exceed each cap used below. If
    // eviction counted it, the totals would be wrong, and if it were a candidate it would go
    // first.
    SetMtime(tmp_ / "dead.123456.tmp", 1);
    fs::create_directory(tmp_ / "sub");
  }
  lw::testing::TempDir tmp_;
};

TEST_F(EvictionTest, OldestLeaveFirstUntilWithinCap) {
  // 4 x 100 + the new 100 = 500 against a cap of 250: the three oldest go.
  TranscodeCache cache(tmp_.path().string(), 250);
  auto got = cache.GetOrFill(Context::Background(), "new", Writer(std::string(100, 'n')));
  ASSERT_TRUE(got) << got.error().message();
  // After two removals 300 bytes are left, still over 250; the third leaves 200, so old4 stays.
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"dead.123456.tmp", "new.mp4", "old4.mp4", "sub"}));
}

TEST_F(EvictionTest, NewFileStaysWhenItAloneExceedsTheCap) {
  TranscodeCache cache(tmp_.path().string(), 150);
  // 800 bytes against 150: with all four old files gone the total is still 400, but the file just
  // published is skipped.
  auto got = cache.GetOrFill(Context::Background(), "huge", Writer(std::string(400, 'n')));
  ASSERT_TRUE(got);
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"dead.123456.tmp", "huge.mp4", "sub"}));
}

TEST_F(EvictionTest, WithinCapOrNoCapRemovesNothing) {
  // Zero and minus one mean no cap. With 500 the total of 400 + 100 is exactly at the cap, and
  // eviction starts only above it.
  for (int64_t cap : {int64_t{0}, int64_t{-1}, int64_t{500}}) {
    SCOPED_TRACE(cap);
    TranscodeCache cache(tmp_.path().string(), cap);
    std::string key = "k" + std::to_string(cap + 1);
    ASSERT_TRUE(cache.GetOrFill(Context::Background(), key, Writer(std::string(100, 'n'))));
    EXPECT_TRUE(fs::exists(tmp_ / "old1.mp4"));
    // Takes the total back to 400, so the next round starts from the same state.
    fs::remove(tmp_ / (key + ".mp4"));
  }
}

TEST_F(EvictionTest, CacheHitDoesNotRenewAFile) {
  TranscodeCache cache(tmp_.path().string(), 350);
  // A hit on the oldest file leaves its time alone, so it still goes first.
  ASSERT_TRUE(cache.GetOrFill(Context::Background(), "old1", Writer("unused")));
  // The lease of the hit ended with its statement, so old1 is not in use. 500 bytes against 350:
  // old1 and old2 go, leaving 300.
  ASSERT_TRUE(cache.GetOrFill(Context::Background(), "new", Writer(std::string(100, 'n'))));
  EXPECT_EQ(Names(tmp_.path()),
            (std::vector<std::string>{"dead.123456.tmp", "new.mp4", "old3.mp4", "old4.mp4", "sub"}));
}

// A file handed to a request stays while the request holds it, whatever
// fills publish meanwhile; once its last reader is done, eviction catches
// up with the cap.
TEST_F(EvictionTest, AFileInUseStaysUntilItsReadersAreDone) {
  TranscodeCache cache(tmp_.path().string(), 150);
  auto reading = cache.GetOrFill(Context::Background(), "old1", Writer("unused"));  // the oldest, now in use
  ASSERT_TRUE(reading) << reading.error().message();
  // A second hit takes a lease of its own, so old1.mp4 now has two readers.
  auto second = cache.GetOrFill(Context::Background(), "old1", Writer("unused"));
  ASSERT_TRUE(second);
  {
    // A fill of another key passes the cap: the oldest files not in use go.
    auto fresh = cache.GetOrFill(Context::Background(), "new", Writer(std::string(100, 'n')));
    // Eviction passes over old1, removes the other three and stops at 200 bytes, still over 150,
    // so old1 is remembered as passed over.
    ASSERT_TRUE(fresh) << fresh.error().message();
  }
  EXPECT_EQ(lw::testing::ReadFile(reading->path), std::string(100, 'x'));
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"dead.123456.tmp", "new.mp4", "old1.mp4", "sub"}));
  // Assigning an error destroys the CachedFile and its lease, which takes the count from 2 to 1.
  reading = platform::Fail(Error::New("done"));
  EXPECT_TRUE(fs::exists(tmp_ / "old1.mp4"));  // one reader left
  // The count reaches zero and the lease's deleter evicts again: 200 bytes against 150, so old1
  // goes and 100 remain. new.mp4 has no lease any more and stays because it is the newer one.
  second = platform::Fail(Error::New("done"));
  EXPECT_EQ(Names(tmp_.path()), (std::vector<std::string>{"dead.123456.tmp", "new.mp4", "sub"}));
}

}  // namespace
}  // namespace lw::playback
