#pragma once
// How far the events of one log have been taken into account, so that readings which
// overlap take each event once.
#include <cstdint>
#include <vector>

#include "events/security_log.h"

namespace qvx {

// How much further back than its own window a reading of a log may find events: an event is
// written a little after the moment it records, and a reading measures its window from its
// own start. Marks and spans allow for it; what is read again is not taken twice.
inline constexpr int64_t kReadOverlapSeconds = 600;

// The newest of the events taken so far: the highest record number and the latest time.
// An event is new when its record number is higher, or its time later (a cleared log
// numbers its events from 1 again); an event taken before is neither.
class EventMark {
 public:
  bool isNew(const FailureEvent& e) const;
  void take(const FailureEvent& e);
  // The events of a reading that are new, all of them taken.
  std::vector<const FailureEvent*> takeNew(const std::vector<FailureEvent>& reading);
  bool empty() const { return !set_; }
  // The latest time taken, in 100 ns units since 1970 (UTC).
  int64_t newestTime() const { return time_; }

 private:
  int64_t record_ = 0, time_ = 0;
  bool set_ = false;
};

}  // namespace qvx
