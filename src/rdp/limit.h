#pragma once
// The Remote Desktop access limit: two allow rules for the listed sources, a block rule
// for everyone else, and the other allow rules of the port switched off (and remembered
// in rdp-limit.json so that lifting the limit switches them on again).
#include <string>
#include <string_view>
#include <vector>

#include "exec/native.h"
#include "firewall/changes.h"
#include "firewall/way_in.h"
#include "util/json.h"

namespace qvx {

// Limits Remote Desktop to the sources of the free-form list; an empty list lifts the
// limit. Each layer is read back before the next one is added; nothing is rolled back.
// The rules of the manager's way in are never switched off, and a Remote Desktop port
// that cannot be read or is one of the agent's own is refused.
Report rdpLimitSet(std::string_view text, const WayIn& way);
// Switches the remembered rules and the built-in Remote Desktop group on again, then
// removes the block rule and the allow rules, each read back; refuses to remove the allow
// rules when they alone let Remote Desktop (or the manager) in.
Report rdpLimitClear(const WayIn& way);
// {"blockOthers", "disabled", "ip", "ips", "ipsText", "limited", "port"}; fails only when
// the firewall's rules could not be read. "limited" only while the limit's TCP allow rule
// is on for the Remote Desktop port.
Result<Json> rdpLimitGet();

// From a netsh listing: whether any rule of the limit (allow or block) exists, and whether
// the limit's TCP allow rule is on for the port.
bool limitRulesPresent(const std::vector<RuleRecord>& records);
bool limitServesPort(const std::vector<RuleRecord>& records, int64_t port);

// The allowed entries the limit's allow rules hold now, as the firewall prints them; an
// error when the rules could not be read.
Result<std::vector<std::string>> rdpLimitCurrentIPs();
Result<std::vector<std::string>> psLimitIPs();
Result<std::vector<std::string>> netshLimitIPs();
// Deletes every inbound rule whose name begins with Tavimor-RDP-Allow through netsh.
void netshDelLimitRules();

}  // namespace qvx
