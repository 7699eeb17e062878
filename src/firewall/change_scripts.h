#pragma once
// Scripts and netsh argument lists of the rule changes. Names that come from requests
// enter scripts only as single-quoted literals and are matched literally, never as
// wildcard patterns.
#include <cstdint>
#include <string>
#include <vector>

namespace qvx {

// "RdpBlock-" + address.
std::string banRuleName(const std::string& address);
// "Tavimor-Port-" + ports as given + "-" + protocol.
std::string portRuleName(const std::string& ports, const std::string& proto);

// Replaces the ban rule of the address (TCP to the local port when port > 0, else every
// protocol and port) and reads it back: "ok" or "ERR: ...".
std::string banScript(const std::string& address, int64_t port);
// Makes the ban rule only when the address has none: "present" when it has, else as banScript.
std::string banNewScript(const std::string& address, int64_t port);
// Makes the ban rules of the addresses that have none, in one run: lists the ban rules
// once before and once after, and prints "present <address>" for one that had a rule,
// "ok <address>" for one whose rule is there now, "ERR <address> <why>" for a refusal.
std::string banNewBatchScript(const std::vector<std::string>& addresses, int64_t port);
// Removes the ban rule and reads back: "ok" or "STILL".
std::string unbanScript(const std::string& address);
// Replaces the port opening; prints "ok" at the end.
std::string allowScript(const std::string& ports, const std::string& proto);
// Removes the rules of exactly that display name; prints "ok".
std::string removeScript(const std::string& name);
// Switches the rules of that display name on or off and reads back: "ok", "STILL",
// "NORULE" or "ERR: ...".
std::string setRuleScript(const std::string& name, bool enabled);
// Prints "N" (no rule of that name), "T" (one of them enabled) or "F".
std::string ruleEnabledScript(const std::string& name);

using Args = std::vector<std::string>;
Args netshDeleteInboundArgs(const std::string& name);
Args netshShowInboundArgs(const std::string& name);
// show rule name=<name>, without direction.
Args netshShowRuleArgs(const std::string& name);
Args netshBanAddArgs(const std::string& address, int64_t port);
// The lines of a netsh script (netsh -f) that add the ban rules of the addresses.
std::string netshBanAddScript(const std::vector<std::string>& addresses, int64_t port);
Args netshAllowAddArgs(const std::string& ports, const std::string& proto);
Args netshSetRuleArgs(const std::string& name, bool enabled);

}  // namespace qvx
