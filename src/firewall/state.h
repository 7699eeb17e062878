#pragma once
// Whole-server switches: the firewall profiles on or off, and inbound ping blocked or
// allowed. Both read the result back.
#include <string>
#include <vector>

#include "firewall/changes.h"
#include "firewall/rules.h"
#include "firewall/way_in.h"

namespace qvx {

// Switches all three profiles. Switching on first opens the agent's ports and the Remote
// Desktop port, and refuses unless both are confirmed open for TCP (the agent's from the
// caller). The report's lines are joined by " | "; on failure the error's message is the
// report.
Report fwSetProfiles(bool on, const WayIn& way);

// Whether the profiles read back show the requested state: every profile read, and at
// least one, is in it.
bool profilesAre(const std::vector<ProfileState>& profiles, bool on);

// "block" or "allow"; never fails.
std::string pingState();
std::string pingStateNetsh();
bool pingRuleExists(const std::string& name);
// Creates an inbound ICMPv4 echo-request rule; action "allow" or "block".
Status pingAddRule(const std::string& name, const std::string& action);
Report pingSet(bool block);

}  // namespace qvx
