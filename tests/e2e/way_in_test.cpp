// The two ways into a server, the manager's TCP port and Remote Desktop, kept open by
// every change: the agent process over loopback TCP (so the manager's address is
// 127.0.0.1), winsim playing Windows in English and in Chinese, faults injected with its
// misbehaviour switches, and every outcome read back from winsim's state.
#include <gtest/gtest.h>

#include "e2e/rdp_agent.h"

namespace qvx {
namespace {

class WayIn : public test::RdpAgent, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string lang() const override { return GetParam(); }

  std::string agentRule() const { return strf("Tavimor-Port-%d-TCP", port_); }
  // The rule the installer makes for the agent's port.
  void addInstallerRule() {
    netsh({"add", "rule", "name=Quorvex", "dir=in", "action=allow", "protocol=TCP",
           strf("localport=%d", port_), "profile=any"});
  }
  static bool ok(const std::string& reply) { return reply.find(R"({"ok":true)") == 0; }
};

INSTANTIATE_TEST_SUITE_P(Languages, WayIn, ::testing::Values("en", "zh-CN"), [](const auto& info) {
  return info.param == "en" ? "English" : "Chinese";
});

// Remote Desktop never moves onto the agent's port; put there behind the agent's back, it
// is moved off again without the manager's rules, and no limit is put on that port.
TEST_P(WayIn, RemoteDesktopAndTheAgentNeverShareAPort) {
  addInstallerRule();
  ASSERT_TRUE(ok(call("fw.allow", strf(R"({"port":"%d","proto":"TCP"})", port_))));
  EXPECT_EQ(call("rdp.port.set", strf(R"({"port":%d})", port_)),
            error(strf("拒绝: %d 是 Agent 的通讯端口, 远程桌面不能改到这个端口", port_)));
  EXPECT_EQ(registryPort(), 3389);
  EXPECT_TRUE(builtInAre(true));

  setRegistryPort(port_);
  EXPECT_EQ(call("rdp.limit.set", R"({"ips":"198.51.100.7"})"),
            error(strf("拒绝: 远程桌面端口 %d 也是 Agent 的通讯端口, 不能在这个端口上加白名单"
                       "(会断开管理端)",
                       port_)));
  EXPECT_TRUE(rules("Tavimor-RDP-Block-Others").empty());
  EXPECT_TRUE(rules("Tavimor-RDP-Allow").empty());

  // The shadow rule covers every port and the built-in group goes off with the old port as
  // on every move; 3389 has its own rule by then.
  EXPECT_EQ(call("rdp.port.set", R"({"port":3389})"),
            report(strf("已放行 3389/TCP | 注册表: %s | 已重启 TermService | 当前端口=3389 | "
                        "已停用旧端口 %d 上的 3 条放行规则: %s, %s, %s | "
                        "保留管理端连 Agent 的放行规则: Quorvex, %s",
                        regOk(), port_, shadow(), userTcp(), userUdp(), agentRule())));
  EXPECT_TRUE(enabled("Quorvex"));
  EXPECT_TRUE(enabled(agentRule()));
  EXPECT_TRUE(ok(call("ping")));
}

// Rules that let TCP reach the agent from the manager (or from anyone) are never switched
// off or deleted, and a block rule in their way is never switched on; rules for other
// sources are the operator's to change.
TEST_P(WayIn, RuleChangesLeaveTheManagersWayIn) {
  addInstallerRule();
  ASSERT_TRUE(ok(call("fw.allow", strf(R"({"port":"%d","proto":"TCP"})", port_))));
  netsh({"add", "rule", "name=All TCP", "dir=in", "action=allow", "protocol=TCP"});
  netsh({"add", "rule", "name=Other manager", "dir=in", "action=allow", "protocol=TCP",
         strf("localport=%d", port_), "remoteip=198.51.100.0/24"});
  netsh({"add", "rule", "name=Tavimor-Port-1-TCP", "dir=in", "action=allow", "protocol=TCP",
         strf("localport=1-%d", port_), "remoteip=127.0.0.1"});
  netsh({"add", "rule", "name=Block loopback", "dir=in", "action=block", "protocol=TCP",
         strf("localport=%d", port_), "remoteip=127.0.0.0/8", "enable=no"});

  struct Case {
    std::string cmd, args, reply;
  } cases[] = {
      {"fw.setrule", strf(R"({"name":"%s","enabled":false})", agentRule()),
       error(strf("拒绝: %s 是管理端连 Agent 端口 %d 的放行规则, 停用会断开管理端", agentRule(),
                  port_))},
      {"fw.setrule", R"({"name":"All TCP","enabled":false})",
       error(strf("拒绝: All TCP 是管理端连 Agent 端口 %d 的放行规则, 停用会断开管理端", port_))},
      {"fw.remove", strf(R"({"name":"%s"})", agentRule()),
       error(strf("拒绝: %s 是管理端连 Agent 端口 %d 的放行规则, 删除会断开管理端", agentRule(),
                  port_))},
      {"fw.remove", R"({"name":"Tavimor-Port-1-TCP"})",
       error(strf("拒绝: Tavimor-Port-1-TCP 是管理端连 Agent 端口 %d 的放行规则, 删除会断开管理端",
                  port_))},
      {"fw.setrule", R"({"name":"Block loopback","enabled":true})",
       error(strf("拒绝: Block loopback 会拦住管理端连 Agent 端口 %d, 不允许启用", port_))},
      {"fw.setrule", R"({"name":"Other manager","enabled":false})",
       R"({"ok":true,"data":{"enabled":false,"name":"Other manager","report":"ok"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.reply) << c.args;
  EXPECT_TRUE(enabled(agentRule()));
  EXPECT_TRUE(enabled("All TCP"));
  EXPECT_TRUE(enabled("Tavimor-Port-1-TCP"));
  EXPECT_FALSE(enabled("Block loopback"));
  EXPECT_FALSE(enabled("Other manager"));
  EXPECT_TRUE(ok(call("ping")));
}

// The limit switches off what covers Remote Desktop's port, except the manager's way in;
// lifting it switches on what it switched off and the built-in group, nothing else.
TEST_P(WayIn, LimitKeepsTheManagersRuleAndClearTouchesOnlyItsOwn) {
  netsh({"add", "rule", "name=All TCP", "dir=in", "action=allow", "protocol=TCP"});
  netsh(
      {"add", "rule", "name=All TCP (off)", "dir=in", "action=allow", "protocol=TCP", "enable=no"});
  netsh({"add", "rule", "name=RDP 3389 only", "dir=in", "action=allow", "protocol=TCP",
         "localport=3389"});
  EXPECT_EQ(call("rdp.limit.set", R"({"ips":"198.51.100.7"})"),
            report("白名单已生效: 只允许 1 项(198.51.100.7) 访问 3389 端口; 本次停用其它放行规则 4 "
                   "条(累计记录 4 条); " +
                   test::kBlockSet));
  EXPECT_TRUE(enabled("All TCP")) << "it lets the manager reach the agent";
  EXPECT_FALSE(enabled("RDP 3389 only"));
  EXPECT_TRUE(builtInAre(false));

  EXPECT_EQ(call("rdp.limit.clear"), report("已解除限制(删掉白名单规则), 恢复 4 条放行规则"));
  EXPECT_TRUE(enabled("RDP 3389 only"));
  EXPECT_TRUE(builtInAre(true));
  EXPECT_FALSE(enabled("All TCP (off)")) << "the operator switched it off";
  EXPECT_FALSE(enabled(echo())) << "off on a fresh Windows";
}

// Moving the port under a limit would leave the new port open to everyone while the limit's
// rules hold the old one: it is refused, and nothing changes.
TEST_P(WayIn, PortChangeUnderALimitIsRefused) {
  ASSERT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4"})").find(R"("ok":true)"), 1u);
  const std::string rec = record();
  EXPECT_EQ(call("rdp.port.set", R"({"port":3390})"),
            error("远程桌面白名单生效中(端口 3389), 请先解除白名单再改端口, 改好后重新设置白名单"));
  EXPECT_EQ(registryPort(), 3389);
  EXPECT_TRUE(rules("Tavimor-Port-3390-TCP").empty());
  EXPECT_TRUE(enabled("Tavimor-RDP-Allow"));
  EXPECT_EQ(record(), rec);

  // Rules left on a port Remote Desktop no longer uses (moved behind the agent's back)
  // limit nothing, and the status says so.
  setRegistryPort(3390);
  EXPECT_EQ(call("rdp.limit.get"),
            R"({"ok":true,"data":{"blockOthers":true,"disabled":3,"ip":"1.2.3.4/32",)"
            R"("ips":["1.2.3.4/32"],"ipsText":"1.2.3.4/32","limited":false,"port":3390}})");
  // Lifted, the limit can be set again on the port in use.
  EXPECT_EQ(call("rdp.limit.clear").find(R"("ok":true)"), 1u);
  EXPECT_EQ(call("rdp.limit.set", R"({"ips":"1.2.3.4"})").find(R"("ok":true)"), 1u);
  EXPECT_EQ(only("Tavimor-RDP-Allow")["localport"], "3390");
  EXPECT_NE(call("rdp.limit.get").find(R"("limited":true,"port":3390)"), std::string::npos);
}

// Remote Desktop's port that cannot be read is not guessed for a change; reports still
// fall back to 3389.
TEST_P(WayIn, UnreadablePortRefusesChanges) {
  const std::string unreadable =
      "读不到远程桌面端口(注册表 PortNumber): " +
      tr("ERROR: The system was unable to find the specified registry key or value.",
         "错误: 系统找不到指定的注册表项或值。");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"rdp.port.set", R"({"port":3390})"},
           {"rdp.limit.set", R"({"ips":"198.51.100.7"})"},
           {"rdp.limit.clear", "{}"}}) {
    win_->run({"reg", "delete",
               "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
               "/v", "PortNumber", "/f"});
    EXPECT_EQ(call(cmd, args), error(unreadable)) << cmd;
    setRegistryPort(3390);
  }
  EXPECT_TRUE(rules("Tavimor-RDP-Allow").empty());
  EXPECT_TRUE(rules("Tavimor-Port-3390-TCP").empty());
  EXPECT_TRUE(builtInAre(true));

  win_->run({"misbehave", "fail", "reg"});
  EXPECT_EQ(call("rdp.port.get"), R"({"ok":true,"data":{"port":3389}})");
}

// Switching the firewall on needs TCP openings: a UDP rule on the agent's port or Remote
// Desktop's UDP-In rule lets nobody in over TCP.
TEST_P(WayIn, FirewallOnNeedsTcpOpenings) {
  win_->run({"netsh", "advfirewall", "set", "allprofiles", "state", "off"});
  netsh({"add", "rule", "name=Agent UDP", "dir=in", "action=allow", "protocol=UDP",
         strf("localport=%d", port_)});
  win_->run({"misbehave", "drop", "netsh", "--when", agentRule() + " dir=in action=allow"});
  std::string reply = call("fw.setprofiles", R"({"enabled":true})");
  EXPECT_NE(reply.find(strf("拒绝开启防火墙: 没有读到 Agent 端口 %d 已启用的入站放行规则, "
                            "开启会断开管理端",
                            port_)),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find(R"({"ok":false)"), 0u) << reply;
  EXPECT_EQ(win_->profiles()["Public"]["state"], false);

  netsh({"set", "rule", "name=" + userTcp(), "new", "enable=no"});
  win_->run({"misbehave", "drop", "netsh", "--when", "Tavimor-Port-3389-TCP dir=in action=allow"});
  reply = call("fw.setprofiles", R"({"enabled":true})");
  EXPECT_NE(reply.find("拒绝开启防火墙: 没有读到远程桌面端口 3389 已启用的 TCP 入站放行规则, "
                       "开启会断开远程桌面"),
            std::string::npos)
      << reply;
  EXPECT_EQ(win_->profiles()["Public"]["state"], false);

  EXPECT_TRUE(ok(call("fw.setprofiles", R"({"enabled":true})")));
  EXPECT_TRUE(enabled("Tavimor-Port-3389-TCP"));
  EXPECT_EQ(win_->profiles()["Public"]["state"], true);
}

}  // namespace
}  // namespace qvx
