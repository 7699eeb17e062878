/*
 * Works out when the next cycle is due from the last end and early start.
 */
#include "autoban/cycle_schedule.h"

#include <algorithm>

namespace qvx {

void CycleSchedule::cycleStarted(int64_t nowMs) {
  if (woken_ && nowMs < lastEnd_ + kPeriodMs) lastEarlyStart_ = nowMs;
  running_ = true;
  woken_ = false;
}

void CycleSchedule::cycleEnded(int64_t nowMs) {
  running_ = false;
  lastEnd_ = nowMs;
}

int64_t CycleSchedule::nextCycleAt() const {
  int64_t periodic = lastEnd_ + kPeriodMs;
  if (!woken_) return periodic;
  // After a wake, last end 10,000 and early start 9,000 give 11,000, not 40,000.
  return std::min(periodic, std::max(lastEnd_, lastEarlyStart_ + kEarlyGapMs));
}

}  // namespace qvx
