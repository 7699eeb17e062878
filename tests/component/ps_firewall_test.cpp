// The firewall operations on the PowerShell way: the scriptable double answers as
// powershell, winsim plays netsh and keeps the rules the netsh retries make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/background.h"
#include "component/ps_double.h"
#include "control/profiles_switch.h"
#include "control/server.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "firewall/listing.h"
#include "firewall/listing_scripts.h"
#include "firewall/state.h"
#include "firewall/state_scripts.h"
#include "firewall/way_in.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

using test::kWay;
using test::out;
using test::printsJson;
using test::PsDouble;

class PsFirewall : public ::testing::Test {
 protected:
  void answer(const std::vector<Json>& runs) { ps_.answer(runs); }
  std::vector<std::string> scripts() { return ps_.scripts(); }

  std::string bans() {
    return platform::readFile(data_.dataDir() / "bans.json").value_or("<missing>");
  }

  PsDouble ps_;
  test::DataDirScope data_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, "en", QVX_PSDOUBLE_BIN};
};

TEST_F(PsFirewall, FwListAsksPowerShellOnlyWhenNetshListsNothing) {
  answer({});
  auto fromNetsh = fwList();
  ASSERT_TRUE(fromNetsh);
  EXPECT_EQ(fromNetsh.value().size(), 3u);
  EXPECT_TRUE(scripts().empty());

  win_.run({"misbehave", "fail", "netsh", "1"});
  answer({printsJson(
      R"({"name":"Web","group":"","profile":"Any","proto":"TCP","port":"80","enabled":true})")});
  auto fromPs = fwList();
  ASSERT_TRUE(fromPs);
  EXPECT_EQ(fromPs.value(), (std::vector<FwRule>{{"Web", "", "Any", "TCP", "80", true}}))
      << "a lone object is a one-row list";
  EXPECT_EQ(scripts(), std::vector<std::string>{fwListScript()});
}

TEST_F(PsFirewall, FwListFallbackAndItsError) {
  win_.run({"misbehave", "fail", "netsh", "1"});
  answer({out("Get-NetFirewallRule : Access is denied.\r\n")});
  auto again = fwList();
  ASSERT_TRUE(again);
  ASSERT_EQ(again.value().size(), 3u) << "netsh asked once more";
  EXPECT_EQ(again.value()[0].name, "Remote Desktop - User Mode (TCP-In)");

  std::string junk, cut;
  for (int i = 0; i < 100; ++i) junk += "拒x ";
  for (int i = 0; i < 80; ++i) cut += "拒x";
  win_.run({"misbehave", "fail", "netsh", "2"});
  answer({out(junk)});
  auto failed = fwList();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "解析防火墙列表失败: " + cut) << "160 characters of the stripped text";

  // Empty output is an empty listing: netsh is not asked again (one failure stays pending).
  win_.run({"misbehave", "fail", "netsh", "2"});
  answer({out("")});
  auto empty = fwList();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
  EXPECT_EQ(parseJson(win_.run({"dump", "misbehave"})).value()["fail"]["netsh"]["count"], 1);
}

TEST_F(PsFirewall, BanViewsProfilesAndPortRules) {
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-203.0.113.7",
            "dir=in", "action=block", "remoteip=203.0.113.7"});
  const std::string fromNetsh = R"([{"ip":"203.0.113.7","name":"RdpBlock-203.0.113.7"}])";
  struct Case {
    Json answer;
    std::string list;
  } cases[] = {
      {printsJson(R"([{"name":"RdpBlock-1.2.3.4","ip":"1.2.3.4/32,5.6.7.8/32"}])"),
       R"([{"ip":"1.2.3.4/32,5.6.7.8/32","name":"RdpBlock-1.2.3.4"}])"},
      {out("Get-NetFirewallAddressFilter : 拒绝访问。"), fromNetsh},
      {printsJson("null"), "[]"},
      {out(""), "[]"},  // no fallback, although netsh would list a ban
  };
  for (const auto& c : cases) {
    answer({c.answer});
    auto list = fwBanList();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(dumpCompact(list.value()), c.list);
    EXPECT_EQ(scripts(), std::vector<std::string>{fwBanListScript()});
  }

  answer({out("not json")});
  auto rules = fwBanRules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(dumpCompact(rules.value()),
            R"([{"action":"Block","dir":"Inbound","enabled":true,"group":"",)"
            R"("name":"RdpBlock-203.0.113.7","port":"","profile":"Domain,Private,Public",)"
            R"("remote":"203.0.113.7/32"}])");
  answer({printsJson(R"({"name":"RdpBlock-9.9.9.9","enabled":false,"proto":"TCP"})")});
  EXPECT_EQ(dumpCompact(fwBanRules().value()),
            R"([{"enabled":false,"name":"RdpBlock-9.9.9.9","proto":"TCP"}])");
  EXPECT_EQ(scripts(), std::vector<std::string>{fwBanRulesScript()});

  answer({printsJson(R"([{"name":"Domain","enabled":false},{"name":"Public","enabled":true}])")});
  EXPECT_EQ(fwProfiles(), (std::vector<ProfileState>{{"Domain", false}, {"Public", true}}));
  EXPECT_EQ(scripts(), std::vector<std::string>{fwProfilesScript()});
  answer({out("Get-NetFirewallProfile : denied")});
  EXPECT_EQ(readProfileStates(), "Domain=true, Private=true, Public=true") << "netsh's three";
  answer({out("")});
  EXPECT_TRUE(fwProfiles().empty());

  answer({printsJson(R"([{"name":"RD","action":"Allow","enabled":true}])")});
  EXPECT_EQ(rulesForPortAll(3389), (std::vector<PortRule>{{"RD", "Allow", true}}));
  EXPECT_EQ(scripts(), std::vector<std::string>{rulesForPortScript(3389)});
  answer({out("junk")});
  EXPECT_TRUE(rulesForPortAll(3389).empty()) << "no netsh way when the cmdlets exist";
  answer({});
  EXPECT_TRUE(rulesForPortAll(0).empty());
  EXPECT_TRUE(scripts().empty());

  // Without a ban rule netsh lists nothing either: the view fails.
  win_.run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=RdpBlock-203.0.113.7"});
  answer({out("Get-NetFirewallRule : 拒绝访问。")});
  auto failed = fwBanList();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "解析封禁列表失败: Get-NetFirewallRule:拒绝访问。");
  answer({out("x y")});
  EXPECT_EQ(fwBanRules().error(), "解析封禁规则失败: xy");
}

// A listing script that timed out says nothing: netsh is asked, and the listing fails
// when netsh does not answer either (it used to be an empty list).
TEST_F(PsFirewall, ATimedOutListingIsNeverAnEmptyList) {
  ASSERT_TRUE(netshBan("203.0.113.7", 0));
  answer({Json{{"delayMs", 14000}, {"stdout", base64Encode(R"([])")}}});
  auto list = fwBanList();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(dumpCompact(list.value()), R"([{"ip":"203.0.113.7","name":"RdpBlock-203.0.113.7"}])");

  answer({Json{{"delayMs", 14000}, {"stdout", base64Encode(R"([])")}}});
  win_.run({"misbehave", "hang", "netsh", "20", "1"});
  list = fwBanList();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("netsh 12 秒内没有答复"), std::string::npos) << list.error();
}

TEST_F(PsFirewall, BanTrustsOkAndRetriesThroughNetsh) {
  answer({out("ok\r\n")});
  EXPECT_TRUE(fwBan("203.0.113.7", 3389));
  EXPECT_EQ(scripts(), std::vector<std::string>{banScript("203.0.113.7", 3389)});
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.7").empty()) << "netsh was not needed";

  answer({out("ERR: 拒绝访问。\r\n")});
  EXPECT_TRUE(fwBan("203.0.113.8", 0));
  auto made = win_.rulesNamed("RdpBlock-203.0.113.8");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["action"], "Block");
  EXPECT_EQ(made[0]["remoteip"], "203.0.113.8/32");
  EXPECT_EQ(made[0]["protocol"], "Any");

  win_.run({"misbehave", "fail", "netsh", "all"});
  struct Case {
    Json answer;
    std::string error;
  } cases[] = {
      {out(""), "封禁失败: (无输出)"},
      {out(" ERR: New-NetFirewallRule failed \r\n"), "封禁失败: ERR: New-NetFirewallRule failed"},
      {out("ok ERR"), "封禁失败: ok ERR"},
  };
  for (const auto& c : cases) {
    answer({c.answer});
    Status s = fwBan("203.0.113.9", 22);
    EXPECT_EQ(s.error(), c.error);
  }
  answer({});
  for (const char* notAnAddress : {"203.0.113.0/24", "1.2.3", "010.0.0.1", "a.b", "1::2::3"}) {
    EXPECT_EQ(fwBan(notAnAddress, 0).error(), "IP 不合法") << notAnAddress;
    EXPECT_EQ(fwBanNew(notAnAddress, 0).error(), "IP 不合法") << notAnAddress;
  }
  EXPECT_EQ(fwUnban("").error(), "IP 不合法");
  EXPECT_EQ(fwUnban("DNS").error(), "IP 不合法");
  EXPECT_TRUE(scripts().empty()) << "no tool runs for text that is no address";
}

// Many automatic bans in one script: its lines say which were made and which had a rule;
// what the script did not answer for goes to netsh, which lists, adds in one run and reads
// back.
TEST_F(PsFirewall, ManyBansInOneScriptAndTheRestThroughNetsh) {
  const std::vector<std::string> ips = {"203.0.113.20", "203.0.113.21", "2001:db8::22",
                                        "203.0.113.23", "1.2.3"};
  answer(
      {out("present 203.0.113.20\r\nok 203.0.113.21\r\nERR 203.0.113.23 拒绝访问。\r\n"
           "ok 2001:db8::22\r\nok 198.51.100.1\r\n")});
  auto outcome = fwBanNewMany(ips, 3389);
  ASSERT_EQ(outcome.size(), ips.size());
  EXPECT_EQ(scripts(), std::vector<std::string>{banNewBatchScript(
                           {"203.0.113.20", "203.0.113.21", "2001:db8::22", "203.0.113.23"}, 3389)})
      << "one script for the valid addresses";
  ASSERT_TRUE(outcome[0] && outcome[1] && outcome[2] && outcome[3]);
  EXPECT_FALSE(outcome[0].value()) << "had a rule";
  EXPECT_TRUE(outcome[1].value());
  EXPECT_TRUE(outcome[2].value());
  EXPECT_TRUE(outcome[3].value()) << "refused by PowerShell, made by netsh";
  EXPECT_EQ(win_.rulesNamed("RdpBlock-203.0.113.23").size(), 1u);
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.21").empty()) << "netsh left alone";
  EXPECT_FALSE(outcome[4]) << "no address";
}

// An automatic ban leaves a rule the address has already (a ban by hand) as it is.
TEST_F(PsFirewall, NewBanLeavesAnExistingRule) {
  answer({out("present\r\n")});
  auto kept = fwBanNew("203.0.113.7", 3389);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept.value());
  EXPECT_EQ(scripts(), std::vector<std::string>{banNewScript("203.0.113.7", 3389)});

  answer({out("ok\r\n")});
  auto made = fwBanNew("203.0.113.8", 3389);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made.value());

  // PowerShell failed: netsh looks for the rule before it makes one.
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-203.0.113.9",
            "dir=in", "action=block", "remoteip=203.0.113.9"});
  answer({out("ERR: 拒绝访问。\r\n"), out("ERR: 拒绝访问。\r\n")});
  kept = fwBanNew("203.0.113.9", 3389);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept.value());
  made = fwBanNew("203.0.113.10", 3389);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made.value());
  auto byHand = win_.rulesNamed("RdpBlock-203.0.113.9");
  ASSERT_EQ(byHand.size(), 1u) << "as it was";
  EXPECT_EQ(byHand[0].value("localport", "Any"), "Any");
  auto automatic = win_.rulesNamed("RdpBlock-203.0.113.10");
  ASSERT_EQ(automatic.size(), 1u);
  EXPECT_EQ(automatic[0].value("localport", "Any"), "3389");
}

TEST_F(PsFirewall, UnbanTrustsOkAndRetriesThroughNetsh) {
  auto addBan = [&] {
    win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=RdpBlock-203.0.113.7",
              "dir=in", "action=block", "remoteip=203.0.113.7"});
  };
  addBan();
  answer({out("STILL\r\n")});
  EXPECT_TRUE(fwUnban("203.0.113.7"));
  EXPECT_EQ(scripts(), std::vector<std::string>{unbanScript("203.0.113.7")});
  EXPECT_TRUE(win_.rulesNamed("RdpBlock-203.0.113.7").empty());

  addBan();
  win_.run({"misbehave", "drop", "netsh", "1"});
  answer({out("STILL\r\n")});
  EXPECT_EQ(fwUnban("203.0.113.7").error(), "解封失败(规则可能还在): STILL");
  EXPECT_EQ(win_.rulesNamed("RdpBlock-203.0.113.7").size(), 1u);
  answer({out("ok")});
  EXPECT_TRUE(fwUnban("203.0.113.7"));
}

TEST_F(PsFirewall, AllowAndRemoveHaveNoRetry) {
  answer({out("ok\r\n"), out("T")});
  EXPECT_TRUE(fwAllow("80,443", "udp"));
  EXPECT_EQ(scripts(), (std::vector<std::string>{allowScript("80,443", "UDP"),
                                                 ruleEnabledScript("Tavimor-Port-80,443-UDP")}));
  answer({out("ok"), out("T")});
  EXPECT_TRUE(fwAllow("5000-5010", "icmp"));
  EXPECT_EQ(scripts()[0], allowScript("5000-5010", "TCP"));
  // The script says ok whatever the cmdlet did: the rule is read back.
  answer({out("ok"), out("N")});
  EXPECT_EQ(fwAllow("8080", "TCP").error(), "放行失败: 回读不到已启用的规则");

  struct Case {
    Json answer;
    std::string error;
  } cases[] = {
      {Json{{"stdout", "ok\r\n"}, {"exit", 1}}, "放行失败: ok exit status 1"},
      {out(""), "放行失败:  <nil>"},
      {out("New-NetFirewallRule : denied"), "放行失败: New-NetFirewallRule : denied <nil>"},
  };
  for (const auto& c : cases) {
    answer({c.answer});
    EXPECT_EQ(fwAllow("3389", "TCP").error(), c.error);
  }
  EXPECT_TRUE(win_.rulesNamed("Tavimor-Port-3389-TCP").empty()) << "no netsh retry";
  answer({});
  EXPECT_EQ(fwAllow("abc", "TCP").error(), "端口不合法: abc");
  EXPECT_EQ(fwAllow("80,,443", "TCP").error(), "端口不合法: ");
  EXPECT_EQ(fwAllow("", "TCP").error(), "端口不合法: ");
  EXPECT_TRUE(scripts().empty());

  const std::string odd = "Tavimor-a'b $x `y";
  answer({out("ok\r\n")});
  EXPECT_TRUE(fwRemove("  " + odd + " ", kWay));
  ASSERT_EQ(scripts(), std::vector<std::string>{removeScript(odd)});
  EXPECT_NE(scripts()[0].find("$n='Tavimor-a''b $x `y'\n"), std::string::npos);
  // The removal said ok and the rule is still there.
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=Tavimor-Port-81-TCP", "dir=in",
            "action=allow", "protocol=TCP", "localport=81"});
  answer({out("ok")});
  EXPECT_EQ(fwRemove("Tavimor-Port-81-TCP", kWay).error(), "删除失败: 规则仍存在");
  answer({Json{{"stderr", "boom"}, {"exit", 1}}});
  EXPECT_EQ(fwRemove(odd, kWay).error(), "删除失败: boom exit status 1");
  answer({out("")});
  EXPECT_EQ(fwRemove("RdpBlock-1.2.3.4", kWay).error(), "删除失败:  <nil>");
  answer({});
  EXPECT_EQ(fwRemove("Remote Desktop - User Mode (TCP-In)", kWay).error(),
            "只能删除本工具创建的规则(Tavimor-* / RdpBlock-*)");
  EXPECT_TRUE(scripts().empty());
}

TEST_F(PsFirewall, SetRuleReadsBackAndKeepsNamesLiteral) {
  const std::string odd = "Web a'b $x `y";
  answer({out("ok\r\n"), out("F")});
  Report r = fwSetRule(odd, false, kWay);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{setRuleScript(odd, false), ruleEnabledScript(odd)}));

  // No rule on either way.
  answer({out("NORULE"), out("N")});
  r = fwSetRule(odd, true, kWay);
  EXPECT_EQ(r.status.error(), "未找到规则: " + odd);
  EXPECT_EQ(r.text, "No rules match the specified criteria.");
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{setRuleScript(odd, true), ruleEnabledScript(odd)}));

  // PowerShell left the rule on; netsh switches it off. The read-back's PowerShell answer is
  // an error text holding the letters T and F: only netsh's listing counts then.
  const std::string winrm = "Windows Remote Management (HTTP-In)";
  answer({out("STILL"), Json{{"stderr",
                              "Get-NetFirewallRule : The RPC server is unavailable. "
                              "FullyQualifiedErrorId : HRESULT 0x800706ba"},
                             {"exit", 1}}});
  r = fwSetRule(winrm, false, kWay);
  EXPECT_TRUE(r.status) << r.status.error();
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(win_.rulesNamed(winrm)[0]["enabled"], false);

  // netsh dropped the change and PowerShell reads the old state.
  win_.run({"misbehave", "drop", "netsh", "1"});
  answer({out("ERR: denied"), out("F\r\n")});
  r = fwSetRule(winrm, true, kWay);
  EXPECT_TRUE(r.status.error().starts_with("未生效(回读确认失败): Updated 1 rule(s)."))
      << r.status.error();
  EXPECT_TRUE(r.text.starts_with("Updated 1 rule(s).")) << r.text;

  answer({out("T")});
  EXPECT_TRUE(fwRuleEnabled("x").enabled);
  answer({out("WARNING: slow\r\nF")});
  RuleState off = fwRuleEnabled("x");
  EXPECT_TRUE(off.found);
  EXPECT_FALSE(off.enabled);

  // Names the PowerShell way cannot address go to netsh alone; the agent's own is refused.
  answer({});
  EXPECT_EQ(fwSetRule("Quote \"x\"", true, kWay).status.error(), "未找到规则: Quote \"x\"");
  EXPECT_EQ(fwSetRule("@{Microsoft.Foo}", true, kWay).status.error(),
            "未找到规则: @{Microsoft.Foo}");
  EXPECT_EQ(fwSetRule("QUORVEX-agent", true, kWay).status.error(),
            "拒绝: 这是 Agent 自身通讯端口规则, 不允许停用");
  EXPECT_EQ(fwSetRule(" \t", true, kWay).status.error(), "规则名为空");
  EXPECT_TRUE(scripts().empty());
}

TEST_F(PsFirewall, PingStateAndSet) {
  struct Case {
    Json answer;
    std::string state;
  } cases[] = {
      {out("BLOCK\r\n"), "block"},
      {out("ALLOW"), "allow"},
      {out("junk"), "block"},  // netsh: the built-in echo rule is off
  };
  for (const auto& c : cases) {
    answer({c.answer});
    EXPECT_EQ(pingState(), c.state);
    EXPECT_EQ(scripts(), std::vector<std::string>{pingStateScript()});
  }

  answer({out("ok"), out("BLOCK")});
  Report r = pingSet(true);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.text, "已禁止 Ping(入站回显请求已阻断)");
  EXPECT_EQ(scripts(), (std::vector<std::string>{pingAddRuleScript("RdpBlock-ICMP-Ping", "block"),
                                                 pingStateScript()}));

  answer({out("ERR: denied"), out("ALLOW")});
  r = pingSet(true);
  EXPECT_EQ(r.status.error(), "回读确认失败: 没读到阻止规则(防火墙服务可能在停用/无权限)");
  EXPECT_EQ(win_.rulesNamed("RdpBlock-ICMP-Ping").size(), 1u) << "made by netsh";

  answer({out("ok"), out("BLOCK")});
  EXPECT_EQ(pingSet(false).status.error(), "回读确认失败: 阻止规则仍有残留");
  answer({out("ERR: x")});
  win_.run({"misbehave", "fail", "netsh", "all"});
  EXPECT_EQ(pingAddRule("RdpAllow-ICMP-Ping", "allow").error(),
            "建规则失败: An error occurred while attempting to contact the Windows Firewall "
            "service. Make sure that the service is running and try your request again.");
}

TEST_F(PsFirewall, ProfilesSwitchNeedsTheProfilesReadBack) {
  data_.writeConfig(R"({"port":12345,"token":"t"})");
  win_.run({"netsh", "advfirewall", "set", "allprofiles", "state", "off"});
  // A host that drops rule creation: the script says ok, nothing is there, and the
  // firewall stays off rather than lock the manager out.
  answer({out("ok"), out("N")});
  Report refused = fwSetProfiles(true, kWay);
  EXPECT_EQ(refused.status.error(),
            "MpsSvc 运行中 | ⚠ 放行 Agent 端口失败: 放行失败: 回读不到已启用的规则 | "
            "远程桌面端口 3389 已有放行规则 | 拒绝开启防火墙: 没有读到 Agent 端口 12345 "
            "已启用的入站放行规则, 开启会断开管理端");
  EXPECT_EQ(win_.profiles()["Public"]["state"], false);

  // The rule the script made, as the firewall lists it.
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=Tavimor-Port-12345-TCP",
            "dir=in", "action=allow", "protocol=TCP", "localport=12345"});
  answer({out("ok"), out("T"),
          printsJson(R"([{"name":"Domain","enabled":true},)"
                     R"({"name":"Private","enabled":true},)"
                     R"({"name":"Public","enabled":true}])")});
  Report on = fwSetProfiles(true, kWay);
  EXPECT_TRUE(on.status);
  EXPECT_EQ(
      on.text,
      "MpsSvc 运行中 | 已放行 Agent 端口 12345 | 远程桌面端口 3389 已有放行规则 | netsh: Ok. | "
      "现状: Domain=true, Private=true, Public=true");
  EXPECT_EQ(scripts(), (std::vector<std::string>{allowScript("12345", "TCP"),
                                                 ruleEnabledScript("Tavimor-Port-12345-TCP"),
                                                 fwProfilesScript()}));

  // A listing that timed out shows no profile: nothing confirms the switch.
  answer({out("")});
  Report off = fwSetProfiles(false, kWay);
  EXPECT_EQ(off.text, "MpsSvc 运行中 | netsh: Ok. | 现状: ");
  EXPECT_EQ(off.status.error(), off.text);
}

TEST_F(PsFirewall, WarmUpListsOnceAndHeedsTheStopToken) {
  answer({});
  std::stop_source stopped;
  stopped.request_stop();
  warmUp(stopped.get_token());
  EXPECT_FALSE(fs::exists(ps_.path() / "calls.jsonl")) << "not even the probe runs";

  win_.run({"misbehave", "fail", "netsh", "1"});  // so that fwList reaches PowerShell
  answer({printsJson("[]"), printsJson("[]")});
  warmUp(std::stop_token{});
  EXPECT_EQ(scripts(), (std::vector<std::string>{fwProfilesScript(), fwListScript()}));
}

TEST_F(PsFirewall, LegacyPenaltyBansPublicSourcesOnly) {
  data_.writeConfig(R"({"token":"t","banMinutes":30,"banWhitelist":["198.51.100.*"],)"
                    R"("allowedIPs":["192.0.2.50"]})");
  fs::create_directories(data_.dataDir());
  std::ofstream(data_.dataDir() / "bans.json") << R"([{"ip":"203.0.113.1","until":5}])";
  ManualClock clock(1'700'000'000'000);
  Server server(0, clock);

  answer({out("ok")});
  EXPECT_FALSE(server.answerLine("203.0.113.9", "QVX1 nope"));
  EXPECT_EQ(scripts(), std::vector<std::string>{banNewScript("203.0.113.9", 0)}) << "all ports";
  const std::string recorded =
      R"([{"ip":"203.0.113.1","until":5},{"ip":"203.0.113.9","until":1700001800}])";
  EXPECT_EQ(bans(), recorded);

  answer({out("ok")});
  for (const char* host : {"10.1.2.3", "127.0.0.1", "172.16.9.9", "198.51.100.7", "192.0.2.50"})
    EXPECT_FALSE(server.answerLine(host, "QVX1 " + std::string(16, '0'))) << host;
  EXPECT_FALSE(server.answerLine("203.0.113.10", "")) << "silence is not punished";
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(bans(), recorded);

  // A ban that fails records nothing.
  win_.run({"misbehave", "fail", "netsh", "all"});
  answer({out("ERR: denied")});
  EXPECT_FALSE(server.answerLine("203.0.113.11", "QVX1"));
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_EQ(bans(), recorded);
}

}  // namespace
}  // namespace qvx
