#include <gtest/gtest.h>

#include "autoban/offenders.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace qvx {
namespace {

class Offenders : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "offenders.json"; }
  test::TempDir dir_;
  OffenderHistory history_{[this] { return file(); }};
};

TEST_F(Offenders, CountsBansAndIsWrittenOnlyWhenChanged) {
  EXPECT_FALSE(history_.find("203.0.113.1", 100));
  EXPECT_EQ(history_.recordBan("203.0.113.1", 100, 3700).bans, 1);
  EXPECT_EQ(history_.recordBan("203.0.113.1", 5000, 12200), (OffenderRecord{2, 12200, 5000}));
  history_.saveIfChanged(5000);
  EXPECT_EQ(platform::readFile(file()).value_or(""),
            R"({"203.0.113.1":{"bans":2,"lastEnd":12200,"lastOffence":5000}})");
  std::filesystem::remove(file());
  history_.saveIfChanged(5001);
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing changed: not written";

  OffenderHistory reread([this] { return file(); });
  history_.recordBan("2001:db8::1", 6000, 9600);
  history_.saveIfChanged(6000);
  EXPECT_EQ(reread.find("203.0.113.1", 6000), (OffenderRecord{2, 12200, 5000}));
  EXPECT_TRUE(history_.forget("203.0.113.1"));
  EXPECT_FALSE(history_.forget("203.0.113.1"));
  EXPECT_EQ(history_.size(6000), 1u);
}

TEST_F(Offenders, ForgottenThirtyDaysAfterTheLastOffence) {
  const int64_t day = 86400;
  history_.recordBan("203.0.113.2", 0, 3600);
  EXPECT_TRUE(history_.find("203.0.113.2", 30 * day - 1));
  EXPECT_FALSE(history_.find("203.0.113.2", 30 * day));
  EXPECT_EQ(history_.recordBan("203.0.113.2", 30 * day, 30 * day + 60).bans, 1)
      << "counting starts again";
}

TEST_F(Offenders, TheOldestGoFirstAtTheBound) {
  for (size_t i = 0; i < OffenderHistory::kMostSources; ++i)
    history_.recordBan("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255),
                       int64_t(1000 + i), 0);
  history_.recordBan("203.0.113.3", 500'000, 0);
  EXPECT_EQ(history_.size(500'000), OffenderHistory::kMostSources);
  EXPECT_FALSE(history_.find("10.0.0.0", 500'000)) << "the oldest offence went";
  EXPECT_TRUE(history_.find("10.0.0.1", 500'000));
  EXPECT_TRUE(history_.find("203.0.113.3", 500'000));
}

TEST_F(Offenders, DamagedEntriesAreDropped) {
  auto records =
      decodeOffenders(R"({"a":{"bans":1,"lastEnd":2,"lastOffence":3},"b":{"bans":"1","lastEnd":2,)"
                      R"("lastOffence":3},"c":{"bans":0,"lastEnd":2,"lastOffence":3},"d":[1],)"
                      R"("e":{"bans":1,"lastEnd":2}})");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at("a"), (OffenderRecord{1, 2, 3}));
  EXPECT_TRUE(decodeOffenders("[1,2]").empty());
  EXPECT_TRUE(decodeOffenders("{").empty());
}

}  // namespace
}  // namespace qvx
