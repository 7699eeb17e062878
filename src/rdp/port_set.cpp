// Moving Remote Desktop to another port.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/listing_netsh.h"
#include "rdp/covering.h"
#include "rdp/covering_scripts.h"
#include "rdp/limit.h"
#include "rdp/limit_record.h"
#include "rdp/port.h"

#include <atomic>
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

// The restart's outcome: empty when the script printed "ok" last, else what went wrong.
std::string restartFailure(const PsResult& r) {
  std::string_view text = trimSpace(r.text);
  if (lastLineIs(text, "ok") && !r.failed()) return "";
  if (!text.empty()) return std::string(text);
  return r.failed() ? r.error : "无输出";
}

// Writes the registry value through reg; what reg printed.
std::atomic<uint64_t> writes{0};

std::string writeRdpPort(int64_t port) {
  ++writes;
  return runNative("reg", {"add", std::string(kRdpTcpKey), "/v", "PortNumber", "/t", "REG_DWORD",
                           "/d", std::to_string(port), "/f"});
}

// Writes the old port back and reads it back: the report line.
std::string putPortBack(int old) {
  writeRdpPort(old);
  Result<int> now = rdpPortRead();
  if (now && now.value() == old) return strf("注册表已改回 %d", old);
  return strf("⚠ 注册表改回 %d 失败(当前=%s), 请手动改回", old,
              now ? std::to_string(now.value()) : now.error());
}

// The rules of the way in that cover the old port and were left on for it.
std::vector<std::string> keptCovering(const std::vector<RuleRecord>& records, int64_t old,
                                      std::string_view prefix,
                                      const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& name : uniqueNames(tcpAllowNames(records, old, prefix)))
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) out.push_back(name);
  return out;
}

}  // namespace

uint64_t rdpPortWrites() {
  return writes.load();
}

std::vector<std::string> disableAllowForPort(int64_t port, std::string_view excludePrefix,
                                             const std::vector<std::string>& keep) {
  if (hasNetSecurity()) return psDisableCovering(port, excludePrefix, keep);
  // Without a listing the manager's way in cannot be told apart: nothing is switched off.
  auto listed = netshShowRules();
  if (!listed) return {};
  const auto& records = listed.value();
  std::vector<std::string> names = allowRulesForPort(records, port, excludePrefix);
  for (auto& n : builtInGroupNames(records)) names.push_back(std::move(n));
  names = withoutNames(uniqueNames(names), keep);
  for (const auto& name : names) netshSetRule(name, false);
  return names;
}

Report rdpPortSet(int64_t port, const WayIn& way) {
  if (port < 1 || port > 65535) return {"", Error{"端口范围 1-65535"}};
  if (std::find(way.ports.begin(), way.ports.end(), port) != way.ports.end())
    return {"", Error{strf("拒绝: %d 是 Agent 的通讯端口, 远程桌面不能改到这个端口", port)}};
  Result<int> read = rdpPortRead();
  if (!read) return {"", Error{read.error()}};
  int old = read.value();
  if (port == old) return {strf("当前已是 %d, 无需修改", port), {}};
  // The limit's rules hold the old port; moved alone, the new port would be open to all.
  auto before = netshShowRules();
  if (!before)
    return {"",
            Error{strf("读不到防火墙规则(%s), 无法确认远程桌面白名单, 未做改动", before.error())}};
  if (limitRulesPresent(before.value()))
    return {"", Error{strf("远程桌面白名单生效中(端口 %d), 请先解除白名单再改端口, "
                           "改好后重新设置白名单",
                           old)}};

  // The way in on the new port comes first, confirmed, before Remote Desktop moves.
  std::string portText = std::to_string(port);
  std::string ruleName = portRuleName(portText, "TCP");
  std::string opened;
  if (Status s = fwAllowUnconfirmed(portText, "TCP"); !s) {
    opened = s.error();
  } else if (RuleState st = fwRuleEnabled(ruleName); !st.found || !st.enabled) {
    opened = strf("回读不到已启用的规则 %s", ruleName);
  }
  if (!opened.empty())
    return {"放行新端口失败: " + opened, Error{strf("放行新端口失败: %s", opened)}};

  std::vector<std::string> lines{strf("已放行 %d/TCP", port)};
  lines.push_back("注册表: " + writeRdpPort(port));
  std::string restart = restartFailure(psT(kRestartRdpScript, std::chrono::seconds(12)));
  lines.push_back(restart.empty() ? "已重启 TermService" : "TermService 重启失败: " + restart);
  int now = rdpPortGet();
  lines.push_back(strf("当前端口=%d", now));
  if (now != port) {
    std::string report = joinAll(lines, " | ");
    return {report, Error{strf("端口未生效(仍为 %d): %s", now, report)}};
  }
  // A service that did not restart still listens on the old port: its rules stay, and the
  // registry goes back to it, so that a later restart does not move Remote Desktop behind
  // the agent's back and a retry of the same port runs again.
  if (!restart.empty()) {
    lines.push_back(putPortBack(old));
    std::string report = joinAll(lines, " | ");
    return {report, Error{strf("远程桌面服务未重启, 仍在旧端口 %d 上, 旧端口的放行规则保留: %s",
                               old, report)}};
  }

  // The manager's way in stays open whatever else covers the old port.
  auto records = netshShowRules();
  if (!records || records.value().empty()) {
    lines.push_back(strf("⚠ 读不到防火墙规则, 旧端口 %d 的放行规则未停用", old));
    return {joinAll(lines, " | "), {}};
  }
  std::vector<std::string> keep = wayInRules(records.value(), way);
  std::string prefix = strf("Tavimor-Port-%d-", port);
  NamesApplied off = confirmState(disableAllowForPort(old, prefix, keep), false);
  if (off.done.empty() && off.notDone.empty())
    lines.push_back(strf("旧端口 %d 没有其它放行规则(或已停用)", old));
  else
    lines.push_back(
        strf("已停用旧端口 %d 上的 %d 条放行规则: %s", old, off.done.size(), joinNames(off.done)));
  if (!off.notDone.empty())
    lines.push_back(strf("⚠ %d 条没能停用: %s", off.notDone.size(), joinNames(off.notDone)));
  std::vector<std::string> kept = keptCovering(records.value(), old, prefix, keep);
  if (!kept.empty()) lines.push_back(strf("保留管理端连 Agent 的放行规则: %s", joinNames(kept)));
  return {joinAll(lines, " | "), {}};
}

}  // namespace qvx
