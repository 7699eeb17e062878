#pragma once
// The listings read from netsh output: pure functions over parsed rule records and the
// profile dump.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/native.h"
#include "firewall/rules.h"

namespace qvx {

// Inbound allow TCP/UDP rules whose local ports are numbers, lists or ranges.
std::vector<FwRule> fwRulesFromRecords(const std::vector<RuleRecord>& records);

// Rules named RdpBlock-* as ban rule rows, keys in ascending order as in the PowerShell
// rows; null when there is none. Built in order: a report of thousands of rows is not
// converted again.
OrderedJson banRulesFromRecords(const std::vector<RuleRecord>& records);

// Ban list rows {"ip", "name"} from ban rule rows, the ip being the name without its
// prefix; null when there is none.
RowList banListFromRules(const RowList& banRules);

// The states of the state lines of "netsh advfirewall show allprofiles", in order.
std::vector<bool> profileStateLines(std::string_view output);
// Domain, Private and Public from that output: the n-th state line gives the n-th
// profile, off when fewer were found.
std::vector<ProfileState> profileStatesFromOutput(std::string_view output);

// Names of enabled inbound allow rules that open the port (or any port to TCP), leaving
// out names beginning with the prefix (no exclusion when it is empty).
std::vector<std::string> allowRulesForPort(const std::vector<RuleRecord>& records, int64_t port,
                                           std::string_view excludePrefix);

// Inbound rules whose local port list holds the port as an element, ban rules left out: they
// name addresses, not the agent's port.
std::vector<PortRule> portRulesFromRecords(const std::vector<RuleRecord>& records, int64_t port);

// Whether a local-port list holds the port, as an element or in a range low-high.
bool portListHolds(std::string_view ports, int64_t port);

// "Domain=true, Private=true, Public=false".
std::string profileStatesLine(const std::vector<ProfileState>& profiles);

}  // namespace qvx
