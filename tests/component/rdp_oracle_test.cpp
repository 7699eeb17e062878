// ipInterval and complementRanges against an independent oracle: Python's ipaddress module
// computes the intervals and gaps of thousands of random lists (rdp_oracle.py), written
// in many textual forms, with invalid entries among them.
#include <gtest/gtest.h>

#include <random>

#include "address/intervals.h"
#include "platform/process.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {
namespace {

// Only the first v.size bytes are written, so addresses of different sizes never give the same
// text.
std::string hexOf(const AddrValue& v) {
  return toHex(std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.size));
}

TEST(RdpOracle, IntervalsAndComplementsMatchPythonIpaddress) {
  // A new seed on each run covers new lists; failure messages name it so that the same lists can
  // be made again.
  const unsigned seed = std::random_device{}();
  const int lists = 2000;
  platform::ProcessSpec launch{"python3",
                               {QVX_RDP_ORACLE, std::to_string(seed), std::to_string(lists)}};
  launch.timeout = std::chrono::seconds(120);
  // Standard output is parsed line by line as JSON, so a Python warning must not get mixed into
  // it.
  launch.mergeStderr = false;
  auto run = platform::runProcess(launch);
  if (run.outcome == platform::ProcessOutcome::FailedToStart) GTEST_SKIP() << "no python3";
  ASSERT_EQ(run.exitCode, 0) << run.err;

  int checked = 0, wrong = 0;
  for (const auto& line : splitAll(run.out, '\n')) {
    if (line.empty()) continue;
    Json c = parseJson(line).value();
    std::vector<std::string> entries = c["entries"];
    for (size_t i = 0; i < entries.size(); ++i) {
      auto iv = ipInterval(entries[i]);
      const Json& want = c["intervals"][i];
      std::string got = iv ? hexOf(iv->lo) + "-" + hexOf(iv->hi) : "none";
      // null marks an entry the oracle holds invalid; ipInterval must then return nothing.
      std::string expected =
          want.is_null() ? "none" : want[0].get<std::string>() + "-" + want[1].get<std::string>();
      // The order of the two conditions matters: each mismatch is counted, but only the first five
      // are printed, a limit shared with the complement check below.
      if (got != expected && ++wrong <= 5)
        ADD_FAILURE() << "seed " << seed << ": ipInterval(" << entries[i] << ") = " << got
                      << ", oracle " << expected;
    }
    std::vector<std::string> ranges = complementRanges(entries);
    if (ranges != c["ranges"].get<std::vector<std::string>>() && ++wrong <= 5)
      ADD_FAILURE() << "seed " << seed << ": complement of " << c["entries"].dump() << "\n  got "
                    << Json(ranges).dump() << "\n  oracle " << c["ranges"].dump();
    ++checked;
  }
  // Catches an oracle that exits with 0 after printing too few lines, which would otherwise pass
  // with little compared.
  EXPECT_EQ(checked, lists) << "the oracle's lines";
  EXPECT_EQ(wrong, 0) << "seed " << seed;
}

}  // namespace
}  // namespace qvx
