#pragma once
// Whole-server switches: inbound ping blocked or allowed, read back; and whether read-back
// profiles are on or off (the firewall switch itself is control/profiles_switch.h).
#include <string>
#include <vector>

#include "firewall/changes.h"
#include "firewall/rules.h"
#include "firewall/way_in.h"

namespace qvx {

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
