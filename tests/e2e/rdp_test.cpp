// Remote Desktop hardening end to end: the agent process over loopback TCP with signed
// requests, winsim playing Windows (netsh, reg and Restart-Service, in English and in
// Chinese). Every change is read back from winsim's state, not only from the reply.
#include <gtest/gtest.h>

#include <future>

#include "e2e/rdp_agent.h"

namespace qvx {
namespace {

using test::kAll6;
using test::kBlockSet;
using test::RdpAgent;

// Runs in English under Wine as well (Quorvex.exe with winsim's tools in system32).
class RdpSmoke : public RdpAgent {};

TEST_F(RdpSmoke, PortChangeThenLimitSetAndClear) {
  EXPECT_EQ(call("rdp.port.set", R"({"port":3390})"),
            report("已放行 3390/TCP | 注册表: " + regOk() +
                   " | 已重启 TermService | 当前端口=3390 | 已停用旧端口 3389 上的 3 条放行规则: " +
                   userTcp() + ", " + userUdp() + ", " + shadow()));
  EXPECT_EQ(registryPort(), 3390);
  EXPECT_EQ(services()["TermService"]["listenPort"], 3390) << "the service was restarted";
  EXPECT_EQ(only("Tavimor-Port-3390-TCP")["localport"], "3390");
  EXPECT_TRUE(enabled("Tavimor-Port-3390-TCP"));
  EXPECT_TRUE(builtInAre(false));

  EXPECT_EQ(call("rdp.limit.set", R"({"ips":"198.51.100.7"})"),
            report("白名单已生效: 只允许 1 项(198.51.100.7) 访问 3390 端口; 本次停用其它放行规则 1 "
                   "条(累计记录 1 条); " +
                   kBlockSet));
  EXPECT_EQ(only("Tavimor-RDP-Allow")["remoteip"], "198.51.100.7/32");
  EXPECT_EQ(only("Tavimor-RDP-Block-Others")["remoteip"],
            "0.0.0.0-198.51.100.6,198.51.100.8-255.255.255.255," + kAll6);
  EXPECT_FALSE(enabled("Tavimor-Port-3390-TCP")) << "the port's own opening covers it too";

  // The remembered rule and the built-in group on again; the echo rule, which the limit never
  // switched off, keeps its state.
  EXPECT_EQ(call("rdp.limit.clear"), report("已解除限制(删掉白名单规则), 恢复 1 条放行规则"));
  EXPECT_TRUE(enabled("Tavimor-Port-3390-TCP"));
  EXPECT_TRUE(builtInAre(true));
  EXPECT_FALSE(enabled(echo()));
  EXPECT_TRUE(rules("Tavimor-RDP-Allow").empty());
  EXPECT_TRUE(rules("Tavimor-RDP-Block-Others").empty());
  EXPECT_EQ(record(), R"({"port":3390,"disabled":null})");
}

// Remote Desktop never moves onto the agent's own port, and the manager's rule for that
// port is never switched off.
TEST_F(RdpSmoke, TheAgentsPortStaysTheManagers) {
  const std::string own = strf("Tavimor-Port-%d-TCP", port_);
  ASSERT_EQ(call("fw.allow", strf(R"({"port":"%d","proto":"TCP"})", port_)).find(R"("ok":true)"),
            1u);
  EXPECT_EQ(call("rdp.port.set", strf(R"({"port":%d})", port_)),
            error(strf("拒绝: %d 是 Agent 的通讯端口, 远程桌面不能改到这个端口", port_)));
  EXPECT_EQ(registryPort(), 3389);
  EXPECT_EQ(
      call("fw.setrule", strf(R"({"name":"%s","enabled":false})", own)),
      error(strf("拒绝: %s 是管理端连 Agent 端口 %d 的放行规则, 停用会断开管理端", own, port_)));
  EXPECT_TRUE(enabled(own));
}

class RdpOverTcp : public RdpAgent, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string lang() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Languages, RdpOverTcp, ::testing::Values("en", "zh-CN"),
                         [](const auto& info) {
                           return info.param == "en" ? "English" : "Chinese";
                         });

TEST_P(RdpOverTcp, PortChangeNoOpAndRefusals) {
  for (const char* args : {R"({"port":0})", R"({"port":65536})", "{}", R"({"port":"3390"})"})
    EXPECT_EQ(call("rdp.port.set", args), error("端口范围 1-65535")) << args;
  EXPECT_EQ(call("rdp.port.set", R"({"port":3389})"), report("当前已是 3389, 无需修改"));
  EXPECT_TRUE(rules("Tavimor-Port-3389-TCP").empty()) << "nothing opened";

  EXPECT_EQ(
      call("rdp.port.set", R"({"port":65535.9})"),
      report("已放行 65535/TCP | 注册表: " + regOk() +
             " | 已重启 TermService | 当前端口=65535 | 已停用旧端口 3389 上的 3 条放行规则: " +
             userTcp() + ", " + userUdp() + ", " + shadow()));
  EXPECT_EQ(call("rdp.port.get"), R"({"ok":true,"data":{"port":65535}})");
  EXPECT_EQ(services()["TermService"]["listenPort"], 65535);
}

TEST_P(RdpOverTcp, PortChangeThatDoesNotTakeKeepsTheOldRules) {
  // The registry drops the write: the read-back shows the old port.
  win_->run({"misbehave", "drop", "reg"});
  EXPECT_EQ(call("rdp.port.set", R"({"port":3390})"),
            error("端口未生效(仍为 3389): 已放行 3390/TCP | 注册表: " + regOk() +
                  " | 已重启 TermService | 当前端口=3389"));
  EXPECT_TRUE(builtInAre(true));
  EXPECT_TRUE(enabled("Tavimor-Port-3390-TCP")) << "the new port stays open";

  // Remote Desktop refuses to restart: it still listens on 3389, whose rules stay on.
  call("rdp.limit.get");  // the NetSecurity probe is behind us
  win_->run({"misbehave", "fail", "powershell", "--when", "Restart-Service"});
  EXPECT_EQ(call("rdp.port.set", R"({"port":3390})"),
            error("远程桌面服务未重启, 仍在旧端口 3389 上, 旧端口的放行规则保留: 已放行 3390/TCP | "
                  "注册表: " +
                  regOk() + " | TermService 重启失败: " + tr("Access is denied.", "拒绝访问。") +
                  " | 当前端口=3390 | 注册表已改回 3389"));
  EXPECT_EQ(services()["TermService"]["listenPort"], 3389);
  EXPECT_EQ(registryPort(), 3389) << "a later restart keeps Remote Desktop where it is";
  EXPECT_TRUE(builtInAre(true));
  // So a retry of the same port runs again rather than finding it "already" there.
  EXPECT_EQ(call("rdp.port.set", R"({"port":3390})"),
            report("已放行 3390/TCP | 注册表: " + regOk() +
                   " | 已重启 TermService | 当前端口=3390 | 已停用旧端口 3389 上的 3 条放行规则: " +
                   userTcp() + ", " + userUdp() + ", " + shadow()));
  EXPECT_EQ(services()["TermService"]["listenPort"], 3390);

  // The firewall takes the new port's rule and drops it: nothing else happens.
  win_->run({"reset"});
  win_->run({"misbehave", "drop", "netsh", "--when", "Tavimor-Port-3390-TCP dir=in action=allow"});
  EXPECT_EQ(call("rdp.port.set", R"({"port":3390})"),
            error("放行新端口失败: 回读不到已启用的规则 Tavimor-Port-3390-TCP"));
  EXPECT_EQ(registryPort(), 3389);
  EXPECT_TRUE(builtInAre(true));
}

TEST_P(RdpOverTcp, LimitSetAgainReadAndClear) {
  EXPECT_EQ(
      call("rdp.limit.get"),
      R"({"ok":true,"data":{"blockOthers":false,"disabled":0,"ip":"","ips":null,"ipsText":"",)"
      R"("limited":false,"port":3389}})");

  // Single addresses come back as /32 and /128, IPv6 in lower case: all the same entries.
  EXPECT_EQ(
      call("rdp.limit.set", R"({"ips":" 1.2.3.4, 10.0.0.0/8；2001:DB8::/32，2001:db8:0:0::1 "})"),
      report("白名单已生效: 只允许 4 项(1.2.3.4, 10.0.0.0/8, 2001:DB8::/32, 2001:db8:0:0::1) "
             "访问 3389 端口; 本次停用其它放行规则 3 条(累计记录 3 条); " +
             kBlockSet));
  Json allow = only("Tavimor-RDP-Allow");
  EXPECT_EQ(allow["remoteip"], "1.2.3.4/32,10.0.0.0/8,2001:db8::/32,2001:db8::1/128");
  EXPECT_EQ(allow["localport"], "3389");
  EXPECT_EQ(only("Tavimor-RDP-Allow-UDP")["protocol"], "UDP");
  Json block = only("Tavimor-RDP-Block-Others");
  EXPECT_EQ(block["action"], "Block");
  EXPECT_EQ(block["remoteip"],
            "0.0.0.0-1.2.3.3,1.2.3.5-9.255.255.255,11.0.0.0-255.255.255.255,"
            "::-2001:db7:ffff:ffff:ffff:ffff:ffff:ffff,2001:db9::-ffff:ffff:ffff:ffff:ffff:ffff:"
            "ffff:ffff");
  EXPECT_TRUE(builtInAre(false));
  EXPECT_EQ(record(), strf(R"({"ips":["1.2.3.4","10.0.0.0/8","2001:DB8::/32","2001:db8:0:0::1"],)"
                           R"("ip":"1.2.3.4,10.0.0.0/8,2001:DB8::/32,2001:db8:0:0::1","port":3389,)"
                           R"j("disabled":["%s","%s","%s"]})j",
                           userTcp(), userUdp(), shadow()));

  // Again, with a new covering rule: only that one is switched off now.
  win_->run({"add-rule", "name=Custom RDP", "dir=in", "action=allow", "protocol=TCP",
             "localport=3000-3400,5000"});
  win_->run(
      {"add-rule", "name=Other UDP", "dir=in", "action=allow", "protocol=UDP", "localport=3389"});
  EXPECT_EQ(
      call("rdp.limit.set", R"({"ip":"1.2.3.4","ips":"  "})"),
      report(
          "白名单已生效: 只允许 1 项(1.2.3.4) 访问 3389 端口; 本次停用其它放行规则 1 条(累计记录 4 "
          "条); " +
          kBlockSet));
  EXPECT_TRUE(enabled("Custom RDP")) << "a range is not a covering rule here";
  EXPECT_FALSE(enabled("Other UDP"));
  EXPECT_EQ(only("Tavimor-RDP-Block-Others")["remoteip"],
            "0.0.0.0-1.2.3.3,1.2.3.5-255.255.255.255," + kAll6);
  EXPECT_EQ(
      call("rdp.limit.get"),
      R"({"ok":true,"data":{"blockOthers":true,"disabled":4,"ip":"1.2.3.4/32","ips":["1.2.3.4/32"],)"
      R"("ipsText":"1.2.3.4/32","limited":true,"port":3389}})");

  // A remembered rule that was deleted since is forgotten; one switched on again is off again.
  netsh({"delete", "rule", "name=Other UDP"});
  netsh({"set", "rule", "name=" + shadow(), "new", "enable=yes"});
  EXPECT_EQ(
      call("rdp.limit.set", R"({"ips":"1.2.3.4"})"),
      report(
          "白名单已生效: 只允许 1 项(1.2.3.4) 访问 3389 端口; 本次停用其它放行规则 1 条(累计记录 3 "
          "条); " +
          kBlockSet));
  EXPECT_FALSE(enabled(shadow()));

  // Lifting it: the remembered rules and the built-in group; the ICMP echo rule, off on a
  // fresh Windows and never touched by the limit, stays off.
  EXPECT_FALSE(enabled(echo()));
  EXPECT_EQ(call("rdp.limit.clear"), report("已解除限制(删掉白名单规则), 恢复 3 条放行规则"));
  EXPECT_TRUE(builtInAre(true));
  EXPECT_FALSE(enabled(echo()));
  EXPECT_TRUE(rules("Tavimor-RDP-Allow").empty());
  EXPECT_TRUE(rules("Tavimor-RDP-Allow-UDP").empty());
  EXPECT_TRUE(rules("Tavimor-RDP-Block-Others").empty());
  EXPECT_EQ(record(), R"({"port":3389,"disabled":null})");

  // An empty list lifts the limit as well.
  EXPECT_EQ(call("rdp.limit.set", R"({"ips":" ","ip":""})"),
            report("已解除限制(删掉白名单规则), 恢复 0 条放行规则"));
}

TEST_P(RdpOverTcp, LimitSetFailuresLeaveCoveringRulesOn) {
  const std::string among =
      "兜底 Block 规则异常: 白名单 1.2.3.4 出现在了拦截列表里(会把自己人挡住)";
  struct Case {
    std::vector<std::vector<std::string>> setup;  // winsim commands
    std::string error;
    bool blockRuleLeft;
  } cases[] = {
      {{{"misbehave", "fail", "netsh", "--when",
         "name=Tavimor-RDP-Allow dir=in action=allow protocol=TCP"}},
       "建规则失败: " + netshDown(),
       false},
      {{{"misbehave", "fail", "netsh", "--when", "protocol=UDP"}},
       "建 UDP 白名单规则失败: " + netshDown(),
       false},
      {{{"misbehave", "drop", "netsh", "2", "--when", "add rule name=Tavimor-RDP-Allow"}},
       "回读不一致, 这些没写进规则: 1.2.3.4",
       false},
      {{{"misbehave", "fail", "netsh", "--when", "action=block"}},
       "建兜底 Block 规则失败: " + netshDown(),
       false},
      {{{"misbehave", "drop", "netsh", "--when", "action=block"}},
       "兜底 Block 规则 Tavimor-RDP-Block-Others 没建成",
       false},
      // An old block rule that stays in place blocks a listed source: it is removed.
      {{{"add-rule", "name=Tavimor-RDP-Block-Others", "dir=in", "action=block", "protocol=TCP",
         "localport=3389", "remoteip=1.2.3.0/24"},
        {"misbehave", "drop", "netsh", "2", "--when", "Tavimor-RDP-Block-Others"}},
       among,
       false},
      {{{"add-rule", "name=Tavimor-RDP-Block-Others", "dir=in", "action=block", "protocol=TCP",
         "localport=3389", "remoteip=any"},
        {"misbehave", "drop", "netsh", "2", "--when", "Tavimor-RDP-Block-Others"}},
       among,
       false},
  };
  for (const auto& c : cases) {
    win_->run({"reset"});
    for (const auto& cmd : c.setup) win_->run(cmd);
    EXPECT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4"})"), error(c.error));
    EXPECT_TRUE(builtInAre(true)) << c.error;
    EXPECT_EQ(rules("Tavimor-RDP-Block-Others").size(), c.blockRuleLeft ? 1u : 0u) << c.error;
    EXPECT_EQ(record(), "<missing>");
  }
  EXPECT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4, 1.2.3"})"),
            error(R"("1.2.3" 不是合法的 IP 或网段(可写 1.2.3.4 或 1.2.3.0/24))"));

  // A covering rule that does not switch off is named, and not remembered.
  win_->run({"reset"});
  win_->run({"misbehave", "drop", "netsh", "--when", tr("Shadow", "影子")});
  EXPECT_EQ(
      call("rdp.limit.set", R"({"ips":"1.2.3.4"})"),
      report(
          "白名单已生效: 只允许 1 项(1.2.3.4) 访问 3389 端口; 本次停用其它放行规则 2 条(累计记录 2 "
          "条); " +
          kBlockSet + "; ⚠ 1 条没能停用(仍放行所有人): " + shadow()));
  EXPECT_TRUE(enabled(shadow()));
  EXPECT_EQ(record(), strf(R"({"ips":["1.2.3.4"],"ip":"1.2.3.4","port":3389,)"
                           R"j("disabled":["%s","%s"]})j",
                           userTcp(), userUdp()));
}

TEST_P(RdpOverTcp, LimitClearFailures) {
  ASSERT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4"})").find(R"("ok":true)"), 1u);
  const std::string rec = record();

  win_->run({"misbehave", "drop", "netsh", "--when", "delete rule name=Tavimor-RDP-Block-Others"});
  EXPECT_EQ(call("rdp.limit.clear"), error("兜底 Block 规则 Tavimor-RDP-Block-Others 没删干净"));
  EXPECT_EQ(record(), rec);
  EXPECT_EQ(rules("Tavimor-RDP-Allow").size(), 1u);

  win_->run({"misbehave", "drop", "netsh", "all", "--when", "delete rule name=Tavimor-RDP-Allow"});
  EXPECT_EQ(call("rdp.limit.clear"), error("白名单规则没删干净(仍剩: 1.2.3.4/32)"));
  EXPECT_EQ(record(), rec);
  win_->run({"misbehave", "clear"});

  // Nothing else lets Remote Desktop in once the rules stay off: the limit's rules stay.
  ASSERT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4"})").find(R"("ok":true)"), 1u);
  win_->run({"misbehave", "drop", "netsh", "all", "--when", "enable=yes"});
  EXPECT_EQ(
      call("rdp.limit.clear"),
      error("端口 3389 除白名单规则外没有已启用的放行规则, 删掉会断开远程桌面, 白名单规则已保留"));
  EXPECT_EQ(rules("Tavimor-RDP-Allow").size(), 1u);
  win_->run({"misbehave", "clear"});
  EXPECT_EQ(call("rdp.limit.clear"), report("已解除限制(删掉白名单规则), 恢复 3 条放行规则"));
  EXPECT_TRUE(builtInAre(true));
}

// The limit with a second request at the same moment, in English.
class RdpInteractions : public RdpAgent {};

// Two limit requests at the same moment: the second sees what the first switched off.
TEST_F(RdpInteractions, TwoLimitRequestsAtOnceKeepEveryRememberedRule) {
  auto first =
      std::async(std::launch::async, [&] { return call("rdp.limit.set", R"({"ips":"1.2.3.4"})"); });
  auto second =
      std::async(std::launch::async, [&] { return call("rdp.limit.set", R"({"ips":"5.6.7.8"})"); });
  EXPECT_EQ(first.get().find(R"("ok":true)"), 1u);
  EXPECT_EQ(second.get().find(R"("ok":true)"), 1u);
  EXPECT_NE(
      record().find(strf(R"j("disabled":["%s","%s","%s"]})j", userTcp(), userUdp(), shadow())),
      std::string::npos)
      << record();
  EXPECT_EQ(call("rdp.limit.clear"), report("已解除限制(删掉白名单规则), 恢复 3 条放行规则"));
  EXPECT_TRUE(builtInAre(true));
}

// Tools that hang past their time limit: nothing is taken for done.
class RdpTimeOuts : public RdpAgent {};

// A listing netsh never answered is no answer: the limit is not reported gone.
TEST_F(RdpTimeOuts, AListingThatNeverCameIsNoEmptyLimit) {
  ASSERT_EQ(call("rdp.limit.set", R"({"ips":"198.51.100.7"})").find(R"("ok":true)"), 1u);
  win_->run({"misbehave", "hang", "netsh", "20", "all", "--when", "name=all"});
  std::string reply = call("rdp.limit.get");
  EXPECT_EQ(reply.find(R"({"ok":false,"error":"读不到防火墙规则: )"), 0u) << reply;
  win_->run({"misbehave", "clear"});
  reply = call("rdp.limit.get");
  EXPECT_NE(reply.find(R"("ips":["198.51.100.7/32"])"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("limited":true)"), std::string::npos) << reply;
}

TEST_F(RdpTimeOuts, HangingToolsFailTheirStep) {
  win_->run({"misbehave", "hang", "netsh", "20", "1", "--when", "action=block"});
  EXPECT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4"})"), error("建兜底 Block 规则失败: "));
  EXPECT_TRUE(builtInAre(true));
  EXPECT_TRUE(rules("Tavimor-RDP-Block-Others").empty());
  EXPECT_EQ(record(), "<missing>");

  call("rdp.limit.clear");
  win_->run({"misbehave", "hang", "powershell", "20", "1", "--when", "Restart-Service"});
  EXPECT_EQ(
      call("rdp.port.set", R"({"port":3390})"),
      error("远程桌面服务未重启, 仍在旧端口 3389 上, 旧端口的放行规则保留: 已放行 3390/TCP | "
            "注册表: The operation completed successfully. | TermService 重启失败: PowerShell "
            "执行超时(12s, 可能被安全软件拦截) | 当前端口=3390 | 注册表已改回 3389"));
  EXPECT_EQ(services()["TermService"]["listenPort"], 3389);
  EXPECT_EQ(registryPort(), 3389);
  EXPECT_TRUE(builtInAre(true));
}

}  // namespace
}  // namespace qvx
