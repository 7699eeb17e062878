// Port openings, deletes, and switching rules on and off.
#include <chrono>
#include <optional>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "firewall/names.h"
#include "firewall/way_in.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr std::chrono::seconds kChangeLimit{12};
constexpr const char* kControlCharInName = "规则名含控制字符";

std::string runError(const PsResult& r) {
  return r.failed() ? r.error : "<nil>";
}

// The first element of a port list that is not 1 to 40 digits and "-".
std::optional<std::string> badPortElement(const std::string& ports) {
  for (const auto& raw : splitAll(ports, ',')) {
    std::string_view e = trimSpace(raw);
    bool good = !e.empty() && e.size() <= 40 &&
                e.find_first_not_of("0123456789-") == std::string_view::npos;
    if (!good) return std::string(e);
  }
  return std::nullopt;
}

// Names that the PowerShell way cannot address reliably go through netsh alone.
bool powerShellName(const std::string& name) {
  return !containsText(name, "\"") && !containsText(name, "@{") &&
         !containsText(name, "ms-resource") && hasNetSecurity();
}

// Whether the rule of that name exists and is enabled, read back after a change.
bool ruleEnabledNow(const std::string& name) {
  RuleState state = fwRuleEnabled(name);
  return state.found && state.enabled;
}

// Whether netsh says that no rule of that name is left: an empty or failed listing
// proves nothing.
bool ruleGoneNow(const std::string& name) {
  return netshNoMatch(runNative("netsh", netshShowRuleArgs(name)));
}

}  // namespace

Status netshAllow(const std::string& ports, const std::string& proto) {
  runNative("netsh", netshDeleteInboundArgs(portRuleName(ports, proto)));
  std::string added = runNative("netsh", netshAllowAddArgs(ports, proto));
  if (netshAddOK(added)) return {};
  return Error{strf("放行失败: %s", added)};
}

Status fwAllowUnconfirmed(const std::string& ports, const std::string& proto) {
  std::string protocol = toLowerAscii(proto) == "udp" ? "UDP" : "TCP";
  if (auto bad = badPortElement(ports)) return Error{strf("端口不合法: %s", *bad)};
  if (!hasNetSecurity()) return netshAllow(ports, protocol);
  PsResult r = psT(allowScript(ports, protocol), kChangeLimit);
  if (r.failed() || !lastLineIs(r.text, "ok"))
    return Error{strf("放行失败: %s %v", trimSpace(r.text), runError(r))};
  return {};
}

Status fwAllow(const std::string& ports, const std::string& proto) {
  if (Status s = fwAllowUnconfirmed(ports, proto); !s) return s;
  // Both tools report success whatever happened to the rule: it is read back.
  std::string protocol = toLowerAscii(proto) == "udp" ? "UDP" : "TCP";
  if (!ruleEnabledNow(portRuleName(ports, protocol)))
    return Error{"放行失败: 回读不到已启用的规则"};
  return {};
}

Status fwRemove(const std::string& rawName, const WayIn& way) {
  std::string name(trimSpace(rawName));
  // On Windows a NUL would end the command line early, cutting off the arguments after it.
  if (hasControlChar(name)) return Error{kControlCharInName};
  if (!name.starts_with(kOwnRulePrefix) && !name.starts_with(kBanRulePrefix))
    return Error{"只能删除本工具创建的规则(Tavimor-* / RdpBlock-*)"};
  // Ban rules only ever close; deleting one cannot shut the manager out.
  if (!name.starts_with(kBanRulePrefix))
    if (Status s = guardRuleChange(name, "删除", way); !s) return s;
  if (!hasNetSecurity()) {
    runNative("netsh", netshDeleteInboundArgs(name));
  } else {
    PsResult r = psT(removeScript(name), kChangeLimit);
    if (r.failed() || !lastLineIs(r.text, "ok"))
      return Error{strf("删除失败: %s %v", trimSpace(r.text), runError(r))};
  }
  if (!ruleGoneNow(name)) return Error{"删除失败: 规则仍存在"};
  return {};
}

void netshSetRule(const std::string& name, bool enabled) {
  runNative("netsh", netshSetRuleArgs(name, enabled));
}

RuleState fwRuleEnabled(const std::string& name) {
  if (powerShellName(name)) {
    // Only the marker line counts: an error text that the shell printed instead may hold
    // the letters too.
    std::string out = psMust(ruleEnabledScript(name));
    std::string_view marker = lastLine(out);
    if (marker == "T") return {true, true};
    if (marker == "F") return {false, true};
  }
  auto records = netshParseRules(runNative("netsh", netshShowRuleArgs(name)));
  if (records.empty()) return {};
  auto it = records.front().find("enabled");
  return {it != records.front().end() && yesNo(it->second), true};
}

Report fwSetRule(const std::string& rawName, bool enabled, const WayIn& way) {
  std::string name(trimSpace(rawName));
  if (name.empty()) return {"", Error{"规则名为空"}};
  if (hasControlChar(name)) return {"", Error{kControlCharInName}};
  if (toLowerAscii(name).starts_with("quorvex"))
    return {"", Error{"拒绝: 这是 Agent 自身通讯端口规则, 不允许停用"}};
  if (Status s = guardRuleChange(name, enabled ? "启用" : "停用", way); !s) return {"", s};
  if (powerShellName(name)) {
    if (lastLineIs(psMust(setRuleScript(name, enabled)), "ok")) {
      RuleState state = fwRuleEnabled(name);
      if (state.found && state.enabled == enabled) return {"ok", {}};
    }
  }
  std::string netshOut = runNative("netsh", netshSetRuleArgs(name, enabled));
  RuleState state = fwRuleEnabled(name);
  if (state.found && state.enabled == enabled) return {"ok", {}};
  if (netshNoMatch(netshOut)) return {netshOut, Error{strf("未找到规则: %s", name)}};
  return {netshOut, Error{strf("未生效(回读确认失败): %.160s", trimSpace(netshOut))}};
}

}  // namespace qvx
