/*
 * Turns closed segments and motion reports into keep or discard decisions, which the caller
 * receives and this code does not carry out. Undecided segments wait in pending_ and leave it once
 * decided. OnMotion moves recordUntil_ forward for OnSegmentClosed to test, which in turn advances
 * latestEnd_, the base of Sweep's cutoff.
 */
#include "internal/recording/motion.h"

namespace lw::recording {

MotionGate::MotionGate(platform::Nanos preroll, platform::Nanos postroll)
    : preroll_(preroll), postroll_(postroll) {}

std::vector<Decision> MotionGate::OnSegmentClosed(const Seg& seg) {
  std::vector<Decision> out;
  if (!latestEnd_ || seg.End > *latestEnd_) latestEnd_ = seg.End;
  if (recordUntil_ && seg.Start < *recordUntil_) {
    // A copy presented again (the mirror of a segment) after an earlier
    // hold is decided together with it.
    pending_.erase(seg.StartMS);
    out.push_back(Decision{seg.StartMS, true});
  } else {
    // Overwrites an entry with the same start, so both copies get one decision.
    pending_[seg.StartMS] = seg;
  }
  for (const Decision& d : Sweep()) out.push_back(d);
  return out;
}

std::vector<Decision> MotionGate::Sweep() {
  std::vector<Decision> out;
  if (!latestEnd_) return out;
  const platform::Time limit = *latestEnd_ - preroll_;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Strict: with a 5 s pre-roll and newest end 20, an end of 15 stays and 14 goes.
    if (it->second.End < limit) {
      out.push_back(Decision{it->first, false});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Decision> MotionGate::OnMotion(platform::Time at) {
  std::vector<Decision> out;
  const platform::Time until = at + postroll_;
  if (!recordUntil_ || until > *recordUntil_) recordUntil_ = until;
  const platform::Time from = at - preroll_;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.End > from) {
      out.push_back(Decision{it->first, true});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Decision> MotionGate::Flush() {
  std::vector<Decision> out;
  out.reserve(pending_.size());
  for (const auto& [start, seg] : pending_) out.push_back(Decision{start, false});
  // recordUntil_ survives, so a motion window still open keeps later segments.
  pending_.clear();
  return out;
}

}  // namespace lw::recording
