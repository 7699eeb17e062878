#include <gtest/gtest.h>

#include "control/bandwidth.h"

namespace qvx {
namespace {

using platform::IfRow;

IfRow up(const std::string& name, uint64_t in, uint64_t out) {
  return IfRow{name, true, false, in, out};
}

TEST(BandwidthRates, FromScriptedCounterReadings) {
  struct Case {
    const char* name;
    uint64_t in0, out0, in1, out1;
    int64_t elapsedMs;
    double wantIn, wantOut;
  } cases[] = {
      {"2.5 million bytes in 2 s is 10 Mbps", 0, 0, 2'500'000, 0, 2000, 10, 0},
      {"just under 0.005 rounds to 0", 0, 0, 1249, 0, 2000, 0, 0},
      {"0.005 rounds up to 0.01", 0, 0, 1250, 1250, 2000, 0.01, 0.01},
      {"counter went backwards", 5000, 100, 10, 2'600, 1000, 0, 0.02},
      {"zero elapsed time", 0, 0, 1'000'000, 1'000'000, 0, 0, 0},
      {"negative elapsed time", 0, 0, 1'000'000, 1'000'000, -1000, 0, 0},
      {"two decimals half up", 0, 0, 1'234'567, 0, 1000, 9.88, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, PrevSample> prev;
    auto first = sampleRates(prev, {up("eth0", c.in0, c.out0)}, 10'000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].inMbps, 0) << c.name << ": the first reading reports 0";
    auto second = sampleRates(prev, {up("eth0", c.in1, c.out1)}, 10'000 + c.elapsedMs);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_DOUBLE_EQ(second[0].inMbps, c.wantIn) << c.name;
    EXPECT_DOUBLE_EQ(second[0].outMbps, c.wantOut) << c.name;
    EXPECT_EQ(prev["eth0"].t, 10'000 + c.elapsedMs) << "the new sample is stored";
  }
}

TEST(BandwidthRates, DownAndLoopbackInterfacesAreLeftOut) {
  std::map<std::string, PrevSample> prev;
  std::vector<IfRow> rows = {up("a", 1, 1), IfRow{"down", false, false, 1, 1},
                             IfRow{"lo", true, true, 1, 1}, up("b", 1, 1)};
  auto items = sampleRates(prev, rows, 1000);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].iface, "a");
  EXPECT_EQ(items[1].iface, "b");
  EXPECT_EQ(prev.count("lo"), 0u);
}

TEST(BandwidthDocument, ShortestNumbersAndFieldOrder) {
  EXPECT_EQ(
      renderBandwidth({{"以太网", 10, 12.5}, {"Wi-Fi \"2\"", 0, 3.07}}, "09:05:01"),
      "{\"interfaces\":[{\"iface\":\"以太网\",\"inMbps\":10,\"outMbps\":12.5},"
      "{\"iface\":\"Wi-Fi \\\"2\\\"\",\"inMbps\":0,\"outMbps\":3.07}],\"time\":\"09:05:01\"}");
  EXPECT_EQ(renderBandwidth({}, "23:59:59"), "{\"interfaces\":[],\"time\":\"23:59:59\"}");
}

}  // namespace
}  // namespace qvx
