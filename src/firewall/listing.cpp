#include "firewall/listing.h"

#include <chrono>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/listing_netsh.h"
#include "firewall/listing_scripts.h"
#include "util/format.h"

namespace qvx {

namespace {

constexpr std::chrono::seconds kListLimit{12};

// The JSON text that a listing script printed.
std::string scriptJson(const std::string& output) {
  return asArray(asJSON(output));
}

}  // namespace

std::vector<FwRule> netshFwList() {
  return fwRulesFromRecords(netshShowRules());
}

RowList netshBanRules() {
  return banRulesFromRecords(netshShowRules());
}

RowList netshBanList() {
  return banListFromRules(netshBanRules());
}

ProfilesReading netshReadProfiles() {
  std::string out = runNative("netsh", {"advfirewall", "show", "allprofiles"});
  return {profileStatesFromOutput(out), profileStateLines(out).size() >= 3};
}

std::vector<ProfileState> netshProfiles() {
  return netshReadProfiles().profiles;
}

std::vector<std::string> netshRulesForPort(int64_t port, std::string_view excludePrefix) {
  return allowRulesForPort(netshShowRules(), port, excludePrefix);
}

Result<std::vector<FwRule>> fwList() {
  auto rules = netshFwList();
  if (!rules.empty() || !hasNetSecurity()) return rules;
  std::string json = scriptJson(psT(fwListScript(), kListLimit).text);
  if (auto parsed = parseFwRules(json)) return *parsed;
  rules = netshFwList();
  if (!rules.empty()) return rules;
  return Error{strf("解析防火墙列表失败: %.160s", json)};
}

Result<RowList> fwBanRules() {
  if (!hasNetSecurity()) return netshBanRules();
  std::string json = scriptJson(psMust(fwBanRulesScript()));
  if (auto parsed = parseRowObjects(json)) return *parsed;
  RowList rows = netshBanRules();
  if (!rows.empty()) return rows;
  return Error{strf("解析封禁规则失败: %.160s", json)};
}

Result<RowList> fwBanList() {
  if (!hasNetSecurity()) return netshBanList();
  std::string json = scriptJson(psT(fwBanListScript(), kListLimit).text);
  if (auto parsed = parseTextRows(json)) return *parsed;
  RowList rows = netshBanList();
  if (!rows.empty()) return rows;
  return Error{strf("解析封禁列表失败: %.160s", json)};
}

ProfilesReading readProfiles() {
  if (hasNetSecurity()) {
    if (auto parsed = parseProfiles(scriptJson(psMust(fwProfilesScript()))))
      return {*parsed, !parsed->empty()};
  }
  return netshReadProfiles();
}

std::vector<ProfileState> fwProfiles() {
  return readProfiles().profiles;
}

std::string readProfileStates() {
  return profileStatesLine(fwProfiles());
}

std::vector<PortRule> rulesForPortAll(int64_t port) {
  if (port < 1) return {};
  if (!hasNetSecurity()) return portRulesFromRecords(netshShowRules(), port);
  return parsePortRules(scriptJson(psMust(rulesForPortScript(port))))
      .value_or(std::vector<PortRule>{});
}

}  // namespace qvx
