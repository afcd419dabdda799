// Object tracking and line/zone counting. Coordinates are those of the
// analyzer's boxes: fractions of the frame from its top-left corner.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/analytics/worker.h"

namespace lw::analytics {

using Point = std::array<double, 2>;

double iou(const BBox& a, const BBox& b);
Point centroid(const BBox& b);
// Which side of the directed line a->b the point p lies on (0 on the line).
double sideSign(Point a, Point b, Point p);
// Whether segment p1-p2 strictly crosses segment p3-p4.
bool segmentsIntersect(Point p1, Point p2, Point p3, Point p4);
// The even-odd rule; fewer than three points contain nothing.
bool pointInPolygon(Point p, const std::vector<Point>& polygon);
bool admitsClass(const std::vector<std::string>& classes, const std::string& label);

struct TrackedDet {
  Det det;
  int64_t TrackID = 0;
  Point Prev{}, Cur{};
};

struct RetiredTrack {
  int64_t TrackID = 0;
  std::string Label;
  Point Last{};
};

// The most tracks one pipeline keeps alive at once.
inline constexpr size_t kMaxLiveTracks = 1024;

// A greedy overlap tracker: per frame, detections continue the tracks of the
// same class they overlap most; the rest open new tracks; tracks not seen for
// longer than maxAge are retired. At most maxTracks tracks live at once: to
// make room for new ones, the tracks not continued in this frame that were
// seen longest ago are retired early. A frame is matched in time and memory
// bounded by its detections times the live tracks, both bounded.
class Tracker {
 public:
  Tracker(platform::Nanos maxAge, double iouThresh, size_t maxTracks = kMaxLiveTracks)
      : maxAge_(maxAge), iouThresh_(iouThresh), maxTracks_(maxTracks < 1 ? 1 : maxTracks) {}
  // One TrackedDet per detection, in order, for the first maxTracks
  // detections (the caller keeps frames smaller); retired ascending by id.
  void Step(platform::Time ts, const std::vector<Det>& dets, std::vector<TrackedDet>& tracked,
            std::vector<RetiredTrack>& retired);
  // The tracks alive now.
  size_t size() const { return tracks_.size(); }

 private:
  struct Track {
    int64_t id;
    std::string label;
    BBox box;
    Point centre;
    platform::Time lastSeen;
  };
  int64_t nextID_ = 0;
  std::map<int64_t, Track> tracks_;
  platform::Nanos maxAge_;
  double iouThresh_;
  size_t maxTracks_;
};

struct Line {
  std::string ID, Label;
  Point A{}, B{};
  std::vector<std::string> Classes;
};

struct Zone {
  std::string ID, Label;
  std::vector<Point> Polygon;
  std::vector<std::string> Classes;
};

void to_json(platform::Json& j, const Line& l);
void from_json(const platform::Json& j, Line& l);
void to_json(platform::Json& j, const Zone& z);
void from_json(const platform::Json& j, Zone& z);

struct CountEvent {
  std::string Kind;  // "line_crossing", "zone_enter", "zone_exit"
  std::string LineID, ZoneID;
  std::string Direction;  // "in" or "out" for crossings
  std::string Label;
  int64_t TrackID = 0;
  platform::Time TS{};
};

// Occupancy: zone id -> class label -> tracks inside.
using OccupancyMap = std::map<std::string, std::map<std::string, int64_t>>;

// Turns tracked centres into line crossings and zone entries and exits.
// Process runs on the pipeline's task; Occupancy may be read from any task.
class CountEngine {
 public:
  CountEngine(std::vector<Line> lines, std::vector<Zone> zones) : lines_(std::move(lines)), zones_(std::move(zones)) {}
  std::vector<CountEvent> Process(platform::Time ts, const std::vector<TrackedDet>& tracked,
                                  const std::vector<RetiredTrack>& retired);
  OccupancyMap Occupancy() const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::vector<Zone> zones_;
  std::map<int64_t, std::map<std::string, double>> lineSide_;
  std::map<int64_t, std::map<std::string, bool>> zoneIn_;
  std::map<int64_t, std::string> label_;
};

// One cooldown gate over frame times: the first observation passes, a later
// one only when at least the cooldown has passed since the last one let
// through; a cooldown of zero or less lets all through.
class Debouncer {
 public:
  explicit Debouncer(platform::Nanos cooldown) : cooldown_(cooldown) {}
  bool Observe(platform::Time at);

 private:
  platform::Nanos cooldown_;
  platform::Time last_{};
  bool primed_ = false;
};

}  // namespace lw::analytics
