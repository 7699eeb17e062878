#pragma once
// The scripts and netsh command lines of the covering allow rules, and the selections
// made from a netsh listing: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/native.h"

namespace qvx {

// "$ns=@('a','b')": each name a single-quoted PowerShell literal.
std::string psNameList(const std::vector<std::string>& names);

// Switches off the enabled inbound allow rules that let TCP reach the port (names
// beginning with the prefix, and the names to keep, left alone) and the enabled allow rules
// of the built-in group (the agent's own and the names to keep left alone); prints their
// names, sorted, as a name list.
std::string disableCoveringScript(int64_t port, std::string_view excludePrefix,
                                  const std::vector<std::string>& keep = {});
// Switches on every inbound allow rule of the built-in group; prints their names, sorted,
// as a name list.
std::string enableRdpGroupScript();
// Switches the rules of those display names on or off; prints "ok".
std::string applyNamesScript(const std::vector<std::string>& names, bool on);
// Prints, as a name list, the display names among those whose state is not the wanted one.
std::string rulesNotInStateScript(const std::vector<std::string>& names, bool on);
// Prints, as a name list, the given names for which a rule of exactly that display name
// exists.
std::string existingRuleNamesScript(const std::vector<std::string>& names);

// The names a script printed as a name list (base64 of the names joined by line feeds).
std::vector<std::string> printedNames(std::string_view output);

// netsh: switch a whole rule group on.
std::vector<std::string> netshGroupEnableArgs(std::string_view group);

// From a netsh listing of inbound rules:
// enabled inbound allow rules of the built-in group, the agent's own rules and block rules
// left out, in listing order;
std::vector<std::string> builtInGroupNames(const std::vector<RuleRecord>& records);
// enabled inbound allow rules that let TCP reach the port (local port any, or a list
// element or range holding it), names beginning with the prefix left out, in listing order;
std::vector<std::string> tcpAllowNames(const std::vector<RuleRecord>& records, int64_t port,
                                       std::string_view excludePrefix);
// the given names whose rules are listed in the other state (each once, in given order);
std::vector<std::string> namesNotInState(const std::vector<RuleRecord>& records,
                                         const std::vector<std::string>& names, bool on);
// the given names that some listed rule carries, in given order.
std::vector<std::string> namesListed(const std::vector<RuleRecord>& records,
                                     const std::vector<std::string>& names);

// The names in order without empty ones and repeats (the first occurrence stays).
std::vector<std::string> uniqueNames(const std::vector<std::string>& names);

}  // namespace qvx
