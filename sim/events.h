#pragma once
// The firewall log file (filled with "winsim add-fwlog").
#include <filesystem>
#include <string>

#include "tools.h"

namespace winsim {

// Where the firewall writes its log: the FileName setting of the current profile when it
// names an absolute path here (%systemroot% is expanded on Windows), otherwise
// pfirewall.log in the state directory.
std::filesystem::path firewallLogPath(Store& store);

// The header lines a new pfirewall.log starts with.
std::string firewallLogHeader();

// winsim add-fwlog <src-ip> <dst-port|rdp> [count] [DROP|ALLOW] [TCP|UDP] [--force]
int addFirewallLog(const Args& args, Io& io);

}  // namespace winsim
