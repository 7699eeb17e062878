// The firewall-log counter across calls: what it reads incrementally, what it keeps and
// forgets, and how its window moves with an injected clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "reports/drop_counter.h"
#include "reports/fwlog_reports.h"
#include "support/fw_log.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "util/timefmt.h"

namespace qvx {
namespace {

using Counts = std::map<std::string, int64_t>;

class DropCounterTest : public ::testing::Test {
 protected:
  // A record of the given age by the test's clock, to the RDP port unless told.
  std::string rec(const std::string& src, int64_t secondsAgo, const std::string& action = "DROP",
                  int port = 3389, const std::string& proto = "TCP",
                  const std::string& direction = "RECEIVE", const std::string& dst = "10.0.0.4") {
    return test::fwLogLine(formatLocalDateTime(clock_.unixSeconds() - secondsAgo), action, proto,
                           src, dst, port, direction);
  }
  void write(const std::string& text) { test::writeText(log_, text); }
  void append(const std::string& text) { test::appendText(log_, text); }
  Counts count(bool dropOnly = false, int64_t windowMin = 10, int64_t port = 3389) {
    return counter_.count(log_, port, windowMin, dropOnly, clock_);
  }

  test::DataDirScope data_;
  test::TempDir dir_;
  std::filesystem::path log_ = dir_ / "pfirewall.log";
  ManualClock clock_{1714979289000};  // 2024-05-06
  DropCounter counter_;
};

TEST_F(DropCounterTest, GrowthIsReadIncrementally) {
  write(test::fwLogHeader() + rec("203.0.113.7", 60) + rec("203.0.113.7", 50) +
        rec("203.0.113.8", 40));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 2}, {"203.0.113.8", 1}}));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 2}, {"203.0.113.8", 1}})) << "nothing new";
  append(rec("203.0.113.7", 30) + rec("203.0.113.9", 20));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 3}, {"203.0.113.8", 1}, {"203.0.113.9", 1}}));
}

TEST_F(DropCounterTest, APortOrWindowBelowOneReadsNothing) {
  write(test::fwLogHeader() + rec("203.0.113.7", 60));
  EXPECT_EQ(count(false, 10, 0), Counts{});
  EXPECT_EQ(count(false, 0, 3389), Counts{});
  EXPECT_EQ(count(false, -1, 3389), Counts{});
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}})) << "the record was left for this call";
  EXPECT_EQ(counter_.count(dir_ / "missing.log", 3389, 10, false, clock_), Counts{});
}

TEST_F(DropCounterTest, ALineBeingWrittenCountsOnceComplete) {
  std::string last = rec("203.0.113.7", 10);
  write(test::fwLogHeader() + rec("203.0.113.7", 20) + last.substr(0, 30));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  append(last.substr(30, last.size() - 32));  // still without its line end
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  append("\r\n");
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 2}}));
}

TEST_F(DropCounterTest, OnlyInboundTcpToThePortCounts) {
  write(test::fwLogHeader() + rec("203.0.113.1", 5, "DROP", 3389, "UDP") +
        rec("203.0.113.2", 5, "DROP", 3390) + rec("203.0.113.3", 5, "DROP", 3389, "TCP", "SEND") +
        rec("203.0.113.4", 5, "DROP", 3389, "ICMP") +
        "2024-05-06 xx:08:09 DROP TCP 203.0.113.5 10.0.0.4 1 3389 0 - 0 0 0 - - - RECEIVE\r\n" +
        "2024-05-06 07:08:09 DROP TCP 203.0.113.6\r\n" + rec("203.0.113.7", 5));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
}

TEST_F(DropCounterTest, TheWindowMovesWithTheClock) {
  write(test::fwLogHeader() + rec("203.0.113.7", 11 * 60) + rec("203.0.113.7", 2 * 60) +
        rec("203.0.113.8", 12 * 60));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  clock_.advanceSeconds(7 * 60);
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  // Each call prunes with its own window: a wider one later cannot bring pruned times back.
  EXPECT_EQ(count(false, 60), (Counts{{"203.0.113.7", 1}}));
  clock_.advanceSeconds(2 * 60);
  EXPECT_EQ(count(), Counts{});
  // A record a little ahead (clocks a moment apart) counts and stays until its time passes
  // the window.
  append(rec("203.0.113.9", -120));
  EXPECT_EQ(count(), (Counts{{"203.0.113.9", 1}}));
}

// A record dated more than five minutes ahead would never leave the window, and its source
// would be banned again after every expiry: it is not counted, then or later.
TEST_F(DropCounterTest, RecordsFarInTheFutureNeverCount) {
  write(test::fwLogHeader() + rec("203.0.113.7", -300) + rec("203.0.113.8", -301) +
        rec("203.0.113.9", -86400 * 365));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  clock_.advanceSeconds(400);
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}})) << "read once, when it was still ahead";
}

// A window beyond any record's age keeps every record: the window in seconds stops at the
// end of int64 (it wrapped to 0 and pruned the whole shared series).
TEST_F(DropCounterTest, AHugeWindowKeepsTheSeries) {
  write(test::fwLogHeader() + rec("203.0.113.7", 30) + rec("203.0.113.7", 20));
  for (int64_t window : {int64_t(1) << 62, INT64_MAX / 60 + 1, INT64_MAX})
    EXPECT_EQ(count(false, window), (Counts{{"203.0.113.7", 2}})) << window;
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 2}})) << "the series is still there";
}

TEST_F(DropCounterTest, DropOnlyCallsNoLongerEatAllowedRecords) {
  write(test::fwLogHeader() + rec("203.0.113.7", 30) + rec("203.0.113.7", 29, "ALLOW") +
        rec("203.0.113.7", 28, "ALLOW") + rec("203.0.113.8", 27, "ALLOW") + rec("203.0.113.7", 26));
  EXPECT_EQ(count(true), (Counts{{"203.0.113.7", 2}}))
      << "a source with only allowed records is absent";
  EXPECT_EQ(count(false), (Counts{{"203.0.113.7", 4}, {"203.0.113.8", 1}}))
      << "the allowed records the diagnostics read still count for the auto-ban loop";
  append(rec("203.0.113.8", 10));
  EXPECT_EQ(count(false), (Counts{{"203.0.113.7", 4}, {"203.0.113.8", 2}}));
  EXPECT_EQ(count(true), (Counts{{"203.0.113.7", 2}, {"203.0.113.8", 1}}));
}

TEST_F(DropCounterTest, AShrunkLogStartsOver) {
  write(test::fwLogHeader() + rec("203.0.113.7", 30) + rec("203.0.113.7", 20));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 2}}));
  write(test::fwLogHeader() + rec("203.0.113.8", 10));
  EXPECT_EQ(count(), (Counts{{"203.0.113.8", 1}}));
  append(rec("203.0.113.8", 5));
  EXPECT_EQ(count(), (Counts{{"203.0.113.8", 2}}));
}

TEST_F(DropCounterTest, ClearingTheLogResetsTheProcessCounter) {
  DropCounter& shared = dropCounter();
  shared.reset();
  write(test::fwLogHeader() + rec("203.0.113.7", 30) + rec("203.0.113.7", 20));
  EXPECT_EQ(shared.count(log_, 3389, 10, false, clock_), (Counts{{"203.0.113.7", 2}}));
  ASSERT_TRUE(fwLogClearAt(platform::pathToUtf8(log_)));
  // A log that grows past its old size at once: only the reset tells it is a new log.
  std::string fresh = test::fwLogHeader();
  for (int i = 0; i < 4; ++i) fresh += rec("203.0.113.8", 10 - i);
  write(fresh);
  EXPECT_EQ(shared.count(log_, 3389, 10, false, clock_), (Counts{{"203.0.113.8", 4}}));
  shared.reset();
}

TEST_F(DropCounterTest, ExcludedSourcesKeepTheirSeries) {
  data_.writeConfig(R"({"banWhitelist":["203.0.113.7"]})");
  write(test::fwLogHeader() + rec("203.0.113.7", 30) + rec("203.0.113.7", 20) +
        rec("192.168.1.5", 20) +
        rec("198.51.100.1", 15, "DROP", 3389, "TCP", "RECEIVE", "203.0.113.9") +
        rec("203.0.113.9", 10));
  // 203.0.113.9 is this server's own address: a counted record was sent to it.
  EXPECT_EQ(count(), (Counts{{"198.51.100.1", 1}}));
  data_.writeConfig(R"({"banWhitelist":[]})");
  EXPECT_EQ(count(), (Counts{{"198.51.100.1", 1}, {"203.0.113.7", 2}}));
}

TEST_F(DropCounterTest, AFirstCallOnA20MiBLogReadsItsLast8MiB) {
  const std::string filler = rec("1.1.1.1", 60);
  const std::string cut = rec("203.0.113.50", 60), first = rec("203.0.113.51", 60);
  const int64_t tail = 8 * 1024 * 1024;
  // The cut record straddles the mark 8 MiB before the end.
  size_t fillerAfter = (tail - first.size() - 1) / filler.size();
  std::string end = first;
  for (size_t i = 0; i < fillerAfter; ++i) end += filler;
  ASSERT_LT(end.size(), size_t(tail));
  ASSERT_GT(end.size() + cut.size(), size_t(tail));
  std::string head = test::fwLogHeader();
  while (head.size() < 12 * 1024 * 1024) head += filler;
  write(head + cut + end);
  Counts expected{{"1.1.1.1", int64_t(fillerAfter)}, {"203.0.113.51", 1}};
  EXPECT_EQ(count(), expected);
  EXPECT_EQ(count(), expected) << "a second call reads nothing new";
}

TEST_F(DropCounterTest, OverlongLinesAreSkippedOnceComplete) {
  write(test::fwLogHeader() + rec("203.0.113.7", 30) + std::string(1500 * 1024, 'x'));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 1}}));
  append("\r\n" + rec("203.0.113.7", 20));
  EXPECT_EQ(count(), (Counts{{"203.0.113.7", 2}}));
}

TEST_F(DropCounterTest, NewestRecordTime) {
  write(test::fwLogHeader());
  EXPECT_EQ(fwLogLastTimeAt(log_), "");
  append(
      "2024-05-06 07:08:08 DROP TCP 203.0.113.7 10.0.0.4 1 3389 0 - 0 0 0 - - - RECEIVE\r\n"
      "2024-05-06 07:08:09 ALLOW UDP 203.0.113.7 10.0.0.4 1 53 0 - - - - - - - SEND\r\n\r\n");
  EXPECT_EQ(fwLogLastTimeAt(log_), "2024-05-06 07:08:09");
  EXPECT_EQ(fwLogLastTimeAt(dir_ / "missing.log"), "");
  // Only the last 256 KiB of a larger log are read.
  std::string big = test::fwLogHeader();
  while (big.size() < 300 * 1024) big += rec("203.0.113.7", 30);
  write(big + "2024-05-06 07:09:10 DROP TCP 203.0.113.7 10.0.0.4 1 33");
  EXPECT_EQ(fwLogLastTimeAt(log_), "2024-05-06 07:09:10");
}

TEST(LocalDateTime, ParsesTheLogForm) {
  test::TimeZoneScope china("CST-8");
  EXPECT_EQ(parseLocalDateTime("2024-01-02 03:04:05"), 1704135845);
  for (const char* bad : {"2024-01-02T03:04:05", "2024-1-02 03:04:05", "2024-13-02 03:04:05",
                          "2024-01-02 24:00:00", "2024-01-02 03:04", "2024-01-02 03:04:05Z", ""})
    EXPECT_EQ(parseLocalDateTime(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qvx
