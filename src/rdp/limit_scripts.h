#pragma once
// Scripts and netsh command lines of the access limit's rules and the block-others rule:
// pure text composition.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// Removes every rule whose display name begins with Tavimor-RDP-Allow; prints "ok".
std::string removeLimitAllowScript();
// Creates an inbound rule in the group Tavimor: "OK", or "ERR: " and the message.
// remoteAddresses is the -RemoteAddress argument as it stands in the script.
std::string newRuleScript(std::string_view name, std::string_view action, std::string_view proto,
                          int64_t port, std::string_view remoteAddresses);
// Prints the remote addresses of the limit's allow rules joined by ",".
std::string limitIPsScript();
// Removes the rules of that display name; prints "ok".
std::string removeRuleScript(std::string_view name);
// Prints "NO", or "YES|" and the block rule's remote addresses joined by ",".
std::string blockInfoScript();

// Each range as a single-quoted literal, joined by ",".
std::string psQuotedList(const std::vector<std::string>& items);
// Items joined by ",".
std::string commaJoined(const std::vector<std::string>& items);

using Args = std::vector<std::string>;
// netsh: an inbound allow rule of the limit for the protocol, port and remote addresses.
Args netshLimitAllowArgs(std::string_view name, std::string_view proto, int64_t port,
                         std::string_view remoteAddresses);
// netsh: the block-others rule for TCP to the port from the ranges.
Args netshBlockOthersArgs(int64_t port, const std::vector<std::string>& ranges);

}  // namespace qvx
