/*
 * Builds the PowerShell scripts and netsh argument lists that read and set the ping state and
 * switch the profiles, without running them. The scripts answer through their last output line,
 * BLOCK, ALLOW or ok, which the ping functions compare literally, so markers and comparisons must
 * change together.
 */
#include "firewall/state_scripts.h"

#include "firewall/names.h"
#include "firewall/ps_literal.h"

namespace qvx {

std::string pingStateScript() {
  // The return ends the script at the first marker; otherwise a later one would take its place as
  // the last line.
  auto firstEnabled = [](std::string_view name, const char* marker) {
    return "$x=Get-NetFirewallRule -DisplayName " + psLiteral(name) +
           " -ErrorAction SilentlyContinue | Select-Object -First 1\n"
           "if ($x -and \"$($x.Enabled)\" -eq 'True') { '" +
           marker + "'; return }\n";
  };
  // Block is tested before allow, so it wins when both rules are enabled, as in pingStateNetsh.
  return firstEnabled(kPingBlockRule, "BLOCK") + firstEnabled(kPingAllowRule, "ALLOW") +
         "$f=@(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
         "-ErrorAction SilentlyContinue | Get-NetFirewallPortFilter -ErrorAction "
         "SilentlyContinue | Where-Object { \"$($_.Protocol)\" -eq 'ICMPv4' -and "
         "\"$($_.IcmpType)\" -match '8' })\n"
         "if ($f.Count -gt 0) { 'ALLOW' } else { 'BLOCK' }";
}

std::string pingAddRuleScript(const std::string& name, const std::string& action) {
  std::string n = psLiteral(name);
  // Display names need not be unique, so without the removal repeated calls would pile up rules of
  // the same name. -ErrorAction Stop turns a failed creation into an exception that catch can
  // report.
  return "Remove-NetFirewallRule -DisplayName " + n +
         " -ErrorAction SilentlyContinue\n"
         "try { New-NetFirewallRule -DisplayName " +
         n + " -Group " + psLiteral(kRuleGroup) + " -Direction Inbound -Action " +
         (action == "allow" ? "Allow" : "Block") +
         " -Protocol ICMPv4 -IcmpType 8 -ErrorAction Stop | Out-Null } catch { 'ERR: ' + "
         "$_.Exception.Message; return }\n"
         "if (Get-NetFirewallRule -DisplayName " +
         n + " -ErrorAction SilentlyContinue) { 'ok' } else { 'ERR: 规则未创建' }";
}

// The action goes to netsh as given and must be "allow" or "block", whereas the script above takes
// everything but "allow" as Block. The protocol value means ICMP type 8 with any code.
Args netshPingAddArgs(const std::string& name, const std::string& action) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + name,
          "dir=in",
          "action=" + action,
          "protocol=icmpv4:8,any",
          "enable=yes"};
}

// Without a dir argument this deletes the rules of that name in both directions.
Args netshDeleteRuleArgs(const std::string& name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + name};
}

Args netshProfilesStateArgs(bool on) {
  return {"advfirewall", "set", "allprofiles", "state", on ? "on" : "off"};
}

}  // namespace qvx
