/*
 * Follows labelled boxes from frame to frame and turns their movement into line and zone events.
 * Tracker::Step matches a frame's detections to the live tracks by box overlap and fills two
 * lists, the tracked detections and the retired tracks, which CountEngine::Process takes as its
 * input. Process keeps its own state by track id and drops it when a track is listed as retired,
 * so the results of each Step have to reach it, in frame order. The geometry helpers serve both
 * classes, and the JSON functions at the end convert the configured lines and zones, throwing type
 * errors on malformed input.
 */
#include "internal/analytics/tracking.h"

#include <algorithm>
#include <unordered_set>

namespace lw::analytics {

// Shared area over combined area. For {0, 0, 2, 1} and {1, 0, 2, 1} the overlap is 1 by 1, the
// union 2 + 2 - 1 = 3, and the result 1/3.
double iou(const BBox& a, const BBox& b) {
  double iw = std::min(a.X + a.W, b.X + b.W) - std::max(a.X, b.X);
  double ih = std::min(a.Y + a.H, b.Y + b.H) - std::max(a.Y, b.Y);
  // Boxes apart on both axes would give two negative extents with a positive product. A box
  // without width or height also ends here, before the division.
  if (iw <= 0 || ih <= 0) return 0;
  double inter = iw * ih;
  return inter / (a.W * a.H + b.W * b.H - inter);
}

Point centroid(const BBox& b) { return {b.X + b.W / 2, b.Y + b.H / 2}; }

// The cross product of b - a and p - a. With y growing downwards, the line (0, 0.5) to (1, 0.5)
// gives +0.1 for (0.5, 0.6), a point below it in the picture.
double sideSign(Point a, Point b, Point p) { return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]); }

namespace {
// Zero is opposite to nothing, which is what makes segmentsIntersect strict about touching ends.
bool opposite(double x, double y) { return (x > 0 && y < 0) || (x < 0 && y > 0); }
}  // namespace

// Both tests are needed: a step from (1.5, 0.4) to (1.5, 0.6) changes sides of the line through
// (0, 0.5) and (1, 0.5), but passes beyond the segment's end.
bool segmentsIntersect(Point p1, Point p2, Point p3, Point p4) {
  return opposite(sideSign(p3, p4, p1), sideSign(p3, p4, p2)) && opposite(sideSign(p1, p2, p3), sideSign(p1, p2, p4));
}

bool pointInPolygon(Point p, const std::vector<Point>& poly) {
  if (poly.size() < 3) return false;
  bool inside = false;
  // j trails i by one and starts at the last point, so the closing edge is tested too.
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const auto& a = poly[i];
    const auto& b = poly[j];
    // Flips for each edge crossed by a ray from p towards larger x. Comparing with > on both ends
    // counts a shared corner once and skips horizontal edges, so the divisor is not zero.
    if ((a[1] > p[1]) != (b[1] > p[1]) && p[0] < (b[0] - a[0]) * (p[1] - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
  }
  return inside;
}

// An empty list means no filter, not that nothing is admitted.
bool admitsClass(const std::vector<std::string>& classes, const std::string& label) {
  return classes.empty() || std::find(classes.begin(), classes.end(), label) != classes.end();
}

void Tracker::Step(platform::Time ts, const std::vector<Det>& all, std::vector<TrackedDet>& tracked,
                   std::vector<RetiredTrack>& retired) {
  // Detections past the cap get no entry in tracked.
  const size_t n = std::min(all.size(), maxTracks_);
  struct Cand {
    int64_t trackID;
    size_t detIdx;
    double score;
  };
  // Both sides are bounded (n and the live tracks), so are the candidates.
  std::vector<Cand> cands;
  for (const auto& [id, t] : tracks_)
    for (size_t i = 0; i < n; ++i) {
      if (all[i].Label != t.label) continue;
      double s = iou(t.box, all[i].Box);
      if (s >= iouThresh_) cands.push_back({id, i, s});
    }
  // Best overlap first, so the greedy pass below gives each pair its turn by score. The tie-breaks
  // on detection and track id make the result repeatable.
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.detIdx != b.detIdx) return a.detIdx < b.detIdx;
    return a.trackID < b.trackID;
  });
  // 0 can stand for unassigned because ids are handed out from 1.
  std::vector<int64_t> assigned(n, 0);
  std::unordered_set<int64_t> trackTaken;
  size_t fresh = n;
  for (const auto& c : cands) {
    if (assigned[c.detIdx] != 0 || trackTaken.contains(c.trackID)) continue;
    assigned[c.detIdx] = c.trackID;
    trackTaken.insert(c.trackID);
    --fresh;
  }
  retired.clear();
  // Room for the new tracks: the tracks not continued now that were seen
  // longest ago (then the lowest ids) go first. There are always enough of
  // them, since this frame continues at most n - fresh tracks.
  if (tracks_.size() + fresh > maxTracks_) {
    // With a cap of 100, 100 live tracks and 41 detections of which 40 continue a track, fresh is
    // 1 and one idle track has to go.
    size_t excess = tracks_.size() + fresh - maxTracks_;
    std::vector<std::pair<platform::Time, int64_t>> idle;
    idle.reserve(tracks_.size() - trackTaken.size());
    for (const auto& [id, t] : tracks_)
      if (!trackTaken.contains(id)) idle.emplace_back(t.lastSeen, id);
    excess = std::min(excess, idle.size());
    // Pairs compare by last-seen time, then by id; only the first excess entries need to be in
    // order.
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(excess), idle.end());
    for (size_t i = 0; i < excess; ++i) {
      auto it = tracks_.find(idle[i].second);
      retired.push_back({it->first, it->second.label, it->second.centre});
      tracks_.erase(it);
    }
  }
  tracked.clear();
  tracked.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Point c = centroid(all[i].Box);
    if (int64_t id = assigned[i]; id != 0) {
      auto& t = tracks_.at(id);
      // Read before the centre is overwritten: CountEngine tests the step from prev to c against
      // the lines.
      Point prev = t.centre;
      t.box = all[i].Box;
      t.centre = c;
      t.lastSeen = ts;
      tracked.push_back({all[i], id, prev, c});
    } else {
      int64_t id2 = ++nextID_;
      tracks_[id2] = Track{id2, all[i].Label, all[i].Box, c, ts};
      // A new track has not moved yet, so both positions are the same.
      tracked.push_back({all[i], id2, c, c});
    }
  }
  for (auto it = tracks_.begin(); it != tracks_.end();) {  // ascending id
    // Strictly greater: a track unseen for exactly maxAge_ stays.
    if (ts - it->second.lastSeen > maxAge_) {
      retired.push_back({it->first, it->second.label, it->second.centre});
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
  // Tracks retired to make room were added by last-seen time, ahead of the aged ones, so the list
  // needs sorting by id.
  std::sort(retired.begin(), retired.end(),
            [](const RetiredTrack& a, const RetiredTrack& b) { return a.TrackID < b.TrackID; });
}

std::vector<CountEvent> CountEngine::Process(platform::Time ts, const std::vector<TrackedDet>& tracked,
                                             const std::vector<RetiredTrack>& retired) {
  std::lock_guard lk(mu_);
  std::vector<CountEvent> out;
  for (const auto& t : tracked) {
    const std::string& label = t.det.Label;
    // Kept for Occupancy, which has only track ids to go by.
    label_[t.TrackID] = label;
    for (const auto& l : lines_) {
      if (!admitsClass(l.Classes, label)) continue;
      double side = sideSign(l.A, l.B, t.Cur);
      // A centre exactly on the line has no side; the last remembered one stays.
      if (side == 0) continue;
      auto& sides = lineSide_[t.TrackID];
      auto it = sides.find(l.ID);
      bool had = it != sides.end();
      double prev = had ? it->second : 0;
      sides[l.ID] = side;
      // The sign change gives the direction, and the segment test limits the crossing to the drawn
      // stretch. Moving from (0.5, 0.4) to (0.5, 0.6) over (0, 0.5) to (1, 0.5) takes side from
      // -0.1 to 0.1, so the event is "in".
      if (had && prev * side < 0 && segmentsIntersect(t.Prev, t.Cur, l.A, l.B))
        out.push_back({"line_crossing", l.ID, "", side > 0 ? "in" : "out", label, t.TrackID, ts});
    }
    for (const auto& z : zones_) {
      if (!admitsClass(z.Classes, label)) continue;
      bool inside = pointInPolygon(t.Cur, z.Polygon);
      auto& flags = zoneIn_[t.TrackID];
      // No flag yet counts as outside, so a track first seen inside a zone raises zone_enter.
      bool was = flags.count(z.ID) ? flags[z.ID] : false;
      flags[z.ID] = inside;
      if (inside && !was) out.push_back({"zone_enter", "", z.ID, "", label, t.TrackID, ts});
      if (was && !inside) out.push_back({"zone_exit", "", z.ID, "", label, t.TrackID, ts});
    }
  }
  // A track that vanishes inside a zone still gets its zone_exit, which balances the earlier
  // entry. Its state must go afterwards, or Occupancy would keep counting it.
  for (const auto& r : retired) {
    if (auto it = zoneIn_.find(r.TrackID); it != zoneIn_.end())
      for (const auto& [zone, in] : it->second)
        if (in) out.push_back({"zone_exit", "", zone, "", r.Label, r.TrackID, ts});
    zoneIn_.erase(r.TrackID);
    lineSide_.erase(r.TrackID);
    label_.erase(r.TrackID);
  }
  return out;
}

OccupancyMap CountEngine::Occupancy() const {
  std::lock_guard lk(mu_);
  OccupancyMap out;
  // Indexing creates the entry, so empty zones are listed too.
  for (const auto& z : zones_) out[z.ID];
  for (const auto& [track, zones] : zoneIn_) {
    auto lit = label_.find(track);
    std::string label = lit == label_.end() ? "" : lit->second;
    for (const auto& [zone, in] : zones)
      if (in) out[zone][label]++;
  }
  return out;
}

bool Debouncer::Observe(platform::Time at) {
  if (cooldown_ <= platform::Nanos::zero()) return true;
  // last_ moves only when an observation passes. A time before last_ gives a negative difference
  // and is held back: with 15 s, the times 0, 10, 15, 20, 14 pass at 0 and 15.
  if (primed_ && at - last_ < cooldown_) return false;
  primed_ = true;
  last_ = at;
  return true;
}

namespace {
platform::Json pointJson(Point p) { return platform::Json::array({p[0], p[1]}); }
Point pointOf(const platform::Json& j) {
  if (!j.is_array() || j.size() != 2) throw platform::Json::type_error::create(302, "point must be [x, y]", &j);
  return {j[0].get<double>(), j[1].get<double>()};
}
void classesFrom(const platform::Json& j, std::vector<std::string>& out) {
  if (auto it = j.find("classes"); it != j.end() && !it->is_null()) it->get_to(out);
}
void optText(const platform::Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace

void to_json(platform::Json& j, const Line& l) {
  j = platform::Json::object();
  j["id"] = l.ID;
  j["label"] = l.Label;
  j["a"] = pointJson(l.A);
  j["b"] = pointJson(l.B);
  // Left out when empty; from_json then leaves the list empty, which again admits each label.
  if (!l.Classes.empty()) j["classes"] = l.Classes;
}

void from_json(const platform::Json& j, Line& l) {
  if (!j.is_object()) throw platform::Json::type_error::create(302, "line must be an object", &j);
  optText(j, "id", l.ID);
  optText(j, "label", l.Label);
  if (auto it = j.find("a"); it != j.end() && !it->is_null()) l.A = pointOf(*it);
  if (auto it = j.find("b"); it != j.end() && !it->is_null()) l.B = pointOf(*it);
  classesFrom(j, l.Classes);
}

void to_json(platform::Json& j, const Zone& z) {
  j = platform::Json::object();
  j["id"] = z.ID;
  j["label"] = z.Label;
  auto poly = platform::Json::array();
  for (const auto& p : z.Polygon) poly.push_back(pointJson(p));
  j["polygon"] = poly;
  if (!z.Classes.empty()) j["classes"] = z.Classes;
}

void from_json(const platform::Json& j, Zone& z) {
  if (!j.is_object()) throw platform::Json::type_error::create(302, "zone must be an object", &j);
  optText(j, "id", z.ID);
  optText(j, "label", z.Label);
  if (auto it = j.find("polygon"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw platform::Json::type_error::create(302, "polygon must be an array", &*it);
    for (const auto& p : *it) z.Polygon.push_back(pointOf(p));
  }
  classesFrom(j, z.Classes);
}

}  // namespace lw::analytics
