#include "autoban/impose.h"

#include <mutex>

#include "autoban/ban_store.h"
#include "firewall/changes.h"

namespace qvx {

Imposed imposeBan(const std::string& ip, int64_t port, int64_t now, int64_t until) {
  std::lock_guard lock(banStoreMutex());
  auto store = loadBansToChange(now);
  if (!store) return Imposed::Failed;
  if (storeHolds(*store, ip)) return Imposed::AlreadyBanned;
  auto made = fwBanNew(ip, port);
  if (!made) return Imposed::Failed;
  if (!made.value()) return Imposed::AlreadyBanned;
  store->push_back(BanEntry{ip, until});
  if (saveBans(*store)) return Imposed::Banned;
  (void)fwUnban(ip);
  return Imposed::Failed;
}

}  // namespace qvx
