// The motion gate: which held-back segments of a camera recording in motion
// mode are kept (indexed) and which are discarded (deleted).
//
// Every closed segment is held until a motion report decides its fate. A
// held segment that ends within the pre-roll before a motion is kept; every
// segment that starts before the latest motion time plus the post-roll is
// kept as it closes; a held segment whose end falls more than the pre-roll
// behind the newest segment's end can no longer be reached by any later
// pre-roll and is discarded.
//
// A MotionGate is not synchronised: its owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/time.h"

namespace lw::recording {

// One closed segment as the gate sees it, keyed by its start in Unix
// milliseconds.
struct Seg {
  int64_t StartMS = 0;
  platform::Time Start{};
  platform::Time End{};
};

// Keep (register) or discard (delete) the segment that starts at StartMS.
struct Decision {
  int64_t StartMS = 0;
  bool Keep = false;
};

class MotionGate {
 public:
  MotionGate(platform::Nanos preroll, platform::Nanos postroll);

  // Notes motion at `at`: extends keeping to segments that start before
  // at + post-roll (never shortening it) and keeps every held segment that
  // ends after at - pre-roll.
  std::vector<Decision> OnMotion(platform::Time at);
  // A segment closed: kept at once inside the motion window, else held;
  // then held segments too old for any pre-roll are discarded.
  std::vector<Decision> OnSegmentClosed(const Seg& seg);
  // Discards every held segment that ended before the newest end minus the
  // pre-roll.
  std::vector<Decision> Sweep();
  // Discards every held segment.
  std::vector<Decision> Flush();

  size_t Pending() const { return pending_.size(); }

 private:
  platform::Nanos preroll_;
  platform::Nanos postroll_;
  std::optional<platform::Time> recordUntil_;
  std::map<int64_t, Seg> pending_;
  std::optional<platform::Time> latestEnd_;
};

}  // namespace lw::recording
