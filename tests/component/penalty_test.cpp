// The penalty for wrong legacy lines under a flood from one public source.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "autoban/ban_store.h"
#include "control/server.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/clock.h"

namespace qvx {
namespace {

TEST(Penalty, AFloodFromOneSourceBansItOnce) {
  test::DataDirScope data;
  test::WinsimScope win{QVX_WINSIM_BIN, QVX_WINSIM_EXE};
  data.writeConfig(R"({"token":"t"})");
  ManualClock clock{1'700'000'000'000};
  Server server{0, clock};
  {
    std::vector<std::jthread> flood;
    for (int i = 0; i < 16; ++i) flood.emplace_back([&] { server.punishBW("203.0.113.50"); });
  }
  server.punishBW("203.0.113.50");  // already in the store: nothing again
  auto bans = loadBans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].ip, "203.0.113.50");
  EXPECT_EQ(bans[0].until, 1'700'000'000 + 3600);
  EXPECT_EQ(win.rulesNamed("RdpBlock-203.0.113.50").size(), 1u);

  server.punishBW("198.51.100.60");
  EXPECT_EQ(loadBans().size(), 2u) << "another source is banned as before";
}

}  // namespace
}  // namespace qvx
