// The penalty for a rejected legacy bandwidth request.
#include <mutex>

#include "autoban/ban_reasons.h"
#include "autoban/impose.h"
#include "control/server.h"
#include "exemptions/exemptions.h"
#include "settings/config.h"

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
  const int64_t now = clock_.unixSeconds();
  (void)imposeBan({host, 0, std::string(kLegacyRequestReason)}, loadConfig(), now);
}

}  // namespace qvx
