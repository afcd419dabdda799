/*
 * Exercises the channel from one thread for order, closing and ended contexts, and from several
 * for blocking, waking and throughput. Blocking is observed by a short sleep followed by a check
 * that the other thread has not moved on; waking is then bounded by one second or by a join that
 * must return.
 */
#include "internal/platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lw::platform {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FIFOThenClosedAndDrained) {
  Channel<std::unique_ptr<int>> ch;  // move-only items
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.Send(std::make_unique<int>(i)));
  ch.Close();
  EXPECT_FALSE(ch.Send(std::make_unique<int>(9)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  for (int i = 0; i < 3; ++i) {
    auto v = ch.Recv(Context::Background());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, i);
  }
  EXPECT_FALSE(ch.Recv(Context::Background()).has_value());
  EXPECT_FALSE(ch.TryRecv().has_value());
  ch.Close();  // again: no effect
  EXPECT_TRUE(ch.Closed());
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(3));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  // Taking 1 frees a place and wakes the producer, which appends 3 behind 2. The join must come
  // before the size check, as until then the queue may hold one item or two.
  EXPECT_EQ(ch.TryRecv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
}

// A sender on a full channel and a receiver on an empty one both block, and either way of ending
// the wait must release both with a failure.
TEST(Channel, WaitersWakeOnCloseAndContextEnd) {
  struct Case {
    const char* name;
    bool cancel;  // end the context instead of closing
  };
  for (const Case& c : {Case{"close", false}, Case{"cancel", true}}) {
    Channel<int> full(1);
    ASSERT_TRUE(full.TrySend(0));
    Channel<int> empty(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> returned{0};
    std::thread sender([&, ctx = ctx] {
      EXPECT_FALSE(full.Send(ctx, 1));
      ++returned;
    });
    std::thread receiver([&, ctx = ctx] {
      EXPECT_FALSE(empty.Recv(ctx).has_value());
      ++returned;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(returned.load(), 0) << c.name;
    auto start = Clock::now();
    if (c.cancel) {
      cancel();
    } else {
      full.Close();
      empty.Close();
    }
    sender.join();
    receiver.join();
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
    // Only the original 0 is there: the sender that was woken must not have added its 1.
    EXPECT_EQ(full.TryRecv(), 0) << c.name;  // the queued item survives
  }
}

TEST(Channel, EndedContextStillTakesReadyItems) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(ctx, 5));   // room now: no wait needed
  EXPECT_FALSE(ch.Send(ctx, 6));  // full and ended: gives up at once
  EXPECT_EQ(ch.Recv(ctx), 5);
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  auto [tctx, tcancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ch.Recv(tctx).has_value());
  // The channel is still open, so the empty result came from the deadline, and the context's error
  // says so.
  EXPECT_EQ(tctx.Err(), ErrDeadlineExceeded);
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 5000, kConsumers = 3;
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      // The loop ends only when the channel is closed and drained, so items still queued at the
      // close are counted too.
      while (auto v = ch.Recv(Context::Background())) {
        sum += *v;
        ++count;
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Producer p sends p * 5000 + 1 to p * 5000 + 5000, so together the four send each number
      // from 1 to 20000 once.
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  for (auto& t : producers) t.join();
  // Closing before the producers have finished would make their remaining sends fail; not closing
  // at all would leave the consumers waiting forever.
  ch.Close();
  for (auto& t : consumers) t.join();
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  // For n = 20000 the sum is 200010000. Together with the count it also reveals an item lost while
  // another was delivered twice.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace lw::platform
