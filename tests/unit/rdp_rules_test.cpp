// The Remote Desktop rule scripts as PowerShell receives them, the netsh command lines,
// the selections made from netsh listings, the block rule's check, the limit record and
// the reports.
#include <gtest/gtest.h>

#include "address/ip_list.h"
#include "exec/native.h"
#include "platform/env.h"
#include "platform/files.h"
#include "rdp/block_others.h"
#include "rdp/covering_scripts.h"
#include "rdp/limit_record.h"
#include "rdp/limit_scripts.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace qvx {
namespace {

using Strings = std::vector<std::string>;

TEST(RdpScripts, LimitAndBlockScriptsAsWritten) {
  EXPECT_EQ(removeLimitAllowScript(),
            "Get-NetFirewallRule -DisplayName 'Tavimor-RDP-Allow*' -ErrorAction SilentlyContinue "
            "| Remove-NetFirewallRule -ErrorAction SilentlyContinue; 'ok'");
  EXPECT_EQ(
      newRuleScript("Tavimor-RDP-Allow-UDP", "Allow", "UDP", 3390, "1.2.3.4,10.0.0.0/8"),
      "try { New-NetFirewallRule -DisplayName 'Tavimor-RDP-Allow-UDP' -Direction Inbound "
      "-Action Allow -Protocol UDP -LocalPort 3390 -RemoteAddress 1.2.3.4,10.0.0.0/8 -Group "
      "Tavimor -ErrorAction Stop | Out-Null; 'OK' } catch { 'ERR: ' + $_.Exception.Message }");
  EXPECT_EQ(newRuleScript("Tavimor-RDP-Block-Others", "Block", "TCP", 3389,
                          psQuotedList({"0.0.0.0-1.2.3.3", "::"})),
            "try { New-NetFirewallRule -DisplayName 'Tavimor-RDP-Block-Others' -Direction Inbound "
            "-Action Block -Protocol TCP -LocalPort 3389 -RemoteAddress '0.0.0.0-1.2.3.3','::' "
            "-Group Tavimor -ErrorAction Stop | Out-Null; 'OK' } catch { 'ERR: ' + "
            "$_.Exception.Message }");
  EXPECT_EQ(limitIPsScript(),
            "$o = Get-NetFirewallRule -DisplayName 'Tavimor-RDP-Allow*' -ErrorAction "
            "SilentlyContinue | Get-NetFirewallAddressFilter -ErrorAction SilentlyContinue; "
            "@($o.RemoteAddress) -join ','");
  EXPECT_EQ(removeRuleScript("Tavimor-RDP-Block-Others"),
            "Get-NetFirewallRule -DisplayName 'Tavimor-RDP-Block-Others' -ErrorAction "
            "SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue; 'ok'");
  EXPECT_EQ(blockInfoScript(),
            "$r = Get-NetFirewallRule -DisplayName 'Tavimor-RDP-Block-Others' -ErrorAction "
            "SilentlyContinue; if ($r) { 'YES|' + ((@($r | Get-NetFirewallAddressFilter "
            "-ErrorAction SilentlyContinue).RemoteAddress) -join ',') } else { 'NO' }");

  EXPECT_EQ(netshLimitAllowArgs("Tavimor-RDP-Allow", "TCP", 3389, "1.2.3.4,::1"),
            (Strings{"advfirewall", "firewall", "add", "rule", "name=Tavimor-RDP-Allow", "dir=in",
                     "action=allow", "protocol=TCP", "localport=3389", "remoteip=1.2.3.4,::1",
                     "enable=yes"}));
  EXPECT_EQ(netshBlockOthersArgs(3389, {"0.0.0.0-1.2.3.3", "1.2.3.5-255.255.255.255"}),
            (Strings{"advfirewall", "firewall", "add", "rule", "name=Tavimor-RDP-Block-Others",
                     "dir=in", "action=block", "protocol=TCP", "localport=3389",
                     "remoteip=0.0.0.0-1.2.3.3,1.2.3.5-255.255.255.255", "enable=yes"}));
}

TEST(RdpScripts, CoveringScriptsKeepNamesLiteral) {
  const Strings names{"Remote Desktop - Shadow (TCP-In)", "O'Brien’s [x] $y `z"};
  const std::string list = "$ns=@('Remote Desktop - Shadow (TCP-In)','O''Brien’’s [x] $y `z')";
  EXPECT_EQ(psNameList(names), list);
  EXPECT_EQ(applyNamesScript(names, false),
            list +
                "; Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $ns "
                "-contains $_.DisplayName } | Set-NetFirewallRule -Enabled $false -ErrorAction "
                "SilentlyContinue; 'ok'");
  EXPECT_EQ(rulesNotInStateScript(names, true),
            list +
                "; $r = Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $ns "
                "-contains $_.DisplayName } | Where-Object { (($_.Enabled.ToString()) -eq 'True') "
                "-ne $true } | Select-Object -ExpandProperty DisplayName; "
                "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(($r -join "
                "[char]10)))");
  // Each name's pattern escaped by the agent, backtick included, beside the name itself.
  EXPECT_EQ(existingRuleNamesScript(names),
            list +
                "; $ps=@('Remote Desktop - Shadow (TCP-In)','O''Brien\u2019\u2019s `[x`] $y ``z'); "
                "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(((@(for ($i=0; "
                "$i -lt $ns.Count; $i++) { if (Get-NetFirewallRule -DisplayName $ps[$i] "
                "-ErrorAction SilentlyContinue) { $ns[$i] } })) -join [char]10)))");

  const std::string filters =
      "$pf=@{}; Get-NetFirewallPortFilter -ErrorAction SilentlyContinue | ForEach-Object { "
      "$pf[$_.InstanceID]=$_ }\n";
  const std::string covers3389 =
      "Where-Object { $q = $pf[$_.InstanceID]; $lp = @($q.LocalPort); ($lp -contains '3389' -or "
      "($lp -contains 'Any' -and (@($q.Protocol) -contains 'TCP' -or @($q.Protocol) -contains "
      "'Any'))) }";
  const std::string printAll =
      "$n = @($all | ForEach-Object { $_.DisplayName } | Sort-Object -Unique)\n"
      "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(($n -join [char]10)))";
  EXPECT_EQ(disableCoveringScript(3389, "Tavimor-Port-3390-"),
            filters +
                "$t = @(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
                "-ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -notlike "
                "'Tavimor-Port-3390-*' } | " +
                covers3389 +
                ")\n$g = @(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
                "-DisplayGroup @('远程桌面','Remote Desktop') -ErrorAction SilentlyContinue | "
                "Where-Object { $_.DisplayName -notlike 'Tavimor*' -and $_.DisplayName -notlike "
                "'RdpBlock-*' })\n$all = @($t) + @($g)\n$all | Disable-NetFirewallRule "
                "-ErrorAction SilentlyContinue\n" +
                printAll);
  // Names to keep stay on, whichever of the two selections they fall into.
  EXPECT_EQ(disableCoveringScript(3389, "Tavimor-RDP-Allow", {"Quorvex", "O'Brien"}),
            "$keep=@('Quorvex','O''Brien')\n" + filters +
                "$t = @(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
                "-ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -notlike "
                "'Tavimor-RDP-Allow*' -and $keep -notcontains $_.DisplayName } | " +
                covers3389 +
                ")\n$g = @(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
                "-DisplayGroup @('远程桌面','Remote Desktop') -ErrorAction SilentlyContinue | "
                "Where-Object { $_.DisplayName -notlike 'Tavimor*' -and $_.DisplayName -notlike "
                "'RdpBlock-*' -and $keep -notcontains $_.DisplayName })\n$all = @($t) + @($g)\n"
                "$all | Disable-NetFirewallRule -ErrorAction SilentlyContinue\n" +
                printAll);
  EXPECT_EQ(enableRdpGroupScript(),
            "$g = @(Get-NetFirewallRule -Direction Inbound -Action Allow -DisplayGroup "
            "@('远程桌面','Remote Desktop') -ErrorAction SilentlyContinue)\n"
            "[void]($g | Enable-NetFirewallRule -ErrorAction SilentlyContinue)\n"
            "$all = @($g)\n" +
                printAll);

  EXPECT_EQ(printedNames(base64Encode("b\r\n\r\n 远程桌面 - 影子(TCP-In) \na")),
            (Strings{"b", "远程桌面 - 影子(TCP-In)", "a"}));
  EXPECT_TRUE(printedNames("").empty());
  EXPECT_EQ(netshGroupEnableArgs("Remote Desktop"),
            (Strings{"advfirewall", "firewall", "set", "rule", "group=Remote Desktop", "new",
                     "enable=yes"}));
}

// The real Remote Desktop group of an English Windows 10 (published as a batch-file
// comment, each line behind "rem ").
std::vector<RuleRecord> rdpGroupFixture() {
  std::string text =
      test::fixture("netsh_show_rule_en_win10-10049_remote-desktop_rem-prefixed.txt");
  std::string listing;
  for (const auto& line : splitLines(text))
    listing +=
        (line.starts_with("rem") ? line.substr(std::min<size_t>(4, line.size())) : line) + "\n";
  auto records = netshParseRules(listing);
  EXPECT_EQ(records.size(), 3u);
  return records;
}

RuleRecord record(std::string name, std::string enabled, std::string group, std::string proto,
                  std::string port, std::string action = "Allow", std::string dir = "In") {
  return RuleRecord{{"name", name},     {"enabled", enabled}, {"dir", dir},
                    {"group", group},   {"proto", proto},     {"localport", port},
                    {"action", action}, {"remoteip", "Any"}};
}

TEST(RdpListings, SelectionsFromNetshListings) {
  auto records = rdpGroupFixture();
  const Strings group{"Remote Desktop - Shadow (TCP-In)", "Remote Desktop - User Mode (UDP-In)",
                      "Remote Desktop - User Mode (TCP-In)"};
  EXPECT_EQ(builtInGroupNames(records), group);
  EXPECT_EQ(tcpAllowNames(records, 3389, ""),
            (Strings{"Remote Desktop - Shadow (TCP-In)", "Remote Desktop - User Mode (TCP-In)"}))
      << "UDP does not let TCP in";
  EXPECT_EQ(namesNotInState(records, {"Remote Desktop - Shadow (TCP-In)", "Gone"}, false),
            Strings{"Remote Desktop - Shadow (TCP-In)"});
  EXPECT_TRUE(namesNotInState(records, group, true).empty());

  // Chinese names and values, the agent's own rules, disabled and blocking ones.
  records = {
      record("远程桌面 - 用户模式(TCP-In)", "否", " 远程桌面 ", "TCP", "3389", "允许", "入"),
      record("远程桌面 - 影子(TCP-In)", "是", "远程桌面", "TCP", "任何", "允许", "入"),
      record("Tavimor-RDP-Allow", "Yes", "Remote Desktop", "TCP", "3389"),
      record("RdpBlock-1.2.3.4", "Yes", "REMOTE DESKTOP", "TCP", "3389"),
      record("Remote Desktop Custom", "Yes", "REMOTE DESKTOP", "UDP", "3389"),
      record("Old UDP", "No", "", "UDP", "Any"),
      record("Range", "Yes", "", "TCP", "3000-4000"),
      record("List", "No", "", "TCP", "80, 3389"),
      record("Blocked", "No", "", "TCP", "3389", "Block"),
      record("Outbound", "No", "", "TCP", "3389", "Allow", "Out"),
      record("", "No", "", "TCP", "3389"),
  };
  EXPECT_EQ(builtInGroupNames(records),
            (Strings{"远程桌面 - 影子(TCP-In)", "Remote Desktop Custom"}));
  EXPECT_EQ(tcpAllowNames(records, 3389, "Tavimor-RDP-Allow"),
            (Strings{"远程桌面 - 影子(TCP-In)", "RdpBlock-1.2.3.4", "Range"}));
  EXPECT_EQ(namesListed(records, {"Range", "range", "Gone", "Old UDP"}),
            (Strings{"Range", "Old UDP"}));
  EXPECT_EQ(uniqueNames({"a", "", "b", "a", "B"}), (Strings{"a", "b", "B"}));
}

TEST(RdpBlockRule, InfoAndCheck) {
  EXPECT_FALSE(parseBlockInfo("NO").exists);
  EXPECT_FALSE(parseBlockInfo(" \r\n").exists);
  BlockRuleInfo some = parseBlockInfo("YES|0.0.0.0-1.2.3.3, 1.2.3.5-255.255.255.255,");
  EXPECT_TRUE(some.exists);
  EXPECT_EQ(some.elements, (Strings{"0.0.0.0-1.2.3.3", "1.2.3.5-255.255.255.255"}));
  BlockRuleInfo bare = parseBlockInfo("YES|");
  EXPECT_TRUE(bare.exists);
  EXPECT_TRUE(bare.elements.empty());
  EXPECT_TRUE(parseBlockInfo("Get-NetFirewallRule : denied").exists);

  auto listed = blockInfoFromRecords(
      {record("Tavimor-RDP-Block-Others-x", "Yes", "", "TCP", "3389"),
       RuleRecord{{"name", "Tavimor-RDP-Block-Others"}, {"remoteip", "1.2.3.0/32,5.0.0.0/8"}}});
  EXPECT_TRUE(listed.exists);
  EXPECT_EQ(listed.elements, (Strings{"1.2.3.0/32", "5.0.0.0/8"}));
  EXPECT_FALSE(blockInfoFromRecords({}).exists);

  const Strings allowed{"1.2.3.4", "FE80::1", "10.0.0.0/8"};
  const std::string rule = "Tavimor-RDP-Block-Others";
  struct Case {
    BlockRuleInfo info;
    Strings allowed;
    std::string error;
  } cases[] = {
      {{true,
        {"0.0.0.0-1.2.3.3", "1.2.3.5-9.255.255.255", "11.0.0.0-255.255.255.255",
         "::-fe80::", "fe80::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
       allowed,
       ""},
      {{true, {"0.0.0.0/32", "1.2.3.5/32"}}, allowed, ""},
      {{true, {}}, allowed, "兜底 Block 规则 " + rule + " 回读不到 RemoteAddress"},
      {{false, {}}, allowed, "兜底 Block 规则 " + rule + " 没建成"},
      {{false, {}}, {"0.0.0.0/0", "::/0"}, ""},
      {{true, {"fe80::1"}},
       allowed,
       "兜底 Block 规则异常: 白名单 FE80::1 出现在了拦截列表里(会把自己人挡住)"},
      // What a textual check missed: a single address with /32, a range or a mask form
      // holding an allowed entry, an element "Any".
      {{true, {"1.2.3.4/32"}},
       allowed,
       "兜底 Block 规则异常: 白名单 1.2.3.4 出现在了拦截列表里(会把自己人挡住)"},
      {{true, {"1.2.3.0-1.2.3.9"}},
       allowed,
       "兜底 Block 规则异常: 白名单 1.2.3.4 出现在了拦截列表里(会把自己人挡住)"},
      {{true, {"10.128.0.0/255.255.0.0"}},
       allowed,
       "兜底 Block 规则异常: 白名单 10.0.0.0/8 出现在了拦截列表里(会把自己人挡住)"},
      {{true, {"fe80::/64"}},
       allowed,
       "兜底 Block 规则异常: 白名单 FE80::1 出现在了拦截列表里(会把自己人挡住)"},
      {{true, {"Any"}},
       allowed,
       "兜底 Block 规则异常: 白名单 1.2.3.4 出现在了拦截列表里(会把自己人挡住)"},
      {{true, {"任何"}},
       {"::ffff:5.5.5.5"},
       "兜底 Block 规则异常: 白名单 ::ffff:5.5.5.5 出现在了拦截列表里(会把自己人挡住)"},
      // The IPv6 space does not hold IPv4 entries.
      {{true, {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}, {"1.2.3.4", "::ffff:5.5.5.5"}, ""},
  };
  for (const auto& c : cases) {
    Status s = checkBlockRule(c.info, c.allowed);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error)
        << (c.info.elements.empty() ? "" : c.info.elements[0]);
  }
}

TEST(RdpLimitRecord, EncodeDecodeAndReports) {
  RdpLimitRec rec{
      {"1.2.3.4", "10.0.0.0/8"}, "1.2.3.4,10.0.0.0/8", 3389, {"A", "远程桌面 - 影子(TCP-In)"}};
  const std::string text =
      R"({"ips":["1.2.3.4","10.0.0.0/8"],"ip":"1.2.3.4,10.0.0.0/8","port":3389,)"
      R"j("disabled":["A","远程桌面 - 影子(TCP-In)"]})j";
  EXPECT_EQ(encodeLimit(rec), text);
  EXPECT_EQ(decodeLimit(text), rec);
  EXPECT_EQ(encodeLimit(RdpLimitRec{{}, "", 3390, {}}), R"({"port":3390,"disabled":null})");
  EXPECT_EQ(decodeLimit("not json"), RdpLimitRec{});
  EXPECT_EQ(decodeLimit(R"({"port":"3389","disabled":["a",1,null,"b"],"ips":"x"})"),
            (RdpLimitRec{{}, "", 0, {"a", "b"}}));

  EXPECT_EQ(limitReport({"1.2.3.4", "10.0.0.0/8"}, 3389, 2, {"A", "B", "C"}, false, {}),
            "白名单已生效: 只允许 2 项(1.2.3.4, 10.0.0.0/8) 访问 3389 端口; "
            "本次停用其它放行规则 2 条(累计记录 3 条)");
  EXPECT_EQ(
      limitReport({"1.2.3.4"}, 3390, 0, {}, true, {"X", "Y"}),
      "白名单已生效: 只允许 1 项(1.2.3.4) 访问 3390 端口; 本次停用其它放行规则 0 条(累计记录 0 条)"
      "; 兜底拦截规则已建(非白名单来源一律拒绝, 系统自动重启用内置规则也拦得住)"
      "; ⚠ 2 条没能停用(仍放行所有人): X, Y");
  EXPECT_EQ(clearReport({"A", "B"}, {}), "已解除限制(删掉白名单规则), 恢复 2 条放行规则");
  EXPECT_EQ(clearReport({}, {"C"}),
            "已解除限制(删掉白名单规则), 恢复 0 条放行规则; ⚠ 1 条没能恢复: C");
}

TEST(RdpLimitRecord, FileInTheDataDirectory) {
  test::DataDirScope data;
  EXPECT_EQ(limitPath(), data.dataDir() / "rdp-limit.json");
  EXPECT_EQ(loadLimit(), RdpLimitRec{}) << "no file yet";
  RdpLimitRec rec{{"1.2.3.4"}, "1.2.3.4", 3390, {"A"}};
  saveLimit(rec);
  EXPECT_EQ(platform::readFile(limitPath()).value_or(""),
            R"({"ips":["1.2.3.4"],"ip":"1.2.3.4","port":3390,"disabled":["A"]})");
  EXPECT_EQ(loadLimit(), rec);

  std::string programData = platform::getEnv("ProgramData").value_or("");
  platform::setEnv("ProgramData", "");
  EXPECT_EQ(limitPath(), platform::pathFromUtf8("C:\\ProgramData") / "Quorvex" / "rdp-limit.json");
  platform::setEnv("ProgramData", programData);
}

}  // namespace
}  // namespace qvx
