// Switching the firewall on or off.
#include "core/config.h"
#include "exec/native.h"
#include "firewall/changes.h"
#include "firewall/listing.h"
#include "firewall/listing_netsh.h"
#include "firewall/state.h"
#include "firewall/state_scripts.h"
#include "rdp/port.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

std::string firewallServiceLine() {
  if (!trimSpace(runNative("cmd", {"/c", kFirewallServiceQuery})).empty()) return "MpsSvc 运行中";
  runNative("sc", {"config", "MpsSvc", "start=", "auto"});
  runNative("net", {"start", "MpsSvc"});
  return "已尝试启动 MpsSvc";
}

// Opens the agent's port and the Remote Desktop port, one report line each.
void openOwnPorts(std::vector<std::string>& lines) {
  Config cfg = loadConfig();
  if (cfg.port > 0) {
    Status s = fwAllow(std::to_string(cfg.port), "TCP");
    lines.push_back(s ? strf("已放行 Agent 端口 %d", cfg.port)
                      : strf("⚠ 放行 Agent 端口失败: %v", s.error()));
  }
  int rdp = rdpPortGet();
  if (rdp <= 0) return;
  if (portHasAllow(rdp)) {
    lines.push_back(strf("远程桌面端口 %d 已有放行规则", rdp));
    return;
  }
  Status s = fwAllow(std::to_string(rdp), "TCP");
  lines.push_back(s ? strf("已放行远程桌面端口 %d", rdp)
                    : strf("⚠ 放行远程桌面端口 %d 失败: %v", rdp, s.error()));
}

std::string joinReport(const std::vector<std::string>& lines) {
  std::string report;
  for (size_t i = 0; i < lines.size(); ++i) report += (i ? " | " : "") + lines[i];
  return report;
}

}  // namespace

bool profilesAre(const std::vector<ProfileState>& profiles, bool on) {
  if (profiles.empty()) return false;
  for (const auto& p : profiles)
    if (p.enabled != on) return false;
  return true;
}

Report fwSetProfiles(bool on) {
  std::vector<std::string> lines{firewallServiceLine()};
  if (on) {
    openOwnPorts(lines);
    // Switching on without a confirmed way in for the manager would lock it out.
    int64_t port = loadConfig().port;
    if (port > 0 && !portHasAllow(port)) {
      lines.push_back(strf(
          "拒绝开启防火墙: 没有读到 Agent 端口 %d 已启用的入站放行规则, 开启会断开管理端", port));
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
