#include "exemptions/exemptions.h"

#include <optional>
#include <string>

#include "address/intervals.h"
#include "address/non_public.h"
#include "settings/config.h"
#include "util/text.h"

namespace qvx {

namespace {

// The addresses whose leading whole parts a pattern's prefix names ("203.0.11" for
// "203.0.11.*", "2001:db8" for "2001:db8:*"), as the network of those parts; nullopt when
// the prefix is no such run of parts.
std::optional<Ival> leadingParts(std::string_view prefix) {
  bool v6 = prefix.find(':') != std::string_view::npos;
  if (v6) {
    size_t end = prefix.find_last_not_of(':');
    prefix = prefix.substr(0, end == std::string_view::npos ? 0 : end + 1);
  }
  std::vector<std::string> parts = splitAll(prefix, v6 ? ':' : '.');
  const size_t whole = v6 ? 8 : 4;
  if (prefix.empty() || parts.size() > whole) return std::nullopt;
  // "::" stands for as many parts as the address lacks: no count of leading parts.
  for (const auto& part : parts)
    if (part.empty()) return std::nullopt;
  std::string network;
  for (size_t i = 0; i < whole; ++i) {
    if (i) network += v6 ? ":" : ".";
    network += i < parts.size() ? parts[i] : "0";
  }
  // Malformed parts make no address, so no network either.
  return ipInterval(network + "/" + std::to_string(parts.size() * (v6 ? 16 : 8)));
}

// Every address a whitelist pattern covers, as one interval: an address or network, a
// prefix of whole parts, or everything ("*"); nullopt for a pattern that covers no address.
std::optional<Ival> patternInterval(std::string_view pattern) {
  pattern = trimSpace(pattern);
  if (pattern.empty()) return std::nullopt;
  if (pattern.back() == '.' || pattern.back() == '*') {
    size_t keep = pattern.find_last_not_of(".*");
    if (keep == std::string_view::npos) return ipInterval("::/0");
    return leadingParts(pattern.substr(0, keep + 1));
  }
  return ipInterval(pattern);
}

bool anyPatternMatches(const std::optional<std::vector<std::string>>& patterns,
                       std::string_view ip) {
  if (!patterns) return false;
  for (const auto& p : *patterns)
    if (whitelistPatternMatches(p, ip)) return true;
  return false;
}

}  // namespace

bool isPrivateIP(std::string_view ip) {
  auto address = parseAddress(ip);
  return !address || isNonPublic(address->value);
}

bool whitelistPatternMatches(std::string_view pattern, std::string_view ip) {
  pattern = trimSpace(pattern);
  if (pattern.empty()) return false;
  if (pattern == ip) return true;
  std::optional<Ival> range;
  if (pattern.find('/') != std::string_view::npos) {
    range = ipInterval(pattern);
  } else if (pattern.back() == '.' || pattern.back() == '*') {
    size_t keep = pattern.find_last_not_of(".*");
    if (keep == std::string_view::npos) return true;  // "*": every address
    range = leadingParts(pattern.substr(0, keep + 1));
  }
  if (!range || ip.find('/') != std::string_view::npos) return false;
  auto address = ipInterval(ip);
  return address && covers(*range, address->lo);
}

bool isWhitelisted(std::string_view ip) {
  return !ip.empty() && isWhitelisted(ip, loadConfig());
}

bool isWhitelisted(std::string_view ip, const Config& cfg) {
  if (ip.empty()) return false;
  return anyPatternMatches(cfg.banWhitelist, ip) || anyPatternMatches(cfg.allowedIPs, ip);
}

bool networkExempt(std::string_view network, const Config& cfg) {
  auto range = ipInterval(network);
  if (!range || isNonPublic(range->lo) || isNonPublic(range->hi)) return true;
  for (const auto* patterns : {&cfg.banWhitelist, &cfg.allowedIPs}) {
    if (!*patterns) continue;
    for (const auto& p : **patterns) {
      if (trimSpace(p) == "*") return true;
      auto covered = patternInterval(p);
      if (covered && covered->lo.size == range->lo.size && overlaps(*covered, *range)) return true;
    }
  }
  return false;
}

bool banExempt(std::string_view ip, GeoCache& geo) {
  // The region lookup may go to the network, so it comes last.
  return isWhitelisted(ip) || geoWhitelisted(ip, geo);
}

std::set<std::string> lookUpRegions(const std::vector<std::string>& sources, const Config& cfg,
                                    GeoCache& geo, std::stop_token stop) {
  if (!cfg.banGeoWhitelist || cfg.banGeoWhitelist->empty()) return {};
  std::vector<std::string> asked;
  for (const auto& ip : sources)
    if (!isPrivateIP(ip) && !isWhitelisted(ip, cfg)) asked.push_back(ip);
  return geo.lookUpAll(asked, stop, kRegionBudget);
}

}  // namespace qvx
