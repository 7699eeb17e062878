// The penalty for a rejected legacy bandwidth request.
#include <mutex>

#include "autoban/ban_store.h"
#include "autoban/exemptions.h"
#include "control/server.h"
#include "core/config.h"
#include "firewall/changes.h"

namespace qvx {

void Server::punishBW(const std::string& host) {
  if (isPrivateIP(host) || banExempt(host)) return;
  // One penalty at a time per source: a flood of wrong lines from one address must not
  // start a ban, a rule and a store rewrite for every line.
  {
    std::lock_guard lock(punishMu_);
    if (!punishing_.insert(host).second) return;
  }
  struct Done {
    Server& s;
    const std::string& host;
    ~Done() {
      std::lock_guard lock(s.punishMu_);
      s.punishing_.erase(host);
    }
  } done{*this, host};
  {
    std::lock_guard lock(banStoreMutex());
    if (storeHolds(loadBans(), host)) return;  // already banned
  }
  Config cfg = loadConfig();
  if (!fwBan(host, 0)) return;
  std::lock_guard lock(banStoreMutex());
  auto bans = loadBansToChange(clock_.unixSeconds());
  if (!bans || storeHolds(*bans, host)) return;
  bans->push_back(BanEntry{host, clock_.unixSeconds() + cfg.banMinutes * 60});
  saveBans(*bans);
}

}  // namespace qvx
