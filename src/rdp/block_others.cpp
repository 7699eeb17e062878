#include "rdp/block_others.h"

#include <algorithm>
#include <unordered_set>

#include "address/intervals.h"
#include "address/ip_list.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "rdp/limit_scripts.h"
#include "rdp/rdp_names.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

Result<bool> psBlockOthers(int64_t port, const std::vector<std::string>& allowed) {
  psMust(removeRuleScript(kBlockOthersRule));
  std::vector<std::string> ranges = complementRanges(allowed);
  if (ranges.empty()) return false;
  std::string printed =
      unb64(psMust(newRuleScript(kBlockOthersRule, "Block", "TCP", port, psQuotedList(ranges))));
  if (lastLineIs(printed, "OK")) return true;
  return Error{strf("建兜底 Block 规则失败: %s", trimSpace(printed))};
}

Result<bool> netshBlockOthers(int64_t port, const std::vector<std::string>& allowed) {
  runNative("netsh", netshDeleteInboundArgs(std::string(kBlockOthersRule)));
  std::vector<std::string> ranges = complementRanges(allowed);
  if (ranges.empty()) return false;
  std::string out = runNative("netsh", netshBlockOthersArgs(port, ranges));
  if (netshAddOK(out)) return true;
  return Error{strf("建兜底 Block 规则失败: %s", out)};
}

void removeBlockOthers() {
  if (hasNetSecurity())
    psMust(removeRuleScript(kBlockOthersRule));
  else
    runNative("netsh", netshDeleteInboundArgs(std::string(kBlockOthersRule)));
}

BlockRuleInfo parseBlockInfo(std::string_view printed) {
  printed = trimSpace(printed);
  if (printed.empty() || printed == "NO") return {};
  if (printed.starts_with("YES|")) return {true, splitAddrElems(printed.substr(4))};
  return {true, {}};
}

BlockRuleInfo blockInfoFromRecords(const std::vector<RuleRecord>& records) {
  for (const auto& r : records)
    if (recordField(r, "name") == kBlockOthersRule)
      return {true, splitAddrElems(recordField(r, "remoteip"))};
  return {};
}

BlockRuleInfo blockOthersInfo() {
  if (hasNetSecurity()) return parseBlockInfo(unb64(psMust(blockInfoScript())));
  // Unread, the rule counts as there: a removal is not taken as done, nor a check as passed
  // (no addresses to compare).
  auto records = netshShowRules();
  if (!records) return {true, {}};
  return blockInfoFromRecords(records.value());
}

Status checkBlockRule(const BlockRuleInfo& info, const std::vector<std::string>& allowed) {
  if (!info.exists) {
    if (complementRanges(allowed).empty()) return {};
    return Error{strf("兜底 Block 规则 %s 没建成", kBlockOthersRule)};
  }
  if (info.elements.empty())
    return Error{strf("兜底 Block 规则 %s 回读不到 RemoteAddress", kBlockOthersRule)};
  std::unordered_set<std::string> texts;
  std::vector<Ival> blocked;
  bool blocksAll = false;
  for (const auto& e : info.elements) {
    texts.insert(toLowerAscii(e));
    blocksAll = blocksAll || netIsAny(e) || e == "*";
    if (auto iv = readBackInterval(e)) blocked.push_back(*iv);
  }
  for (const auto& entry : allowed) {
    auto iv = ipInterval(entry);
    bool hit = blocksAll || texts.count(toLowerAscii(entry)) ||
               (iv && std::any_of(blocked.begin(), blocked.end(),
                                  [&](const Ival& b) { return overlaps(b, *iv); }));
    if (hit)
      return Error{
          strf("兜底 Block 规则异常: 白名单 %s 出现在了拦截列表里(会把自己人挡住)", entry)};
  }
  return {};
}

Status verifyBlockOthers(const std::vector<std::string>& allowed) {
  return checkBlockRule(blockOthersInfo(), allowed);
}

}  // namespace qvx
