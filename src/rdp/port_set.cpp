// Moving Remote Desktop to another port.
#include <chrono>

#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/change_scripts.h"
#include "firewall/listing_netsh.h"
#include "rdp/covering.h"
#include "rdp/covering_scripts.h"
#include "rdp/limit_record.h"
#include "rdp/port.h"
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

}  // namespace

std::vector<std::string> disableAllowForPort(int64_t port, std::string_view excludePrefix) {
  if (hasNetSecurity()) return psDisableCovering(port, excludePrefix);
  auto records = netshShowRules();
  std::vector<std::string> names = allowRulesForPort(records, port, excludePrefix);
  for (auto& n : builtInGroupNames(records)) names.push_back(std::move(n));
  names = uniqueNames(names);
  for (const auto& name : names) netshSetRule(name, false);
  return names;
}

Report rdpPortSet(int64_t port) {
  if (port < 1 || port > 65535) return {"", Error{"端口范围 1-65535"}};
  int old = rdpPortGet();
  if (port == old) return {strf("当前已是 %d, 无需修改", port), {}};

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
  lines.push_back("注册表: " + runNative("reg", {"add", std::string(kRdpTcpKey), "/v", "PortNumber",
                                                 "/t", "REG_DWORD", "/d", portText, "/f"}));
  std::string restart = restartFailure(psT(kRestartRdpScript, std::chrono::seconds(12)));
  lines.push_back(restart.empty() ? "已重启 TermService" : "TermService 重启失败: " + restart);
  int now = rdpPortGet();
  lines.push_back(strf("当前端口=%d", now));
  if (now != port) {
    std::string report = joinAll(lines, " | ");
    return {report, Error{strf("端口未生效(仍为 %d): %s", now, report)}};
  }
  // A service that did not restart still listens on the old port: its rules stay.
  if (!restart.empty()) {
    std::string report = joinAll(lines, " | ");
    return {report, Error{strf("远程桌面服务未重启, 仍在旧端口 %d 上, 旧端口的放行规则保留: %s",
                               old, report)}};
  }

  NamesApplied off = confirmState(disableAllowForPort(old, strf("Tavimor-Port-%d-", port)), false);
  if (off.done.empty() && off.notDone.empty())
    lines.push_back(strf("旧端口 %d 没有其它放行规则(或已停用)", old));
  else
    lines.push_back(
        strf("已停用旧端口 %d 上的 %d 条放行规则: %s", old, off.done.size(), joinNames(off.done)));
  if (!off.notDone.empty())
    lines.push_back(strf("⚠ %d 条没能停用: %s", off.notDone.size(), joinNames(off.notDone)));
  return {joinAll(lines, " | "), {}};
}

}  // namespace qvx
