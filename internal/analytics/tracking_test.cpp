// Tracking, counting and the cooldown gate.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/analytics/tracking.h"

namespace lw::analytics {
namespace {

using namespace std::chrono_literals;

platform::Time T(double secs) {
  return platform::Time(std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(1.7e9 + secs)));
}

Det D(std::string label, double x, double y, double w = 0.1, double h = 0.1) {
  Det d;
  d.Label = std::move(label);
  d.Box = {x, y, w, h};
  return d;
}

TEST(Geometry, Table) {
  EXPECT_DOUBLE_EQ(iou({0, 0, 1, 1}, {0, 0, 1, 1}), 1);
  EXPECT_DOUBLE_EQ(iou({0, 0, 1, 1}, {1, 0, 1, 1}), 0);  // touching edges
  EXPECT_NEAR(iou({0, 0, 2, 1}, {1, 0, 2, 1}), 1.0 / 3, 1e-12);
  EXPECT_TRUE(segmentsIntersect({0.5, 0.4}, {0.5, 0.6}, {0, 0.5}, {1, 0.5}));
  EXPECT_FALSE(segmentsIntersect({1.5, 0.4}, {1.5, 0.6}, {0, 0.5}, {1, 0.5}));
  EXPECT_FALSE(segmentsIntersect({0.5, 0.5}, {0.5, 0.6}, {0, 0.5}, {1, 0.5}));  // touching an end
  std::vector<Point> sq = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_TRUE(pointInPolygon({0.5, 0.5}, sq));
  EXPECT_FALSE(pointInPolygon({1.5, 0.5}, sq));
  EXPECT_FALSE(pointInPolygon({0.5, 0.5}, {{0, 0}, {1, 1}}));
}

TEST(Tracker, MatchingRules) {
  Tracker tr(2s, 0.3);
  std::vector<TrackedDet> td;
  std::vector<RetiredTrack> rt;
  tr.Step(T(0), {D("person", 0, 0, 0.2, 0.2), D("person", 0.5, 0.5, 0.2, 0.2)}, td, rt);
  ASSERT_EQ(td.size(), 2u);
  EXPECT_EQ(td[0].TrackID, 1);
  EXPECT_EQ(td[1].TrackID, 2);
  // Two detections overlap track 1; the closer one continues it. A car on
  // top of track 2 never continues a person's track.
  tr.Step(T(0.5), {D("person", 0.05, 0, 0.2, 0.2), D("person", 0.01, 0, 0.2, 0.2), D("car", 0.5, 0.5, 0.2, 0.2)}, td, rt);
  EXPECT_EQ(td[0].TrackID, 3);
  EXPECT_EQ(td[1].TrackID, 1);
  EXPECT_EQ(td[2].TrackID, 4);
  EXPECT_DOUBLE_EQ(td[1].Prev[0], 0.1);
  EXPECT_DOUBLE_EQ(td[1].Cur[0], 0.11);
  EXPECT_TRUE(rt.empty());
  // Track 2 was last seen at 0 s: exactly 2 s later it stays, later it goes.
  tr.Step(T(2.0), {D("person", 0.01, 0, 0.2, 0.2)}, td, rt);
  EXPECT_TRUE(rt.empty());
  tr.Step(T(2.6), {D("person", 0.01, 0, 0.2, 0.2)}, td, rt);
  ASSERT_EQ(rt.size(), 3u);  // 2 (seen at 0), 3 and 4 (seen at 0.5)
  EXPECT_EQ(rt[0].TrackID, 2);
  EXPECT_EQ(rt[0].Label, "person");
}

TEST(Tracker, LiveTracksAreCappedByRetiringTheLongestUnseen) {
  Tracker tr(60s, 0.3, 100);
  std::vector<TrackedDet> td;
  std::vector<RetiredTrack> rt;
  // Frames of 40 boxes that overlap nothing seen before: every one opens a
  // track, and the track age alone would keep them all for a minute.
  auto frame = [](int n) {
    std::vector<Det> dets;
    for (int i = 0; i < 40; ++i) dets.push_back(D("person", 0.02 * (i % 40), 0.1 * n, 0.01, 0.01));
    return dets;
  };
  std::vector<int64_t> retiredIDs;
  for (int n = 0; n < 5; ++n) {
    tr.Step(T(n), frame(n), td, rt);
    ASSERT_EQ(td.size(), 40u);
    EXPECT_LE(tr.size(), 100u);
    for (const auto& r : rt) retiredIDs.push_back(r.TrackID);
    EXPECT_TRUE(std::is_sorted(rt.begin(), rt.end(),
                               [](const RetiredTrack& a, const RetiredTrack& b) { return a.TrackID < b.TrackID; }));
  }
  EXPECT_EQ(tr.size(), 100u);
  // 200 tracks opened, 100 alive: the first 100, seen longest ago, retired.
  std::vector<int64_t> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i + 1;
  EXPECT_EQ(retiredIDs, want);

  // A track continued in this frame is never the one made room with.
  std::vector<Det> again = frame(4);
  again.push_back(D("person", 0.5, 0.95, 0.01, 0.01));
  tr.Step(T(5), again, td, rt);
  ASSERT_EQ(rt.size(), 1u);
  EXPECT_EQ(rt[0].TrackID, 101);  // seen at 2 s, the oldest left
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(td[i].TrackID, 161 + static_cast<int64_t>(i));
}

TEST(Tracker, AFloodOfIdenticalBoxesStaysBounded) {
  Tracker tr(2s, 0.3);
  std::vector<TrackedDet> td;
  std::vector<RetiredTrack> rt;
  std::vector<Det> flood(6000, D("person", 0.4, 0.4, 0.2, 0.2));
  for (int n = 0; n < 3; ++n) {
    tr.Step(T(n * 0.5), flood, td, rt);
    EXPECT_EQ(td.size(), kMaxLiveTracks);  // the rest of the frame is not tracked
    EXPECT_EQ(tr.size(), kMaxLiveTracks);
  }
}

TEST(CountEngine, LinesZonesAndOccupancy) {
  Line l{"l1", "door", {0, 0.5}, {1, 0.5}, {}};
  Line vehiclesOnly{"l2", "", {0, 0.5}, {1, 0.5}, {"car"}};
  Zone z1{"z1", "", {{0, 0}, {0.3, 0}, {0.3, 0.3}, {0, 0.3}}, {}};
  Zone z2{"z2", "", {{0.7, 0.7}, {1, 0.7}, {1, 1}}, {}};
  CountEngine ce({l, vehiclesOnly}, {z1, z2});
  auto td = [](int64_t id, Point prev, Point cur) {
    TrackedDet t;
    t.det.Label = "person";
    t.TrackID = id;
    t.Prev = prev;
    t.Cur = cur;
    return t;
  };
  auto ev = ce.Process(T(0), {td(1, {0.5, 0.4}, {0.5, 0.4}), td(2, {0.1, 0.1}, {0.1, 0.1})}, {});
  ASSERT_EQ(ev.size(), 1u);  // first sighting: no crossing, but the zone entry
  EXPECT_EQ(ev[0].Kind, "zone_enter");
  EXPECT_EQ(ev[0].ZoneID, "z1");
  EXPECT_EQ(ce.Occupancy(), (OccupancyMap{{"z1", {{"person", 1}}}, {"z2", {}}}));

  ev = ce.Process(T(1), {td(1, {0.5, 0.4}, {0.5, 0.6})}, {});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "line_crossing");
  EXPECT_EQ(ev[0].LineID, "l1");
  EXPECT_EQ(ev[0].Direction, "in");
  ev = ce.Process(T(2), {td(1, {0.5, 0.6}, {0.5, 0.5})}, {});  // on the line: nothing recorded
  EXPECT_TRUE(ev.empty());
  ev = ce.Process(T(3), {td(1, {0.5, 0.5}, {0.5, 0.4})}, {});
  EXPECT_TRUE(ev.empty()) << "the last step only touches the line";
  ev = ce.Process(T(4), {td(1, {1.5, 0.4}, {1.5, 0.6})}, {});
  EXPECT_TRUE(ev.empty()) << "beyond the segment's end";
  ev = ce.Process(T(5), {}, {{2, "person", {0.1, 0.1}}});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, "zone_exit");
  EXPECT_EQ(ev[0].TS, T(5));
  EXPECT_EQ(ce.Occupancy(), (OccupancyMap{{"z1", {}}, {"z2", {}}}));
}

TEST(Debouncer, CooldownInFrameTime) {
  Debouncer d(15s);
  std::vector<bool> got;
  for (double t : {0.0, 10.0, 15.0, 20.0, 14.0}) got.push_back(d.Observe(T(t)));
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, false, false}));
  Debouncer open(0s);
  EXPECT_TRUE(open.Observe(T(0)));
  EXPECT_TRUE(open.Observe(T(0)));
}

}  // namespace
}  // namespace lw::analytics
