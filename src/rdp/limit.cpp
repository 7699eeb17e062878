#include "rdp/limit.h"

#include <algorithm>
#include <mutex>

#include "address/ip_list.h"
#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/listing_netsh.h"
#include "firewall/way_in.h"
#include "rdp/block_others.h"
#include "rdp/covering.h"
#include "rdp/covering_scripts.h"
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
Status keepsAWayIn(int port) {
  auto listed = netshShowRules();
  if (!listed)
    return Error{
        strf("读不到防火墙规则(%s), 无法确认远程桌面的通路, 白名单规则已保留", listed.error())};
  const auto& records = listed.value();
  std::vector<std::string> all = tcpAllowNames(records, port, "");
  bool limitOpensIt =
      std::any_of(all.begin(), all.end(), [](const std::string& n) { return limitRuleName(n); });
  if (!limitOpensIt || !tcpAllowNames(records, port, kLimitAllowRule).empty()) return {};
  return Error{strf(
      "端口 %d 除白名单规则外没有已启用的放行规则, 删掉会断开远程桌面, 白名单规则已保留", port)};
}

// rdpLimitClear under the caller's lock.
Report clearLimit(const WayIn& way);

// The port the limit is for: the one Remote Desktop uses, read for certain, and never one
// of the agent's own (a block rule for everyone else there would shut the manager out).
Result<int> limitPort(const WayIn& way) {
  Result<int> port = rdpPortRead();
  if (!port) return port;
  if (std::find(way.ports.begin(), way.ports.end(), port.value()) != way.ports.end())
    return Error{
        strf("拒绝: 远程桌面端口 %d 也是 Agent 的通讯端口, 不能在这个端口上加白名单"
             "(会断开管理端)",
             port.value())};
  return port;
}

bool enabledTcpAllow(const RuleRecord& r) {
  return netIsIn(recordField(r, "dir")) && netIsAllow(recordField(r, "action")) &&
         yesNo(recordField(r, "enabled")) && toLowerAscii(recordField(r, "proto")) == "tcp";
}

}  // namespace

Result<std::vector<std::string>> psLimitIPs() {
  PsResult listed = psT(limitIPsScript(), std::chrono::seconds(12));
  if (listed.failed()) return Error{listed.error};
  return filterIPList(unb64(listed.text));
}

Result<std::vector<std::string>> netshLimitIPs() {
  auto records = netshShowRules();
  if (!records) return Error{records.error()};
  std::vector<std::string> remote;
  for (const auto& r : records.value())
    if (limitRuleName(recordField(r, "name"))) remote.push_back(recordField(r, "remoteip"));
  return filterIPList(commaJoined(remote));
}

Result<std::vector<std::string>> rdpLimitCurrentIPs() {
  return hasNetSecurity() ? psLimitIPs() : netshLimitIPs();
}

void netshDelLimitRules() {
  auto records = netshShowRules();
  if (!records) return;  // the read-back that follows tells
  for (const auto& r : records.value()) {
    std::string name = recordField(r, "name");
    if (limitRuleName(name)) runNative("netsh", netshDeleteInboundArgs(name));
  }
}

bool limitRulesPresent(const std::vector<RuleRecord>& records) {
  return std::any_of(records.begin(), records.end(), [](const RuleRecord& r) {
    std::string name = recordField(r, "name");
    return limitRuleName(name) || name == kBlockOthersRule;
  });
}

bool limitServesPort(const std::vector<RuleRecord>& records, int64_t port) {
  return std::any_of(records.begin(), records.end(), [&](const RuleRecord& r) {
    return recordField(r, "name") == kLimitAllowRule && enabledTcpAllow(r) &&
           portListHolds(recordField(r, "localport"), port);
  });
}

Report rdpLimitSet(std::string_view text, const WayIn& way) {
  auto parsed = parseIPList(text);
  if (!parsed) return {"", Error{parsed.error()}};
  const std::vector<std::string>& list = parsed.value();
  std::lock_guard lock(limitMutex());
  if (list.empty()) return clearLimit(way);

  Result<int> portRead = limitPort(way);
  if (!portRead) return {"", Error{portRead.error()}};
  int port = portRead.value();
  // The manager's way in is never among the rules switched off; without a listing it
  // cannot be told apart, so nothing is changed.
  auto before = netshShowRules();
  if (!before || before.value().empty())
    return {"", Error{"读不到防火墙规则, 无法确认管理端的通路, 未做改动"}};
  std::vector<std::string> keep = wayInRules(before.value(), way);
  std::string ruleText = commaJoined(list);
  std::vector<std::string> remembered = loadLimit().Disabled;
  bool ps = hasNetSecurity();

  if (ps)
    psMust(removeLimitAllowScript());
  else
    netshDelLimitRules();
  if (Report r = createAllowRules(ps, port, ruleText); !r.status) return r;
  auto present = ps ? psLimitIPs() : netshLimitIPs();
  if (!present) return {"", Error{"回读失败: " + present.error()}};
  std::vector<std::string> missing = missingFrom(present.value(), list);
  if (!missing.empty())
    return {"", Error{strf("回读不一致, 这些没写进规则: %s", joinNames(missing))}};

  Result<bool> block = createBlockRule(ps, port, list);
  if (!block) return {"", Error{block.error()}};

  NamesApplied off;
  if (ps) {
    off = confirmState(psDisableCovering(port, kLimitAllowRule, keep), false);
  } else {
    // Unread, nothing is switched off: the allow rules for the listed sources are in place.
    if (auto records = netshShowRules())
      off = applyNames(
          withoutNames(uniqueNames(concat(allowRulesForPort(records.value(), port, kLimitAllowRule),
                                          builtInGroupNames(records.value()))),
                       keep),
          false);
  }
  std::vector<std::string> disabled = uniqueNames(concat(existingRuleNames(remembered), off.done));
  saveLimit(RdpLimitRec{list, ruleText, port, disabled});
  return {limitReport(list, port, off.done.size(), disabled, block.value(), off.notDone), {}};
}

Report rdpLimitClear(const WayIn& way) {
  std::lock_guard lock(limitMutex());
  return clearLimit(way);
}

namespace {

Report clearLimit(const WayIn& way) {
  Result<int> port = rdpPortRead();
  if (!port) return {"", Error{port.error()}};
  RdpLimitRec rec = loadLimit();
  bool ps = hasNetSecurity();

  // The way back first: the rules the limit switched off, and the built-in group, on
  // again. Rules the limit never touched keep their state.
  NamesApplied back = applyNames(rec.Disabled, true);
  std::vector<std::string> group = enableRdpGroup();
  std::vector<std::string> restored = uniqueNames(concat(back.done, group));

  removeBlockOthers();
  if (blockOthersInfo().exists)
    return {"", Error{strf("兜底 Block 规则 %s 没删干净", kBlockOthersRule)}};
  if (Status s = keepsAWayIn(port.value()); !s) return {"", s};
  if (Status s = guardRuleChange(std::string(kLimitAllowRule), "删除", way); !s) return {"", s};
  if (ps)
    psMust(removeLimitAllowScript());
  else
    netshDelLimitRules();
  auto left = rdpLimitCurrentIPs();
  if (!left) return {"", Error{"回读失败: " + left.error()}};
  if (!left.value().empty())
    return {"", Error{strf("白名单规则没删干净(仍剩: %s)", joinNames(left.value()))}};

  saveLimit(RdpLimitRec{{}, "", rec.Port, {}});
  return {clearReport(restored, back.notDone), {}};
}

}  // namespace

Result<Json> rdpLimitGet() {
  auto current = rdpLimitCurrentIPs();
  if (!current) return Error{"读不到防火墙规则: " + current.error()};
  const std::vector<std::string>& ips = current.value();
  RdpLimitRec rec = loadLimit();
  bool blockOthers = blockOthersInfo().exists;
  std::string text = commaJoined(ips);
  int port = rdpPortGet();
  // Rules left on another port limit nothing: Remote Desktop is open to all on this one.
  auto records = netshShowRules();
  if (!records) return Error{"读不到防火墙规则: " + records.error()};
  bool limited = !ips.empty() && limitServesPort(records.value(), port);
  return Json{{"blockOthers", blockOthers},
              {"disabled", rec.Disabled.size()},
              {"ip", text},
              {"ips", ips.empty() ? Json(nullptr) : Json(ips)},
              {"ipsText", text},
              {"limited", limited},
              {"port", port}};
}

}  // namespace qvx
