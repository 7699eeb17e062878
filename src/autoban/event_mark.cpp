#include "autoban/event_mark.h"

#include <algorithm>

namespace qvx {

bool EventMark::isNew(const FailureEvent& e) const {
  return !set_ || (e.record > 0 && record_ > 0 && e.record > record_) || e.time > time_;
}

void EventMark::take(const FailureEvent& e) {
  record_ = std::max(record_, e.record);
  time_ = set_ ? std::max(time_, e.time) : e.time;
  set_ = true;
}

std::vector<const FailureEvent*> EventMark::takeNew(const std::vector<FailureEvent>& reading) {
  // Judged against the mark before this reading: its events are all different ones.
  std::vector<const FailureEvent*> fresh;
  for (const auto& e : reading)
    if (isNew(e)) fresh.push_back(&e);
  for (const auto* e : fresh) take(*e);
  return fresh;
}

}  // namespace qvx
