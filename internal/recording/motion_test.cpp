#include "internal/recording/motion.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lw::recording {
namespace {

using namespace std::chrono_literals;
using platform::Time;

// Noon of an arbitrary day plus an offset in seconds.
Time T(int secondsFromNoon) { return Time(std::chrono::seconds(1800000000 + secondsFromNoon)); }

Seg S(int from, int to) { return Seg{platform::UnixMilli(T(from)), T(from), T(to)}; }

// Decisions as "+start" (keep) or "-start" (discard), sorted.
std::vector<std::string> Words(std::vector<Decision> ds) {
  std::vector<std::string> out;
  for (const auto& d : ds)
    out.push_back((d.Keep ? "+" : "-") + std::to_string((d.StartMS - platform::UnixMilli(T(0))) / 1000));
  std::sort(out.begin(), out.end());
  return out;
}

using W = std::vector<std::string>;

TEST(MotionGateTest, PrerollAndPostrollAroundOneMotion) {
  // 5 s segments with boundaries at 11:59:47, :52, :57, 12:00:02, ...
  MotionGate g(5s, 15s);
  EXPECT_EQ(Words(g.OnSegmentClosed(S(-13, -8))), W{});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(-8, -3))), W{});
  // Motion at 12:00:00 keeps the held segment that ends after 11:59:55.
  EXPECT_EQ(Words(g.OnMotion(T(0))), W{"+-8"});
  // Every segment starting before 12:00:15 is kept as it closes; the one
  // from 11:59:47 is discarded once it is out of reach.
  EXPECT_EQ(Words(g.OnSegmentClosed(S(-3, 2))), (W{"+-3", "--13"}));
  EXPECT_EQ(Words(g.OnSegmentClosed(S(2, 7))), W{"+2"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(7, 12))), W{"+7"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(12, 17))), W{"+12"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(17, 22))), W{});
  EXPECT_EQ(g.Pending(), 1u);

  // A second motion at 12:00:10 extends keeping to starts before 12:00:25.
  EXPECT_EQ(Words(g.OnMotion(T(10))), W{"+17"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(22, 27))), W{"+22"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(27, 32))), W{});
  // A late report does not shorten the window but keeps what it reaches.
  EXPECT_EQ(Words(g.OnMotion(T(-60))), W{"+27"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(32, 37))), W{});
}

TEST(MotionGateTest, WithoutMotionOnlyTheNewestSegmentsStay) {
  MotionGate g(5s, 15s);
  int discarded = 0;
  for (int t = 0; t < 60; t += 5)
    for (const auto& d : g.OnSegmentClosed(S(t, t + 5))) {
      EXPECT_FALSE(d.Keep);
      ++discarded;
    }
  EXPECT_EQ(g.Pending(), 2u);
  EXPECT_EQ(discarded, 10);
  EXPECT_EQ(Words(g.Flush()), (W{"-50", "-55"}));
  EXPECT_EQ(g.Pending(), 0u);
}

TEST(MotionGateTest, ZeroPrerollHoldsOnlyTheNewest) {
  MotionGate g(0s, 10s);
  g.OnSegmentClosed(S(0, 5));
  EXPECT_EQ(Words(g.OnSegmentClosed(S(5, 10))), W{"-0"});
  // A motion after the held segment's end does not reach it.
  EXPECT_EQ(Words(g.OnMotion(T(10))), W{});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(10, 15))), (W{"+10", "-5"}));
  // One inside it does.
  MotionGate h(0s, 0s);
  h.OnSegmentClosed(S(0, 5));
  EXPECT_EQ(Words(h.OnMotion(T(4))), W{"+0"});
}

TEST(MotionGateTest, MirrorCopyPresentedAgainSharesTheFate) {
  MotionGate g(5s, 15s);
  EXPECT_EQ(Words(g.OnSegmentClosed(S(0, 5))), W{});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(0, 5))), W{});
  EXPECT_EQ(g.Pending(), 1u);
  EXPECT_EQ(Words(g.OnMotion(T(6))), W{"+0"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(5, 10))), W{"+5"});
  EXPECT_EQ(Words(g.OnSegmentClosed(S(5, 10))), W{"+5"});
  EXPECT_EQ(g.Pending(), 0u);
}

}  // namespace
}  // namespace lw::recording
