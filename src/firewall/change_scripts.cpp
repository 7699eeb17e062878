/*
 * Builds the text of firewall changes and runs none of it: PowerShell scripts that answer with
 * short words, and netsh argument lists or script lines. Both ways take rule names from
 * banRuleName and portRuleName, so a rule made by one can be found by the other under the same
 * name. Scripts for rules of a given display name start with rulesNamed, whose $n and $rs the
 * later lines use. Callers decide by the printed words, so other output is piped to Out-Null.
 */
#include "firewall/change_scripts.h"

#include "firewall/names.h"
#include "firewall/ps_literal.h"
#include "util/text.h"

namespace qvx {

namespace {

// Begins with a blank because it is appended straight after a name. The netsh add commands below
// set no group.
const std::string kGroup = " -Group " + psLiteral(kRuleGroup);

// $rs: the rules whose display name is exactly $n (the cmdlet's pattern is escaped, and
// the names are compared once more without wildcards).
std::string rulesNamed(const std::string& name) {
  // The @( ) keeps $rs an array for no match or a single one, so $rs.Count can be tested. -eq
  // ignores letter case.
  return "$n=" + psLiteral(name) + "\n" + "$rs=@(" + "Get-NetFirewallRule -DisplayName " +
         psNamePattern(name) + " -ErrorAction SilentlyContinue | " +
         "Where-Object { $_.DisplayName -eq $n })\n";
}

// The port list as an array of literals: '80','443','5000-5010'.
std::string portArray(const std::string& ports) {
  std::string out;
  // Each element becomes its own literal, without the blanks around it: "80, 443" gives
  // '80','443'. One literal '80,443' would reach -LocalPort as a single value, not as a list.
  for (const auto& e : splitAll(ports, ','))
    out += (out.empty() ? "" : ",") + psLiteral(trimSpace(e));
  return out;
}

}  // namespace

std::string banRuleName(const std::string& address) {
  return std::string(kBanRulePrefix) + address;
}

std::string portRuleName(const std::string& ports, const std::string& proto) {
  return std::string(kPortRulePrefix) + ports + "-" + proto;
}

namespace {

// The ban rule made after `first` and read back.
std::string banScriptAfter(const std::string& first, const std::string& address, int64_t port) {
  std::string name = psLiteral(banRuleName(address));
  // -LocalPort needs a protocol that has ports, so the two go in together. For port 0 the clause
  // is empty and the rule covers all traffic from the address.
  std::string portClause =
      port > 0 ? " -Protocol TCP -LocalPort " + std::to_string(port) : std::string();
  // -ErrorAction Stop turns a refusal into an exception; without it the catch would not run. The
  // return in the catch ends the script, so 'ERR: ...' is not followed by a second answer.
  return "$ErrorActionPreference='Continue';\n" + first +
         "try { New-NetFirewallRule -DisplayName " + name + kGroup +
         " -Direction Inbound -Action Block -RemoteAddress " + psLiteral(address) + portClause +
         " -ErrorAction Stop | Out-Null } catch { 'ERR: ' + $_.Exception.Message; return }\n"
         "if (Get-NetFirewallRule -DisplayName " +
         name +
         " -ErrorAction SilentlyContinue) { 'ok' } else { "
         "'ERR: 规则未创建(防火墙服务可能在停用/无权限)' }";
}

}  // namespace

// Windows allows several rules with one display name, so without the removal a second ban would
// add a rule beside the first, perhaps with another port. Having nothing to remove is normal and
// stays quiet.
std::string banScript(const std::string& address, int64_t port) {
  return banScriptAfter("Remove-NetFirewallRule -DisplayName " + psLiteral(banRuleName(address)) +
                            " -ErrorAction SilentlyContinue;\n",
                        address, port);
}

// The return after 'present' skips both the creation and the read-back, which leaves the existing
// rule untouched.
std::string banNewScript(const std::string& address, int64_t port) {
  return banScriptAfter("if (Get-NetFirewallRule -DisplayName " + psLiteral(banRuleName(address)) +
                            " -ErrorAction SilentlyContinue) { 'present'; return }\n",
                        address, port);
}

std::string banNewBatchScript(const std::vector<std::string>& addresses, int64_t port) {
  std::string portClause =
      port > 0 ? " -Protocol TCP -LocalPort " + std::to_string(port) : std::string();
  std::string bans;
  for (const auto& a : addresses)
    bans += std::string(bans.empty() ? "" : ",") + "@(" + psLiteral(banRuleName(a)) + "," +
            psLiteral(a) + ")";
  // One wildcard query fetches the names of all ban rules. The same text fills $had before the
  // changes and $has after them.
  const std::string listed = "Get-NetFirewallRule -DisplayName " +
                             psLiteral(std::string(kBanRulePrefix) + "*") +
                             " -ErrorAction SilentlyContinue | ForEach-Object { ";
  return "$ErrorActionPreference='Continue';\n"
         "$bans=@(" +
         bans +
         ")\n"
         "$had=@{}; " +
         listed +
         "$had[$_.DisplayName]=$true }\n"
         "foreach ($b in $bans) {\n"
         "  if ($had[$b[0]]) { 'present ' + $b[1]; continue }\n"
         "  try { New-NetFirewallRule -DisplayName $b[0]" +
         kGroup + " -Direction Inbound -Action Block -RemoteAddress $b[1]" + portClause +
         " -ErrorAction Stop | Out-Null } catch { 'ERR ' + $b[1] + ' ' + $_.Exception.Message }\n"
         "}\n"
         "$has=@{}; " +
         listed +
         "$has[$_.DisplayName]=$true }\n"
         "foreach ($b in $bans) { if (-not $had[$b[0]] -and $has[$b[0]]) { 'ok ' + $b[1] } }";
}

std::string unbanScript(const std::string& address) {
  std::string name = psLiteral(banRuleName(address));
  // Only the absence of the rule is tested, so lifting a ban that does not exist also gives 'ok'.
  return "Remove-NetFirewallRule -DisplayName " + name +
         " -ErrorAction SilentlyContinue\n"
         "if (Get-NetFirewallRule -DisplayName " +
         name + " -ErrorAction SilentlyContinue) { 'STILL' } else { 'ok' }";
}

// The 'ok' says only that the script reached its end, since an error from New-NetFirewallRule does
// not stop it. Whoever needs certainty has to read the rule back.
std::string allowScript(const std::string& ports, const std::string& proto) {
  std::string name = psLiteral(portRuleName(ports, proto));
  return "Remove-NetFirewallRule -DisplayName " + name +
         " -ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName " + name + kGroup +
         " -Direction Inbound -Action Allow -Protocol " + proto + " -LocalPort " +
         portArray(ports) + " | Out-Null; 'ok'";
}

std::string removeScript(const std::string& name) {
  // The matched rule objects are piped in, not the name. With $rs empty nothing is removed and
  // 'ok' still comes.
  return rulesNamed(name) + "$rs | Remove-NetFirewallRule -ErrorAction SilentlyContinue\n'ok'";
}

std::string setRuleScript(const std::string& name, bool enabled) {
  // The word serves both as the argument of -Enabled and as the text that the read-back compares
  // with.
  std::string want = enabled ? "True" : "False";
  // NORULE has to be tested first: with no rules the change would do nothing, the read-back would
  // find none left in the wrong state, and the script would print 'ok'. The quotes around
  // $_.Enabled compare it as text.
  return rulesNamed(name) +
         "if ($rs.Count -eq 0) { 'NORULE'; return }\n"
         "try { $rs | Set-NetFirewallRule -Enabled " +
         want +
         " -ErrorAction Stop } catch { 'ERR: ' + $_.Exception.Message; return }\n"
         "$left=@(Get-NetFirewallRule -DisplayName " +
         psNamePattern(name) +
         " -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -eq $n -and "
         "\"$($_.Enabled)\" -ne '" +
         want +
         "' })\n"
         "if ($left.Count -eq 0) { 'ok' } else { 'STILL' }";
}

std::string ruleEnabledScript(const std::string& name) {
  return rulesNamed(name) +
         "if ($rs.Count -eq 0) { 'N' } elseif (@($rs | Where-Object { \"$($_.Enabled)\" -eq "
         "'True' }).Count -gt 0) { 'T' } else { 'F' }";
}

// netsh applies this to every rule of the name, and dir=in keeps outbound rules of the same name
// out of it.
Args netshDeleteInboundArgs(const std::string& name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + name, "dir=in"};
}

Args netshShowInboundArgs(const std::string& name) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + name, "dir=in"};
}

Args netshShowRuleArgs(const std::string& name) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + name};
}

Args netshBanAddArgs(const std::string& address, int64_t port) {
  Args a{
      "advfirewall",  "firewall",           "add", "rule", "name=" + banRuleName(address), "dir=in",
      "action=block", "remoteip=" + address};
  // netsh takes localport only along with a protocol that has ports, so both words are added or
  // neither.
  if (port > 0) {
    a.push_back("protocol=TCP");
    a.push_back("localport=" + std::to_string(port));
  }
  a.push_back("enable=yes");
  return a;
}

std::string netshBanAddScript(const std::vector<std::string>& addresses, int64_t port) {
  std::string script;
  for (const auto& a : addresses) {
    std::string line;
    for (const auto& word : netshBanAddArgs(a, port)) line += (line.empty() ? "" : " ") + word;
    script += line + "\r\n";
  }
  return script;
}

Args netshAllowAddArgs(const std::string& ports, const std::string& proto) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + portRuleName(ports, proto),
          "dir=in",
          "action=allow",
          "protocol=" + proto,
          "localport=" + ports,
          "enable=yes"};
}

Args netshSetRuleArgs(const std::string& name, bool enabled) {
  // The words before "new" select the rules and those after it are the values to set, so the order
  // matters.
  return {"advfirewall",  "firewall", "set", "rule",
          "name=" + name, "dir=in",   "new", std::string("enable=") + (enabled ? "yes" : "no")};
}

}  // namespace qvx
