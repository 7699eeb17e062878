#include "util/clock.h"

#include <chrono>

namespace qvx {

int64_t Clock::unixSeconds() const {
  int64_t ms = unixMillis();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

namespace {
class SystemClock : public Clock {
 public:
  int64_t unixMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace qvx
