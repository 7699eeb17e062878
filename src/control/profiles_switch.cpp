#include "control/profiles_switch.h"

#include <algorithm>

#include "exec/native.h"
#include "firewall/changes.h"
#include "firewall/firewall_service.h"
#include "firewall/listing.h"
#include "firewall/listing_netsh.h"
#include "firewall/state.h"
#include "firewall/state_scripts.h"
#include "firewall/way_in.h"
#include "rdp/port.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

std::string firewallServiceLine() {
  if (firewallServiceRunning()) return "MpsSvc 运行中";
  startFirewallService();
  return "已尝试启动 MpsSvc";
}

// Whether an enabled inbound allow rule lets TCP reach Remote Desktop (TermService in
// svchost.exe) on its port.
bool rdpOpen(const std::vector<RuleRecord>& records, int64_t port) {
  return std::any_of(records.begin(), records.end(), [&](const RuleRecord& r) {
    return netIsIn(recordField(r, "dir")) && netIsAllow(recordField(r, "action")) &&
           yesNo(recordField(r, "enabled")) && letsTcpReach(r, port) &&
           reachesService(r, "svchost.exe", "termservice");
  });
}

// Opens the agent's ports and the Remote Desktop port, one report line each.
void openOwnPorts(std::vector<std::string>& lines, const WayIn& way, int rdp) {
  std::vector<int64_t> done;
  for (int64_t port : way.ports) {
    if (port <= 0 || std::find(done.begin(), done.end(), port) != done.end()) continue;
    done.push_back(port);
    Status s = fwAllow(std::to_string(port), "TCP");
    lines.push_back(s ? strf("已放行 Agent 端口 %d", port)
                      : strf("⚠ 放行 Agent 端口失败: %v", s.error()));
  }
  if (rdp <= 0) return;
  if (auto records = netshShowRules(); records && rdpOpen(records.value(), rdp)) {
    lines.push_back(strf("远程桌面端口 %d 已有放行规则", rdp));
    return;
  }
  Status s = fwAllow(std::to_string(rdp), "TCP");
  lines.push_back(s ? strf("已放行远程桌面端口 %d", rdp)
                    : strf("⚠ 放行远程桌面端口 %d 失败: %v", rdp, s.error()));
}

// The refusal line when switching on would close the manager's or Remote Desktop's way
// in: each needs an enabled inbound allow rule for TCP, the manager's from its address.
std::string closesAWayIn(const WayIn& way, int rdp) {
  auto listed = netshShowRules();
  if (!listed)
    return strf("拒绝开启防火墙: 读不到防火墙规则(%s), 无法确认管理端和远程桌面的通路",
                listed.error());
  const auto& records = listed.value();
  for (int64_t port : way.ports) {
    if (port <= 0) continue;
    bool open = std::any_of(records.begin(), records.end(),
                            [&](const RuleRecord& r) { return opensPortFor(r, port, way); });
    if (!open)
      return strf("拒绝开启防火墙: 没有读到 Agent 端口 %d 已启用的入站放行规则, 开启会断开管理端",
                  port);
  }
  if (rdp > 0 && !rdpOpen(records, rdp))
    return strf(
        "拒绝开启防火墙: 没有读到远程桌面端口 %d 已启用的 TCP 入站放行规则, 开启会断开远程桌面",
        rdp);
  return "";
}

std::string joinReport(const std::vector<std::string>& lines) {
  std::string report;
  for (size_t i = 0; i < lines.size(); ++i) report += (i ? " | " : "") + lines[i];
  return report;
}

}  // namespace

Report fwSetProfiles(bool on, const WayIn& way) {
  std::vector<std::string> lines{firewallServiceLine()};
  if (on) {
    int rdp = rdpPortGet();
    openOwnPorts(lines, way, rdp);
    // Switching on without a confirmed way in for the manager or Remote Desktop would
    // lock them out.
    if (std::string refusal = closesAWayIn(way, rdp); !refusal.empty()) {
      lines.push_back(refusal);
      std::string report = joinReport(lines);
      return {report, Error{report}};
    }
  }
  std::string out = runNative("netsh", netshProfilesStateArgs(on));
  if (!out.empty()) lines.push_back("netsh: " + out);
  ProfilesReading now = readProfiles();
  lines.push_back("现状: " + profileStatesLine(now.profiles));
  std::string report = joinReport(lines);
  // States that were not read confirm nothing: a timed-out or failed listing shows no
  // profile, or shows them off only for want of state lines.
  if (!now.read || !profilesAre(now.profiles, on)) return {report, Error{report}};
  return {report, {}};
}

}  // namespace qvx
