// The auto-ban cycle beyond one ban per source: repeat offenders banned sooner and longer,
// IPv6 networks of rotating attackers banned as one, a cycle's bans made in one firewall
// run, and the audit trail of all of it. Winsim's netsh, a real data directory, an injected
// clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "autoban/ban_log.h"
#include "autoban/loop.h"
#include "autoban/offenders.h"
#include "autoban_scene.h"
#include "platform/files.h"
#include "util/format.h"

namespace qvx {
namespace {

class RepeatOffenders : public test::AutoBanScene {
 protected:
  void attack(const std::string& ip, int count) {
    win_.run({"add-event", "4625", ip, std::to_string(count), "administrator", "3", "0"});
  }
  void cycle() { runAutoBanCycle({clock_, counters_, geo_, spent_}); }
  // The stored end of the ban, relative to now; -1 when there is none.
  int64_t banLasts(const std::string& ip) {
    for (const auto& b : loadBans())
      if (b.ip == ip) return b.until - now();
    return -1;
  }
  // The trail's lines after the time, oldest first.
  std::vector<std::string> trail() {
    std::vector<std::string> lines;
    for (const auto& line : lastBanLogLines(100)) lines.push_back(line.substr(21));
    return lines;
  }
  bool trailHas(const std::string& start, const std::string& end) {
    auto lines = trail();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(start) && l.ends_with(end);
    });
  }
  // Lets the clock run to the end of the bans and lifts them. The cycle that lifts runs with
  // banning off: the failures of this test stay in winsim's window while the injected clock
  // moves on.
  void liftAfter(int64_t seconds, const std::string& settings) {
    configure(R"("autoBanEnabled":false)" + (settings.empty() ? "" : "," + settings));
    clock_.advanceSeconds(seconds);
    cycle();
  }
  size_t netshScriptRuns() {
    auto calls = win_.calls();
    return size_t(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.starts_with("netsh -f "); }));
  }
};

// Each ban of the same source lasts banFactor times the one before, up to banMaxMinutes;
// every ban and lift is in the trail with its reason.
TEST_F(RepeatOffenders, EachBanLastsLongerUpToTheCap) {
  const std::string settings = R"("banFactor":2,"banMaxMinutes":200)";
  const std::string ip = "203.0.113.80";
  const int64_t expected[] = {3600, 7200, 12000, 12000};
  for (int64_t lasts : expected) {
    configure(R"("autoBanEnabled":true,)" + settings);
    attack(ip, 5);
    cycle();
    ASSERT_EQ(banLasts(ip), lasts);
    liftAfter(lasts, settings);
    ASSERT_EQ(banLasts(ip), -1) << "lifted at its end";
    EXPECT_TRUE(win_.rulesNamed("RdpBlock-" + ip).empty());
  }
  auto history = decodeOffenders(platform::readFile(data_.dataDir() / "offenders.json").value());
  EXPECT_EQ(history.at(ip).bans, 4);
  EXPECT_TRUE(trailHas("ban  203.0.113.80  RdpBlock-203.0.113.80  until ", "4625 ×5 in 10 min"));
  EXPECT_TRUE(trailHas("escalate  203.0.113.80  RdpBlock-203.0.113.80  until ",
                       "repeat offender, 2nd ban"));
  EXPECT_TRUE(trailHas("escalate  203.0.113.80", "repeat offender, 4th ban"));
  EXPECT_TRUE(trailHas("lift  203.0.113.80  RdpBlock-203.0.113.80  -", "ended"));
}

// With banFactor 1 (the default) a repeat offender's ban is as long as the first: the
// history only counts.
TEST_F(RepeatOffenders, WithoutAFactorEveryBanIsAsLong) {
  const std::string ip = "203.0.113.81";
  for (int i = 0; i < 2; ++i) {
    configure(R"("autoBanEnabled":true)");
    attack(ip, 5);
    cycle();
    ASSERT_EQ(banLasts(ip), 3600);
    liftAfter(3600, "");
  }
  EXPECT_TRUE(trailHas("ban  203.0.113.81", "repeat offender, 2nd ban"));
}

// A source banned before is banned again at offenderThreshold failures; others still need
// the threshold.
TEST_F(RepeatOffenders, AKnownOffenderIsBannedAtFewerFailures) {
  configure(R"("autoBanEnabled":true,"offenderThreshold":2)");
  ASSERT_TRUE(
      platform::writeFileAtomic(data_.dataDir() / "offenders.json",
                                strf(R"({"203.0.113.82":{"bans":1,"lastEnd":%d,"lastOffence":%d}})",
                                     now() - 60, now() - 3660),
                                false));
  attack("203.0.113.82", 2);
  attack("203.0.113.83", 2);
  cycle();
  EXPECT_TRUE(banned("203.0.113.82")) << "banned before: two failures are enough";
  EXPECT_FALSE(banned("203.0.113.83")) << "never banned: the threshold of five holds";
  EXPECT_TRUE(trailHas("ban  203.0.113.82", "4625 ×2 in 10 min, repeat offender, 2nd ban"));
}

// Thirty days after its last offence a source is forgotten: the threshold holds again.
TEST_F(RepeatOffenders, AnOffenderIsForgottenAfterThirtyDays) {
  configure(R"("autoBanEnabled":true,"offenderThreshold":2)");
  ASSERT_TRUE(
      platform::writeFileAtomic(data_.dataDir() / "offenders.json",
                                strf(R"({"203.0.113.84":{"bans":3,"lastEnd":%d,"lastOffence":%d}})",
                                     now() - 86400 * 29, now() - 86400 * 30),
                                false));
  attack("203.0.113.84", 2);
  cycle();
  EXPECT_FALSE(banned("203.0.113.84"));
  EXPECT_FALSE(
      platform::readFile(data_.dataDir() / "offenders.json").value_or("").find("203.0.113.84") !=
      std::string::npos)
      << "the file no longer names it";
}

// A cycle's bans go to the firewall in one netsh script, each rule read back and recorded.
TEST_F(RepeatOffenders, ACyclesBansAreOneFirewallRun) {
  const std::vector<std::string> sources = {"203.0.113.90", "203.0.113.91", "2001:db8:5::9",
                                            "198.51.100.90"};
  for (const auto& ip : sources) attack(ip, 6);
  cycle();
  EXPECT_EQ(netshScriptRuns(), 1u);
  for (const auto& ip : sources) {
    EXPECT_EQ(banLasts(ip), 3600) << ip;
    EXPECT_EQ(win_.rulesNamed("RdpBlock-" + ip).size(), 1u) << ip;
  }
  EXPECT_TRUE(std::filesystem::is_empty(data_.dataDir()) == false);
  for (const auto& entry : std::filesystem::directory_iterator(data_.dataDir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("bans.netsh")) << "script left";
}

// A source already blocked by hand in a batch is left to that ban; the others are banned.
TEST_F(RepeatOffenders, ABatchLeavesABanByHandAlone) {
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-203.0.113.92",
            "dir=in", "action=block", "remoteip=203.0.113.92"});
  attack("203.0.113.92", 6);
  attack("203.0.113.93", 6);
  cycle();
  EXPECT_FALSE(banned("203.0.113.92"));
  EXPECT_EQ(win_.rulesNamed("RdpBlock-203.0.113.92").size(), 1u);
  EXPECT_TRUE(banned("203.0.113.93"));
}

// Three addresses of one IPv6 /64 banned in the window: the network is banned as one rule,
// and the single rules it covers are lifted.
TEST_F(RepeatOffenders, ARotatingIPv6AttackerIsBannedAsItsNetwork) {
  configure(R"("autoBanEnabled":true,"banV6Prefix":64)");
  attack("2001:db8:1:2::a", 5);
  attack("2001:db8:1:2:ffff::1", 5);
  cycle();
  EXPECT_TRUE(banned("2001:db8:1:2::a"));
  EXPECT_FALSE(banned("2001:db8:1:2::/64")) << "two addresses are not yet a spread";
  attack("2001:db8:1:2:1234::77", 5);
  attack("2001:db8:1:3::1", 5);
  cycle();
  std::vector<std::string> stored;
  for (const auto& b : loadBans()) stored.push_back(b.ip);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"2001:db8:1:2::/64", "2001:db8:1:3::1"}));
  auto rule = win_.rulesNamed("RdpBlock-2001:db8:1:2::/64");
  ASSERT_EQ(rule.size(), 1u);
  EXPECT_EQ(rule[0].value("remoteip", ""), "2001:db8:1:2::/64");
  for (const char* ip : {"2001:db8:1:2::a", "2001:db8:1:2:ffff::1", "2001:db8:1:2:1234::77"})
    EXPECT_TRUE(win_.rulesNamed(std::string("RdpBlock-") + ip).empty()) << ip;
  EXPECT_TRUE(trailHas("netban  2001:db8:1:2::/64  RdpBlock-2001:db8:1:2::/64  until ",
                       "3 addresses of 2001:db8:1:2::/64 in 10 min"));
  EXPECT_TRUE(trailHas("lift  2001:db8:1:2::a  RdpBlock-2001:db8:1:2::a  -",
                       "covered by 2001:db8:1:2::/64"));
  // A new address of the network is covered: no single ban of its own.
  attack("2001:db8:1:2::beef", 5);
  cycle();
  EXPECT_FALSE(banned("2001:db8:1:2::beef"));
  // The network's ban ends like any other.
  liftAfter(3600, R"("banV6Prefix":64)");
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-2001:db8:1:2::/64").empty());
  EXPECT_TRUE(loadBans().empty());
}

// A whitelisted address inside the network stops the network ban; its attackers are banned
// one by one as before.
TEST_F(RepeatOffenders, AnExemptAddressInsideStopsTheNetworkBan) {
  configure(R"("autoBanEnabled":true,"banV6Prefix":64,"banWhitelist":["2001:db8:7:7::5"])");
  for (const char* ip : {"2001:db8:7:7::1", "2001:db8:7:7::2", "2001:db8:7:7::3"}) attack(ip, 5);
  cycle();
  EXPECT_FALSE(banned("2001:db8:7:7::/64"));
  for (const char* ip : {"2001:db8:7:7::1", "2001:db8:7:7::2", "2001:db8:7:7::3"})
    EXPECT_TRUE(banned(ip)) << ip;
}

}  // namespace
}  // namespace qvx
