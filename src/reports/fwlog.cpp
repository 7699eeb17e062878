#include "reports/fwlog.h"

#include "platform/env.h"

namespace qvx {

// Until the firewall-log reader lands the log counts nothing.
std::string fwLogPath() {
  std::string root = platform::getEnv("SystemRoot").value_or("");
  if (root.empty()) root = "C:\\Windows";
  return root + "\\system32\\LogFiles\\Firewall\\pfirewall.log";
}

std::map<std::string, int64_t> fwLogRateEx(int64_t, int64_t, bool, const Clock&) {
  return {};
}

std::string fwLogLastTime() {
  return "";
}

}  // namespace qvx
