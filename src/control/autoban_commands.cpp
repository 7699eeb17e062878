#include "control/autoban_commands.h"

#include <map>
#include <unordered_set>

#include "autoban/ban_store.h"
#include "autoban/counters.h"
#include "autoban/loop.h"
#include "autoban/offenders.h"
#include "control/args.h"
#include "events/security_log.h"
#include "exec/native.h"
#include "exec/powershell.h"
#include "firewall/listing.h"
#include "rdp/port.h"
#include "reports/fwlog.h"
#include "util/saturate.h"
#include "util/text.h"

namespace qvx {

namespace {

std::string joined(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
  return out;
}

std::vector<std::string> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
    std::string_view piece = trimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

OrderedJson countsJson(const std::map<std::string, int64_t>& counts) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [ip, n] : counts) out[ip] = n;
  return out;
}

OrderedJson bansJson(const std::optional<std::vector<BanEntry>>& bans) {
  if (!bans) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& b : *bans) out.push_back(OrderedJson{{"ip", b.ip}, {"until", b.until}});
  return out;
}

// A remote-address element as the firewall prints a single address back: netsh writes
// "a.b.c.d/32", "x::y/128" or the range "x-x"; the ban store holds the bare address.
std::string singleAddress(std::string_view element) {
  for (std::string_view suffix : {"/32", "/128"})
    if (element.ends_with(suffix))
      return std::string(element.substr(0, element.size() - suffix.size()));
  size_t dash = element.find('-');
  if (dash != std::string_view::npos && element.substr(0, dash) == element.substr(dash + 1))
    return std::string(element.substr(0, dash));
  return std::string(element);
}

OrderedJson portRulesJson(const std::vector<PortRule>& rules) {
  OrderedJson out = OrderedJson::array();
  for (const auto& r : rules)
    out.push_back(OrderedJson{{"action", r.action}, {"enabled", r.enabled}, {"name", r.name}});
  return out;
}

}  // namespace

std::vector<std::string> splitWhitelist(std::string_view text) {
  return splitAt(text, "\n ,;\t");
}

std::vector<std::string> splitGeoWhitelist(std::string_view text) {
  return splitAt(text, ",;\n");
}

namespace {

// The eleven first settings keys, in ascending order.
Json baseSettingsJson(const Config& cfg) {
  return Json{{"allowLegacyBW", cfg.allowLegacyBW}, {"banByFwLog", cfg.banByFwLog.value_or(true)},
              {"banMinutes", cfg.banMinutes},       {"cumBan", cfg.cumBanEnabled.value_or(true)},
              {"cumThreshold", cfg.cumThreshold},   {"cumWindowHours", cfg.cumWindowHours},
              {"enabled", cfg.autoBanEnabled},      {"geoWhitelist", joined(cfg.banGeoWhitelist)},
              {"threshold", cfg.threshold},         {"whitelist", joined(cfg.banWhitelist)},
              {"windowMin", cfg.windowMin}};
}

// The later settings, after the first eleven in this order.
void addLaterSettings(OrderedJson& out, const Config& cfg) {
  out["banFactor"] = cfg.banFactor;
  out["banMaxMinutes"] = cfg.banMaxMinutes;
  out["offenderThreshold"] = cfg.offenderThreshold;
  out["banV6Prefix"] = cfg.banV6Prefix;
  out["banV6Spread"] = cfg.banV6Spread;
}

}  // namespace

OrderedJson autobanSettingsJson(const Config& cfg) {
  OrderedJson out;
  const Json base = baseSettingsJson(cfg);
  for (const auto& [key, value] : base.items()) out[key] = value;
  addLaterSettings(out, cfg);
  return out;
}

Config applyAutobanSettings(Config cfg, std::string_view rawArgs) {
  ValueArgs args(rawArgs);
  cfg.autoBanEnabled = args.boolean("enabled", cfg.autoBanEnabled);
  cfg.allowLegacyBW = args.boolean("allowLegacyBW", cfg.allowLegacyBW);
  if (const Json* v = args.value("cumBan"); v && v->is_boolean())
    cfg.cumBanEnabled = v->get<bool>();
  if (const Json* v = args.value("banByFwLog"); v && v->is_boolean())
    cfg.banByFwLog = v->get<bool>();
  cfg.threshold = args.number("threshold", cfg.threshold);
  cfg.windowMin = args.number("windowMin", cfg.windowMin);
  cfg.banMinutes = args.number("banMinutes", cfg.banMinutes);
  cfg.cumThreshold = args.number("cumThreshold", cfg.cumThreshold);
  cfg.cumWindowHours = args.number("cumWindowHours", cfg.cumWindowHours);
  cfg.banFactor = args.number("banFactor", cfg.banFactor);
  cfg.banMaxMinutes = args.number("banMaxMinutes", cfg.banMaxMinutes);
  cfg.offenderThreshold = args.number("offenderThreshold", cfg.offenderThreshold);
  cfg.banV6Prefix = args.number("banV6Prefix", cfg.banV6Prefix);
  cfg.banV6Spread = args.number("banV6Spread", cfg.banV6Spread);
  if (const Json* v = args.value("whitelist"); v && v->is_string())
    cfg.banWhitelist = splitWhitelist(v->get_ref<const std::string&>());
  if (const Json* v = args.value("geoWhitelist"); v && v->is_string())
    cfg.banGeoWhitelist = splitGeoWhitelist(v->get_ref<const std::string&>());
  return cfg;
}

Result<OrderedJson> autobanSet(std::string_view rawArgs) {
  Config cfg = applyAutobanSettings(loadConfig(), rawArgs);
  if (Status s = saveConfig(cfg); !s) return Error{s.error()};
  return autobanSettingsJson(cfg);
}

OrderedJson orphanBans(const Result<OrderedJson>& rules, const std::vector<BanEntry>& bans) {
  std::unordered_set<std::string> covered;
  if (rules && rules.value().is_array()) {
    for (const auto& row : rules.value()) {
      auto remote = row.is_object() ? row.find("remote") : row.end();
      if (remote == row.end() || !remote->is_string()) continue;
      for (const auto& piece : splitAll(remote->get_ref<const std::string&>(), ','))
        covered.insert(singleAddress(trimSpace(piece)));
    }
  }
  OrderedJson orphans = OrderedJson::array();
  for (const auto& ban : bans)
    if (!covered.count(ban.ip)) orphans.push_back(ban.ip);
  return orphans.empty() ? OrderedJson(nullptr) : orphans;
}

Json envInfo() {
  std::string probe =
      runNative("powershell", {"-NoProfile", "-Command", std::string(kNetSecurityProbe)});
  return Json{{"netSecurity", toLowerAscii(probe).find("yes") != std::string::npos},
              {"osVer", runNative("cmd", {"/c", "ver"})},
              {"psVer", std::string(trimSpace(psMust("$PSVersionTable.PSVersion.ToString()")))}};
}

Json fwProfilesSummary() {
  return profilesJson(fwProfiles());
}

OrderedJson autobanScan() {
  Config cfg = loadConfig();
  // The first keys in ascending order as ever. The report is built as it is sent: at
  // 10,000 bans its rows are megabytes, not to be converted from one JSON type to another.
  std::map<std::string, OrderedJson> sorted;
  const Json base = baseSettingsJson(cfg);
  for (const auto& [key, value] : base.items())
    if (key != "allowLegacyBW") sorted[key] = value;
  int rdpPort = rdpPortGet();
  sorted["rdpPort"] = rdpPort;
  const int64_t window = saturatingMul(cfg.windowMin, 60);
  sorted["by4625"] = countsJson(scan4625Since(window));
  OrderedJson by140 = countsJson(scanRdpFailuresSince(window));
  sorted["byCum"] = countsJson(cumSnapshot());
  sorted["byFwLog"] = countsJson(fwLogRateEx(rdpPort, cfg.windowMin, true));
  sorted["fwLogLast"] = fwLogLastTime();
  sorted["fwLogPath"] = fwLogPath();
  const auto bans = readBanStore();
  sorted["bans"] = bansJson(bans);
  sorted["profiles"] = fwProfilesSummary();
  // One listing for the ban rules, the orphans and the agent's port.
  auto rules = fwBanAndPortRules(loadConfig().port);
  sorted["orphanBans"] = orphanBans(rules.banRules, bans.value_or(std::vector<BanEntry>{}));
  sorted["banRules"] = rules.banRules ? std::move(rules.banRules).value() : OrderedJson::array();
  sorted["env"] = envInfo();
  sorted["agentPortRules"] = portRulesJson(rules.portRules);
  // An ordered object copies its entries, values and all, each time it grows (its keys are
  // const, so they are never moved): room for every key first.
  OrderedJson ordered = OrderedJson::object();
  ordered.get_ref<OrderedJson::object_t&>().reserve(sorted.size() + 16);
  for (auto& [key, value] : sorted) ordered[key] = std::move(value);
  // The later additions after them.
  ordered["by140"] = std::move(by140);
  std::string whyNot;
  ordered["eventWatch"] = eventBansAvailable(whyNot)
                              ? std::string("可用")
                              : "不可用 (" + whyNot + "), 自动封禁每 30 秒检查一次";
  addLaterSettings(ordered, cfg);
  ordered["offenders"] = offenderHistory().size(systemClock().unixSeconds());
  return ordered;
}

}  // namespace qvx
