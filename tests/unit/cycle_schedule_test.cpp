// When the auto-ban loop's next cycle is due: the period, and early cycles on new events.
#include <gtest/gtest.h>

#include "autoban/cycle_schedule.h"

namespace qvx {
namespace {

TEST(CycleSchedule, PeriodCountsFromTheEndOfTheLastCycle) {
  CycleSchedule s(1000);
  EXPECT_EQ(s.nextCycleAt(), 31000) << "the first cycle 30 s after the start";
  EXPECT_FALSE(s.due(30999));
  EXPECT_TRUE(s.due(31000));
  s.cycleStarted(31000);
  EXPECT_FALSE(s.due(99999)) << "never two cycles at once";
  s.cycleEnded(31400);
  EXPECT_EQ(s.nextCycleAt(), 61400);
}

TEST(CycleSchedule, EventsBringTheCycleForwardAtMostEveryTwoSeconds) {
  struct Case {
    const char* what;
    int64_t start, end;  // the previous cycle; start < 0: none yet
    bool early;          // it was an early one (woken before its period ended)
    bool wokeDuring;     // an event arrived while it ran
    int64_t wakeAt;      // an event after it (< 0: none)
    int64_t due;
  } cases[] = {
      {"first event after start-up: at once", -1, 1000, false, false, 1200, 1000},
      {"right after an early cycle: 2 s after its start", 10000, 10100, true, false, 10200, 12000},
      {"long after an early cycle: already due", 10000, 10100, true, false, 15000, 12000},
      {"during an early cycle: after it, 2 s after its start", 10000, 10100, true, true, -1, 12000},
      {"during a long early cycle: as soon as it ends", 10000, 13000, true, true, -1, 13000},
      {"right after a periodic cycle: as soon as it ends", 31000, 31100, false, false, 31200,
       31100},
      {"during a periodic cycle: as soon as it ends", 31000, 31100, false, true, -1, 31100},
      {"no event: the period", 10000, 10100, true, false, -1, 40100},
  };
  for (const auto& c : cases) {
    CycleSchedule s(1000);
    if (c.start >= 0) {
      if (c.early) s.wake();
      ASSERT_TRUE(s.due(c.start)) << c.what;
      s.cycleStarted(c.start);
      if (c.wokeDuring) s.wake();
      s.cycleEnded(c.end);
    }
    if (c.wakeAt >= 0) s.wake();
    EXPECT_EQ(s.nextCycleAt(), c.due) << c.what;
  }
}

TEST(CycleSchedule, AWakeIsUsedOnce) {
  CycleSchedule s(0);
  s.wake();
  s.cycleStarted(0);
  s.cycleEnded(100);
  EXPECT_EQ(s.nextCycleAt(), 30100) << "the early cycle read what woke it";
}

}  // namespace
}  // namespace qvx
