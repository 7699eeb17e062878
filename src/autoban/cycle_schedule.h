#pragma once
// When the auto-ban loop runs its next cycle: 30 s after the end of the previous one, or
// sooner when new failed logons were logged, but never two cycles at once and no early
// cycle sooner than 2 s after the start of the previous early one (a periodic cycle does
// not hold up the early one a failure asks for). Times are milliseconds of a monotonic
// clock; not thread-safe (the loop guards it).
#include <cstdint>

namespace qvx {

class CycleSchedule {
 public:
  static constexpr int64_t kPeriodMs = 30'000;
  static constexpr int64_t kEarlyGapMs = 2'000;

  explicit CycleSchedule(int64_t startMs) : lastEnd_(startMs) {}

  // Events arrived: the next cycle may come early.
  void wake() { woken_ = true; }
  // A cycle starts now; what it will read includes everything logged before.
  void cycleStarted(int64_t nowMs);
  void cycleEnded(int64_t nowMs);

  bool running() const { return running_; }
  // The moment the next cycle is due (meaningless while one runs).
  int64_t nextCycleAt() const;
  // Whether a cycle is due now.
  bool due(int64_t nowMs) const { return !running_ && nowMs >= nextCycleAt(); }

 private:
  int64_t lastEnd_;
  int64_t lastEarlyStart_ = INT64_MIN / 2;
  bool woken_ = false;
  bool running_ = false;
};

}  // namespace qvx
