// Automatic banning end to end: the agent process with winsim, the auto-ban commands over
// loopback TCP, and one real cycle of the running loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "autoban/ban_store.h"
#include "e2e/agent.h"
#include "e2e/signed_call.h"
#include "platform/env.h"
#include "platform/files.h"
#include "settings/config.h"
#include "support/net.h"
#include "support/read_only_dir.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/clock.h"
#include "util/format.h"

namespace qvx {
namespace {

using std::chrono::seconds;
using test::okReply;

class AutobanOverTcp : public ::testing::Test {
 protected:
  // With a period, the loop's cycles come that often instead of every 30 s.
  void start(const std::string& extraConfig = "", int periodMs = 0) {
    port_ = test::freePort();
    scope_.writeConfig(strf(R"({"port":%d,"token":"%s"%s})", port_, token_, extraConfig));
    platform::setEnv("QVX_AUTOBAN_PERIOD_MS", periodMs ? std::to_string(periodMs) : "");
    agent_ = std::make_unique<test::AgentProcess>();
    platform::setEnv("QVX_AUTOBAN_PERIOD_MS", "");
    ASSERT_TRUE(agent_->waitForOutput("命令: list=")) << agent_->output();
    // With auto-ban on, the loop watches the event logs before it asks where the firewall
    // log is: what is logged from then on is counted as it comes (what came before waits
    // for a cycle).
    if (extraConfig.find(R"("autoBanEnabled":true)") == std::string::npos) return;
    auto until = std::chrono::steady_clock::now() + seconds(20);
    while (!askedForTheFirewallLog() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool askedForTheFirewallLog() {
    for (const auto& call : win_.calls())
      if (call.starts_with("netsh advfirewall show allprofiles logging")) return true;
    return false;
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->writeInput("exit\n");
    EXPECT_EQ(agent_->waitExit(seconds(60)), 0) << agent_->output();
  }
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    return test::signedCall(port_, token_, cmd, args, seconds(60));
  }
  // The settings reply: the first eleven keys in ascending order, the later ones after them
  // in their own order.
  static std::string settings(const std::string& changed) {
    Json s =
        Json::parse(R"({"allowLegacyBW":false,"banByFwLog":true,"banMinutes":60,"cumBan":true,)"
                    R"("cumThreshold":20,"cumWindowHours":24,"enabled":false,"geoWhitelist":"",)"
                    R"("threshold":5,"whitelist":"","windowMin":10})");
    OrderedJson later = OrderedJson::parse(
        R"({"banFactor":1,"banMaxMinutes":10080,"offenderThreshold":0,"banV6Prefix":0,)"
        R"("banV6Spread":3})");
    const Json changes = Json::parse(changed);
    for (const auto& [key, value] : changes.items()) {
      if (later.contains(key))
        later[key] = value;
      else
        s[key] = value;
    }
    OrderedJson all;
    for (const auto& [key, value] : s.items()) all[key] = value;
    for (const auto& [key, value] : later.items()) all[key] = value;
    return okReply(dumpCompact(all));
  }
  Json savedConfig() {
    return parseJson(platform::readFile(scope_.dataDir() / "config.json").value_or(""))
        .value_or(Json());
  }
  // The firewall log is a file of this test.
  void logFirewall() {
    for (const char* what : {"droppedconnections", "allowedconnections"})
      win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", what, "enable"});
    win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", "filename",
              (scope_.programData() / "pfirewall.log").string()});
  }
  bool banned(const std::string& ip) {
    for (const auto& b : loadBans())
      if (b.ip == ip) return true;
    return false;
  }
  // Waits (up to 25 s, well inside the loop's period) until the store holds the address.
  bool waitBanned(const std::string& ip) {
    auto until = std::chrono::steady_clock::now() + seconds(25);
    while (!banned(ip) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return banned(ip);
  }
  // Long enough for one more cycle of an agent started with kShortPeriodMs.
  static constexpr int kShortPeriodMs = 1000;
  void waitACycle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kShortPeriodMs + 700));
  }
  int64_t byCum(const std::string& ip) {
    Json report = Json::parse(call("autoban.scan"))["data"];
    return report["byCum"].value(ip, int64_t(0));
  }

  test::DataDirScope scope_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE};
  std::string token_ = "autoban-token";
  int port_ = 0;
  std::unique_ptr<test::AgentProcess> agent_;
};

TEST_F(AutobanOverTcp, SettingsReadAndChanged) {
  start();
  EXPECT_EQ(call("autoban.get"), settings("{}"));
  EXPECT_EQ(call("autoban.set", R"({"threshold":7.9,"enabled":true,"cumBan":false})"),
            settings(R"({"threshold":7,"enabled":true,"cumBan":false})"));
  EXPECT_EQ(call("autoban.set", R"({"threshold":"9","windowMin":null,"banByFwLog":1})"),
            settings(R"({"threshold":7,"enabled":true,"cumBan":false})"))
      << "values of another type change nothing";
  EXPECT_EQ(
      call("autoban.set", R"({"whitelist":"1.1.1.1; 2.2.2.2\n3.3.3.*","geoWhitelist":)"
                          R"(" 广东 ,United States;\n"})"),
      settings(R"({"threshold":7,"enabled":true,"cumBan":false,)"
               R"("whitelist":"1.1.1.1,2.2.2.2,3.3.3.*","geoWhitelist":"广东,United States"})"));
  EXPECT_EQ(savedConfig()["banWhitelist"], Json::parse(R"(["1.1.1.1","2.2.2.2","3.3.3.*"])"));
  EXPECT_EQ(savedConfig()["banGeoWhitelist"], Json::parse(R"(["广东","United States"])"));
  std::string kept = settings(R"({"threshold":7,"enabled":true,"cumBan":false,)"
                              R"("whitelist":"1.1.1.1,2.2.2.2,3.3.3.*",)"
                              R"("geoWhitelist":"广东,United States"})");
  EXPECT_EQ(call("autoban.set", "{}"), kept) << "empty args save the settings unchanged";
  EXPECT_EQ(call("autoban.set", "[1,2]"), kept) << "args that are not an object";
  EXPECT_EQ(call("autoban.set", R"({"whitelist":"  "})"),
            settings(R"({"threshold":7,"enabled":true,"cumBan":false,)"
                     R"("geoWhitelist":"广东,United States"})"));
  EXPECT_EQ(call("autoban.set", R"({"banMinutes":0})"),
            settings(R"({"threshold":7,"enabled":true,"cumBan":false,"banMinutes":0,)"
                     R"("geoWhitelist":"广东,United States"})"))
      << "answered as saved";
  EXPECT_EQ(call("autoban.get"), settings(R"({"threshold":7,"enabled":true,"cumBan":false,)"
                                          R"("geoWhitelist":"广东,United States"})"))
      << "and repaired on the next load";
}

TEST_F(AutobanOverTcp, ScanReportsWhatTheLoopWorksFrom) {
  std::filesystem::create_directories(scope_.dataDir());
  start(R"(,"threshold":3)");
  win_.run({"add-event", "4625", "203.0.113.5", "4"});
  win_.run({"add-event", "4625", "2001:db8::9", "1"});
  win_.run({"add-event", "4625", "-", "3"});
  win_.run({"add-rdp-attack", "203.0.113.6", "2"});
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-198.51.100.2",
            "dir=in", "action=block", "remoteip=198.51.100.2"});
  // Far in the future: a cycle must find nothing expired.
  std::ofstream(scope_.dataDir() / "bans.json")
      << R"([{"ip":"198.51.100.2","until":4102444800},{"ip":"203.0.113.77","until":4102444799}])";
  std::string fwLog = (scope_.programData() / "pfirewall.log").string();
  for (const char* what : {"droppedconnections", "allowedconnections"})
    win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", what, "enable"});
  win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", fwLog});
  win_.run({"add-fwlog", "203.0.113.5", "rdp", "3"});
  win_.run({"add-fwlog", "203.0.113.5", "rdp", "2", "ALLOW"});
  win_.run({"add-fwlog", "198.51.100.30", "rdp", "2", "ALLOW"});

  std::string reply = call("autoban.scan");
  // The keys as the reply orders them.
  const OrderedJson ordered = OrderedJson::parse(reply);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered["data"].items()) keys.push_back(key);
  Json report = Json::parse(reply)["data"];
  EXPECT_EQ(keys, (std::vector<std::string>{"agentPortRules",
                                            "banByFwLog",
                                            "banMinutes",
                                            "banRules",
                                            "bans",
                                            "by4625",
                                            "byCum",
                                            "byFwLog",
                                            "cumBan",
                                            "cumThreshold",
                                            "cumWindowHours",
                                            "enabled",
                                            "env",
                                            "fwLogLast",
                                            "fwLogPath",
                                            "geoWhitelist",
                                            "orphanBans",
                                            "profiles",
                                            "rdpPort",
                                            "threshold",
                                            "whitelist",
                                            "windowMin",
                                            "by140",
                                            "eventWatch",
                                            "banFactor",
                                            "banMaxMinutes",
                                            "offenderThreshold",
                                            "banV6Prefix",
                                            "banV6Spread",
                                            "offenders"}));
  EXPECT_EQ(report["offenders"], 0) << "no source banned by this agent yet";
  EXPECT_EQ(report["by4625"], Json::parse(R"({"2001:db8::9":1,"203.0.113.5":4})"));
  EXPECT_EQ(report["by140"], Json::parse(R"({"203.0.113.6":2})"))
      << "Remote Desktop's refusals, per source";
  EXPECT_EQ(report["threshold"], 3);
  EXPECT_EQ(report["eventWatch"], "可用") << "winsim's event logs can be followed";
  EXPECT_EQ(report["rdpPort"], 3389);
  EXPECT_EQ(report["bans"], Json::parse(R"([{"ip":"198.51.100.2","until":4102444800},)"
                                        R"({"ip":"203.0.113.77","until":4102444799}])"));
  EXPECT_EQ(report["orphanBans"], Json::parse(R"(["203.0.113.77"])"));
  ASSERT_EQ(report["banRules"].size(), 1u);
  EXPECT_EQ(report["banRules"][0]["remote"], "198.51.100.2/32");
  EXPECT_EQ(report["profiles"], Json::parse(R"([{"enabled":true,"name":"Domain"},)"
                                            R"({"enabled":true,"name":"Private"},)"
                                            R"({"enabled":true,"name":"Public"}])"));
  EXPECT_EQ(report["env"]["netSecurity"], false);
  EXPECT_EQ(report["env"]["psVer"], "5.1.17763.316");
  EXPECT_NE(report["env"]["osVer"].get<std::string>().find("Microsoft Windows"), std::string::npos);
  EXPECT_EQ(report["agentPortRules"], Json::array()) << "no rule names the agent's port yet";
  EXPECT_EQ(report["byCum"], Json::object());
  EXPECT_EQ(report["byFwLog"], Json::parse(R"({"203.0.113.5":3})")) << "dropped records only";
  EXPECT_EQ(report["fwLogPath"], fwLog);
  EXPECT_EQ(report["fwLogLast"].get<std::string>().size(), 19u) << report["fwLogLast"];

  // Without a ban store, "bans" and "orphanBans" are null; a store that holds no list of
  // bans is an empty one.
  std::filesystem::remove(scope_.dataDir() / "bans.json");
  report = Json::parse(call("autoban.scan"))["data"];
  EXPECT_EQ(report["bans"], nullptr);
  EXPECT_EQ(report["orphanBans"], nullptr);
  for (const char* text : {"{}", "null", "[{\"ip\":\"198.51"}) {
    std::ofstream(scope_.dataDir() / "bans.json") << text;
    report = Json::parse(call("autoban.scan"))["data"];
    EXPECT_EQ(report["bans"], Json::array()) << text;
    EXPECT_EQ(report["orphanBans"], nullptr) << text;
  }
}

// The running agent's own loop, one real cycle 30 s after the start: an attacker banned on
// the Remote Desktop port and recorded with its end, an expired ban lifted, and every
// exempt or quiet source left alone.
TEST_F(AutobanOverTcp, TheLoopBansAndReleasesOnItsOwn) {
  std::filesystem::create_directories(scope_.dataDir());
  std::ofstream(scope_.dataDir() / "geo.cache") << "203.0.113.50\t中国 广东 深圳\n";
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-198.51.100.2",
            "dir=in", "action=block", "protocol=TCP", "localport=3389", "remoteip=198.51.100.2"});
  int64_t started = systemClock().unixSeconds();
  std::ofstream(scope_.dataDir() / "bans.json")
      << strf(R"([{"ip":"198.51.100.2","until":%d}])", started);
  for (const auto& [ip, n] : std::vector<std::pair<std::string, int>>{{"203.0.113.5", 5},
                                                                      {"203.0.113.4", 4},
                                                                      {"192.168.1.5", 20},
                                                                      {"198.18.0.7", 20},
                                                                      {"203.0.113.50", 20}})
    win_.run({"add-event", "4625", ip, std::to_string(n)});
  start(R"(,"autoBanEnabled":true,"banWhitelist":["198.18.0.*"],"banGeoWhitelist":["广东"])");

  std::vector<BanEntry> bans;
  for (int i = 0; i < 120; ++i) {
    bans = loadBans();
    if (!bans.empty() && bans[0].ip != "198.51.100.2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(bans.size(), 1u) << agent_->output();
  EXPECT_EQ(bans[0].ip, "203.0.113.5");
  EXPECT_GE(bans[0].until, started + 30 + 3600);
  EXPECT_LE(bans[0].until, systemClock().unixSeconds() + 3600);
  auto rules = win_.rulesNamed("RdpBlock-203.0.113.5");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["localport"], "3389");
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-198.51.100.2").empty()) << "the expired ban is lifted";
  for (const char* ip : {"203.0.113.4", "192.168.1.5", "198.18.0.7", "203.0.113.50"})
    EXPECT_TRUE(win_.rulesNamed(std::string("RdpBlock-") + ip).empty()) << ip;
}

// A data directory the agent cannot write (a read-only mount, which root meets too): the
// change is refused with the system's reason and the settings stay as they were.
TEST_F(AutobanOverTcp, ASaveThatFailsIsReportedAndChangesNothing) {
  start();
  test::ReadOnlyDir readOnly(scope_.dataDir());
  ASSERT_TRUE(readOnly.ok()) << readOnly.error();
  EXPECT_EQ(call("autoban.set", R"({"enabled":true,"threshold":3})"),
            test::errorReplyText("保存失败: Read-only file system"));
  EXPECT_EQ(call("autoban.get"), settings("{}")) << "auto-ban stays off";
}

// A store cut short by an unclean shutdown: it is kept beside the new one, and the bans the
// firewall still holds are taken back with a new end, so each of them still ends.
TEST_F(AutobanOverTcp, ATruncatedBanStoreIsKeptAndItsBansStillEnd) {
  std::filesystem::create_directories(scope_.dataDir());
  for (const char* ip : {"203.0.113.10", "2001:db8::10"})
    win_.run({"netsh", "advfirewall", "firewall", "add", "rule", std::string("name=RdpBlock-") + ip,
              "dir=in", "action=block", "protocol=TCP", "localport=3389",
              std::string("remoteip=") + ip});
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-ICMP-Ping", "dir=in",
            "action=block", "protocol=icmpv4:8,any"});
  const std::string truncated = R"([{"ip":"203.0.113.10","until":4102444800},{"ip":"2001:d)";
  std::ofstream(scope_.dataDir() / "bans.json") << truncated;
  int64_t started = systemClock().unixSeconds();
  start(R"(,"banMinutes":1)", kShortPeriodMs);

  waitACycle();
  std::vector<BanEntry> bans;
  for (int i = 0; i < 100 && bans.size() < 2; ++i) {
    bans = loadBans();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(platform::readFile(scope_.dataDir() / "bans.json.bad"), truncated);
  ASSERT_EQ(bans.size(), 2u) << agent_->output();
  std::sort(bans.begin(), bans.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });
  EXPECT_EQ(bans[0].ip, "2001:db8::10");
  EXPECT_EQ(bans[1].ip, "203.0.113.10");
  for (const auto& b : bans) {
    EXPECT_GE(b.until, started + 60) << b.ip;
    EXPECT_LE(b.until, systemClock().unixSeconds() + 60) << b.ip;
  }

  // The minute passes; the next cycle lifts both.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(bans[0].until + 1));
  for (int i = 0; i < 5 && !loadBans().empty(); ++i) waitACycle();
  EXPECT_TRUE(loadBans().empty());
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.10").empty());
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-2001:db8::10").empty());
  EXPECT_EQ(win_.rulesNamed("RdpBlock-ICMP-Ping").size(), 1u) << "no address, no ban";
}

// A slow attacker whose failures come one at a time between cycles a second apart: the long
// window counts each failure exactly once, wherever the cycles fall between them.
TEST_F(AutobanOverTcp, ASlowAttackerIsCountedExactlyAcrossCycles) {
  start(R"(,"autoBanEnabled":true,"threshold":1000,"cumThreshold":1000)", kShortPeriodMs);
  const std::string ip = "203.0.113.70";
  const int failures = 10;
  for (int i = 0; i < failures; ++i) {
    win_.run({"add-event", "4625", ip, "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(650));
  }
  // The cycle after the last failure, and one more.
  waitACycle();
  waitACycle();
  EXPECT_EQ(byCum(ip), failures) << agent_->output();
}

// An attacker that Windows names in the IPv4-mapped IPv6 form is an IPv4 source: banned by
// a rule that blocks its IPv4 traffic, exempt when private or whitelisted in IPv4 terms,
// and the same source as in the firewall log.
TEST_F(AutobanOverTcp, AMappedAttackerIsBannedAsIPv4) {
  logFirewall();
  start(R"(,"autoBanEnabled":true,"banWhitelist":["198.51.100.0/24"])");
  win_.run({"add-event", "4625", "::ffff:192.168.1.9", "9"});
  win_.run({"add-event", "4625", "::FFFF:198.51.100.9", "9"});
  // It logged on to Remote Desktop: its firewall-log records do not count.
  win_.run({"add-event", "4624", "::ffff:203.0.113.42", "1", "admin", "10"});
  win_.run({"add-fwlog", "203.0.113.42", "rdp", "7"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  win_.run({"add-event", "4625", "::ffff:203.0.113.40", "5"});
  EXPECT_TRUE(waitBanned("203.0.113.40")) << agent_->output();
  auto rules = win_.rulesNamed("RdpBlock-203.0.113.40");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["remoteip"], "203.0.113.40/32");
  std::vector<std::string> others;
  for (const auto& b : loadBans())
    if (b.ip != "203.0.113.40") others.push_back(b.ip);
  EXPECT_EQ(others, std::vector<std::string>{});
}

// Whitelist patterns, end to end: a pattern ending in "." or "*" covers whole address
// parts, a network covers exactly its addresses, for IPv4 and IPv6 alike.
TEST_F(AutobanOverTcp, WhitelistPatternsCoverExactlyWhatTheySay) {
  start(R"(,"autoBanEnabled":true,"banWhitelist":["203.0.11.*","198.51.0.0/16","192.0.2.",)"
        R"("198.18.*.*","2001:db8:1::/48","2001:db8:3*","2001:db8:5::1"])");
  struct Case {
    const char* ip;
    bool exempt;
  } cases[] = {
      {"203.0.11.5", true},      {"203.0.113.77", false},  {"198.51.0.9", true},
      {"198.51.7.7", true},      {"198.52.0.1", false},    {"192.0.2.44", true},
      {"192.0.22.1", false},     {"198.18.5.5", true},     {"198.19.0.1", false},
      {"2001:db8:1:2::5", true}, {"2001:db8:2::5", false}, {"2001:db8:3::9", true},
      {"2001:db8:30::9", false}, {"2001:db8:5::1", true},  {"2001:db8:5::2", false},
  };
  std::string lines;
  for (const auto& c : cases) lines += strf("4625 %s 6\n", c.ip);
  win_.run({"add-events"}, lines);
  for (const auto& c : cases)
    if (!c.exempt) {
      EXPECT_TRUE(waitBanned(c.ip)) << c.ip;
    }
  for (const auto& c : cases) {
    EXPECT_EQ(banned(c.ip), !c.exempt) << c.ip;
    EXPECT_EQ(win_.rulesNamed(std::string("RdpBlock-") + c.ip).size(), c.exempt ? 0u : 1u) << c.ip;
  }
}

// A ban shorter than the window: when it ends, the failures it was given for do not bring
// it back; new failures do.
TEST_F(AutobanOverTcp, AOneMinuteBanIsNotRenewedByItsOwnFailures) {
  start(R"(,"autoBanEnabled":true,"banMinutes":1,"windowMin":10)", kShortPeriodMs);
  const std::string ip = "203.0.113.80";
  win_.run({"add-event", "4625", ip, "5"});
  ASSERT_TRUE(waitBanned(ip)) << agent_->output();
  int64_t until = loadBans()[0].until;
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(until + 1));
  for (int i = 0; i < 5 && banned(ip); ++i) waitACycle();
  EXPECT_FALSE(banned(ip)) << "lifted at its end";
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-" + ip).empty());
  waitACycle();
  waitACycle();
  EXPECT_FALSE(banned(ip)) << "not banned again for the same failures";
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-" + ip).empty());

  win_.run({"add-event", "4625", ip, "5"});
  EXPECT_TRUE(waitBanned(ip)) << "five new failures";
}

// A ban by hand has no end: one over an automatic ban takes its end away, so the loop
// does not lift the rule when that end comes.
TEST_F(AutobanOverTcp, ABanByHandOutlastsTheEndOfAnEarlierAutomaticBan) {
  const std::string ip = "203.0.113.85";
  std::filesystem::create_directories(scope_.dataDir());
  const int64_t until = systemClock().unixSeconds() + 6;
  std::ofstream(scope_.dataDir() / "bans.json") << strf(R"([{"ip":"%s","until":%d}])", ip, until);
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-" + ip, "dir=in",
            "action=block", "protocol=TCP", "localport=3389", "remoteip=" + ip});
  start(R"(,"autoBanEnabled":true)", kShortPeriodMs);
  ASSERT_TRUE(banned(ip)) << "the automatic ban has not ended yet";
  EXPECT_EQ(call("fw.ban", strf(R"({"ip":"%s"})", ip)), okReply("\"已封 " + ip + "\""));
  EXPECT_FALSE(banned(ip)) << "no end left in the store";
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(until + 1));
  waitACycle();
  waitACycle();
  EXPECT_EQ(win_.rulesNamed("RdpBlock-" + ip).size(), 1u) << "the ban by hand is still there";
}

// The operator's bans and unbans are in the trail with the address that asked, and an
// unban by hand (here the command line's, which asks the local agent) is the way out of the
// offender history too.
TEST_F(AutobanOverTcp, BansByHandAreLoggedAndAnUnbanForgetsTheOffender) {
  const std::string ip = "203.0.113.86";
  std::filesystem::create_directories(scope_.dataDir());
  const int64_t now = systemClock().unixSeconds();
  std::ofstream(scope_.dataDir() / "offenders.json")
      << strf(R"({"%s":{"bans":3,"lastEnd":%d,"lastOffence":%d}})", ip, now - 60, now - 3600);
  start();
  EXPECT_EQ(call("fw.ban", strf(R"({"ip":"%s"})", ip)), okReply("\"已封 " + ip + "\""));
  // Through the command line, which asks the running agent.
  auto unban = test::runAgentSwitch({"--unban", ip});
  EXPECT_NE(unban.out.find("已解封 " + ip), std::string::npos) << unban.out;
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-" + ip).empty());
  std::string trail = platform::readFile(scope_.dataDir() / "bans.log").value_or("");
  for (const std::string line :
       {"  manual-ban  203.0.113.86  RdpBlock-203.0.113.86  -  by 127.0.0.1\r\n",
        "  manual-unban  203.0.113.86  RdpBlock-203.0.113.86  -  by 127.0.0.1\r\n"})
    EXPECT_NE(trail.find(line), std::string::npos) << trail;
  EXPECT_EQ(platform::readFile(scope_.dataDir() / "offenders.json").value_or(""), "{}");
}

bool windowsAgent() {
  const char* v = std::getenv("QVX_AGENT_WINDOWS");
  return v && std::string(v) == "1";
}

// Natively the stand-in's event logs can always be watched; under Wine the event API may
// be missing, and the agent says which it is.
TEST_F(AutobanOverTcp, DiagnosticsSayWhetherFailuresWakeTheLoop) {
  auto r = test::runAgentSwitch({"--diag"});
  if (!windowsAgent()) {
    EXPECT_NE(r.out.find("事件订阅 : 可用 (失败登录一写入就计数, 到阈值立即封禁)"),
              std::string::npos)
        << r.out;
    return;
  }
  bool on = r.out.find("事件订阅 : 可用") != std::string::npos;
  bool off = r.out.find("事件订阅 : 不可用 (") != std::string::npos &&
             r.out.find("), 自动封禁每 30 秒检查一次") != std::string::npos;
  EXPECT_TRUE(on != off) << r.out;
}

// Attacks shaped like real ones, on the running agent whose first cycle is 30 s away: each
// attacker is banned on its fifth failure by the event path, with no log scan (wevtutil or
// a Get-WinEvent script) between that failure and the ban; private sources never.
TEST_F(AutobanOverTcp, EachAttackerIsBannedAtItsFifthFailure) {
  // No periodic cycle falls within the test, however slow the machine: every scan seen
  // after a fifth failure would be the event path's.
  start(R"(,"autoBanEnabled":true)", 600'000);
  struct Shape {
    const char* name;
    std::vector<std::string> ips;
    bool interleaved;
    int gapMs;
  } shapes[] = {
      {"interleaved, one failure per append",
       {"203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14", "192.168.1.15"},
       true,
       100},
      {"one after another", {"203.0.113.21", "203.0.113.22"}, false, 500},
  };
  for (const auto& shape : shapes) {
    std::vector<std::pair<std::string, int>> order;  // address, its failure number
    for (int n = 1; n <= 5; ++n)
      for (size_t i = 0; i < shape.ips.size(); ++i) order.push_back({shape.ips[i], n});
    if (!shape.interleaved)
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ip, n] : order) {
      size_t mark = win_.calls().size();
      win_.run({"add-event", "4625", ip, "1"});
      if (n == 5 && ip.starts_with("203.")) {
        EXPECT_TRUE(waitBanned(ip)) << shape.name << " " << ip << "\n" << agent_->output();
        auto calls = win_.calls();
        for (size_t c = mark; c < calls.size(); ++c)
          EXPECT_FALSE(calls[c].starts_with("wevtutil") ||
                       calls[c].find("Get-WinEvent") != std::string::npos)
              << shape.name << " " << calls[c];
      } else if (n < 5) {
        EXPECT_FALSE(banned(ip)) << shape.name << " " << ip << " after " << n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(shape.gapMs));
    }
  }
  EXPECT_FALSE(banned("192.168.1.15"));
  win_.run({"add-rdp-attack", "203.0.113.6", "5"});
  EXPECT_TRUE(waitBanned("203.0.113.6")) << "an attacker that only Remote Desktop's log names";
}

}  // namespace
}  // namespace qvx
