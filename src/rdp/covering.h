#pragma once
// The allow rules that cover the Remote Desktop port, and the rules of the built-in Remote
// Desktop group: switched off for a port change or an access limit, switched on again
// when the limit is lifted, and checked by name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// PowerShell only: switches off the covering rules of the port (names beginning with the
// prefix and the names to keep spared) and the built-in group's enabled rules; their
// names, sorted. Empty when the script timed out or failed.
std::vector<std::string> psDisableCovering(int64_t port, std::string_view excludePrefix,
                                           const std::vector<std::string>& keep);
// Switches on every inbound allow rule of the built-in group: through PowerShell, their
// names, sorted (those that were on already included); through netsh, the group as a
// whole in both languages, and no names.
std::vector<std::string> enableRdpGroup();
// netsh only: enabled inbound allow rules of the built-in group, the agent's own left out.
std::vector<std::string> rdpBuiltInGroupNames();

// Names in the wanted state after a change, and names not in it.
struct NamesApplied {
  std::vector<std::string> done, notDone;
};
// Switches the named rules on or off and reads their states back (see rulesNotInState).
NamesApplied applyNames(const std::vector<std::string>& names, bool on);
// Splits the names by rulesNotInState, keeping their order.
NamesApplied confirmState(const std::vector<std::string>& names, bool on);
// The names whose rules are in the other state. Rules that do not exist are not named;
// a read-back that printed nothing names none.
std::vector<std::string> rulesNotInState(const std::vector<std::string>& names, bool on);
// The given names, in order, for which a rule exists. When the firewall could not be
// read (a failed script, an empty listing) every name is kept.
std::vector<std::string> existingRuleNames(const std::vector<std::string>& names);

}  // namespace qvx
