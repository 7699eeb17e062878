#pragma once
// Scripts and netsh argument lists of the firewall switch and the ping rules.
#include <string>
#include <vector>

namespace qvx {

// Prints BLOCK or ALLOW: the agent's block rule, then its allow rule, then any enabled
// inbound allow rule for ICMPv4 type 8.
std::string pingStateScript();
// Replaces the ping rule of that name ("allow" allows, anything else blocks) and reads it
// back: "ok" or "ERR: ...".
std::string pingAddRuleScript(const std::string& name, const std::string& action);

using Args = std::vector<std::string>;
Args netshPingAddArgs(const std::string& name, const std::string& action);
// delete rule name=<name>, without direction.
Args netshDeleteRuleArgs(const std::string& name);
Args netshProfilesStateArgs(bool on);

}  // namespace qvx
