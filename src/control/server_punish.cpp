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
  Config cfg = loadConfig();
  if (!fwBan(host, 0)) return;
  std::lock_guard lock(banStoreMutex());
  auto bans = loadBans();
  bans.push_back(BanEntry{host, clock_.unixSeconds() + cfg.banMinutes * 60});
  saveBans(bans);
}

}  // namespace qvx
