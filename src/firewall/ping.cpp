// Inbound ping (ICMPv4 echo requests) blocked or allowed.
#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/names.h"
#include "firewall/state.h"
#include "firewall/state_scripts.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

// Whether the first rule of that name exists and is enabled.
bool namedRuleEnabled(std::string_view name) {
  auto records = netshParseRules(runNative("netsh", netshShowRuleArgs(std::string(name))));
  if (records.empty()) return false;
  auto it = records.front().find("enabled");
  // A record without an enabled field reads as not enabled, the same as no record.
  return it != records.front().end() && yesNo(it->second);
}

}  // namespace

// The block rule is asked first because in Windows Firewall an enabled block rule beats an allow
// rule. Other rules count only when neither named rule is enabled.
std::string pingStateNetsh() {
  if (namedRuleEnabled(kPingBlockRule)) return "block";
  if (namedRuleEnabled(kPingAllowRule)) return "allow";
  auto records = netshShowRules();
  // A listing without a value is scanned as an empty list, so the answer falls through to "block".
  for (const auto& r : records ? records.value() : std::vector<RuleRecord>{}) {
    std::string proto = recordField(r, "proto");
    // Upper-casing makes the protocol test independent of the case in the listing.
    for (char& c : proto)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (yesNo(recordField(r, "enabled")) && netIsAllow(recordField(r, "action")) &&
        netIsIn(recordField(r, "dir")) && containsText(proto, "ICMPV4"))
      return "allow";
  }
  return "block";
}

std::string pingState() {
  if (hasNetSecurity()) {
    // The script's marker is expected on the last line. With neither marker there, netsh decides
    // instead.
    std::string out(trimSpace(psMust(pingStateScript())));
    if (lastLineIs(out, "BLOCK")) return "block";
    if (lastLineIs(out, "ALLOW")) return "allow";
  }
  return pingStateNetsh();
}

bool pingRuleExists(const std::string& name) {
  return !netshParseRules(runNative("netsh", netshShowRuleArgs(name))).empty();
}

// The PowerShell script reads the rule back itself before it prints ok; without that ok the netsh
// way is tried as well.
Status pingAddRule(const std::string& name, const std::string& action) {
  if (hasNetSecurity()) {
    std::string out(trimSpace(psMust(pingAddRuleScript(name, action))));
    if (lastLineIs(out, "ok")) return {};
  }
  std::string out = runNative("netsh", netshPingAddArgs(name, action));
  // netsh's own words are not enough: the rule must be there.
  if (pingRuleExists(name)) return {};
  // Two different failures: netsh reported success but the rule cannot be found, or netsh refused,
  // and then its own text is passed on, cut by %.160s.
  if (netshAddOK(out)) return Error{strf("建规则失败: 回读不到规则 %s", name)};
  return Error{strf("建规则失败: %.160s", trimSpace(out))};
}

Report pingSet(bool block) {
  std::string drop(block ? kPingAllowRule : kPingBlockRule);
  std::string keep(block ? kPingBlockRule : kPingAllowRule);
  // The opposite rule goes first: a block rule left enabled would override the new allow rule, and
  // pingState would keep answering "block". The output is ignored because the rule may well not
  // exist.
  runNative("netsh", netshDeleteRuleArgs(drop));
  if (Status s = pingAddRule(keep, block ? "block" : "allow"); !s) return {"", s};
  // The new rule's existence is not proof enough, so the resulting state is read again and must
  // agree with the request.
  std::string state = pingState();
  if (block) {
    if (state != "block")
      return {"", Error{"回读确认失败: 没读到阻止规则(防火墙服务可能在停用/无权限)"}};
    return {"已禁止 Ping(入站回显请求已阻断)", {}};
  }
  if (state != "allow") return {"", Error{"回读确认失败: 阻止规则仍有残留"}};
  return {"已允许 Ping(入站回显请求已放行)", {}};
}

}  // namespace qvx
