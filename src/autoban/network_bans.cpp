/*
 * Replaces many single IPv6 bans in one network by a ban of the network itself. networksReached
 * groups the stored bans by prefix and keeps the groups that are large and recent enough;
 * banNetworks imposes a ban on each that is neither stored nor exempt, then liftCovered removes
 * the single bans. The network's rule comes first, so its addresses are not left unblocked in
 * between.
 */
#include "autoban/network_bans.h"

#include <mutex>

#include "address/v6_network.h"
#include "autoban/ban_log.h"
#include "autoban/impose.h"
#include "exemptions/exemptions.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "util/format.h"
#include "util/saturate.h"

namespace qvx {

std::map<std::string, std::vector<std::string>> networksReached(const std::vector<BanEntry>& store,
                                                                const Config& cfg, int64_t now,
                                                                OffenderHistory& history) {
  std::map<std::string, std::vector<std::string>> reached;
  if (cfg.banV6Prefix == 0) return reached;
  const int64_t since = saturatingAdd(now, -saturatingMul(cfg.windowMin, 60));
  std::map<std::string, std::vector<std::string>> members;
  for (const auto& ban : store) {
    auto network = v6NetworkOf(ban.ip, int(cfg.banV6Prefix));
    if (!network) continue;
    auto record = history.find(ban.ip, now);
    // Counts addresses whose last offence is recent, not all that are still banned: with windowMin
    // 10 and now 100000, an offence at 99400 counts and one at 99399 does not.
    if (record && record->lastOffence >= since) members[*network].push_back(ban.ip);
  }
  for (auto& [network, ips] : members)
    if (int64_t(ips.size()) >= cfg.banV6Spread) reached.emplace(network, std::move(ips));
  return reached;
}

namespace {

// Lifts the single bans a network now covers: its rule blocks them all.
void liftCovered(const std::string& network, int64_t now) {
  // Taken only after imposeBan has released the same mutex; the store is loaded afresh because
  // imposeBan has added the network to it.
  std::lock_guard lock(banStoreMutex());
  auto store = loadBansToChange(now);
  if (!store) return;
  std::vector<BanEntry> kept;
  for (auto& ban : *store) {
    bool lift = ban.ip != network && networkHolds(network, ban.ip);
    // If the rule cannot be removed, the entry stays in the store with its old end.
    if (lift && fwUnban(ban.ip)) {
      logBanAction({BanAction::Lift, ban.ip, banRuleName(ban.ip), 0, "covered by " + network}, now);
      continue;
    }
    kept.push_back(std::move(ban));
  }
  (void)saveBans(kept);
}

}  // namespace

std::vector<std::string> banNetworks(const Config& cfg, int64_t port, int64_t now) {
  std::vector<std::string> banned;
  if (cfg.banV6Prefix == 0) return banned;
  const auto store = loadBans();
  for (const auto& [network, ips] : networksReached(store, cfg, now, offenderHistory())) {
    if (storeHolds(store, network) || networkExempt(network, cfg)) continue;
    const std::string reason =
        strf("%d addresses of %s in %d min", ips.size(), network, cfg.windowMin);
    if (imposeBan({network, port, reason}, cfg, now) != Imposed::Banned) continue;
    liftCovered(network, now);
    banned.push_back(network);
  }
  return banned;
}

}  // namespace qvx
