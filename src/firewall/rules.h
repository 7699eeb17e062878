#pragma once
// What the listings report about rules and profiles.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace qvx {

// One inbound rule that opens ports, as fw.list reports it.
struct FwRule {
  std::string name;
  std::string group;    // empty when the rule has none
  std::string profile;  // in the platform's wording
  std::string proto;    // TCP or UDP
  std::string port;     // numbers and ranges joined by ","
  bool enabled = false;
  bool operator==(const FwRule&) const = default;
};

// The JSON record of a rule: name, group, profile, proto, port, enabled in that order.
OrderedJson fwRuleJson(const FwRule& rule);
OrderedJson fwRulesJson(const std::vector<FwRule>& rules);

// The on/off state of one firewall profile.
struct ProfileState {
  std::string name;
  bool enabled = false;
  bool operator==(const ProfileState&) const = default;
};

// Profile rows as the command table sends them: {"enabled", "name"}.
Json profilesJson(const std::vector<ProfileState>& profiles);

// An inbound rule that names a given local port.
struct PortRule {
  std::string name;
  std::string action;
  bool enabled = false;
  bool operator==(const PortRule&) const = default;
};

// Rows of the ban views: a JSON array of objects, or null when a netsh listing found no
// ban rule (an empty PowerShell listing is an empty array).
using RowList = Json;

// Parsers of the JSON that the listing scripts print; nullopt when the text is not a JSON
// array of rows of the right shape.
std::optional<std::vector<FwRule>> parseFwRules(std::string_view json);
std::optional<RowList> parseRowObjects(std::string_view json);
std::optional<RowList> parseTextRows(std::string_view json);
std::optional<std::vector<ProfileState>> parseProfiles(std::string_view json);
std::optional<std::vector<PortRule>> parsePortRules(std::string_view json);

}  // namespace qvx
