// Automatic banning end to end: the agent process with winsim, the auto-ban commands over
// loopback TCP, and one real cycle of the running loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "autoban/ban_store.h"
#include "core/config.h"
#include "e2e/agent.h"
#include "e2e/signed_call.h"
#include "platform/files.h"
#include "support/net.h"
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
  void start(const std::string& extraConfig = "") {
    port_ = test::freePort();
    scope_.writeConfig(strf(R"({"port":%d,"token":"%s"%s})", port_, token_, extraConfig));
    agent_ = std::make_unique<test::AgentProcess>();
    ASSERT_TRUE(agent_->waitForOutput("命令: list=")) << agent_->output();
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->writeInput("exit\n");
    EXPECT_EQ(agent_->waitExit(seconds(60)), 0) << agent_->output();
  }
  std::string call(const std::string& cmd, const std::string& args = "{}") {
    return test::signedCall(port_, token_, cmd, args, seconds(60));
  }
  static std::string settings(const std::string& changed) {
    Json s =
        Json::parse(R"({"allowLegacyBW":false,"banByFwLog":true,"banMinutes":60,"cumBan":true,)"
                    R"("cumThreshold":20,"cumWindowHours":24,"enabled":false,"geoWhitelist":"",)"
                    R"("threshold":5,"whitelist":"","windowMin":10})");
    s.update(Json::parse(changed));
    return okReply(dumpCompact(s));
  }
  Json savedConfig() {
    return parseJson(platform::readFile(scope_.dataDir() / "config.json").value_or(""))
        .value_or(Json());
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
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-198.51.100.2",
            "dir=in", "action=block", "remoteip=198.51.100.2"});
  // Far in the future: the loop wakes on the events above and must find nothing expired.
  std::ofstream(scope_.dataDir() / "bans.json")
      << R"([{"ip":"198.51.100.2","until":4102444800},{"ip":"203.0.113.77","until":4102444799}])";
  std::string fwLog = (scope_.programData() / "pfirewall.log").string();
  for (const char* what : {"droppedconnections", "allowedconnections"})
    win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", what, "enable"});
  win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", fwLog});
  win_.run({"add-fwlog", "203.0.113.5", "rdp", "3"});
  win_.run({"add-fwlog", "203.0.113.5", "rdp", "2", "ALLOW"});
  win_.run({"add-fwlog", "198.51.100.30", "rdp", "2", "ALLOW"});

  Json report = Json::parse(call("autoban.scan"))["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "agentPortRules", "banByFwLog", "banMinutes", "banRules",  "bans",
                      "by4625",         "byCum",      "byFwLog",    "cumBan",    "cumThreshold",
                      "cumWindowHours", "enabled",    "env",        "fwLogLast", "fwLogPath",
                      "geoWhitelist",   "orphanBans", "profiles",   "rdpPort",   "threshold",
                      "whitelist",      "windowMin"}));
  EXPECT_EQ(report["by4625"], Json::parse(R"({"2001:db8::9":1,"203.0.113.5":4})"));
  EXPECT_EQ(report["threshold"], 3);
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

  // Without a ban store, "bans" and "orphanBans" are null.
  std::filesystem::remove(scope_.dataDir() / "bans.json");
  report = Json::parse(call("autoban.scan"))["data"];
  EXPECT_EQ(report["bans"], nullptr);
  EXPECT_EQ(report["orphanBans"], nullptr);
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

bool windowsAgent() {
  const char* v = std::getenv("QVX_AGENT_WINDOWS");
  return v && std::string(v) == "1";
}

// Natively the stand-in's event logs can always be watched; under Wine the event API may
// be missing, and the agent says which it is.
TEST_F(AutobanOverTcp, DiagnosticsSayWhetherFailuresWakeTheLoop) {
  auto r = test::runAgentSwitch({"--diag"});
  if (!windowsAgent()) {
    EXPECT_NE(r.out.find("事件订阅 : 可用 (新的失败登录立即触发自动封禁检查)"), std::string::npos)
        << r.out;
    return;
  }
  bool on = r.out.find("事件订阅 : 可用") != std::string::npos;
  bool off = r.out.find("事件订阅 : 不可用 (") != std::string::npos &&
             r.out.find("), 自动封禁每 30 秒检查一次") != std::string::npos;
  EXPECT_TRUE(on != off) << r.out;
}

// A failed logon brings the cycle forward: the attacker is banned right after its fifth
// failure, long before the loop's first 30-second period ends, and so is an attacker that
// only Remote Desktop's own log names.
TEST_F(AutobanOverTcp, TheFifthFailureWakesTheLoop) {
  start(R"(,"autoBanEnabled":true)");
  auto banned = [&](const std::string& ip) {
    for (const auto& b : loadBans())
      if (b.ip == ip) return true;
    return false;
  };
  // The next periodic cycle comes 30 s after the end of the one before: a ban within 25 s
  // of the failure that completes it shows that the failure woke the loop, however slow
  // a loaded machine makes each cycle.
  auto waitBanned = [&](const std::string& ip) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!banned(ip) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return banned(ip);
  };
  win_.run({"add-event", "4625", "203.0.113.5", "4"});
  win_.run({"add-event", "4625", "192.168.1.5", "9"});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(banned("203.0.113.5")) << "four failures";
  win_.run({"add-event", "4625", "203.0.113.5", "1"});
  EXPECT_TRUE(waitBanned("203.0.113.5")) << agent_->output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  win_.run({"add-rdp-attack", "203.0.113.6", "5"});
  EXPECT_TRUE(waitBanned("203.0.113.6"));
  EXPECT_FALSE(banned("192.168.1.5"));
  EXPECT_EQ(win_.rulesNamed("RdpBlock-203.0.113.5").size(), 1u);
}

// A failure that comes while a cycle runs, or within the 2 s that must pass between two
// early cycles, still brings the next cycle forward to the end of that gap.
TEST_F(AutobanOverTcp, AFailureInsideTheEarlyCycleGapIsNotLeftToThePeriod) {
  start(R"(,"autoBanEnabled":true)");
  const std::vector<std::string> ips = {"203.0.113.7", "203.0.113.8", "203.0.113.9"};
  for (const auto& ip : ips) {
    win_.run({"add-event", "4625", ip, "4"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto fifth = std::chrono::steady_clock::now();
    win_.run({"add-event", "4625", ip, "1"});
    bool banned = false;
    // Well inside the loop's 30-second period, however slow a loaded machine makes a cycle.
    while (!banned && std::chrono::steady_clock::now() - fifth < std::chrono::seconds(15)) {
      for (const auto& b : loadBans()) banned = banned || b.ip == ip;
      if (!banned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(banned) << ip << "\n" << agent_->output();
  }
}

}  // namespace
}  // namespace qvx
