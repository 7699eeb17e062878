#pragma once
// Which source addresses may be banned.
#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "exemptions/geo.h"

namespace qvx {

struct Config;

// Text that is no single address (the placeholders "" and "-" for a missing one among
// them) and the addresses isNonPublic names: never banned, never counted. The text is
// taken as is, not trimmed.
bool isPrivateIP(std::string_view ip);

// Whether one whitelist pattern covers the address: the exact text; for a pattern ending in
// "." or "*", the addresses whose leading whole parts are the ones it names (every address
// for "*"); for a network "address/length", exactly its addresses, IPv4 or IPv6.
bool whitelistPatternMatches(std::string_view pattern, std::string_view ip);

// Whether banWhitelist or allowedIPs of the configuration covers the address.
bool isWhitelisted(std::string_view ip);
// The same against settings already loaded, for callers that test many addresses.
bool isWhitelisted(std::string_view ip, const Config& cfg);

// Whether an IPv6 network may not be banned as a whole: an entry of banWhitelist or
// allowedIPs covers any address in it, or it reaches into the non-public ranges. (Regions
// are known per address only; the addresses a network ban is made of were each judged.)
bool networkExempt(std::string_view network, const Config& cfg);

// Whether the address is exempt from bans: the address lists, then the region whitelist
// through that cache (isPrivateIP is tested apart).
bool banExempt(std::string_view ip, GeoCache& geo = geoCache());

// The longest the auto-ban side waits for the regions of the sources it judges at once.
inline constexpr std::chrono::seconds kRegionBudget{15};

// Looks up the regions of the sources the auto-ban side may ban, side by side within
// kRegionBudget and never after a stop request, so that mayAutoBan then answers from the
// cache; the sources whose region is still unknown come back. Nothing is asked while no
// region is whitelisted, or for a source the address lists exempt anyway.
std::set<std::string> lookUpRegions(const std::vector<std::string>& sources, const Config& cfg,
                                    GeoCache& geo, std::stop_token stop = {});

// Whether the auto-ban side may ban the source: neither private nor exempt.
inline bool mayAutoBan(std::string_view ip, GeoCache& geo) {
  return !isPrivateIP(ip) && !banExempt(ip, geo);
}

}  // namespace qvx
