// Prints every PowerShell script the agent composes, one JSON object a line:
// {"builder": name and arguments, "script": the text PowerShell receives}. Names, ports
// and address lists come both plain and hostile (quotes of every kind PowerShell honours,
// $, backticks, wildcards, brackets), so that a grammar check over the output covers what
// an outside request can put into a script.
#include <iostream>
#include <string>
#include <vector>

#include "address/intervals.h"
#include "events/security_log.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/listing_scripts.h"
#include "firewall/state_scripts.h"
#include "rdp/covering_scripts.h"
#include "rdp/limit_scripts.h"
#include "rdp/port.h"
#include "reports/logon_history.h"
#include "util/json.h"

namespace {

using namespace qvx;

void emit(const std::string& builder, std::string_view script) {
  std::cout << dumpCompact(Json{{"builder", builder},
                                {"script", std::string(kPsPrefix) + std::string(script)}})
            << "\n";
}

}  // namespace

int main() {
  const std::vector<std::string> names = {
      "Tavimor-Port-3389-TCP",
      "Remote Desktop - User Mode (TCP-In)",
      "远程桌面 - 用户模式(TCP-In)",
      "O'Brien's rule",
      "Smart \u2018quotes\u2019 \u201Cdouble\u201D \u201Elow\u201D",
      "Dollar $env:PATH $(Get-Date) ${x}",
      "Back`tick ``n and `$",
      "Wild * ? [a-z] [",
      "Semi; colon | pipe & amp # hash",
      "Brace } { ) ( @( @{",
      "Line\nfeed",
  };
  const std::vector<std::string> addresses = {"1.2.3.4", "10.0.0.0/8", "2001:db8::/32",
                                              "::ffff:1.2.3.4", "fe80::1"};
  const std::vector<std::string> allowed = {"1.2.3.4", "10.0.0.0/8", "2001:DB8::/32"};

  emit("kNetSecurityProbe", kNetSecurityProbe);
  emit("kRestartRdpScript", kRestartRdpScript);
  emit("psVersion", "$PSVersionTable.PSVersion.ToString()");

  for (const auto& a : addresses) {
    for (int64_t port : {0, 3389}) {
      emit("banScript(" + a + ")", banScript(a, port));
      emit("banNewScript(" + a + ")", banNewScript(a, port));
    }
    emit("unbanScript(" + a + ")", unbanScript(a));
  }
  for (int64_t port : {0, 3389}) {
    emit("banNewBatchScript(one)", banNewBatchScript({"1.2.3.4"}, port));
    emit("banNewBatchScript(all)", banNewBatchScript(addresses, port));
  }
  for (const auto& ports : {"3389", "80,443", "5000-5010"})
    for (const auto& proto : {"TCP", "UDP"})
      emit(std::string("allowScript(") + ports + ")", allowScript(ports, proto));
  for (const auto& n : names) {
    emit("removeScript", removeScript(n));
    emit("setRuleScript", setRuleScript(n, true));
    emit("setRuleScript", setRuleScript(n, false));
    emit("ruleEnabledScript", ruleEnabledScript(n));
    emit("removeRuleScript", removeRuleScript(n));
    emit("disableCoveringScript", disableCoveringScript(3389, n, names));
  }
  emit("disableCoveringScript(no keep)", disableCoveringScript(3389, "Tavimor-Port-3390-"));
  emit("applyNamesScript", applyNamesScript(names, true));
  emit("applyNamesScript", applyNamesScript(names, false));
  emit("rulesNotInStateScript", rulesNotInStateScript(names, false));
  emit("existingRuleNamesScript", existingRuleNamesScript(names));
  emit("enableRdpGroupScript", enableRdpGroupScript());

  emit("pingStateScript", pingStateScript());
  for (const auto& n : {"RdpBlock-ICMP-Ping", "RdpAllow-ICMP-Ping"})
    for (const auto& action : {"allow", "block"})
      emit("pingAddRuleScript", pingAddRuleScript(n, action));
  emit("fwListScript", fwListScript());
  emit("fwBanRulesScript", fwBanRulesScript());
  emit("fwBanListScript", fwBanListScript());
  emit("fwProfilesScript", fwProfilesScript());
  emit("rulesForPortScript", rulesForPortScript(3389));

  emit("removeLimitAllowScript", removeLimitAllowScript());
  emit("limitIPsScript", limitIPsScript());
  emit("blockInfoScript", blockInfoScript());
  for (const auto& [name, action, proto] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Tavimor-RDP-Allow", "Allow", "TCP"}, {"Tavimor-RDP-Allow-UDP", "Allow", "UDP"}}) {
    // Allowed lists reach the script as the rule text (entries joined by ",").
    emit("newRuleScript(" + name + ")",
         newRuleScript(name, action, proto, 3389, commaJoined(allowed)));
  }
  emit("newRuleScript(block)", newRuleScript("Tavimor-RDP-Block-Others", "Block", "TCP", 3389,
                                             psQuotedList(complementRanges(allowed))));

  for (int64_t seconds : {1, 600, 86400}) {
    emit("failureEventsScript(Logons)",
         psOutFileScript(failureEventsScript(FailureLog::Logons, seconds),
                         "C:\\ProgramData\\O'Brien\\Quorvex\\psout.tmp"));
    emit("failureEventsScript(Refusals)",
         psOutFileScript(failureEventsScript(FailureLog::Refusals, seconds),
                         "C:\\ProgramData\\Quorvex\\psout.tmp"));
  }
  emit("successScript", psOutFileScript(successScript(10), "C:\\ProgramData\\Quorvex\\psout.tmp"));
  emit("rdpLogScript", rdpLogScript(24));
  for (const auto& ip : {"", "1.2.3.4", "2001:db8::1", "O'Brien $x `y"})
    emit(std::string("logHistScript(") + ip + ")", logHistScript(24, ip));
  return 0;
}
