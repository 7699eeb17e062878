#include "rdp/covering_scripts.h"

#include <set>
#include <unordered_set>

#include "address/ip_list.h"
#include "exec/powershell.h"
#include "firewall/names.h"
#include "firewall/ps_literal.h"
#include "firewall/way_in.h"
#include "rdp/rdp_names.h"
#include "util/text.h"

namespace qvx {

namespace {

// $pf: every port filter by the InstanceID it shares with its rule.
const char* const kPortFilters =
    "$pf=@{}; Get-NetFirewallPortFilter -ErrorAction SilentlyContinue | ForEach-Object { "
    "$pf[$_.InstanceID]=$_ }\n";

const char* const kRdpGroups = "@('远程桌面','Remote Desktop')";

// A Where-Object block passing the rules whose port filter lets TCP reach the port.
std::string coversPort(int64_t port) {
  return "Where-Object { $q = $pf[$_.InstanceID]; $lp = @($q.LocalPort); ($lp -contains '" +
         std::to_string(port) +
         "' -or ($lp -contains 'Any' -and (@($q.Protocol) -contains 'TCP' -or @($q.Protocol) "
         "-contains 'Any'))) }";
}

// Prints the display names of $all, sorted and without repeats, as a name list.
const char* const kPrintAllNames =
    "$n = @($all | ForEach-Object { $_.DisplayName } | Sort-Object -Unique)\n"
    "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(($n -join [char]10)))";

bool inboundAllow(const RuleRecord& r) {
  return netIsIn(recordField(r, "dir")) && netIsAllow(recordField(r, "action"));
}

}  // namespace

namespace {

// Each name a single-quoted PowerShell literal, joined by ",".
std::string psLiterals(const std::vector<std::string>& names) {
  std::vector<std::string> literals;
  for (const auto& n : names) literals.push_back(psLiteral(n));
  return joinAll(literals, ",");
}

}  // namespace

std::string psNameList(const std::vector<std::string>& names) {
  return "$ns=@(" + psLiterals(names) + ")";
}

std::string disableCoveringScript(int64_t port, std::string_view excludePrefix,
                                  const std::vector<std::string>& keep) {
  // $keep: display names that must stay on, compared as -notcontains does (ignoring case).
  std::string keepList, notKept;
  if (!keep.empty()) {
    keepList = "$keep=@(" + psLiterals(keep) + ")\n";
    notKept = " -and $keep -notcontains $_.DisplayName";
  }
  return keepList + kPortFilters +
         "$t = @(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
         "-ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -notlike " +
         psLiteral(std::string(excludePrefix) + "*") + notKept + " } | " + coversPort(port) +
         ")\n"
         "$g = @(Get-NetFirewallRule -Direction Inbound -Action Allow -Enabled True "
         "-DisplayGroup " +
         kRdpGroups +
         " -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -notlike 'Tavimor*' "
         "-and $_.DisplayName -notlike 'RdpBlock-*'" +
         notKept +
         " })\n"
         "$all = @($t) + @($g)\n"
         "$all | Disable-NetFirewallRule -ErrorAction SilentlyContinue\n" +
         kPrintAllNames;
}

std::string enableRdpGroupScript() {
  return std::string("$g = @(Get-NetFirewallRule -Direction Inbound -Action Allow -DisplayGroup ") +
         kRdpGroups +
         " -ErrorAction SilentlyContinue)\n"
         "[void]($g | Enable-NetFirewallRule -ErrorAction SilentlyContinue)\n"
         "$all = @($g)\n" +
         kPrintAllNames;
}

std::string applyNamesScript(const std::vector<std::string>& names, bool on) {
  return psNameList(names) +
         "; Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $ns -contains "
         "$_.DisplayName } | Set-NetFirewallRule -Enabled " +
         (on ? "$true" : "$false") + " -ErrorAction SilentlyContinue; 'ok'";
}

std::string rulesNotInStateScript(const std::vector<std::string>& names, bool on) {
  return psNameList(names) +
         "; $r = Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $ns "
         "-contains $_.DisplayName } | Where-Object { (($_.Enabled.ToString()) -eq 'True') -ne " +
         (on ? "$true" : "$false") +
         " } | Select-Object -ExpandProperty DisplayName; "
         "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(($r -join "
         "[char]10)))";
}

std::string existingRuleNamesScript(const std::vector<std::string>& names) {
  // The display name is matched literally: a name holding [ or * is not a pattern here.
  // $ps holds each name's escaped pattern at the same place as the name in $ns.
  std::vector<std::string> patterns;
  for (const auto& n : names) patterns.push_back(psNamePattern(n));
  return psNameList(names) + "; $ps=@(" + joinAll(patterns, ",") +
         "); [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes(((@(for ($i=0; "
         "$i -lt $ns.Count; $i++) { if (Get-NetFirewallRule -DisplayName $ps[$i] -ErrorAction "
         "SilentlyContinue) { $ns[$i] } })) -join [char]10)))";
}

std::vector<std::string> printedNames(std::string_view output) {
  return splitLines(unb64(output));
}

std::vector<std::string> netshGroupEnableArgs(std::string_view group) {
  return {"advfirewall", "firewall",  "set", "rule", "group=" + std::string(group),
          "new",         "enable=yes"};
}

std::vector<std::string> builtInGroupNames(const std::vector<RuleRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string name = recordField(r, "name");
    if (name.empty() || name.starts_with(kOwnAllowPrefix) || name.starts_with(kBanRulePrefix))
      continue;
    std::string group = toLowerAscii(trimSpace(recordField(r, "group")));
    bool rdpGroup = group == kRdpGroupZh || group == toLowerAscii(kRdpGroupEn);
    if (rdpGroup && inboundAllow(r) && yesNo(recordField(r, "enabled"))) out.push_back(name);
  }
  return out;
}

std::vector<std::string> tcpAllowNames(const std::vector<RuleRecord>& records, int64_t port,
                                       std::string_view excludePrefix) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string name = recordField(r, "name");
    if (!inboundAllow(r) || !yesNo(recordField(r, "enabled"))) continue;
    if (!excludePrefix.empty() && name.starts_with(excludePrefix)) continue;
    if (letsTcpReach(r, port)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> namesNotInState(const std::vector<RuleRecord>& records,
                                         const std::vector<std::string>& names, bool on) {
  std::set<std::string> wrong;
  for (const auto& r : records)
    if (yesNo(recordField(r, "enabled")) != on) wrong.insert(recordField(r, "name"));
  std::vector<std::string> out;
  for (const auto& n : uniqueNames(names))
    if (wrong.count(n)) out.push_back(n);
  return out;
}

std::vector<std::string> namesListed(const std::vector<RuleRecord>& records,
                                     const std::vector<std::string>& names) {
  std::set<std::string> listed;
  for (const auto& r : records) listed.insert(recordField(r, "name"));
  std::vector<std::string> out;
  for (const auto& n : names)
    if (listed.count(n)) out.push_back(n);
  return out;
}

std::vector<std::string> uniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& n : names)
    if (!n.empty() && seen.insert(n).second) out.push_back(n);
  return out;
}

}  // namespace qvx
