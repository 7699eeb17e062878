// The operators' text logs: lines with the local time, moved aside past their limit, and
// the last lines read back across the move.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "util/log_file.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

fs::path oldOf(const fs::path& log) {
  fs::path old = log;
  old += ".old";
  return old;
}

// Each line is "YYYY-MM-DD hh:mm:ss  " (21 bytes), the message and CR LF.
constexpr int64_t kNoon = 1700020800;  // 2023-11-15 12:00:00 in China
const std::string kStamp = "2023-11-15 12:00:00  ";

TEST(LogFile, GrowsPastTheLimitBeforeItMovesAside) {
  test::TimeZoneScope china("CST-8");
  test::TempDir dir;
  const fs::path log = dir / "bans.log";
  const std::string line = kStamp + "line-1\r\n";  // 29 bytes
  // A limit of 58 bytes: a log of two lines is at the limit, not past it, and takes a third;
  // the fourth line finds it past the limit and moves it to .old first.
  for (int i = 1; i <= 3; ++i) appendLogLine(log, kNoon, "line-" + std::to_string(i), 58);
  EXPECT_EQ(platform::readFile(log).value(),
            kStamp + "line-1\r\n" + kStamp + "line-2\r\n" + kStamp + "line-3\r\n");
  EXPECT_FALSE(fs::exists(oldOf(log)));

  appendLogLine(log, kNoon, "line-4", 58);
  EXPECT_EQ(platform::readFile(log).value(), kStamp + "line-4\r\n");
  EXPECT_EQ(platform::readFile(oldOf(log)).value(),
            kStamp + "line-1\r\n" + kStamp + "line-2\r\n" + kStamp + "line-3\r\n");

  // The next move replaces the older .old: only one generation is kept.
  for (int i = 5; i <= 7; ++i) appendLogLine(log, kNoon, "line-" + std::to_string(i), 58);
  EXPECT_EQ(platform::readFile(log).value(), kStamp + "line-7\r\n");
  EXPECT_EQ(platform::readFile(oldOf(log)).value(),
            kStamp + "line-4\r\n" + kStamp + "line-5\r\n" + kStamp + "line-6\r\n");
}

TEST(LogFile, LastLinesReachBackIntoTheOldLog) {
  test::TimeZoneScope china("CST-8");
  test::TempDir dir;
  const fs::path log = dir / "bans.log";
  for (int i = 1; i <= 7; ++i) appendLogLine(log, kNoon, "line-" + std::to_string(i), 58);
  // bans.log.old: lines 4 to 6; bans.log: line 7.
  auto numbered = [](int from, int to) {
    Lines lines;
    for (int i = from; i <= to; ++i) lines.push_back(kStamp + "line-" + std::to_string(i));
    return lines;
  };
  EXPECT_EQ(lastLogLines(log, 1), numbered(7, 7)) << "the current log alone";
  EXPECT_EQ(lastLogLines(log, 2), numbered(6, 7));
  EXPECT_EQ(lastLogLines(log, 4), numbered(4, 7));
  EXPECT_EQ(lastLogLines(log, 100), numbered(4, 7)) << "all there is, oldest first";
  EXPECT_EQ(lastLogLines(log, 0), Lines{});
}

TEST(LogFile, LastLinesOfMissingAndForeignLogs) {
  test::TempDir dir;
  const fs::path log = dir / "bans.log";
  EXPECT_EQ(lastLogLines(log, 20), Lines{}) << "neither log exists";

  // Only the old log (the current one was moved and nothing written since).
  ASSERT_TRUE(platform::writeFileAtomic(oldOf(log), "a\r\nb\r\n", false));
  EXPECT_EQ(lastLogLines(log, 20), (Lines{"a", "b"}));

  // Lines ended by LF alone, a last line without an end, an empty line: kept as lines.
  ASSERT_TRUE(platform::writeFileAtomic(log, "c\n\r\nd", false));
  EXPECT_EQ(lastLogLines(log, 20), (Lines{"a", "b", "c", "", "d"}));
  EXPECT_EQ(lastLogLines(log, 3), (Lines{"c", "", "d"}));
}

}  // namespace
}  // namespace qvx
