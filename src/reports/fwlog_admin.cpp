// Switching the firewall log on and emptying it.
#include "exec/native.h"
#include "firewall/firewall_service.h"
#include "platform/files.h"
#include "platform/shared_file.h"
#include "reports/drop_counter.h"
#include "reports/fwlog.h"
#include "reports/fwlog_reports.h"

namespace qvx {

std::string fwLogEnable() {
  std::vector<std::string> parts;
  if (!firewallServiceRunning()) {
    startFirewallService();
    parts.push_back("MpsSvc 已启动");
  }
  auto logging = [](const char* what, const char* value) {
    return runNative("netsh", {"advfirewall", "set", "allprofiles", "logging", what, value});
  };
  // Only what netsh prints enters the report; an empty answer adds nothing.
  if (std::string out = logging("droppedconnections", "enable"); !out.empty())
    parts.push_back("丢弃记录: " + out);
  if (std::string out = logging("allowedconnections", "enable"); !out.empty())
    parts.push_back("放行记录: " + out);
  // netsh takes kilobytes here, so the log can grow to nearly 32 MiB, past the 8 MiB tail a report
  // reads.
  logging("maxfilesize", "32767");
  parts.push_back("日志文件: " + fwLogPath());
  std::string report;
  for (size_t i = 0; i < parts.size(); ++i) report += (i ? " | " : "") + parts[i];
  return report;
}

Result<std::string> fwLogClear() {
  return fwLogClearAt(fwLogPath());
}

Result<std::string> fwLogClearAt(const std::string& path) {
  if (Status s = platform::truncateFile(platform::pathFromUtf8(path)); !s)
    return Error{"清空失败: " + s.error()};
  // Follows the truncation, since a count running between an earlier reset and the truncation
  // would reread the old records. Without the reset, a log that refilled past lastSize_ before the
  // next call would not look smaller.
  dropCounter().reset();
  return "已清空 " + path;
}

}  // namespace qvx
