#include "autoban/exemptions.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "rdp/intervals.h"
#include "util/text.h"

namespace qvx {

namespace {

// A decimal integer at the front of s, after any blanks and an optional sign; s is
// advanced past it.
std::optional<int64_t> scanInt(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (i == digits) return std::nullopt;
  s.remove_prefix(i);
  return negative ? -v : v;
}

// "172.%d.%d" with the first number from 16 to 31; whatever follows is ignored.
bool private172(std::string_view ip) {
  if (!ip.starts_with("172.")) return false;
  ip.remove_prefix(4);
  auto second = scanInt(ip);
  if (!second || !ip.starts_with(".")) return false;
  ip.remove_prefix(1);
  return scanInt(ip) && *second >= 16 && *second <= 31;
}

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

bool anyPatternMatches(const std::optional<std::vector<std::string>>& patterns,
                       std::string_view ip) {
  if (!patterns) return false;
  for (const auto& p : *patterns)
    if (whitelistPatternMatches(p, ip)) return true;
  return false;
}

}  // namespace

bool isPrivateIP(std::string_view ip) {
  if (ip.empty() || ip == "127.0.0.1" || ip == "::1" || ip == "-") return true;
  for (std::string_view prefix : {"10.", "192.168.", "127.", "169.254.", "fe80:"})
    if (ip.starts_with(prefix)) return true;
  return private172(ip);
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

bool banExempt(std::string_view ip, GeoCache& geo) {
  // The region lookup may go to the network, so it comes last.
  return isWhitelisted(ip) || geoWhitelisted(ip, geo);
}

}  // namespace qvx
