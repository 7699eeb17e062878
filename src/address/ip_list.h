#pragma once
// The operator's address lists and what the firewall prints back: splitting, validating,
// filtering and comparing.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qvx {

// Fields of an operator's list: cut at runs of tab, LF, CR, blank, ",", ";", "，" and
// "；", each trimmed of white space, empty ones dropped.
std::vector<std::string> splitIPFields(std::string_view text);

// A single IPv4 or IPv6 address, or such an address with "/" and a prefix length.
bool validIPOrCIDR(std::string_view text);

// The valid fields in order of first occurrence (repeats of the same text skipped), or the
// error naming the first invalid field. An empty or blank text is an empty list.
Result<std::vector<std::string>> parseIPList(std::string_view text);

// The fields that denote addresses, as entries or in the forms the firewall prints them
// (single addresses with /32 or /128, IPv4 networks with a dotted mask, ranges lo-hi),
// repeats of the same text skipped; the rest dropped silently.
std::vector<std::string> filterIPList(std::string_view text);

// The wanted entries, as written and in their order, that nothing present stands for: a
// present element stands for an entry when it is the same text ignoring case or denotes
// the same addresses (so 1.2.3.4 is present as 1.2.3.4/32 or 1.2.3.4-1.2.3.4, and
// 10.0.0.0/8 as 10.0.0.0/255.0.0.0).
std::vector<std::string> missingFrom(const std::vector<std::string>& present,
                                     const std::vector<std::string>& wanted);

// Cut at commas, trimmed, empty ones dropped.
std::vector<std::string> splitAddrElems(std::string_view text);
// Cut at line feeds, trimmed (carriage returns too), empty ones dropped.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace qvx
