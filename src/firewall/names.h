#pragma once
// Names of the firewall rules the agent owns.
#include <string_view>

namespace qvx {

// Ban rules: this prefix and the banned address.
inline constexpr std::string_view kBanRulePrefix = "RdpBlock-";
// Port openings: this prefix, the port list as given, "-" and the protocol.
inline constexpr std::string_view kPortRulePrefix = "Tavimor-Port-";
// Rules the agent may delete begin with one of these.
inline constexpr std::string_view kOwnRulePrefix = "Tavimor-";
// Display group of the rules made through PowerShell.
inline constexpr std::string_view kRuleGroup = "Tavimor";
// Inbound echo requests blocked or allowed.
inline constexpr std::string_view kPingBlockRule = "RdpBlock-ICMP-Ping";
inline constexpr std::string_view kPingAllowRule = "RdpAllow-ICMP-Ping";

}  // namespace qvx
