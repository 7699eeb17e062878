/*
 * Keeps the list of current bans in bans.json and recovers it from the firewall's own rules when
 * the file cannot be decoded. Plain readers take damaged content as an empty list; code about to
 * save must use loadBansToChange, which tells "no bans" from "unknown" so that a save does not
 * wipe bans still in force. A change is a load, an edit and a save under banStoreMutex.
 */
#include "autoban/ban_store.h"

#include <algorithm>
#include <cmath>

#include "address/ip_text.h"
#include "firewall/listing.h"
#include "firewall/names.h"
#include "platform/files.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/saturate.h"
#include "util/text.h"

namespace qvx {

namespace {
std::filesystem::path bansPath() {
  return dataDir() / "bans.json";
}

}  // namespace

// The load and save functions do not take this mutex themselves, so a caller must hold it from
// load to save or lose another thread's change. It is not recursive: calling removeBan while
// holding it would deadlock.
std::mutex& banStoreMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::vector<BanEntry>> readBanStore() {
  // No readable file gives nullopt, whereas a file that was read but not decoded gives an empty
  // list.
  auto text = platform::readFile(bansPath());
  if (!text) return std::nullopt;
  return decodeBans(*text).value_or(std::vector<BanEntry>{});
}

std::vector<BanEntry> bansFromRules(const Json& rows, int64_t until) {
  std::vector<BanEntry> bans;
  if (!rows.is_array()) return bans;
  for (const auto& row : rows) {
    auto name = row.is_object() ? row.find("name") : row.end();
    if (name == row.end() || !name->is_string()) continue;
    std::string_view n = name->get_ref<const std::string&>();
    if (!n.starts_with(kBanRulePrefix)) continue;
    std::string ip(n.substr(kBanRulePrefix.size()));
    // Only a rule named for an address is a ban ("RdpBlock-ICMP-Ping" is not).
    if (!parseAddress(ip)) continue;
    // Several rules may name one address; the first makes the entry and the rest are skipped.
    if (std::none_of(bans.begin(), bans.end(), [&](const BanEntry& b) { return b.ip == ip; }))
      bans.push_back(BanEntry{std::move(ip), until});
  }
  return bans;
}

std::optional<std::vector<BanEntry>> loadBansToChange(int64_t now, bool* rebuilt) {
  if (rebuilt) *rebuilt = false;
  const auto path = bansPath();
  auto text = platform::readFile(path);
  // Without a readable file the list starts empty and the firewall is not consulted.
  if (!text) return std::vector<BanEntry>{};
  if (auto bans = decodeBans(*text)) return bans;
  // The undecodable text is copied aside before the caller can overwrite it, and a failed copy
  // stops the change. Blank text holds nothing to keep and goes straight to the rebuild.
  if (!trimSpace(*text).empty() &&
      !platform::writeFileAtomic(path.parent_path() / "bans.json.bad", *text, false))
    return std::nullopt;
  auto rules = fwBanRules();
  // An empty list here would let the caller save away bans whose rules still stand, so the failure
  // is passed on.
  if (!rules) return std::nullopt;
  if (rebuilt) *rebuilt = true;
  // Only names are taken from the rules, so every rebuilt ban gets one full ban time from now: at
  // now = 1000000 with banMinutes = 60 they all end at 1003600. Saturating arithmetic keeps a huge
  // setting from wrapping into the past.
  return bansFromRules(rules.value(),
                       saturatingAdd(now, saturatingMul(loadConfig().banMinutes, 60)));
}

std::vector<BanEntry> loadBans() {
  return readBanStore().value_or(std::vector<BanEntry>{});
}

Status saveBans(const std::vector<BanEntry>& bans) {
  return platform::writeFileAtomic(bansPath(), encodeBans(bans), false);
}

void removeBan(const std::string& ip) {
  std::lock_guard lock(banStoreMutex());
  auto bans = loadBansToChange(systemClock().unixSeconds());
  // With the store's content unknown, it is left untouched.
  if (!bans) return;
  std::erase_if(*bans, [&](const BanEntry& b) { return b.ip == ip; });
  // Left in the store, the entry only makes its end lift a rule that is gone already.
  (void)saveBans(*bans);
}

bool storeHolds(const std::vector<BanEntry>& bans, std::string_view ip) {
  return std::any_of(bans.begin(), bans.end(), [&](const BanEntry& b) { return b.ip == ip; });
}

}  // namespace qvx
