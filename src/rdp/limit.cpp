#include "rdp/limit.h"

#include <algorithm>
#include <mutex>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/listing_netsh.h"
#include "rdp/block_others.h"
#include "rdp/covering.h"
#include "rdp/covering_scripts.h"
#include "rdp/ip_list.h"
#include "rdp/limit_record.h"
#include "rdp/limit_scripts.h"
#include "rdp/port.h"
#include "rdp/rdp_names.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

// Setting and lifting the limit read and rewrite the record, and the record's list of
// switched-off rules must not lose what a concurrent request added: one at a time.
std::mutex& limitMutex() {
  static std::mutex mu;
  return mu;
}

bool limitRuleName(std::string_view name) {
  return name.starts_with(kLimitAllowRule);
}

bool printedOK(std::string_view out) {
  return lastLineIs(out, "OK");
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Creates the TCP and UDP allow rules; the error carries the tool's output as its report.
Report createAllowRules(bool ps, int64_t port, const std::string& ruleText) {
  struct Rule {
    std::string_view name, proto, failure;
  } rules[] = {{kLimitAllowRule, "TCP", "建规则失败: %s"},
               {kLimitAllowUdpRule, "UDP", "建 UDP 白名单规则失败: %s"}};
  for (const auto& r : rules) {
    if (ps) {
      std::string out = psMust(newRuleScript(r.name, "Allow", r.proto, port, ruleText));
      if (!printedOK(out)) return {out, Error{strf(r.failure, trimSpace(unb64(out)))}};
    } else {
      std::string out = runNative("netsh", netshLimitAllowArgs(r.name, r.proto, port, ruleText));
      if (!netshAddOK(out)) return {out, Error{strf(r.failure, out)}};
    }
  }
  return {};
}

// Creates the block rule and checks it. A rule that fails the check could block listed
// sources (or, without addresses, everyone), so it does not stay.
Result<bool> createBlockRule(bool ps, int64_t port, const std::vector<std::string>& list) {
  Result<bool> created = ps ? psBlockOthers(port, list) : netshBlockOthers(port, list);
  if (!created) return created;
  if (Status s = verifyBlockOthers(list); !s) {
    removeBlockOthers();
    if (blockOthersInfo().exists)
      return Error{strf("%s; ⚠ 该规则删除失败, 请手动删除 %s", s.error(), kBlockOthersRule)};
    return Error{s.error()};
  }
  return created;
}

// Whether removing the limit's allow rules would leave Remote Desktop without any way in:
// they let TCP reach its port now and no other enabled allow rule does.
Status keepsAWayIn() {
  int port = rdpPortGet();
  auto records = netshShowRules();
  std::vector<std::string> all = tcpAllowNames(records, port, "");
  bool limitOpensIt =
      std::any_of(all.begin(), all.end(), [](const std::string& n) { return limitRuleName(n); });
  if (!limitOpensIt || !tcpAllowNames(records, port, kLimitAllowRule).empty()) return {};
  return Error{strf(
      "端口 %d 除白名单规则外没有已启用的放行规则, 删掉会断开远程桌面, 白名单规则已保留", port)};
}

// rdpLimitClear under the caller's lock.
Report clearLimit();

}  // namespace

std::vector<std::string> psLimitIPs() {
  return filterIPList(unb64(psMust(limitIPsScript())));
}

std::vector<std::string> netshLimitIPs() {
  std::vector<std::string> remote;
  for (const auto& r : netshShowRules())
    if (limitRuleName(recordField(r, "name"))) remote.push_back(recordField(r, "remoteip"));
  return filterIPList(commaJoined(remote));
}

std::vector<std::string> rdpLimitCurrentIPs() {
  return hasNetSecurity() ? psLimitIPs() : netshLimitIPs();
}

void netshDelLimitRules() {
  for (const auto& r : netshShowRules()) {
    std::string name = recordField(r, "name");
    if (limitRuleName(name)) runNative("netsh", netshDeleteInboundArgs(name));
  }
}

Report rdpLimitSet(std::string_view text) {
  auto parsed = parseIPList(text);
  if (!parsed) return {"", Error{parsed.error()}};
  const std::vector<std::string>& list = parsed.value();
  std::lock_guard lock(limitMutex());
  if (list.empty()) return clearLimit();

  int port = rdpPortGet();
  std::string ruleText = commaJoined(list);
  std::vector<std::string> remembered = loadLimit().Disabled;
  bool ps = hasNetSecurity();

  if (ps)
    psMust(removeLimitAllowScript());
  else
    netshDelLimitRules();
  if (Report r = createAllowRules(ps, port, ruleText); !r.status) return r;
  std::vector<std::string> missing = missingFrom(ps ? psLimitIPs() : netshLimitIPs(), list);
  if (!missing.empty())
    return {"", Error{strf("回读不一致, 这些没写进规则: %s", joinNames(missing))}};

  Result<bool> block = createBlockRule(ps, port, list);
  if (!block) return {"", Error{block.error()}};

  NamesApplied off;
  if (ps) {
    off = confirmState(psDisableCovering(port, kLimitAllowRule), false);
  } else {
    auto records = netshShowRules();
    off = applyNames(uniqueNames(concat(allowRulesForPort(records, port, kLimitAllowRule),
                                        builtInGroupNames(records))),
                     false);
  }
  std::vector<std::string> disabled = uniqueNames(concat(existingRuleNames(remembered), off.done));
  saveLimit(RdpLimitRec{list, ruleText, port, disabled});
  return {limitReport(list, port, off.done.size(), disabled, block.value(), off.notDone), {}};
}

Report rdpLimitClear() {
  std::lock_guard lock(limitMutex());
  return clearLimit();
}

namespace {

Report clearLimit() {
  RdpLimitRec rec = loadLimit();
  bool ps = hasNetSecurity();

  // The way back first: the remembered rules and the covering rules on again.
  NamesApplied back = applyNames(rec.Disabled, true);
  std::vector<std::string> covering =
      ps ? psEnableCovering(rec.Port) : netshEnableCovering(rec.Port);
  std::vector<std::string> restored = uniqueNames(concat(back.done, covering));

  removeBlockOthers();
  if (blockOthersInfo().exists)
    return {"", Error{strf("兜底 Block 规则 %s 没删干净", kBlockOthersRule)}};
  if (Status s = keepsAWayIn(); !s) return {"", s};
  if (ps)
    psMust(removeLimitAllowScript());
  else
    netshDelLimitRules();
  std::vector<std::string> left = rdpLimitCurrentIPs();
  if (!left.empty()) return {"", Error{strf("白名单规则没删干净(仍剩: %s)", joinNames(left))}};

  saveLimit(RdpLimitRec{{}, "", rec.Port, {}});
  return {clearReport(restored, back.notDone), {}};
}

}  // namespace

Json rdpLimitGet() {
  std::vector<std::string> ips = rdpLimitCurrentIPs();
  RdpLimitRec rec = loadLimit();
  bool blockOthers = blockOthersInfo().exists;
  std::string text = commaJoined(ips);
  return Json{{"blockOthers", blockOthers},
              {"disabled", rec.Disabled.size()},
              {"ip", text},
              {"ips", ips.empty() ? Json(nullptr) : Json(ips)},
              {"ipsText", text},
              {"limited", !ips.empty()},
              {"port", rdpPortGet()}};
}

}  // namespace qvx
