#include "firewall/listing.h"
#include "firewall/names.h"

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

Result<std::vector<FwRule>> netshFwList() {
  // Ban rules block, and only rules that open ports are listed: thousands of them need not
  // be read into records.
  auto records = netshShowRules(kBanRulePrefix, true);
  if (!records) return Error{records.error()};
  return fwRulesFromRecords(records.value());
}

Result<RowList> netshBanRules() {
  auto records = netshShowRules(kBanRulePrefix);
  if (!records) return Error{records.error()};
  return RowList(banRulesFromRecords(records.value()));
}

Result<RowList> netshBanList() {
  // The names alone: a list of thousands of bans needs no more of each rule.
  auto names = netshShowRuleNames(kBanRulePrefix);
  if (!names) return Error{names.error()};
  RowList rows;  // null when there is none
  for (auto& name : names.value())
    rows.push_back(Json{{"ip", name.substr(kBanRulePrefix.size())}, {"name", std::move(name)}});
  return rows;
}

ProfilesReading netshReadProfiles() {
  std::string out = runNative("netsh", {"advfirewall", "show", "allprofiles"});
  return {profileStatesFromOutput(out), profileStateLines(out).size() >= 3};
}

std::vector<ProfileState> netshProfiles() {
  return netshReadProfiles().profiles;
}

Result<std::vector<FwRule>> fwList() {
  auto rules = netshFwList();
  if ((rules && !rules.value().empty()) || !hasNetSecurity()) return rules;
  PsResult listed = psT(fwListScript(), kListLimit);
  std::string json = scriptJson(listed.text);
  if (!listed.failed())
    if (auto parsed = parseFwRules(json)) return *parsed;
  // netsh once more only after an empty answer: one that never came would not come now.
  if (rules) rules = netshFwList();
  if (!rules || !rules.value().empty()) return rules;
  if (listed.failed()) return Error{"读防火墙列表失败: " + listed.error};
  return Error{strf("解析防火墙列表失败: %.160s", json)};
}

namespace {

// A PowerShell listing of rows, read by parse; when the script failed, timed out or printed
// something else, the netsh listing, whose rows count only when it lists some (or the script
// failed, so that nothing contradicts it).
template <typename Parse>
Result<RowList> rowsOrNetsh(const PsResult& listed, Parse parse, Result<RowList> (*netsh)(),
                            const char* what) {
  std::string json = scriptJson(listed.text);
  if (!listed.failed())
    if (auto parsed = parse(json)) return *parsed;
  Result<RowList> rows = netsh();
  if (!rows) {
    if (listed.failed()) return Error{strf("读%s失败: %s; %s", what, listed.error, rows.error())};
    return rows;
  }
  if (!rows.value().empty() || listed.failed()) return rows;
  return Error{strf("解析%s失败: %.160s", what, json)};
}

}  // namespace

Result<RowList> fwBanRules() {
  if (!hasNetSecurity()) return netshBanRules();
  return rowsOrNetsh(psT(fwBanRulesScript(), kListLimit), parseRowObjects, netshBanRules,
                     "封禁规则");
}

Result<RowList> fwBanList() {
  if (!hasNetSecurity()) return netshBanList();
  return rowsOrNetsh(psT(fwBanListScript(), kListLimit), parseTextRows, netshBanList, "封禁列表");
}

ProfilesReading readProfiles() {
  if (hasNetSecurity()) {
    if (auto parsed = parseProfiles(scriptJson(psMust(fwProfilesScript()))))
      return {*parsed, !parsed->empty()};
  }
  return netshReadProfiles();
}

bool profilesAre(const std::vector<ProfileState>& profiles, bool on) {
  if (profiles.empty()) return false;
  for (const auto& p : profiles)
    if (p.enabled != on) return false;
  return true;
}

std::vector<ProfileState> fwProfiles() {
  return readProfiles().profiles;
}

std::string readProfileStates() {
  return profileStatesLine(fwProfiles());
}

std::vector<PortRule> rulesForPortAll(int64_t port) {
  if (port < 1) return {};
  if (!hasNetSecurity()) {
    // The agent's ban rules name addresses, not the agent's port: thousands of them are
    // not read into records.
    auto records = netshShowRules(kBanRulePrefix, true);
    return records ? portRulesFromRecords(records.value(), port) : std::vector<PortRule>{};
  }
  return parsePortRules(scriptJson(psMust(rulesForPortScript(port))))
      .value_or(std::vector<PortRule>{});
}

BanAndPortRules fwBanAndPortRules(int64_t port) {
  if (hasNetSecurity()) {
    auto rows = fwBanRules();
    return {rows ? Result<OrderedJson>(OrderedJson(rows.value())) : Error{rows.error()},
            rulesForPortAll(port)};
  }
  auto records = netshShowRules();
  if (!records) return {Error{records.error()}, {}};
  return {banRulesFromRecords(records.value()),
          port < 1 ? std::vector<PortRule>{} : portRulesFromRecords(records.value(), port)};
}

}  // namespace qvx
