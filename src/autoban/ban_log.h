#pragma once
// The audit trail of bans: every ban, lift and failed lift, with why, as one line in
// bans.log of the data directory (moved to bans.log.old past 1 MiB) and as an event in the
// Application log under the source "Quorvex".
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qvx {

enum class BanAction {
  Ban,          // an automatic ban of one address
  Escalate,     // an automatic ban of a repeat offender, longer than the first
  NetworkBan,   // an automatic ban of an IPv6 network
  Lift,         // an automatic ban ended
  LiftFailed,   // an automatic ban's end that the firewall refused; tried again later
  Renew,        // an automatic ban's end moved later
  ManualBan,    // a ban by hand (the command table or the command line)
  ManualUnban,  // an unban by hand
};

// The Application log's event identifier of each action (documented in the README).
uint32_t banEventId(BanAction action);
// The word the log line names the action with ("ban", "escalate", ...).
const char* banActionWord(BanAction action);

struct BanLogEntry {
  BanAction action = BanAction::Ban;
  std::string address;  // an address or a network ("2001:db8::/64")
  std::string rule;     // the firewall rule's name
  int64_t until = 0;    // Unix seconds; 0 for none (a lift, a ban by hand)
  std::string reason;   // "4625 ×7 in 10 min", "repeat offender, 3rd ban", "by 10.0.0.5"
};

// The line's text after the time: the action, the address, the rule, "until <local time>"
// or "-", and the reason, separated by two spaces.
std::string banLogText(const BanLogEntry& entry);

std::filesystem::path banLogPath();

// Writes the entry with the time `now` to bans.log and the Application log; a log that
// cannot be written loses the line silently.
void logBanAction(const BanLogEntry& entry, int64_t now);

// The last n lines of the trail, oldest first.
std::vector<std::string> lastBanLogLines(size_t n);

}  // namespace qvx
