// The long-window failure counters.
#include <gtest/gtest.h>

#include "autoban/counters.h"

namespace qvx {
namespace {

class Counters : public ::testing::Test {
 protected:
  CumCounters make() {
    return CumCounters(clock, [this](int64_t seconds) {
      spans.push_back(seconds);
      return next;
    });
  }
  Config cfg() const {
    Config c;
    c.cumWindowHours = 24;
    return c;
  }

  ManualClock clock{1'700'000'000'000};
  std::vector<int64_t> spans;
  FailureCounts next;
};

TEST_F(Counters, ScansTheWholeWindowFirstThenOnlyWhatIsNew) {
  CumCounters counters = make();
  next = {{"1.1.1.1", 3}};
  counters.accumulate(cfg());
  counters.accumulate(cfg());  // the same second: nothing
  clock.advanceSeconds(30);
  next = {{"1.1.1.1", 2}, {"2.2.2.2", 1}};
  counters.accumulate(cfg());
  EXPECT_EQ(spans, (std::vector<int64_t>{86400, 30}));
  EXPECT_EQ(counters.snapshot(), (std::map<std::string, int64_t>{{"1.1.1.1", 5}, {"2.2.2.2", 1}}));

  clock.advanceSeconds(200000);  // longer than the window: the scan is capped at it
  next = {};
  counters.accumulate(cfg());
  EXPECT_EQ(spans.back(), 86400);
  EXPECT_TRUE(counters.snapshot().empty()) << "quiet sources age out";
}

TEST_F(Counters, CountsGrowWithinTheWindowAndRestartAfterIt) {
  CumCounters counters = make();
  next = {{"a", 15}, {"b", 15}};
  counters.accumulate(cfg());
  clock.advanceSeconds(10 * 3600);
  next = {{"a", 6}};
  counters.accumulate(cfg());
  EXPECT_EQ(counters.snapshot()["a"], 21) << "failed again 10 hours after its last";
  clock.advanceSeconds(15 * 3600);  // b last failed 25 hours ago
  next = {{"b", 6}};
  counters.accumulate(cfg());
  EXPECT_EQ(counters.snapshot(), (std::map<std::string, int64_t>{{"a", 21}, {"b", 6}}));
}

TEST_F(Counters, ResetHidesTheSourceUntilItFailsAgain) {
  CumCounters counters = make();
  next = {{"a", 25}};
  counters.accumulate(cfg());
  counters.reset("a");
  counters.reset("absent");
  EXPECT_TRUE(counters.snapshot().empty());
  clock.advanceSeconds(30);
  next = {{"a", 2}};
  counters.accumulate(cfg());
  EXPECT_EQ(counters.snapshot()["a"], 2);
}

TEST_F(Counters, SwitchedOffOrNoWindowScansNothing) {
  CumCounters counters = make();
  Config off = cfg();
  off.cumBanEnabled = false;
  counters.accumulate(off);
  Config noWindow = cfg();
  noWindow.cumWindowHours = 0;
  counters.accumulate(noWindow);
  EXPECT_TRUE(spans.empty());
  Config on = cfg();
  on.cumBanEnabled = true;
  counters.accumulate(on);
  EXPECT_EQ(spans.size(), 1u);
}

}  // namespace
}  // namespace qvx
