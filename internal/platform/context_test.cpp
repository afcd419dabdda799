/*
 * Exercises cancellation, deadlines, registrations, value lookup and the wait group through the
 * public interface. The deadline test uses the real timer thread, with bounds wide enough for a
 * slow machine.
 */
#include "internal/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The hour is far longer than the test, so only the parent's cancel can end the child.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().message(), "context canceled");
  // cancel() runs the callbacks on this thread before it returns, so no wait is needed.
  EXPECT_EQ(fired.load(), 1);
  cancel();  // a second cancel does nothing
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs at once.
  auto reg2 = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsContextAndWakesSleepers) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  // False because the context ends at 30 ms; the 5 s bound below only has to tell that from the
  // full 10 s.
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // A child never outlives its parent's deadline.
  auto [p, c1] = WithTimeout(Context::Background(), 1h);
  auto [ch, c2] = WithTimeout(p, 2h);
  // The child takes over the parent's time point itself, so the two are exactly equal.
  EXPECT_EQ(p.Deadline(), ch.Deadline());
  // A deadline in the past ends the context at once.
  auto [past, c3] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(Context, ReleasedRegistrationDoesNotFire) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool fired = false;
  { auto reg = ctx.OnDone([&] { fired = true; }); }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  // Keys are matched by address, so these objects, not their names, tell values apart.
  static const ContextKey kIP{"ip"};
  static const ContextKey kOther{"other"};
  auto base = Context::Background().WithValue(kIP, std::string("10.0.0.1"));
  auto [child, cancel] = WithCancel(base);
  auto shadow = child.WithValue(kIP, std::string("10.0.0.2"));
  ASSERT_NE(child.ValueAs<std::string>(kIP), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>(kIP), "10.0.0.1");
  EXPECT_EQ(*shadow.ValueAs<std::string>(kIP), "10.0.0.2");
  EXPECT_EQ(shadow.Value(kOther), nullptr);
  cancel();
  EXPECT_TRUE(shadow.Done());  // value contexts share their parent's end
}

TEST(Context, ManyShortChildrenOfLongParentDoNotAccumulate) {
  auto [root, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = WithTimeout(root, 1h);
    // Cancelling releases the child's registration with root, so root's callback map is empty
    // again after each turn.
    cc();
  }
  std::atomic<int> n{0};
  auto reg = root.OnDone([&] { n++; });
  cancel();
  EXPECT_EQ(n.load(), 1);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Counted before the thread starts, so Wait cannot see zero too soon.
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace lw::platform
