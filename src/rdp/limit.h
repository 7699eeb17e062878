#pragma once
// The Remote Desktop access limit: two allow rules for the listed sources, a block rule
// for everyone else, and the other allow rules of the port switched off (and remembered
// in rdp-limit.json so that lifting the limit switches them on again).
#include <string>
#include <string_view>
#include <vector>

#include "firewall/changes.h"
#include "util/json.h"

namespace qvx {

// Limits Remote Desktop to the sources of the free-form list; an empty list lifts the
// limit. Each layer is read back before the next one is added; nothing is rolled back.
Report rdpLimitSet(std::string_view text);
// Switches the remembered and covering rules on again, then removes the block rule and
// the allow rules, each read back; refuses to remove the allow rules when they alone let
// Remote Desktop in.
Report rdpLimitClear();
// {"blockOthers", "disabled", "ip", "ips", "ipsText", "limited", "port"}; never fails.
Json rdpLimitGet();

// The allowed entries the limit's allow rules hold now, as the firewall prints them.
std::vector<std::string> rdpLimitCurrentIPs();
std::vector<std::string> psLimitIPs();
std::vector<std::string> netshLimitIPs();
// Deletes every inbound rule whose name begins with Tavimor-RDP-Allow through netsh.
void netshDelLimitRules();

}  // namespace qvx
