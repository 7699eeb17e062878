#include <gtest/gtest.h>

#include <cstdint>

#include "autoban/ban_term.h"

namespace qvx {
namespace {

Config settings(int64_t banMinutes, int64_t factor, int64_t maxMinutes, int64_t offender = 0) {
  Config c;
  c.banMinutes = banMinutes;
  c.banFactor = factor;
  c.banMaxMinutes = maxMinutes;
  c.offenderThreshold = offender;
  return c;
}

TEST(BanTerm, GrowsByTheFactorUpToTheCapAndSaturates) {
  struct Case {
    const char* name;
    Config cfg;
    int64_t prior, minutes;
    bool escalated;
  };
  const Case cases[] = {
      {"first ban", settings(60, 2, 10080), 0, 60, false},
      {"second", settings(60, 2, 10080), 1, 120, true},
      {"third", settings(60, 2, 10080), 2, 240, true},
      {"capped", settings(60, 2, 200), 2, 200, true},
      {"factor 1 never grows", settings(60, 1, 10080), 9, 60, false},
      {"a cap below banMinutes never shortens", settings(600, 3, 60), 4, 600, false},
      {"huge counts stop at the cap", settings(60, 10, 10080), INT64_MAX, 10080, true},
      {"huge factor stops at the cap", settings(60, INT64_MAX, INT64_MAX), 3, INT64_MAX / 60, true},
  };
  const int64_t now = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BanTerm t = banTerm(c.cfg, c.prior, now);
    if (c.minutes == INT64_MAX / 60)
      EXPECT_EQ(t.until, INT64_MAX) << "saturated";
    else
      EXPECT_EQ(t.until, now + c.minutes * 60);
    EXPECT_EQ(t.escalated, c.escalated);
  }
  EXPECT_EQ(banTerm(settings(60, 2, 100), 2, now).nth, 3);
}

TEST(BanTerm, KnownOffendersMeetTheLowerThreshold) {
  Config c = settings(60, 1, 10080, 2);
  c.threshold = 5;
  EXPECT_EQ(thresholdFor(c, true), 2);
  EXPECT_EQ(thresholdFor(c, false), 5);
  c.offenderThreshold = 9;
  EXPECT_EQ(thresholdFor(c, true), 5) << "never higher than the threshold";
  c.offenderThreshold = 0;
  EXPECT_EQ(thresholdFor(c, true), 5) << "0 is off";
}

TEST(BanTerm, Ordinals) {
  const std::pair<int64_t, const char*> cases[] = {
      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},     {11, "11th"},
      {12, "12th"}, {13, "13th"}, {21, "21st"}, {102, "102nd"}, {111, "111th"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(ordinal(n), text);
  EXPECT_EQ(repeatOffenderReason(3), "repeat offender, 3rd ban");
}

}  // namespace
}  // namespace qvx
