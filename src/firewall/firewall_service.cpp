#include "firewall/firewall_service.h"

#include <string>

#include "exec/native.h"
#include "util/text.h"

namespace qvx {

bool firewallServiceRunning() {
  // sc runs by itself, from the system directory: no shell, no pipe through findstr.
  const std::string shown = toLowerAscii(runNative("sc", {"query", "MpsSvc"}));
  return shown.find("running") != std::string::npos;
}

void startFirewallService() {
  runNative("sc", {"config", "MpsSvc", "start=", "auto"});
  runNative("net", {"start", "MpsSvc"});
}

}  // namespace qvx
