// Firewall management end to end: the agent process over loopback TCP with signed
// requests, winsim playing Windows (netsh ways, in English and in Chinese). Every change
// is read back from winsim's state, not only from the reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "control/request.h"
#include "e2e/agent.h"
#include "platform/files.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/clock.h"
#include "util/format.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sends the agent signed firewall, ban, ping and profile commands and compares its replies, mostly
// whole strings, with what the simulator then holds. SetUp writes the port and token before it
// starts the agent, call() makes one request, and ok(), okText() and error() build the expected
// reply. Faults are queued in the simulator with misbehave and used up by later netsh runs, so
// they have to be queued just before the call they are meant for. The general tests run once per
// language, while the time-out tests reuse the fixture in English only.
class FirewallOverTcp : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    port_ = test::freePort();
    scope_.writeConfig(strf(R"({"port":%d,"token":"%s"})", port_, token_));
    agent_ = std::make_unique<test::AgentProcess>();
    ASSERT_TRUE(agent_->waitForOutput("命令: list=")) << agent_->output();
  }
  void TearDown() override {
    agent_->writeInput("exit\n");
    // The exit status is part of every test: an agent that answered correctly but ends with
    // another status fails here.
    EXPECT_EQ(agent_->waitExit(seconds(40)), 0) << agent_->output();
  }

  bool zh() const { return GetParam() == "zh-CN"; }
  // The English text comes first and the Chinese second; both must match the simulator's wording
  // exactly, since they go into whole-reply comparisons.
  std::string tr(const std::string& en, const std::string& zhText) const {
    return zh() ? zhText : en;
  }

  // Each call takes the current time and a new random nonce, so the same command can be sent twice
  // without being refused as a replay. A failed exchange records a test failure and returns an
  // empty string, which then also fails the caller's comparison. The default deadline leaves room
  // for several netsh runs; tests with hanging tools pass a longer one.
  std::string call(const std::string& cmd, const std::string& args = "{}",
                   milliseconds deadline = seconds(30)) {
    std::string line =
        encodeRequestLine(token_, cmd, systemClock().unixSeconds(), randHex(16), args);
    auto r = tcpExchange(strf("127.0.0.1:%d", port_), line, seconds(5), deadline);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : "";
  }
  // Takes finished JSON and pastes it in unescaped, so plain text has to go through okText(),
  // which quotes it first.
  static std::string ok(const std::string& dataJson) {
    return R"({"ok":true,"data":)" + dataJson + "}";
  }
  static std::string okText(const std::string& text) { return ok(dumpCompact(Json(text))); }
  static std::string error(const std::string& message) {
    return R"({"ok":false,"error":)" + dumpCompact(Json(message)) + "}";
  }

  // The name winsim shows for one of its built-in rules in the test's language.
  std::string winrm() const {
    return tr("Windows Remote Management (HTTP-In)", "Windows 远程管理(HTTP-In)");
  }
  std::string rdpTcp() const {
    return tr("Remote Desktop - User Mode (TCP-In)", "远程桌面 - 用户模式(TCP-In)");
  }
  std::string okLine() const { return tr("Ok.", "确定。"); }

  // Asks for exactly one rule, so a duplicate left by a ban that failed to replace the old one is
  // caught as well as a missing rule. With no match it returns an empty object, and the caller's
  // field checks then fail on null instead of crashing.
  Json only(const std::string& name) {
    auto rules = win_.rulesNamed(name);
    EXPECT_EQ(rules.size(), 1u) << name;
    return rules.empty() ? Json::object() : rules[0];
  }
  // A built-in rule found by its English name (winsim stores both).
  Json builtIn(const std::string& english) { return only(english); }

  // The marker keeps a file that was never written apart from one holding an empty list.
  std::string bans() {
    return platform::readFile(scope_.dataDir() / "bans.json").value_or("<missing>");
  }

  // Declaration order matters: the data directory and the simulator are in place before SetUp
  // starts the agent, and agent_, declared last, is destroyed before them.
  test::DataDirScope scope_;
  // GetParam() can be used in an initializer because the parameter is set before the fixture is
  // constructed.
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, GetParam()};
  std::string token_ = "fw-token";
  int port_ = 0;
  std::unique_ptr<test::AgentProcess> agent_;
};

// The names are spelled out because a test name may not contain the dash of zh-CN.
INSTANTIATE_TEST_SUITE_P(Languages, FirewallOverTcp, ::testing::Values("en", "zh-CN"),
                         [](const auto& info) {
                           return info.param == "en" ? "English" : "Chinese";
                         });

TEST_P(FirewallOverTcp, ListsOfAFreshMachine) {
  std::string profiles = tr("Domain,Private,Public", "域,专用,公用");
  // The text is compared whole, so the order of the rules and of the keys within each rule counts
  // as well.
  EXPECT_EQ(call("fw.list"),
            ok(strf(R"([{"name":"%s","group":"%s","profile":"%s","proto":"TCP","port":"3389",)"
                    R"("enabled":true},{"name":"%s","group":"%s","profile":"%s","proto":"UDP",)"
                    R"("port":"3389","enabled":true},{"name":"%s","group":"%s","profile":"%s",)"
                    R"("proto":"TCP","port":"5985","enabled":true}])",
                    rdpTcp(), tr("Remote Desktop", "远程桌面"), profiles,
                    tr("Remote Desktop - User Mode (UDP-In)", "远程桌面 - 用户模式(UDP-In)"),
                    tr("Remote Desktop", "远程桌面"), profiles, winrm(),
                    tr("Windows Remote Management", "Windows 远程管理"),
                    tr("Domain,Private", "域,专用"))));
  EXPECT_EQ(call("ban.list"), ok("null")) << "no ban rule on the netsh way";
  EXPECT_EQ(call("fw.profiles"), ok(R"([{"enabled":true,"name":"Domain"},)"
                                    R"({"enabled":true,"name":"Private"},)"
                                    R"({"enabled":true,"name":"Public"}])"));
  // No block rule exists, as the empty ban.list shows, yet ping reads as blocked: the state does
  // not depend on a rule of the agent's own.
  EXPECT_EQ(call("fw.ping.get"), ok(R"({"blocked":true,"state":"block"})"));
  // netsh failing lists nothing: an empty array, and three profiles read as off.
  win_.run({"misbehave", "fail", "netsh", "2"});
  // Two failures are queued; this listing uses up one and fw.profiles the other, so the calls
  // after them work normally again.
  EXPECT_EQ(call("fw.list"), ok("[]"));
  EXPECT_EQ(call("fw.profiles"), ok(R"([{"enabled":false,"name":"Domain"},)"
                                    R"({"enabled":false,"name":"Private"},)"
                                    R"({"enabled":false,"name":"Public"}])"));
  EXPECT_EQ(call("rdp.port.get"), ok(R"({"port":3389})"));
  win_.run({"reg", "add",
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", "/v",
            "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"});
  // The port is read anew for each request: the changed registry value shows without restarting
  // the agent.
  EXPECT_EQ(call("rdp.port.get"), ok(R"({"port":3390})"));
  EXPECT_EQ(call("agent.update", R"({"url":" http://example.com/Quorvex.exe "})"),
            error("下载地址必须是 https://"));
  // Command names are matched with their letter case, and the reply repeats the name as it was
  // sent.
  EXPECT_EQ(call("fw.List"), error("未知命令: fw.List"));
}

TEST_P(FirewallOverTcp, BanReplaceAndUnban) {
  std::filesystem::create_directories(scope_.dataDir());
  std::ofstream(scope_.dataDir() / "bans.json")
      << R"([{"ip":"203.0.113.7","until":99},{"ip":"198.51.100.2","until":98}])";

  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.7","port":"3389"})"),
            okText("已封 203.0.113.7 (仅远程端口 3389)"));
  Json rule = only("RdpBlock-203.0.113.7");
  EXPECT_EQ(rule["action"], "Block");
  EXPECT_EQ(rule["dir"], "In");
  EXPECT_EQ(rule["enabled"], true);
  // The address was sent without a mask; a single host is stored as a /32 network.
  EXPECT_EQ(rule["remoteip"], "203.0.113.7/32");
  EXPECT_EQ(rule["protocol"], "TCP");
  EXPECT_EQ(rule["localport"], "3389");
  EXPECT_EQ(call("ban.list"), ok(R"([{"ip":"203.0.113.7","name":"RdpBlock-203.0.113.7"}])"));

  // The port as a JSON number reads as empty: every port; the second ban replaces the first.
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.7","port":3389})"), okText("已封 203.0.113.7"));
  rule = only("RdpBlock-203.0.113.7");
  EXPECT_EQ(rule["protocol"], "Any");
  EXPECT_EQ(rule["localport"], "Any");

  // Blanks around the address and the port are trimmed before the rule is named, or the lookup by
  // the plain name below would find nothing.
  EXPECT_EQ(call("fw.ban", R"({"ip":" 203.0.113.8 ","port":" 22 "})"),
            okText("已封 203.0.113.8 (仅远程端口 22)"));
  EXPECT_EQ(only("RdpBlock-203.0.113.8")["localport"], "22");
  // A network, an address with three parts, a part above 255 and letters: a ban takes one full
  // IPv4 address here, and a missing one is refused in the same way.
  for (const char* notAnAddress : {"203.0.113.0/24", "1.2.3", "203.0.113.256", "a.b"})
    EXPECT_EQ(call("fw.ban", strf(R"({"ip":"%s"})", notAnAddress)), error("IP 不合法"));
  EXPECT_EQ(call("fw.ban"), error("IP 不合法"));
  EXPECT_EQ(bans(), R"([{"ip":"198.51.100.2","until":98}])")
      << "fw.ban records nothing, and a ban by hand keeps no end of an automatic one";

  EXPECT_EQ(call("fw.unban", R"({"ip":"203.0.113.7"})"), okText("已解封 203.0.113.7"));
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.7").empty());
  EXPECT_EQ(bans(), R"([{"ip":"198.51.100.2","until":98}])");
  EXPECT_EQ(call("fw.unban", R"({"ip":"203.0.113.8"})"), okText("已解封 203.0.113.8"));
  // With the last ban gone the list is null again, not an empty array.
  EXPECT_EQ(call("ban.list"), ok("null"));
  EXPECT_EQ(call("fw.unban", R"({"ip":"192.0.2.1"})"), okText("已解封 192.0.2.1"))
      << "netsh says no rule matches: it is gone";
  EXPECT_EQ(call("fw.unban", R"({"ip":"x"})"), error("IP 不合法"));
}

TEST_P(FirewallOverTcp, ChangesThatNetshDropsFailTheReadBack) {
  // A dropped command answers as if it had worked but leaves the simulator's state alone, so only
  // reading the rule back can reveal it.
  win_.run({"misbehave", "drop", "netsh", "1"});
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.9","port":"3389"})"), error("封禁失败: 规则未创建"));
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.9").empty());

  // The one queued drop has been used up, so the same kind of ban now goes through and gives the
  // next step a rule to remove.
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.9"})"), okText("已封 203.0.113.9"));
  win_.run({"misbehave", "drop", "netsh", "1"});
  EXPECT_EQ(call("fw.unban", R"({"ip":"203.0.113.9"})"), error("解封失败: 规则仍存在"));
  EXPECT_EQ(win_.rulesNamed("RdpBlock-203.0.113.9").size(), 1u);

  win_.run({"misbehave", "drop", "netsh", "1"});
  // The error quotes netsh's own output, which claims that one rule was updated; the agent still
  // goes by the state it reads back.
  EXPECT_EQ(call("fw.setrule", strf(R"({"name":"%s","enabled":false})", winrm())),
            error("未生效(回读确认失败): " +
                  tr("Updated 1 rule(s).\r\nOk.", "已更新 1 规则。\r\n确定。")));
  EXPECT_EQ(builtIn("Windows Remote Management (HTTP-In)")["enabled"], true);

  win_.run({"misbehave", "drop", "netsh", "1"});
  EXPECT_EQ(call("fw.setprofiles", R"({"enabled":false})"),
            error("MpsSvc 运行中 | netsh: " + okLine() +
                  " | 现状: Domain=true, Private=true, Public=true"));
  EXPECT_EQ(win_.profiles()["Public"]["state"], true);

  // The agent's port cannot be opened: the firewall is not switched on.
  win_.run({"netsh", "advfirewall", "set", "allprofiles", "state", "off"});
  // The condition limits the drops to commands that mention the agent's own port rule. Other netsh
  // commands keep working, so the opening of that port is the one step that fails.
  win_.run({"misbehave", "drop", "netsh", "all", "--when", strf("Tavimor-Port-%d-TCP", port_)});
  EXPECT_EQ(call("fw.setprofiles", R"({"enabled":true})"),
            error(strf("MpsSvc 运行中 | ⚠ 放行 Agent 端口失败: 放行失败: 回读不到已启用的规则 | "
                       "远程桌面端口 3389 已有放行规则 | 拒绝开启防火墙: 没有读到 Agent 端口 %d "
                       "已启用的入站放行规则, 开启会断开管理端",
                       port_)));
  // The refusal comes before the switch: the profiles are still off.
  EXPECT_EQ(win_.profiles()["Public"]["state"], false);
  // Drops queued with "all" do not run out by themselves and would spoil the steps below.
  win_.run({"misbehave", "clear", "netsh"});
  // The firewall goes back on so that the failed attempt to switch it off has a state it must
  // leave unchanged.
  win_.run({"netsh", "advfirewall", "set", "allprofiles", "state", "on"});

  // netsh refuses both the switch and the listing: profiles read as off for want of state
  // lines confirm nothing.
  win_.run({"misbehave", "fail", "netsh", "2"});
  // The profiles read as false, which is exactly what was asked for, and the reply still has to be
  // an error.
  EXPECT_EQ(
      call("fw.setprofiles", R"({"enabled":false})"),
      error("MpsSvc 运行中 | netsh: " +
            tr("An error occurred while attempting to contact the Windows Firewall service. "
               "Make sure that the service is running and try your request again.",
               "尝试与 Windows 防火墙服务联系时出错。请确保该服务正在运行，然后再次尝试请求。") +
            " | 现状: Domain=false, Private=false, Public=false"));
  EXPECT_EQ(win_.profiles()["Public"]["state"], true);
}

TEST_P(FirewallOverTcp, AllowListsAndRangesThenRemove) {
  // The port text goes into the rule name as it was sent, followed by the protocol in capitals;
  // fw.remove later needs that exact name.
  EXPECT_EQ(call("fw.allow", R"({"port":"80,443","proto":"udp"})"), okText("已放行 80,443"));
  Json udp = only("Tavimor-Port-80,443-UDP");
  EXPECT_EQ(udp["action"], "Allow");
  EXPECT_EQ(udp["protocol"], "UDP");
  EXPECT_EQ(udp["localport"], "80,443");
  // A protocol that is neither TCP nor UDP falls back to TCP, as the rule name below shows.
  EXPECT_EQ(call("fw.allow", R"({"port":"5000-5010","proto":"icmp"})"), okText("已放行 5000-5010"));
  EXPECT_EQ(only("Tavimor-Port-5000-5010-TCP")["localport"], "5000-5010");
  // A port sent as a JSON number is refused here, while fw.ban accepts it: it reads as empty,
  // which means every port for a ban but is no valid port to open.
  for (const char* bad :
       {R"({"port":"80 443"})", R"({"port":""})", R"({"port":"abc"})", R"({"port":80})",
        R"({"port":"11111111111111111111111111111111111111111"})"})
    EXPECT_EQ(call("fw.allow", bad), error("端口不合法")) << bad;
  EXPECT_NE(call("fw.list").find(
                strf(R"({"name":"Tavimor-Port-80,443-UDP","group":"","profile":"%s","proto":"UDP",)"
                     R"("port":"80,443","enabled":true})",
                     tr("Domain,Private,Public", "域,专用,公用"))),
            std::string::npos);

  // Blanks around the name are trimmed before the rule is looked up.
  EXPECT_EQ(call("fw.remove", R"({"name":" Tavimor-Port-5000-5010-TCP "})"), okText("已删除"));
  EXPECT_TRUE(win_.rulesNamed("Tavimor-Port-5000-5010-TCP").empty());
  // A built-in rule is refused by its name alone and has to stay enabled.
  EXPECT_EQ(call("fw.remove", strf(R"({"name":"%s"})", rdpTcp())),
            error("只能删除本工具创建的规则(Tavimor-* / RdpBlock-*)"));
  EXPECT_EQ(builtIn("Remote Desktop - User Mode (TCP-In)")["enabled"], true);
  // No such rule exists; removing it still succeeds, because what counts is that it is gone
  // afterwards.
  EXPECT_EQ(call("fw.remove", R"({"name":"RdpBlock-9.9.9.9"})"), okText("已删除"));
  // The prefix is compared with its letter case, so the lower-case spelling of an existing rule is
  // refused and the rule stays.
  EXPECT_EQ(call("fw.remove", R"({"name":"tavimor-port-80,443-UDP"})"),
            error("只能删除本工具创建的规则(Tavimor-* / RdpBlock-*)"));
  EXPECT_EQ(only("Tavimor-Port-80,443-UDP")["enabled"], true);

  // A control character would cut the command line short (after a NUL, netsh would run
  // without its dir=in): refused before any tool runs.
  for (const char* name : {R"(Tavimor-Port-80,443-UDP\u0000)", R"(RdpBlock-1.2.3.4\u0007x)",
                           R"(Tavimor-Port-80,443-UDP\n\u001f)"}) {
    // In these raw strings the escapes are plain text; they become control characters only when
    // the agent parses the JSON.
    EXPECT_EQ(call("fw.remove", strf(R"({"name":"%s"})", name)), error("规则名含控制字符"));
    EXPECT_EQ(call("fw.setrule", strf(R"({"name":"%s","enabled":false})", name)),
              error("规则名含控制字符"));
  }
  EXPECT_EQ(only("Tavimor-Port-80,443-UDP")["enabled"], true);
}

TEST_P(FirewallOverTcp, SetRuleOnOffRefusedMissing) {
  std::string name = winrm();
  // The reply repeats the requested state, so the simulator is asked as well whether the rule
  // really changed.
  EXPECT_EQ(call("fw.setrule", strf(R"({"name":"%s","enabled":false})", name)),
            ok(strf(R"({"enabled":false,"name":"%s","report":"ok"})", name)));
  EXPECT_EQ(builtIn("Windows Remote Management (HTTP-In)")["enabled"], false);
  EXPECT_EQ(call("fw.setrule", strf(R"({"name":" %s ","enabled":true})", name)),
            ok(strf(R"({"enabled":true,"name":" %s ","report":"ok"})", name)))
      << "the name as received";
  EXPECT_EQ(builtIn("Windows Remote Management (HTTP-In)")["enabled"], true);
  EXPECT_EQ(call("fw.setrule", strf(R"({"name":"%s","enabled":"yes"})", name)),
            ok(strf(R"({"enabled":false,"name":"%s","report":"ok"})", name)))
      << "without a boolean the rule is switched off";
  EXPECT_EQ(builtIn("Windows Remote Management (HTTP-In)")["enabled"], false);

  const std::string refused = "拒绝: 这是 Agent 自身通讯端口规则, 不允许停用";
  // The name is matched regardless of letter case and with further words after it. The second
  // request is refused although it asks to enable the rule, so the name decides and not the
  // direction.
  EXPECT_EQ(call("fw.setrule", R"({"name":"Quorvex","enabled":false})"), error(refused));
  EXPECT_EQ(call("fw.setrule", R"({"name":"QUORVEX agent","enabled":true})"), error(refused));
  // An unknown rule is an error here, unlike in fw.remove, where a missing rule counts as success.
  EXPECT_EQ(call("fw.setrule", R"({"name":"No Such Rule","enabled":true})"),
            error("未找到规则: No Such Rule"));
  EXPECT_EQ(call("fw.setrule", R"({"enabled":true})"), error("规则名为空"));
}

TEST_P(FirewallOverTcp, ProfilesOffAndOn) {
  // The report lists the steps in the order they were taken, joined by bars. Switching off has no
  // port steps, so it goes from the service straight to netsh and the state read back.
  EXPECT_EQ(call("fw.setprofiles", R"({"enabled":false})"),
            ok(R"({"enabled":false,"report":"MpsSvc 运行中 | netsh: )" + okLine() +
               R"( | 现状: Domain=false, Private=false, Public=false"})"));
  for (const char* p : {"Domain", "Private", "Public"})
    EXPECT_EQ(win_.profiles()[p]["state"], false) << p;
  EXPECT_TRUE(win_.rulesNamed(strf("Tavimor-Port-%d-TCP", port_)).empty())
      << "switching off opens nothing";

  // Before switching on, the agent opens its own port and checks the Remote Desktop port, so that
  // the firewall does not cut off whoever is managing the machine. Port 3389 already has a
  // built-in rule and needs no new one.
  EXPECT_EQ(call("fw.setprofiles", R"({"enabled":true})"),
            ok(strf(R"({"enabled":true,"report":"MpsSvc 运行中 | 已放行 Agent 端口 %d | )"
                    R"(远程桌面端口 3389 已有放行规则 | netsh: %s | )"
                    R"(现状: Domain=true, Private=true, Public=true"})",
                    port_, okLine())));
  EXPECT_EQ(only(strf("Tavimor-Port-%d-TCP", port_))["localport"], std::to_string(port_));
  EXPECT_EQ(win_.profiles()["Public"]["state"], true);

  // A stopped firewall service is started first; a Remote Desktop port without a rule is
  // opened.
  win_.run({"set", "service", "MpsSvc", "stopped"});
  // The built-in rule covers only 3389; with Remote Desktop moved to 3390 the agent has to add a
  // rule of its own.
  win_.run({"reg", "add",
            "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", "/v",
            "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"});
  EXPECT_EQ(call("fw.setprofiles", R"({"enabled":true})"),
            ok(strf(R"({"enabled":true,"report":"已尝试启动 MpsSvc | 已放行 Agent 端口 %d | )"
                    R"(已放行远程桌面端口 3390 | netsh: %s | )"
                    R"(现状: Domain=true, Private=true, Public=true"})",
                    port_, okLine())));
  EXPECT_EQ(only("Tavimor-Port-3390-TCP")["action"], "Allow");
  // The report only says that a start was attempted; the simulator's service list shows that it
  // worked.
  EXPECT_EQ(parseJson(win_.run({"dump", "services"})).value()["MpsSvc"]["state"], "running");
}

TEST_P(FirewallOverTcp, PingBlockAndAllowWithReadBack) {
  EXPECT_EQ(call("fw.ping.set", R"({"block":false})"),
            ok(R"j({"report":"已允许 Ping(入站回显请求已放行)"})j"));
  Json allow = only("RdpAllow-ICMP-Ping");
  EXPECT_EQ(allow["action"], "Allow");
  EXPECT_EQ(allow["protocol"], "ICMPv4");
  // ICMP type 8 is the echo request, so other ICMP messages are not covered by this rule.
  EXPECT_EQ(allow["icmp"], Json::parse(R"([{"code":"Any","type":"8"}])"));
  EXPECT_EQ(call("fw.ping.get"), ok(R"({"blocked":false,"state":"allow"})"));

  EXPECT_EQ(call("fw.ping.set"), ok(R"j({"report":"已禁止 Ping(入站回显请求已阻断)"})j"))
      << "blocking is the default";
  // The opposite rule is removed on each switch, so allow and block rules do not stand side by
  // side.
  EXPECT_TRUE(win_.rulesNamed("RdpAllow-ICMP-Ping").empty());
  EXPECT_EQ(only("RdpBlock-ICMP-Ping")["action"], "Block");
  EXPECT_EQ(call("fw.ping.get"), ok(R"({"blocked":true,"state":"block"})"));
  // The ip field is the rule name without its RdpBlock- prefix, so the ping rule appears in the
  // ban list with ICMP-Ping in place of an address.
  EXPECT_EQ(call("ban.list"), ok(R"([{"ip":"ICMP-Ping","name":"RdpBlock-ICMP-Ping"}])"));

  // The block rule's removal is dropped: allowing reads the block back.
  win_.run({"misbehave", "drop", "netsh", "1"});
  EXPECT_EQ(call("fw.ping.set", R"({"block":false})"), error("回读确认失败: 阻止规则仍有残留"));

  // With the built-in echo rule on, a dropped block rule reads back as allowed.
  EXPECT_EQ(call("fw.remove", R"({"name":"RdpBlock-ICMP-Ping"})"), okText("已删除"));
  std::string echo = tr("File and Printer Sharing (Echo Request - ICMPv4-In)",
                        "文件和打印机共享(回显请求 - ICMPv4-In)");
  EXPECT_NE(call("fw.setrule", strf(R"({"name":"%s","enabled":true})", echo)).find("\"ok\":true"),
            std::string::npos);
  EXPECT_EQ(call("fw.ping.get"), ok(R"({"blocked":false,"state":"allow"})"));
  win_.run({"misbehave", "drop", "netsh", "2"});
  // The error names the rule that was looked for, since netsh's own answer gives no hint of a
  // failure.
  EXPECT_EQ(call("fw.ping.set", R"({"block":true})"),
            error("建规则失败: 回读不到规则 RdpBlock-ICMP-Ping"))
      << "netsh said Ok. and added nothing";
}

TEST_P(FirewallOverTcp, LegacyRejectionFromLoopbackBansNothing) {
  // The number of rules is compared before and after, so a ban under any name would be noticed.
  size_t before = win_.rules().size();
  auto r = tcpExchange(strf("127.0.0.1:%d", port_), "QVX1 wrong\n", seconds(5), seconds(10));
  ASSERT_TRUE(r.ok());
  // A refused legacy request gets an empty reply and no error text; the exchange itself still
  // succeeds.
  EXPECT_EQ(r.value(), "");
  // The same source address is still served after the rejection.
  EXPECT_EQ(call("myip"), ok(R"({"ip":"127.0.0.1"})"));
  EXPECT_EQ(win_.rules().size(), before);
  EXPECT_EQ(bans(), "<missing>");
}

TEST_P(FirewallOverTcp, ConsolePrintsTheListsIndented) {
  // Console commands work in any letter case, unlike the commands sent over TCP.
  agent_->writeInput("FWLIST\n");
  EXPECT_TRUE(
      agent_->waitForOutput(strf("[\n  {\n    \"name\": \"%s\",\n    \"group\": ", rdpTcp())))
      << agent_->output();
  agent_->writeInput("banlist\n");
  EXPECT_TRUE(agent_->waitForOutput("\nnull\n")) << agent_->output();
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.7"})"), okText("已封 203.0.113.7"));
  // The earlier banlist printed null, so this text can only come from the second listing.
  agent_->writeInput("banlist\n");
  EXPECT_TRUE(agent_->waitForOutput(
      "[\n  {\n    \"ip\": \"203.0.113.7\",\n    \"name\": \"RdpBlock-203.0.113.7\"\n  }\n]"))
      << agent_->output();
}

// netsh hanging past its time limit: the change is not confirmed, whatever the rest says.
class FirewallTimeOuts : public FirewallOverTcp {};
// These tests wait out real time limits, and each further language would add the whole wait again.
INSTANTIATE_TEST_SUITE_P(English, FirewallTimeOuts, ::testing::Values("en"),
                         [](const auto&) { return "English"; });

TEST_P(FirewallTimeOuts, HangingNetshFailsBanAndUnban) {
  win_.run({"misbehave", "hang", "netsh", "20", "2"});
  // Nothing follows the colon: a netsh that never finished left no output to quote. The longer
  // deadline keeps the client from giving up before the agent does.
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.7"})", seconds(60)), error("封禁失败: "));
  // The queued hangs are used up, so the same ban now succeeds and leaves a rule for the unban to
  // fail on.
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.7"})"), okText("已封 203.0.113.7"));
  win_.run({"misbehave", "hang", "netsh", "20", "2"});
  EXPECT_EQ(call("fw.unban", R"({"ip":"203.0.113.7"})", seconds(60)), error("解封失败: 规则仍存在"))
      << "a read-back that printed nothing proves nothing";
}

// A listing that netsh never answered is a failure, never an empty firewall.
TEST_P(FirewallTimeOuts, HangingNetshFailsListings) {
  EXPECT_EQ(call("fw.ban", R"({"ip":"203.0.113.7"})"), okText("已封 203.0.113.7"));
  // Each listing gets its own set of hangs, cleared afterwards. Only the failure flag and the
  // words for a missing answer are checked, not the rest of the message.
  for (const char* cmd : {"ban.list", "fw.list"}) {
    win_.run({"misbehave", "hang", "netsh", "20", "all"});
    std::string reply = call(cmd, "{}", seconds(90));
    EXPECT_NE(reply.find(R"("ok":false)"), std::string::npos) << cmd << ": " << reply;
    EXPECT_NE(reply.find("没有答复"), std::string::npos) << cmd << ": " << reply;
    win_.run({"misbehave", "clear"});
  }
  // The ban was there all along: an empty list in the loop above would have been wrong.
  EXPECT_EQ(call("ban.list"), ok(R"([{"ip":"203.0.113.7","name":"RdpBlock-203.0.113.7"}])"));
}

// A command waiting on a hung child holds up nobody else: pings, quick commands and
// rejections are answered while it waits.
TEST_P(FirewallTimeOuts, OtherRequestsAreAnsweredWhileACommandWaits) {
  win_.run({"misbehave", "hang", "netsh", "20", "1"});
  // The async policy makes the listing run on its own thread at once. If a check below ends the
  // test early, the future's destructor still waits for that thread, so the fixture is not
  // destroyed under it.
  auto slow = std::async(std::launch::async, [this] { return call("fw.list", "{}", seconds(60)); });
  // The listing is waiting on netsh once the hang has been taken from winsim's list.
  for (int i = 0; i < 200 && win_.run({"dump", "misbehave"}).find("netsh") != std::string::npos;
       ++i)
    std::this_thread::sleep_for(milliseconds(50));
  // The ping goes out directly with a deadline of 5 seconds, because the 30 seconds of call()
  // could let it pass even if it had waited behind the listing. The polling before it ends after
  // 200 rounds of 50 ms, about 10 seconds plus the simulator's own time.
  auto ping = tcpExchange(strf("127.0.0.1:%d", port_),
                          R"({"cmd":"ping"})"
                          "\n",
                          seconds(5), seconds(5));
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_NE(ping.value().find(R"("app":"quorvex")"), std::string::npos) << ping.value();
  EXPECT_EQ(call("myip"), ok(R"({"ip":"127.0.0.1"})"));
  EXPECT_EQ(call("no.such"), error("未知命令: no.such"));
  // Polls without blocking, and has to come before get(). Had the listing already finished, the
  // three replies above would prove nothing about running side by side.
  EXPECT_EQ(slow.wait_for(seconds(0)), std::future_status::timeout)
      << "the listing should still be waiting on netsh";
  EXPECT_NE(slow.get(), "") << "the listing is answered once netsh has been given up";
}

}  // namespace
}  // namespace qvx
