#pragma once
// The one source of time, so tests can move it.
#include <cstdint>

namespace qvx {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t unixMillis() const = 0;
  int64_t unixSeconds() const;
};

// The wall clock.
const Clock& systemClock();

// A clock that only moves when told; for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t millis) : millis_(millis) {}
  int64_t unixMillis() const override { return millis_; }
  void set(int64_t millis) { millis_ = millis; }
  void advanceSeconds(int64_t s) { millis_ += s * 1000; }

 private:
  int64_t millis_;
};

}  // namespace qvx
