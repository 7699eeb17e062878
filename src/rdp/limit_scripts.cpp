/*
 * Builds PowerShell scripts and netsh argument lists as text; nothing is run here. The limit code
 * picks the PowerShell form when hasNetSecurity() holds and netsh otherwise. The words a script
 * prints last are its result, so changing one means changing the caller that checks it.
 */
#include "rdp/limit_scripts.h"

#include "firewall/ps_literal.h"
#include "rdp/rdp_names.h"
#include "util/text.h"

namespace qvx {

namespace {

// The star makes one pattern cover every rule whose name starts with the prefix, matching the
// starts_with test used on netsh listings.
std::string limitAllowPattern() {
  return psLiteral(std::string(kLimitAllowRule) + "*");
}

}  // namespace

// Errors are silenced and 'ok' is printed even when nothing matched or a removal failed, so
// callers learn the outcome by reading the rules back.
std::string removeLimitAllowScript() {
  return "Get-NetFirewallRule -DisplayName " + limitAllowPattern() +
         " -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction "
         "SilentlyContinue; 'ok'";
}

std::string newRuleScript(std::string_view name, std::string_view action, std::string_view proto,
                          int64_t port, std::string_view remoteAddresses) {
  // Stop turns a cmdlet error into an exception that catch can print, and Out-Null keeps the new
  // rule's own output away from 'OK'. The addresses go in unquoted so that a,b is read as an
  // array, which means they must be validated beforehand.
  return "try { New-NetFirewallRule -DisplayName " + psLiteral(name) +
         " -Direction Inbound -Action " + std::string(action) + " -Protocol " + std::string(proto) +
         " -LocalPort " + std::to_string(port) + " -RemoteAddress " + std::string(remoteAddresses) +
         " -Group Tavimor -ErrorAction Stop | Out-Null; 'OK' } catch { 'ERR: ' + "
         "$_.Exception.Message }";
}

std::string limitIPsScript() {
  // Addresses of all matching rules are flattened into one list, so two rules holding a,b print
  // a,b,a,b; no rules print an empty line.
  return "$o = Get-NetFirewallRule -DisplayName " + limitAllowPattern() +
         " -ErrorAction SilentlyContinue | Get-NetFirewallAddressFilter -ErrorAction "
         "SilentlyContinue; @($o.RemoteAddress) -join ','";
}

std::string removeRuleScript(std::string_view name) {
  return "Get-NetFirewallRule -DisplayName " + psLiteral(name) +
         " -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction "
         "SilentlyContinue; 'ok'";
}

std::string blockInfoScript() {
  // The prefix tells a rule without readable addresses (YES|) from no rule (NO).
  return "$r = Get-NetFirewallRule -DisplayName " + psLiteral(kBlockOthersRule) +
         " -ErrorAction SilentlyContinue; if ($r) { 'YES|' + ((@($r | "
         "Get-NetFirewallAddressFilter -ErrorAction SilentlyContinue).RemoteAddress) -join ',') "
         "} else { 'NO' }";
}

std::string psQuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> literals;
  // Quoting each item separately keeps the commas outside the literals, so PowerShell sees an
  // array and not one string.
  for (const auto& item : items) literals.push_back(psLiteral(item));
  return joinAll(literals, ",");
}

std::string commaJoined(const std::vector<std::string>& items) {
  return joinAll(items, ",");
}

Args netshLimitAllowArgs(std::string_view name, std::string_view proto, int64_t port,
                         std::string_view remoteAddresses) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(name),
          "dir=in",
          "action=allow",
          "protocol=" + std::string(proto),
          "localport=" + std::to_string(port),
          "remoteip=" + std::string(remoteAddresses),
          "enable=yes"};
}

Args netshBlockOthersArgs(int64_t port, const std::vector<std::string>& ranges) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(kBlockOthersRule),
          "dir=in",
          "action=block",
          "protocol=TCP",
          "localport=" + std::to_string(port),
          "remoteip=" + commaJoined(ranges),
          "enable=yes"};
}

}  // namespace qvx
