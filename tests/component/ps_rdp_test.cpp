// Remote Desktop on the PowerShell way: the scriptable double answers as powershell with
// what Windows prints (address filters in their stored form, with dotted masks), winsim
// plays reg and netsh. The scripts each operation runs are checked in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "component/ps_double.h"
#include "firewall/change_scripts.h"
#include "platform/files.h"
#include "rdp/covering.h"
#include "rdp/covering_scripts.h"
#include "rdp/limit.h"
#include "rdp/limit_scripts.h"
#include "rdp/port.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/json.h"

namespace qvx {
namespace {

using Strings = std::vector<std::string>;
using test::kWay;
using test::names;
using test::out;
using test::PsDouble;

// The piece of the report that a registry write leaves: a prefix, then reg's own success line, in
// English because the fixture sets winsim to "en".
const std::string kRegOk = "注册表: The operation completed successfully.";
const std::string kShadow = "Remote Desktop - Shadow (TCP-In)";
const std::string kUserTcp = "Remote Desktop - User Mode (TCP-In)";

// gtest builds a new fixture for each test, so the answers, the data directory and winsim's
// registry and firewall start fresh. Cases looped inside one test share them and must put back
// what they change.
class PsRdp : public ::testing::Test {
 protected:
  // A record that cannot be read gives "<missing>", which a test can tell from an empty file.
  std::string record() {
    return platform::readFile(data_.dataDir() / "rdp-limit.json").value_or("<missing>");
  }
  // ofstream does not create directories, so the directory comes first. The unnamed stream closes
  // at the end of its statement, so the JSON is written out before the operation under test reads
  // it.
  void writeRecord(const std::string& json) {
    std::filesystem::create_directories(data_.dataDir());
    std::ofstream(data_.dataDir() / "rdp-limit.json") << json;
  }
  // Reads winsim's registry dump instead of asking the port code, so the check does not rest on
  // what is being tested. The dump spells the hive name out, unlike kRdpKey.
  int registryPort() {
    return parseJson(win_.run({"dump", "registry"}))
        .value()
            ["HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Terminal "
             "Server\\WinStations\\RDP-Tcp"]["PortNumber"]["data"];
  }
  const std::string kRdpKey =
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";

  PsDouble ps_;
  test::DataDirScope data_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, "en", QVX_PSDOUBLE_BIN};
};

TEST_F(PsRdp, PortMovesOnlyOnceTheNewPortIsOpenAndServed) {
  // One answer per script, in running order: allow rule made, rule read back as enabled, service
  // restarted, rules switched off on the old port, and those of them still on. The registry write
  // uses up no answer, as winsim's reg handles it.
  ps_.answer({out("ok\r\n"), out("T\r\n"), out("ok\r\n"), names({kShadow, kUserTcp, "Stuck"}),
              names({"Stuck"})});
  Report r = rdpPortSet(3390, kWay);
  ASSERT_TRUE(r.status) << r.status.error();
  // Three rules were named on the old port and one is still on, so 3 - 1 = 2 count as switched
  // off. The one left over is only a warning: the status stays good.
  EXPECT_EQ(r.text,
            "已放行 3390/TCP | " + kRegOk +
                " | 已重启 TermService | 当前端口=3390 | 已停用旧端口 3389 上的 2 条放行规则: " +
                kShadow + ", " + kUserTcp + " | ⚠ 1 条没能停用: Stuck");
  EXPECT_EQ(
      ps_.scripts(),
      (Strings{allowScript("3390", "TCP"), ruleEnabledScript("Tavimor-Port-3390-TCP"),
               std::string(kRestartRdpScript), disableCoveringScript(3389, "Tavimor-Port-3390-"),
               rulesNotInStateScript({kShadow, kUserTcp, "Stuck"}, false)}));
  EXPECT_EQ(registryPort(), 3390);

  // answer() also starts a new script list, while reading scripts() leaves the list in place. The
  // emptiness check below therefore covers just these three calls.
  ps_.answer({});
  EXPECT_EQ(rdpPortSet(3390, kWay).text, "当前已是 3390, 无需修改");
  EXPECT_EQ(rdpPortSet(0, kWay).status.error(), "端口范围 1-65535");
  EXPECT_EQ(rdpPortSet(65536, kWay).status.error(), "端口范围 1-65535");
  EXPECT_TRUE(ps_.scripts().empty());
}

TEST_F(PsRdp, PortChangeStopsBeforeClosingAnythingWhenAStepFails) {
  struct Case {
    std::vector<Json> answers;
    std::string error;
    int port;  // in the registry afterwards
    // How many scripts ran before the stop. A full change runs five, so 3 means the script that
    // switches off the old port's rules was not reached.
    size_t scripts;
  } cases[] = {
      // The new port's rule does not read back enabled: the registry is not touched.
      {{out("ok"), out("F")},
       "放行新端口失败: 回读不到已启用的规则 Tavimor-Port-3390-TCP",
       3389,
       2},
      {{out("")}, "放行新端口失败: 放行失败:  <nil>", 3389, 1},
      // The service did not restart: it still serves the old port, whose rules stay.
      {{out("ok"), out("T"),
        out("ERR: Service 'Remote Desktop Services (TermService)' cannot be "
            "stopped due to the following error: Cannot open TermService "
            "service on computer '.'.")},
       "远程桌面服务未重启, 仍在旧端口 3389 上, 旧端口的放行规则保留: 已放行 3390/TCP | " + kRegOk +
           " | TermService 重启失败: ERR: Service 'Remote Desktop Services (TermService)' cannot "
           "be stopped due to the following error: Cannot open TermService service on computer "
           "'.'. | 当前端口=3390 | 注册表已改回 3389",
       3389,
       3},
      {{out("ok"), out("T"), Json{{"stderr", "killed"}, {"exit", 1}}},
       "远程桌面服务未重启, 仍在旧端口 3389 上, 旧端口的放行规则保留: 已放行 3390/TCP | " + kRegOk +
           " | TermService 重启失败: killed | 当前端口=3390 | 注册表已改回 3389",
       3389,
       3},
  };
  for (const auto& c : cases) {
    // Brings the registry port back to 3389, so no case depends on what the one before it left
    // behind.
    win_.run({"reset"});
    ps_.answer(c.answers);
    Report r = rdpPortSet(3390, kWay);
    EXPECT_EQ(r.status.error(), c.error);
    EXPECT_EQ(registryPort(), c.port);
    EXPECT_EQ(ps_.scripts().size(), c.scripts) << "no rule switched off";
  }

  // The registry refuses the value: the read-back tells.
  win_.run({"reset"});
  // reg now prints success but stores nothing, which is why kRegOk and port 3389 stand in the same
  // message. Three scripts mean the service was restarted, yet the allow rules of 3389 were left
  // on.
  win_.run({"misbehave", "drop", "reg"});
  ps_.answer({out("ok"), out("T"), out("ok")});
  EXPECT_EQ(rdpPortSet(3390, kWay).status.error(), "端口未生效(仍为 3389): 已放行 3390/TCP | " +
                                                       kRegOk +
                                                       " | 已重启 TermService | 当前端口=3389");
  EXPECT_EQ(ps_.scripts().size(), 3u);
}

// What the address filter of the two allow rules prints: single IPv4 addresses bare,
// IPv4 networks with a dotted mask, IPv6 as given.
const std::string kStoredAllowed =
    "1.2.3.4,10.0.0.0/255.0.0.0,2001:db8::/32,1.2.3.4,10.0.0.0/255.0.0.0,2001:db8::/32";
const std::string kBlockRanges =
    "'0.0.0.0-1.2.3.3','1.2.3.5-9.255.255.255','11.0.0.0-255.255.255.255',"
    "'::-2001:db7:ffff:ffff:ffff:ffff:ffff:ffff','2001:db9::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:"
    "ffff'";
// The same ranges as the block rule's read-back prints them: YES for an existing rule, a bar, then
// the addresses without quotes.
const std::string kStoredBlock =
    "YES|0.0.0.0-1.2.3.3,1.2.3.5-9.255.255.255,11.0.0.0-255.255.255.255,"
    "::-2001:db7:ffff:ffff:ffff:ffff:ffff:ffff,2001:db9::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

TEST_F(PsRdp, LimitSetReadsBackStoredFormsAndRemembersWhatItSwitchedOff) {
  writeRecord(R"({"port":3389,"disabled":["Old A","O'Brien B"]})");
  // Ten answers for ten scripts: the old allow rules go, TCP and UDP rules are made and read back,
  // the block rule is replaced and read back, covering rules are switched off and checked, and
  // last the remembered names are looked up.
  ps_.answer({out("ok"), out("OK\r\n"), out("OK\r\n"), out(kStoredAllowed + "\r\n"), out("ok"),
              out("OK"), out(kStoredBlock), names({kShadow, "Tavimor-Port-3389-TCP", "Stuck"}),
              names({"Stuck"}), names({"O'Brien B"})});
  // The input mixes a comma, a full-width semicolon, stray spaces and upper-case IPv6. The
  // read-back has lower case, dotted masks and each entry twice, once per allow rule, and still
  // has to match.
  Report r = rdpLimitSet(" 1.2.3.4, 10.0.0.0/8；2001:DB8::/32 ", kWay);
  ASSERT_TRUE(r.status) << r.status.error();
  // Of three covering rules Stuck stays on, so 2 were switched off now. The total of 3 adds
  // O'Brien B from the old record; Old A is dropped because the firewall no longer knows it.
  EXPECT_EQ(r.text,
            "白名单已生效: 只允许 3 项(1.2.3.4, 10.0.0.0/8, 2001:DB8::/32) 访问 3389 端口; "
            "本次停用其它放行规则 2 条(累计记录 3 条); 兜底拦截规则已建(非白名单来源一律拒绝, "
            "系统自动重启用内置规则也拦得住); ⚠ 1 条没能停用(仍放行所有人): Stuck");
  const std::string ruleText = "1.2.3.4,10.0.0.0/8,2001:DB8::/32";
  EXPECT_EQ(ps_.scripts(),
            (Strings{removeLimitAllowScript(),
                     newRuleScript("Tavimor-RDP-Allow", "Allow", "TCP", 3389, ruleText),
                     newRuleScript("Tavimor-RDP-Allow-UDP", "Allow", "UDP", 3389, ruleText),
                     limitIPsScript(), removeRuleScript("Tavimor-RDP-Block-Others"),
                     newRuleScript("Tavimor-RDP-Block-Others", "Block", "TCP", 3389, kBlockRanges),
                     blockInfoScript(), disableCoveringScript(3389, "Tavimor-RDP-Allow"),
                     rulesNotInStateScript({kShadow, "Tavimor-Port-3389-TCP", "Stuck"}, false),
                     existingRuleNamesScript({"Old A", "O'Brien B"})}));
  // Inside a single-quoted PowerShell string an apostrophe is written twice; a single one would
  // end the string in the middle of the name.
  EXPECT_NE(ps_.scripts().back().find("'O''Brien B'"), std::string::npos);
  // Stuck is not recorded, since it was never switched off. The raw string needs the delimiter j
  // because the rule name contains a closing parenthesis followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(
      record(),
      R"({"ips":["1.2.3.4","10.0.0.0/8","2001:DB8::/32"],"ip":"1.2.3.4,10.0.0.0/8,2001:DB8::/32",)"
      R"j("port":3389,"disabled":["O'Brien B","Remote Desktop - Shadow (TCP-In)","Tavimor-Port-3389-TCP"]})j");

  // A list covering every address: no block rule, and the check passes without one.
  ps_.answer({out("ok"), out("OK"), out("OK"), out("0.0.0.0/0.0.0.0,::/0"), out("ok"), out("NO"),
              names({}), names({"Remote Desktop - Shadow (TCP-In)"})});
  r = rdpLimitSet("0.0.0.0/0 ::/0", kWay);
  ASSERT_TRUE(r.status) << r.status.error();
  // No covering rule was named, so the check for rules still on needs no script and the eighth
  // answer goes to the remembered names. Of the three recorded, one still exists: 0 now, 1 in
  // total.
  EXPECT_EQ(r.text,
            "白名单已生效: 只允许 2 项(0.0.0.0/0, ::/0) 访问 3389 端口; 本次停用其它放行规则 0 "
            "条(累计记录 "
            "1 条)");
}

TEST_F(PsRdp, LimitSetFailuresLeaveTheRecordAndTheCoveringRules) {
  // Answers that carry a run through its first four scripts, up to an allow list that reads back
  // complete; with() appends what the block rule's scripts answer.
  const std::vector<Json> allowed{out("ok"), out("OK"), out("OK"), out("1.2.3.4,5.6.7.8")};
  auto with = [&](std::vector<Json> more) {
    std::vector<Json> all = allowed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string among =
      "兜底 Block 规则异常: 白名单 1.2.3.4 出现在了拦截列表里(会把自己人挡住)";
  struct Case {
    std::vector<Json> answers;
    std::string error, report;
    // Four scripts set up the allow rules, then three remove, make and read back the block rule. A
    // failed check adds a removal and another look: 4 + 3 + 2 = 9.
    size_t scripts;
  } cases[] = {
      {{out("ok"), out("ERR: New-NetFirewallRule : Access is denied.\r\n")},
       "建规则失败: ERR:New-NetFirewallRule:Accessisdenied.",
       "ERR: New-NetFirewallRule : Access is denied.\r\n",
       2},
      {{out("ok"), out("OK"), out("")}, "建 UDP 白名单规则失败: ", "", 3},
      {{out("ok"), out("OK"), out("OK"), out("1.2.3.4/255.255.255.255")},
       "回读不一致, 这些没写进规则: 5.6.7.8",
       "",
       4},
      {{out("ok"), out("OK"), out("OK"), out("")},
       "回读不一致, 这些没写进规则: 1.2.3.4, 5.6.7.8",
       "",
       4},
      {with({out("ok"), out("ERR: boom")}), "建兜底 Block 规则失败: ERR:boom", "", 6},
      // A block rule that fails the check is removed again and looked for once more.
      {with({out("ok"), out("OK"), out("NO"), out("ok"), out("NO")}),
       "兜底 Block 规则 Tavimor-RDP-Block-Others 没建成", "", 9},
      {with({out("ok"), out("OK"), out("YES|"), out("ok"), out("NO")}),
       "兜底 Block 规则 Tavimor-RDP-Block-Others 回读不到 RemoteAddress", "", 9},
      {with({out("ok"), out("OK"), out("YES|1.2.3.0/255.255.255.0"), out("ok"), out("NO")}), among,
       "", 9},
      {with({out("ok"), out("OK"), out("YES|Any"), out("ok"), out("YES|Any")}),
       among + "; ⚠ 该规则删除失败, 请手动删除 Tavimor-RDP-Block-Others", "", 9},
  };
  for (const auto& c : cases) {
    ps_.answer(c.answers);
    Report r = rdpLimitSet("1.2.3.4 5.6.7.8", kWay);
    EXPECT_EQ(r.status.error(), c.error);
    // The error drops the whitespace from PowerShell's output; the report keeps that output
    // untouched when the TCP rule fails.
    EXPECT_EQ(r.text, c.report);
    Strings run = ps_.scripts();
    EXPECT_EQ(run.size(), c.scripts) << c.error;
    if (c.scripts == 9) {
      EXPECT_EQ(run[7], removeRuleScript("Tavimor-RDP-Block-Others"));
      EXPECT_EQ(run[8], blockInfoScript());
    }
    // The data directory is shared by all the cases, so a record written by any of them would show
    // here.
    EXPECT_EQ(record(), "<missing>");
  }
  // One bad entry refuses the whole list, even with a good one before it, and does so before the
  // firewall is touched.
  ps_.answer({});
  EXPECT_EQ(rdpLimitSet("1.2.3.4, 1.2.3", kWay).status.error(),
            R"("1.2.3" 不是合法的 IP 或网段(可写 1.2.3.4 或 1.2.3.0/24))");
  EXPECT_TRUE(ps_.scripts().empty());
}

TEST_F(PsRdp, LimitClearSwitchesRulesOnBeforeRemovingTheLimit) {
  const std::string rec =
      R"({"ips":["1.2.3.4"],"ip":"1.2.3.4","port":3389,"disabled":["Old A","Stuck B"]})";
  writeRecord(rec);
  // Restoring comes first: remembered names on, those still off, the Remote Desktop group on. Then
  // the block rule goes and is looked for, and the allow rules follow in the same way.
  ps_.answer({out("ok"), names({"Stuck B"}), names({kShadow, "Old A"}), out("ok"), out("NO"),
              out("ok"), out("")});
  Report r = rdpLimitClear(kWay);
  ASSERT_TRUE(r.status) << r.status.error();
  // Old A is restored by name and reported again by the group, but counts once: Old A and the
  // Shadow rule make 2.
  EXPECT_EQ(r.text, "已解除限制(删掉白名单规则), 恢复 2 条放行规则; ⚠ 1 条没能恢复: Stuck B");
  EXPECT_EQ(ps_.scripts(),
            (Strings{applyNamesScript({"Old A", "Stuck B"}, true),
                     rulesNotInStateScript({"Old A", "Stuck B"}, true), enableRdpGroupScript(),
                     removeRuleScript("Tavimor-RDP-Block-Others"), blockInfoScript(),
                     removeLimitAllowScript(), limitIPsScript()}));
  // The whitelist fields are gone and the list of names is null; only the port stays.
  EXPECT_EQ(record(), R"({"port":3389,"disabled":null})");

  struct Case {
    std::vector<Json> answers;
    std::string error;
  } cases[] = {
      {{out("ok"), names({}), names({}), out("ok"), out("YES|1.2.3.5")},
       "兜底 Block 规则 Tavimor-RDP-Block-Others 没删干净"},
      {{out("ok"), names({}), names({}), out("ok"), out("NO"), out("ok"),
        out("1.2.3.4/255.255.255.255")},
       "白名单规则没删干净(仍剩: 1.2.3.4/255.255.255.255)"},
  };
  for (const auto& c : cases) {
    writeRecord(rec);
    ps_.answer(c.answers);
    r = rdpLimitClear(kWay);
    EXPECT_EQ(r.status.error(), c.error);
    EXPECT_EQ(r.text, "");
    // A failed clear leaves the record as it was, so the names to switch on are still there for
    // another try.
    EXPECT_EQ(record(), rec);
  }

  // The limit's rule is the only way in to Remote Desktop: it stays.
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=Tavimor-RDP-Allow", "dir=in",
            "action=allow", "protocol=TCP", "localport=3389", "remoteip=1.2.3.4"});
  // The double only answers: its "group switched on" changes nothing in winsim, where the check
  // for another way in looks. With the group off there, only the whitelist rule still opens 3389.
  win_.run({"netsh", "advfirewall", "firewall", "set", "rule", "group=Remote Desktop", "new",
            "enable=no"});
  writeRecord(rec);
  ps_.answer({out("ok"), names({}), names({}), out("ok"), out("NO")});
  EXPECT_EQ(rdpLimitClear(kWay).status.error(),
            "端口 3389 除白名单规则外没有已启用的放行规则, 删掉会断开远程桌面, 白名单规则已保留");
  EXPECT_EQ(ps_.scripts().size(), 5u) << "the allow rules were not removed";
}

TEST_F(PsRdp, StatusAndNameChecks) {
  writeRecord(R"({"port":3389,"disabled":["A","B"]})");
  win_.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=Tavimor-RDP-Allow", "dir=in",
            "action=allow", "protocol=TCP", "localport=3389", "remoteip=1.2.3.4"});
  ps_.answer({out("1.2.3.4,10.0.0.0/255.0.0.0,1.2.3.4,LocalSubnet\r\n"), out(kStoredBlock)});
  EXPECT_EQ(dumpCompact(rdpLimitGet().value()),
            R"({"blockOthers":true,"disabled":2,"ip":"1.2.3.4,10.0.0.0/255.0.0.0",)"
            R"("ips":["1.2.3.4","10.0.0.0/255.0.0.0"],"ipsText":"1.2.3.4,10.0.0.0/255.0.0.0",)"
            R"("limited":true,"port":3389})");
  EXPECT_EQ(ps_.scripts(), (Strings{limitIPsScript(), blockInfoScript()}));
  // The same rules on a port Remote Desktop no longer uses limit nothing.
  win_.run({"reg", "add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"});
  // The rule in winsim is still for 3389 while the port is now 3390: addresses and block rule are
  // reported, but limited is false.
  ps_.answer({out("1.2.3.4"), out(kStoredBlock)});
  EXPECT_EQ(dumpCompact(rdpLimitGet().value()),
            R"({"blockOthers":true,"disabled":2,"ip":"1.2.3.4","ips":["1.2.3.4"],)"
            R"("ipsText":"1.2.3.4","limited":false,"port":3390})");
  // With the port back at 3389 the rule in winsim fits again, yet without addresses read back
  // nothing counts as limited, and ips is null, not an empty array.
  ps_.answer({out(""), out("NO")});
  win_.run({"reg", "add", kRdpKey, "/v", "PortNumber", "/t", "REG_DWORD", "/d", "3389", "/f"});
  EXPECT_EQ(dumpCompact(rdpLimitGet().value()),
            R"({"blockOthers":false,"disabled":2,"ip":"","ips":null,"ipsText":"","limited":false,)"
            R"("port":3389})");

  // Remembered names: kept as given when the firewall answers, all kept when it fails.
  ps_.answer({names({"B"}), Json{{"stdout", ""}, {"exit", 1}}});
  EXPECT_EQ(existingRuleNames({"A", "B"}), Strings{"B"});
  EXPECT_EQ(existingRuleNames({"A", "B"}), (Strings{"A", "B"}));
  // The second answer names what is still on, so done is the given list without b. The third
  // answer belongs to psDisableCovering below.
  ps_.answer({out("ok"), names({"b"}), names({"x", "y"})});
  NamesApplied applied = applyNames({"a", "b", "c"}, false);
  EXPECT_EQ(applied.done, (Strings{"a", "c"}));
  EXPECT_EQ(applied.notDone, Strings{"b"});
  EXPECT_EQ(psDisableCovering(3389, "P-", {}), (Strings{"x", "y"}));
  EXPECT_EQ(ps_.scripts(), (Strings{applyNamesScript({"a", "b", "c"}, false),
                                    rulesNotInStateScript({"a", "b", "c"}, false),
                                    disableCoveringScript(3389, "P-")}));
  // Empty lists return at once without starting PowerShell.
  ps_.answer({});
  EXPECT_TRUE(applyNames({}, true).done.empty());
  EXPECT_TRUE(existingRuleNames({}).empty());
  EXPECT_TRUE(rulesNotInState({}, true).empty());
  EXPECT_TRUE(ps_.scripts().empty());
}

}  // namespace
}  // namespace qvx
