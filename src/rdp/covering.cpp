#include "rdp/covering.h"

#include <algorithm>
#include <chrono>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/changes.h"
#include "rdp/covering_scripts.h"
#include "rdp/rdp_names.h"

namespace qvx {

namespace {

constexpr std::chrono::seconds kRuleScriptLimit{30};
constexpr std::chrono::seconds kShortScriptLimit{12};

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> psDisableCovering(int64_t port, std::string_view excludePrefix,
                                           const std::vector<std::string>& keep) {
  return printedNames(psT(disableCoveringScript(port, excludePrefix, keep), kRuleScriptLimit).text);
}

std::vector<std::string> enableRdpGroup() {
  if (hasNetSecurity()) return printedNames(psT(enableRdpGroupScript(), kRuleScriptLimit).text);
  runNative("netsh", netshGroupEnableArgs(kRdpGroupZh));
  runNative("netsh", netshGroupEnableArgs(kRdpGroupEn));
  return {};
}

std::vector<std::string> rdpBuiltInGroupNames() {
  auto records = netshShowRules();
  return records ? builtInGroupNames(records.value()) : std::vector<std::string>{};
}

NamesApplied applyNames(const std::vector<std::string>& names, bool on) {
  if (names.empty()) return {};
  if (hasNetSecurity()) {
    psT(applyNamesScript(names, on), kRuleScriptLimit);
  } else {
    for (const auto& name : names) netshSetRule(name, on);
  }
  return confirmState(names, on);
}

NamesApplied confirmState(const std::vector<std::string>& names, bool on) {
  std::vector<std::string> wrong = rulesNotInState(names, on);
  NamesApplied out;
  for (const auto& name : names) (listed(wrong, name) ? out.notDone : out.done).push_back(name);
  return out;
}

std::vector<std::string> rulesNotInState(const std::vector<std::string>& names, bool on) {
  if (names.empty()) return {};
  // Without the cmdlets the netsh listing tells the states.
  // Without the cmdlets the netsh listing tells the states; without a listing none is
  // confirmed.
  if (!hasNetSecurity()) {
    auto records = netshShowRules();
    return records ? namesNotInState(records.value(), names, on) : names;
  }
  return printedNames(psMust(rulesNotInStateScript(names, on)));
}

std::vector<std::string> existingRuleNames(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (!hasNetSecurity()) {
    auto records = netshShowRules();
    return !records || records.value().empty() ? names : namesListed(records.value(), names);
  }
  PsResult r = psT(existingRuleNamesScript(names), kShortScriptLimit);
  if (r.failed()) return names;
  return printedNames(r.text);
}

}  // namespace qvx
