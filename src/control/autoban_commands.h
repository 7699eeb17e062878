#pragma once
// The manager's view of automatic banning: the settings it may change, and one
// diagnostic report of everything the auto-ban loop works from.
#include <string>
#include <string_view>
#include <vector>

#include "autoban/ban_store.h"
#include "firewall/rules.h"
#include "settings/config.h"
#include "util/json.h"
#include "util/result.h"

namespace qvx {

// The settings of a configuration record: the eleven first keys in ascending order, then
// the repeat-offender and IPv6-network keys (banFactor, banMaxMinutes, offenderThreshold,
// banV6Prefix, banV6Spread).
OrderedJson autobanSettingsJson(const Config& cfg);

// The record with the settings of a request's args applied: booleans and numbers
// (truncated toward zero) of the right JSON type, "whitelist" split at line feeds,
// blanks, ",", ";" and tabs, "geoWhitelist" at ",", ";" and line feeds only. Keys that
// are missing or of another type, and args that are not an object, change nothing.
Config applyAutobanSettings(Config cfg, std::string_view rawArgs);

std::vector<std::string> splitWhitelist(std::string_view text);
std::vector<std::string> splitGeoWhitelist(std::string_view text);

// autoban.set: applies, saves, and answers the record as saved; fails when it could not be
// saved.
Result<OrderedJson> autobanSet(std::string_view rawArgs);

// autoban.scan's report: the settings and, gathered live, the Security-log, long-window
// and firewall-log counts, the ban store and rules, the profiles and the environment, keys
// in ascending order; then "by140", the Remote Desktop refusals per source, and
// "eventWatch", whether failed logons are counted as they are logged, the repeat-offender
// and IPv6-network settings and "offenders", how many sources the offender history holds.
OrderedJson autobanScan();

// The stored bans that no ban rule of the listing covers (every one when the rules could
// not be listed); null when there are none.
OrderedJson orphanBans(const Result<OrderedJson>& rules, const std::vector<BanEntry>& bans);
// The OS and PowerShell versions and a fresh probe of the firewall cmdlets.
Json envInfo();
// The profile rows, or null.
Json fwProfilesSummary();

}  // namespace qvx
