/*
 * Carries out ban orders as one transaction over the firewall and the ban store. Under the store's
 * lock, orders already covered are set aside, the rest go to the firewall grouped by port, and the
 * store is written once for all the rules made. Only after that write are the bans counted in the
 * offender history and logged, so neither records a ban that was rolled back.
 */
#include "autoban/impose.h"

#include <map>
#include <mutex>
#include <unordered_set>

#include "address/v6_network.h"
#include "autoban/ban_log.h"
#include "autoban/ban_store.h"
#include "autoban/ban_term.h"
#include "autoban/offenders.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"

namespace qvx {

namespace {

// The term of a source's next ban, and what the trail says it was given for.
struct Planned {
  BanTerm term;
  std::string reason;
};

// Reads the history before noteMade adds this ban to it; the other way round, a first ban would
// count itself as an earlier one.
Planned plan(const BanOrder& order, const Config& cfg, int64_t now) {
  auto prior = offenderHistory().find(order.ip, now);
  Planned p{banTerm(cfg, prior ? prior->bans : 0, now), order.reason};
  if (p.term.nth > 1) p.reason += (p.reason.empty() ? "" : ", ") + repeatOffenderReason(p.term.nth);
  return p;
}

void noteMade(const BanOrder& order, const Planned& p, int64_t now) {
  offenderHistory().recordBan(order.ip, now, p.term.until);
  const bool network = order.ip.find('/') != std::string::npos;
  // A network is logged as such even when its term is escalated.
  const BanAction action = network            ? BanAction::NetworkBan
                           : p.term.escalated ? BanAction::Escalate
                                              : BanAction::Ban;
  logBanAction({action, order.ip, banRuleName(order.ip), p.term.until, p.reason}, now);
}

// The firewall's answer for each address of one port: one change alone, or many at once.
std::vector<Result<bool>> banNew(const std::vector<std::string>& ips, int64_t port) {
  if (ips.size() == 1) return {fwBanNew(ips[0], port)};
  return fwBanNewMany(ips, port);
}

}  // namespace

Imposed imposeBan(const BanOrder& order, const Config& cfg, int64_t now) {
  return imposeBans({order}, cfg, now)[0];
}

std::vector<Imposed> imposeBans(const std::vector<BanOrder>& orders, const Config& cfg,
                                int64_t now) {
  // Each outcome starts as Failed, so the early returns below need to set nothing.
  std::vector<Imposed> outcome(orders.size(), Imposed::Failed);
  std::lock_guard lock(banStoreMutex());
  auto store = loadBansToChange(now);
  if (!store) return outcome;
  std::unordered_set<std::string> stored;
  std::vector<std::string> networks;  // a network banned holds its addresses' bans
  for (const auto& ban : *store) {
    stored.insert(ban.ip);
    if (ban.ip.find('/') != std::string::npos) networks.push_back(ban.ip);
  }
  auto inBannedNetwork = [&](const std::string& ip) {
    for (const auto& n : networks)
      if (networkHolds(n, ip)) return true;
    return false;
  };

  // The orders to carry out, by port, each address once.
  std::map<int64_t, std::vector<size_t>> byPort;
  for (size_t i = 0; i < orders.size(); ++i) {
    if (stored.count(orders[i].ip) || inBannedNetwork(orders[i].ip)) {
      outcome[i] = Imposed::AlreadyBanned;
      continue;
    }
    // Marked when accepted, not when banned: of two orders for the same address in one call, the
    // second is AlreadyBanned without reaching the firewall.
    stored.insert(orders[i].ip);
    byPort[orders[i].port].push_back(i);
  }
  std::vector<std::pair<size_t, Planned>> made;
  for (const auto& [port, indices] : byPort) {
    std::vector<std::string> ips;
    for (size_t i : indices) ips.push_back(orders[i].ip);
    auto answers = banNew(ips, port);
    for (size_t k = 0; k < indices.size(); ++k) {
      const size_t i = indices[k];
      if (!answers[k]) continue;
      // An error leaves the order Failed; false means a rule was there before. Such a rule gets no
      // store entry, so no expiry is set for a ban this call did not make.
      if (!answers[k].value()) {
        outcome[i] = Imposed::AlreadyBanned;
        continue;
      }
      Planned p = plan(orders[i], cfg, now);
      store->push_back(BanEntry{orders[i].ip, p.term.until});
      made.emplace_back(i, std::move(p));
    }
  }
  if (made.empty()) return outcome;
  // A ban the store cannot record would never end: its rule is lifted again.
  if (!saveBans(*store)) {
    for (const auto& [i, p] : made) (void)fwUnban(orders[i].ip);
    return outcome;
  }
  for (const auto& [i, p] : made) {
    outcome[i] = Imposed::Banned;
    noteMade(orders[i], p, now);
  }
  offenderHistory().saveIfChanged(now);
  return outcome;
}

}  // namespace qvx
