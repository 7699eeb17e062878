// The long-window failure counters.
#include <gtest/gtest.h>

#include "autoban/counters.h"

namespace qvx {
namespace {

class Counters : public ::testing::Test {
 protected:
  CumCounters make() {
    return CumCounters(clock, [this](FailureLog log, int64_t seconds) {
      spans[static_cast<size_t>(log)].push_back(seconds);
      return next[static_cast<size_t>(log)];
    });
  }
  Config cfg() const {
    Config c;
    c.cumWindowHours = 24;
    return c;
  }
  // An attempt from ip, the log's record number, secondsAgo old by the test's clock.
  FailureEvent ev(const std::string& ip, int64_t record, int64_t secondsAgo) const {
    return FailureEvent{ip, record, (clock.unixSeconds() - secondsAgo) * kTicksPerSecond};
  }
  std::vector<FailureEvent>& logons() { return next[0]; }
  std::vector<FailureEvent>& refusals() { return next[1]; }

  ManualClock clock{1'700'000'000'000};
  std::array<std::vector<int64_t>, 2> spans;
  std::array<std::vector<FailureEvent>, 2> next;
};

TEST_F(Counters, ReadsTheWholeWindowFirstThenFromTheNewestAttemptTaken) {
  CumCounters counters = make();
  logons() = {ev("1.1.1.1", 1, 100), ev("1.1.1.1", 2, 100), ev("1.1.1.1", 3, 100)};
  counters.accumulate(cfg());
  counters.accumulate(cfg());  // the same second: nothing
  EXPECT_EQ(spans[0], (std::vector<int64_t>{86400}));
  EXPECT_EQ(spans[1], (std::vector<int64_t>{86400}));
  clock.advanceSeconds(30);
  // The reading overlaps the one before: what was taken is not taken again.
  logons().push_back(ev("1.1.1.1", 4, 20));
  logons().push_back(ev("1.1.1.1", 5, 10));
  logons().push_back(ev("2.2.2.2", 6, 5));
  counters.accumulate(cfg());
  // Back to the newest attempt taken (130 s ago), or to the previous accumulation (30 s
  // ago) for a log that had none, and 10 minutes more.
  EXPECT_EQ(spans[0].back(), 130 + 600);
  EXPECT_EQ(spans[1].back(), 30 + 600);
  EXPECT_EQ(counters.snapshot(), (std::map<std::string, int64_t>{{"1.1.1.1", 5}, {"2.2.2.2", 1}}));

  clock.advanceSeconds(200000);  // longer than the window: the reading is capped at it
  logons().clear();
  counters.accumulate(cfg());
  EXPECT_EQ(spans[0].back(), 86400);
  EXPECT_TRUE(counters.snapshot().empty()) << "quiet sources age out";
}

// However the readings overlap, and whichever log records an attempt, it counts once.
TEST_F(Counters, EachAttemptCountsOnce) {
  CumCounters counters = make();
  struct Step {
    std::vector<FailureEvent> logons, refusals;
    std::map<std::string, int64_t> after;
  };
  // Attempts of 3.3.3.3 in both logs (a 4625 with its address and the 140 of the same
  // attempt): the greater count of each reading.
  const std::vector<Step> steps = {
      {{ev("1.1.1.1", 10, 50), ev("3.3.3.3", 11, 50)},
       {ev("3.3.3.3", 500, 50), ev("4.4.4.4", 501, 40)},
       {{"1.1.1.1", 1}, {"3.3.3.3", 1}, {"4.4.4.4", 1}}},
      {{ev("1.1.1.1", 10, 50), ev("3.3.3.3", 11, 50), ev("1.1.1.1", 12, 1)},
       {ev("3.3.3.3", 500, 50), ev("4.4.4.4", 501, 40), ev("4.4.4.4", 502, 1)},
       {{"1.1.1.1", 2}, {"3.3.3.3", 1}, {"4.4.4.4", 2}}},
      // Written later than a newer one, with an earlier time: still new by its number.
      {{ev("1.1.1.1", 13, 30)}, {}, {{"1.1.1.1", 3}, {"3.3.3.3", 1}, {"4.4.4.4", 2}}},
      // The log was cleared and numbers from 1 again: new by their time.
      {{ev("1.1.1.1", 1, 0), ev("1.1.1.1", 2, 0)},
       {},
       {{"1.1.1.1", 5}, {"3.3.3.3", 1}, {"4.4.4.4", 2}}},
      // Without record numbers (a reading that gives none), by their time alone.
      {{ev("5.5.5.5", 0, -1), ev("1.1.1.1", 0, 0)},
       {},
       {{"1.1.1.1", 5}, {"3.3.3.3", 1}, {"4.4.4.4", 2}, {"5.5.5.5", 1}}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    logons() = steps[i].logons;
    refusals() = steps[i].refusals;
    counters.accumulate(cfg());
    EXPECT_EQ(counters.snapshot(), steps[i].after) << "step " << i;
    clock.advanceSeconds(2);
  }
}

TEST_F(Counters, CountsGrowWithinTheWindowAndRestartAfterIt) {
  CumCounters counters = make();
  for (int i = 0; i < 15; ++i) logons().push_back(ev("a", 100 + i, 0));
  for (int i = 0; i < 15; ++i) refusals().push_back(ev("b", 100 + i, 0));
  counters.accumulate(cfg());
  clock.advanceSeconds(10 * 3600);
  logons().clear();
  refusals().clear();
  for (int i = 0; i < 6; ++i) logons().push_back(ev("a", 200 + i, 0));
  counters.accumulate(cfg());
  EXPECT_EQ(counters.snapshot()["a"], 21) << "failed again 10 hours after its last";
  clock.advanceSeconds(15 * 3600);  // b last failed 25 hours ago
  logons().clear();
  for (int i = 0; i < 6; ++i) refusals().push_back(ev("b", 300 + i, 0));
  counters.accumulate(cfg());
  EXPECT_EQ(counters.snapshot(), (std::map<std::string, int64_t>{{"a", 21}, {"b", 6}}));
}

// Attempts that led to a ban count no more: those already added come off the count, those
// not yet added are left out.
TEST_F(Counters, AttemptsThatLedToABanCountNoMore) {
  CumCounters counters = make();
  logons() = {ev("a", 1, 3600), ev("a", 2, 60), ev("a", 3, 50), ev("b", 4, 40)};
  counters.accumulate(cfg());
  clock.advanceSeconds(30);
  // The short window's reading when a is banned: its two recent attempts and a third one.
  LogFailures window{std::vector<FailureEvent>{ev("a", 2, 90), ev("a", 3, 80), ev("a", 5, 1)},
                     std::vector<FailureEvent>{ev("a", 900, 1)}};
  SpentEvidence spent;
  spent.spend("a", window, {});
  counters.spend("a", window);
  EXPECT_EQ(counters.snapshot(), (std::map<std::string, int64_t>{{"a", 1}, {"b", 1}}))
      << "the two added already came off";
  logons() = {ev("a", 5, 1), ev("a", 6, 0), ev("b", 7, 0)};
  refusals() = {ev("a", 900, 1)};
  counters.accumulate(cfg(), &spent);
  EXPECT_EQ(counters.snapshot(), (std::map<std::string, int64_t>{{"a", 2}, {"b", 2}}))
      << "only the attempt after the ban is added";
  counters.spend("absent", window);
  EXPECT_EQ(counters.snapshot().size(), 2u);
}

TEST_F(Counters, ResetHidesTheSourceUntilItFailsAgain) {
  CumCounters counters = make();
  for (int i = 0; i < 25; ++i) logons().push_back(ev("a", 1 + i, 0));
  counters.accumulate(cfg());
  counters.reset("a");
  counters.reset("absent");
  EXPECT_TRUE(counters.snapshot().empty());
  clock.advanceSeconds(30);
  logons() = {ev("a", 26, 0), ev("a", 27, 0)};
  counters.accumulate(cfg());
  EXPECT_EQ(counters.snapshot()["a"], 2);
}

TEST_F(Counters, SwitchedOffOrNoWindowReadsNothing) {
  CumCounters counters = make();
  Config off = cfg();
  off.cumBanEnabled = false;
  counters.accumulate(off);
  Config noWindow = cfg();
  noWindow.cumWindowHours = 0;
  counters.accumulate(noWindow);
  EXPECT_TRUE(spans[0].empty());
  Config on = cfg();
  on.cumBanEnabled = true;
  counters.accumulate(on);
  EXPECT_EQ(spans[0].size(), 1u);
  EXPECT_EQ(spans[1].size(), 1u);
}

}  // namespace
}  // namespace qvx
