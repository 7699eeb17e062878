#pragma once
// The Security log (read with wevtutil, filled with "winsim add-event") and the firewall
// log file (filled with "winsim add-fwlog").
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

// winsim add-event <4624|4625> <ip> [count] [user] [logonType] [secondsAgo]
int addEvents(const Args& args, Io& io);
// winsim add-events: one add-event argument list per line of standard input, in one go.
int addEventLines(const Args& args, Io& io);

// winsim add-fwlog <src-ip> <dst-port|rdp> [count] [DROP|ALLOW] [TCP|UDP] [--force]
int addFirewallLog(const Args& args, Io& io);

}  // namespace winsim
