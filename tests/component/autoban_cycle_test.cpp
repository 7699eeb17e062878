// The auto-ban cycle with an injected clock against winsim: real wevtutil, reg and netsh
// runs, real bans.json in a temporary data directory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "autoban/loop.h"
#include "autoban_scene.h"
#include "firewall/changes.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/read_only_dir.h"
#include "util/format.h"

namespace qvx {
namespace {

class AutoBanCycle : public test::AutoBanScene {
 protected:
  // Failed logons as an attack leaves them: count events from ip, secondsAgo old.
  void attack(const std::string& ip, int count, int secondsAgo = 0) {
    win_.run({"add-event", "4625", ip, std::to_string(count), "administrator", "3",
              std::to_string(secondsAgo)});
  }
  void cycle() { runAutoBanCycle({clock_, counters_, geo_, spent_}); }

  // The block rule of an address and the local port it closes; "" when there is none.
  std::string blockedPort(const std::string& ip) {
    auto rules = win_.rulesNamed("RdpBlock-" + ip);
    if (rules.size() != 1) return rules.empty() ? "" : "several rules";
    EXPECT_EQ(rules[0].value("action", ""), "Block");
    // The firewall keeps a single address as a /32 or /128 network.
    EXPECT_TRUE(rules[0].value("remoteip", "").starts_with(ip + "/")) << rules[0].dump();
    return rules[0].value("localport", "Any");
  }
  void banByHand(const std::string& ip) { ASSERT_TRUE(fwBan(ip, 3389)) << ip; }
  int pendingMisbehaviour(const std::string& kind, const std::string& tool) {
    auto m = parseJson(win_.run({"dump", "misbehave"})).value_or(Json::object());
    return m[kind].contains(tool) ? m[kind][tool].value("count", 0) : 0;
  }
};

TEST_F(AutoBanCycle, BansFromTheThresholdOnTheRemoteDesktopPort) {
  setRdpPort(13389);
  attack("203.0.113.5", 5);
  attack("203.0.113.4", 4);
  attack("2001:db8::7", 6);
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.5"), "13389");
  EXPECT_EQ(blockedPort("2001:db8::7"), "13389");
  EXPECT_EQ(blockedPort("203.0.113.4"), "") << "4 failures stay below the threshold";
  EXPECT_EQ(loadBans(),
            (std::vector<BanEntry>{{"2001:db8::7", now() + 3600}, {"203.0.113.5", now() + 3600}}));
}

TEST_F(AutoBanCycle, ExemptSourcesAreNeverBanned) {
  configure(R"("autoBanEnabled":true,"allowedIPs":["203.0.113.60"],)"
            R"("banWhitelist":["198.51.100.*"],"banGeoWhitelist":["广东"])");
  regions_ = {{"203.0.113.50", "中国 广东 深圳"}, {"203.0.113.51", "美国 Los Angeles"}};
  for (const char* ip : {"192.168.1.5", "10.0.0.9", "172.16.4.4", "127.0.0.1", "::1", "fe80::1",
                         "198.51.100.7", "203.0.113.60", "203.0.113.50", "203.0.113.51"})
    attack(ip, 30);
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.51", now() + 3600}}))
      << "only the source outside every exemption";
  for (const char* ip : {"192.168.1.5", "198.51.100.7", "203.0.113.60", "203.0.113.50"})
    EXPECT_EQ(blockedPort(ip), "") << ip;
}

// Sources that are no public address: the host itself, special-purpose networks in any
// letter case or mapped form, and text that is no address at all.
TEST_F(AutoBanCycle, SpecialPurposeSourcesAreNeverBanned) {
  const char* special[] = {"0.0.0.0",    "::",        "255.255.255.255", "224.0.0.1",
                           "ff02::1",    "FE80::1",   "fc00::1",         "fd12:3456::1",
                           "100.64.0.1", "010.0.0.1", "::ffff:10.0.0.9", "169.254.9.9"};
  for (const char* ip : special) attack(ip, 30);
  attack("203.0.113.51", 30);
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.51", now() + 3600}}));
  for (const char* ip : special) {
    EXPECT_TRUE(win_.rulesNamed(std::string("RdpBlock-") + ip).empty()) << ip;
    for (const auto& call : win_.calls())
      EXPECT_EQ(call.find(std::string("RdpBlock-") + ip), std::string::npos) << call;
  }
}

// An entry no rule can name (left by an older build or a hand edit) leaves the store at its
// end instead of being retried for ever; an entry of an older build's looser text is lifted.
TEST_F(AutoBanCycle, ExpiredEntriesOfAnyTextLeaveTheStore) {
  configure(R"("autoBanEnabled":false)");
  ASSERT_TRUE(saveBans(
      {{"", now() - 5}, {"DNS", now() - 5}, {"1.2.3", now() - 5}, {"203.0.113.2", now() + 9}}));
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.2", now() + 9}}));
  for (const auto& call : win_.calls()) EXPECT_EQ(call.find("DNS"), std::string::npos) << call;
}

TEST_F(AutoBanCycle, ExpiredBansAreLiftedAndAFailedLiftRetriedAMinuteLater) {
  configure(R"("autoBanEnabled":false)");
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) banByHand(ip);
  ASSERT_TRUE(
      saveBans({{"203.0.113.3", now() - 5}, {"203.0.113.1", now()}, {"203.0.113.2", now() + 1}}));
  attack("203.0.113.9", 50);
  // The first firewall change of the cycle (the lift of .3) is silently dropped; the
  // Security log must not be read at all while automatic banning is off.
  win_.run({"misbehave", "drop", "netsh", "1"});
  win_.run({"misbehave", "fail", "wevtutil", "1"});
  cycle();
  EXPECT_EQ(loadBans(),
            (std::vector<BanEntry>{{"203.0.113.3", now() + 60}, {"203.0.113.2", now() + 1}}));
  EXPECT_EQ(blockedPort("203.0.113.1"), "") << "lifted at its end";
  EXPECT_EQ(blockedPort("203.0.113.2"), "3389") << "one second left";
  EXPECT_EQ(blockedPort("203.0.113.3"), "3389") << "the lift failed: still blocked";
  EXPECT_EQ(blockedPort("203.0.113.9"), "");
  EXPECT_EQ(pendingMisbehaviour("fail", "wevtutil"), 1) << "wevtutil never ran";

  clock_.advanceSeconds(60);
  cycle();
  EXPECT_TRUE(loadBans().empty());
  EXPECT_EQ(blockedPort("203.0.113.3"), "");
  EXPECT_EQ(blockedPort("203.0.113.2"), "");
}

TEST_F(AutoBanCycle, BanLastsBanMinutes) {
  attack("203.0.113.5", 5);
  int64_t start = now();
  cycle();
  ASSERT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.5", start + 3600}}));
  configure(R"("autoBanEnabled":false)");  // the old failures are still in the window here
  clock_.advanceSeconds(3599);
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.5"), "3389");
  clock_.advanceSeconds(1);
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.5"), "");
  EXPECT_TRUE(loadBans().empty());
}

TEST_F(AutoBanCycle, KnownOrFailedBansAreNotRecorded) {
  banByHand("203.0.113.5");
  ASSERT_TRUE(saveBans({{"203.0.113.5", now() + 100}}));
  attack("203.0.113.5", 10);
  attack("203.0.113.6", 10);
  win_.run({"misbehave", "drop", "netsh", "all"});
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.5", now() + 100}}))
      << "neither the known source nor a ban the firewall dropped";
  win_.run({"misbehave", "clear"});
  cycle();
  EXPECT_EQ(loadBans(),
            (std::vector<BanEntry>{{"203.0.113.5", now() + 100}, {"203.0.113.6", now() + 3600}}));
  EXPECT_EQ(blockedPort("203.0.113.6"), "3389");
}

TEST_F(AutoBanCycle, SlowAttackerIsBannedOnceByTheLongWindow) {
  // Four failures an hour for four hours: never five in ten minutes.
  for (int h = 1; h <= 4; ++h) attack("198.18.0.9", 4, h * 3600);
  cycle();
  EXPECT_TRUE(loadBans().empty());
  EXPECT_EQ(counters_.snapshot(), (std::map<std::string, int64_t>{{"198.18.0.9", 16}}));

  clock_.advanceSeconds(30);
  attack("198.18.0.9", 4);
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"198.18.0.9", now() + 3600}}));
  EXPECT_EQ(blockedPort("198.18.0.9"), "3389");
  EXPECT_TRUE(counters_.snapshot().empty()) << "its count starts again after the ban";

  clock_.advanceSeconds(30);
  attack("198.18.0.9", 25);
  cycle();
  EXPECT_EQ(loadBans().size(), 1u) << "banned once while its ban lasts";
}

TEST_F(AutoBanCycle, FirewallLogCountsMergeByTheGreaterCount) {
  configure(R"("autoBanEnabled":true,"banByFwLog":false)");
  logFirewall();
  attack("203.0.113.20", 3);
  win_.run({"add-fwlog", "203.0.113.20", "rdp", "7"});
  // A source that logged on to Remote Desktop: its firewall-log records do not count.
  attack("203.0.113.21", 3);
  win_.run({"add-fwlog", "203.0.113.21", "rdp", "7", "ALLOW"});
  win_.run({"add-event", "4624", "203.0.113.21", "1", "admin", "10"});
  // Its failed logons still do.
  attack("203.0.113.22", 6);
  win_.run({"add-event", "4624", "203.0.113.22", "1", "admin", "10"});
  win_.run({"add-fwlog", "203.0.113.23", "rdp", "5"});
  attack("203.0.113.24", 4);
  win_.run({"add-fwlog", "203.0.113.24", "rdp", "4"});  // the greater of 4 and 4, not 8
  win_.run({"add-fwlog", "203.0.113.25", "445", "9"});  // another port

  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.22", now() + 3600}}))
      << "the firewall-log rule is off";

  configure(R"("autoBanEnabled":true)");
  clock_.advanceSeconds(30);
  cycle();
  std::vector<std::string> banned;
  for (const auto& b : loadBans()) banned.push_back(b.ip);
  EXPECT_EQ(banned, (std::vector<std::string>{"203.0.113.22", "203.0.113.20", "203.0.113.23"}));
  for (const char* ip : {"203.0.113.21", "203.0.113.24", "203.0.113.25"})
    EXPECT_EQ(blockedPort(ip), "") << ip;
}

// Attacks whose 4625 events carry no address show in Remote Desktop's own log (event 140).
TEST_F(AutoBanCycle, RemoteDesktopRefusalsCountOncePerAttempt) {
  configure(R"("autoBanEnabled":true,"banWhitelist":["198.18.0.*"])");
  win_.run({"add-rdp-attack", "203.0.113.30", "5"});  // only the 140s name it
  win_.run({"add-rdp-attack", "192.168.1.9", "9"});
  win_.run({"add-rdp-attack", "198.18.0.4", "9"});
  // Seen in both logs: 3 attempts are 3, not 6.
  attack("203.0.113.31", 3);
  win_.run({"add-event", "140", "203.0.113.31", "3"});
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.30", now() + 3600}}));
  EXPECT_EQ(blockedPort("203.0.113.30"), "3389");
  EXPECT_EQ(blockedPort("-"), "") << "an address-less failure is never a source";

  clock_.advanceSeconds(30);
  win_.run({"add-event", "140", "203.0.113.31", "2"});
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.31"), "3389") << "5 in Remote Desktop's log";
  EXPECT_EQ(blockedPort("192.168.1.9"), "");
  EXPECT_EQ(blockedPort("198.18.0.4"), "");
}

// A store that does not parse (cut short by an unclean shutdown) is kept beside the new one,
// and the bans the firewall still holds are taken back with a new end, so each still ends.
TEST_F(AutoBanCycle, AnUnreadableStoreIsKeptAndTheFirewallsBansTakenBack) {
  configure(R"("autoBanEnabled":false,"banMinutes":5)");
  for (const char* ip : {"203.0.113.10", "2001:db8::10"}) banByHand(ip);
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-ICMP-Ping", "dir=in",
            "action=block", "protocol=icmpv4:8,any"});
  const std::string truncated = R"([{"ip":"203.0.113.10","until":4102444800},{"ip":"2001:d)";
  const auto store = data_.dataDir() / "bans.json";
  ASSERT_TRUE(platform::writeFileAtomic(store, truncated, false));
  cycle();
  EXPECT_EQ(platform::readFile(data_.dataDir() / "bans.json.bad"), truncated);
  auto bans = loadBans();
  std::sort(bans.begin(), bans.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });
  EXPECT_EQ(bans,
            (std::vector<BanEntry>{{"2001:db8::10", now() + 300}, {"203.0.113.10", now() + 300}}));

  clock_.advanceSeconds(300);
  cycle();
  EXPECT_TRUE(loadBans().empty());
  EXPECT_EQ(blockedPort("203.0.113.10"), "");
  EXPECT_EQ(blockedPort("2001:db8::10"), "");
  EXPECT_EQ(win_.rulesNamed("RdpBlock-ICMP-Ping").size(), 1u) << "no address, no ban";

  // An empty store written as null is no damage: nothing is taken back or kept.
  std::filesystem::remove(data_.dataDir() / "bans.json.bad");
  banByHand("203.0.113.11");
  ASSERT_TRUE(platform::writeFileAtomic(store, "null", false));
  cycle();
  EXPECT_TRUE(loadBans().empty());
  EXPECT_FALSE(std::filesystem::exists(data_.dataDir() / "bans.json.bad"));
}

// Remote Desktop's refusals (event 140) add up in the long window too, an attempt seen in
// both logs once.
TEST_F(AutoBanCycle, RemoteDesktopRefusalsCountInTheLongWindow) {
  configure(R"("autoBanEnabled":true,"cumThreshold":10)");
  win_.run({"add-rdp-attack", "203.0.113.32", "6", "3600"});
  attack("203.0.113.33", 4, 3600);
  win_.run({"add-event", "140", "203.0.113.33", "4", "", "0", "3600"});
  cycle();
  EXPECT_EQ(counters_.snapshot(),
            (std::map<std::string, int64_t>{{"203.0.113.32", 6}, {"203.0.113.33", 4}}));
  clock_.advanceSeconds(30);
  win_.run({"add-rdp-attack", "203.0.113.32", "4", "1800"});
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.32", now() + 3600}}));
}

// Windows writes IPv4 sources of 4624 and 4625 in the IPv4-mapped form: they are the IPv4
// addresses, whatever the letter case, in every count and test.
TEST_F(AutoBanCycle, MappedSourcesAreTheirIPv4Addresses) {
  configure(R"("autoBanEnabled":true,"banWhitelist":["198.51.100.9"],"cumThreshold":20)");
  logFirewall();
  attack("::ffff:203.0.113.40", 5);
  attack("::ffff:192.168.1.9", 9);
  attack("::FFFF:198.51.100.9", 9);
  // It logged on to Remote Desktop: its firewall-log records do not count.
  win_.run({"add-event", "4624", "::ffff:203.0.113.42", "1", "admin", "10"});
  win_.run({"add-fwlog", "203.0.113.42", "rdp", "7"});
  // Twelve failures an hour ago in each form: one source of 24 in the long window.
  attack("::ffff:203.0.113.44", 12, 3600);
  attack("203.0.113.44", 12, 3600);
  cycle();
  std::vector<std::string> banned;
  for (const auto& b : loadBans()) banned.push_back(b.ip);
  std::sort(banned.begin(), banned.end());
  EXPECT_EQ(banned, (std::vector<std::string>{"203.0.113.40", "203.0.113.44"}));
  EXPECT_EQ(blockedPort("203.0.113.40"), "3389");
}

// Each failed logon counts once in the long window, however the cycles fall: here five
// seconds apart by the agent's clock while the events come faster.
TEST_F(AutoBanCycle, EachFailureCountsOnceInTheLongWindow) {
  configure(R"("autoBanEnabled":true,"threshold":1000,"cumThreshold":1000)");
  attack("203.0.113.70", 3, 600);
  for (int i = 0; i < 6; ++i) {
    attack("203.0.113.70", 1);
    win_.run({"add-rdp-attack", "203.0.113.71", "1"});
    cycle();
    clock_.advanceSeconds(5);
  }
  EXPECT_EQ(counters_.snapshot(),
            (std::map<std::string, int64_t>{{"203.0.113.70", 9}, {"203.0.113.71", 6}}));
}

// A ban shorter than the window: when it ends, the evidence it was given for (failed
// logons, firewall-log records) does not bring it back; new evidence does.
TEST_F(AutoBanCycle, AShortBanIsNotRenewedByItsOwnEvidence) {
  configure(R"("autoBanEnabled":true,"banMinutes":1,"windowMin":10)");
  logFirewall();
  attack("203.0.113.80", 5);
  win_.run({"add-rdp-attack", "203.0.113.81", "5"});
  win_.run({"add-fwlog", "203.0.113.82", "rdp", "7"});
  const int64_t spentSecond = systemClock().unixSeconds();
  cycle();
  ASSERT_EQ(loadBans().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    clock_.advanceSeconds(60);
    cycle();
    EXPECT_TRUE(loadBans().empty()) << "cycle " << i;
    for (const char* ip : {"203.0.113.80", "203.0.113.81", "203.0.113.82"})
      EXPECT_EQ(blockedPort(ip), "") << ip;
  }
  attack("203.0.113.80", 5);
  win_.run({"add-rdp-attack", "203.0.113.81", "5"});
  cycle();
  std::vector<std::string> banned;
  for (const auto& b : loadBans()) banned.push_back(b.ip);
  EXPECT_EQ(banned, (std::vector<std::string>{"203.0.113.80", "203.0.113.81"})) << "new failures";
  // The log's times are whole seconds, and a ban spends its records up to the second of
  // the newest: new records come from a later second, as they would after a real ban.
  while (systemClock().unixSeconds() <= spentSecond)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  win_.run({"add-fwlog", "203.0.113.82", "rdp", "6"});
  clock_.advanceSeconds(1);
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.82"), "3389") << "new records";
}

// The failures a short-window ban was given for do not count in the long window either
// (they brought the ban back once it ended); the source's other failures still do, and its
// count is not reset.
TEST_F(AutoBanCycle, ShortWindowBanIsNotRepeatedByTheLongWindow) {
  configure(R"("autoBanEnabled":true,"banMinutes":1)");
  attack("203.0.113.8", 10, 3600);
  attack("203.0.113.8", 25);
  cycle();
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.8", now() + 60}}));
  EXPECT_EQ(counters_.snapshot()["203.0.113.8"], 10) << "the failures an hour ago";
  clock_.advanceSeconds(60);
  cycle();
  EXPECT_TRUE(loadBans().empty()) << "not banned again by the long window";
}

// A ban by hand has no end: failures of the address later neither replace its rule nor
// give it an end that lifts it.
TEST_F(AutoBanCycle, ABanByHandIsNeverTakenOverByTheLoop) {
  setRdpPort(13389);
  banByHand("203.0.113.70");
  attack("203.0.113.70", 6);
  cycle();
  EXPECT_TRUE(loadBans().empty()) << "no end recorded for it";
  EXPECT_EQ(blockedPort("203.0.113.70"), "3389") << "the rule by hand, as it was";
  clock_.advanceSeconds(7200);
  attack("203.0.113.70", 6);
  cycle();
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.70"), "3389");
}

// Bans reach the store as soon as their rules are in, not when the cycle ends: the agent
// killed while a later ban (here the long window's) hangs leaves no rule without the end
// that lifts it.
TEST_F(AutoBanCycle, EachBanIsRecordedAsSoonAsItsRuleIsIn) {
  configure(R"("autoBanEnabled":true,"cumThreshold":10)");
  attack("203.0.113.71", 5);
  attack("203.0.113.72", 12, 3600);
  win_.run({"misbehave", "hang", "netsh", "3", "1", "--when", "RdpBlock-203.0.113.72"});
  std::atomic<bool> done{false};
  std::thread running([&] {
    cycle();
    done = true;
  });
  bool recordedDuringTheHang = false;
  while (!done && !recordedDuringTheHang) {
    recordedDuringTheHang =
        storeHolds(loadBans(), "203.0.113.71") && win_.rulesNamed("RdpBlock-203.0.113.72").empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  running.join();
  EXPECT_TRUE(recordedDuringTheHang) << "the first ban waited for the second";
}

// A ban the store cannot record (a full disk, a read-only mount) would never end: its rule
// is lifted again and the next cycle tries anew.
TEST_F(AutoBanCycle, ABanThatCannotBeRecordedIsLiftedAgain) {
  attack("203.0.113.73", 5);
  {
    test::ReadOnlyDir readOnly(data_.dataDir());
    ASSERT_TRUE(readOnly.ok()) << readOnly.error();
    cycle();
    EXPECT_EQ(blockedPort("203.0.113.73"), "") << "no rule without its end";
  }
  cycle();
  EXPECT_EQ(blockedPort("203.0.113.73"), "3389");
  EXPECT_EQ(loadBans(), (std::vector<BanEntry>{{"203.0.113.73", now() + 3600}}));
}

// A wave of bans that ends together is lifted 50 at a time, one pass after another, so no
// pass runs without bound.
TEST_F(AutoBanCycle, AWaveOfEndsIsLiftedOverSeveralPasses) {
  configure(R"("autoBanEnabled":false)");
  std::vector<BanEntry> wave;
  for (int i = 1; i <= 60; ++i) wave.push_back({strf("203.0.113.%d", i), now() - 1});
  ASSERT_TRUE(saveBans(wave));
  cycle();
  EXPECT_EQ(loadBans(), std::vector<BanEntry>(wave.begin() + 50, wave.end()));
  cycle();
  EXPECT_EQ(loadBans(), std::vector<BanEntry>{});
}

// The store is not held while the firewall lifts bans: another change of the store (here a
// ban by hand dropping an automatic end) goes through while a lift hangs.
TEST_F(AutoBanCycle, TheStoreIsFreeWhileBansAreLifted) {
  configure(R"("autoBanEnabled":false)");
  ASSERT_TRUE(saveBans({{"203.0.113.80", now() - 1}, {"203.0.113.81", now() + 600}}));
  win_.run({"misbehave", "hang", "netsh", "5", "1", "--when", "RdpBlock-203.0.113.80"});
  std::atomic<bool> done = false;
  std::thread running([&] {
    cycle();
    done = true;
  });
  // The hang is taken from winsim's list once the lift runs into it.
  for (int i = 0; i < 200 && pendingMisbehaviour("hang", "netsh") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  removeBan("203.0.113.81");
  const bool changedDuringTheLift = !done;
  running.join();
  EXPECT_TRUE(changedDuringTheLift) << "the store waited for the lift";
  EXPECT_EQ(loadBans(), std::vector<BanEntry>{}) << "both changes kept";
}

}  // namespace
}  // namespace qvx
