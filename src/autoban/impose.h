#pragma once
// An automatic ban (the loop's, the event path's, the penalty for a bad request), made and
// recorded under the ban-store lock, with its term from the offender history and a line in
// the audit trail.
#include <cstdint>
#include <string>
#include <vector>

#include "settings/config.h"

namespace qvx {

enum class Imposed {
  Banned,         // the rule made and the ban recorded with its end
  AlreadyBanned,  // the store holds the address, or it has a rule: a ban by hand, left as it is
  Failed,         // no rule, or one that could not be recorded and was lifted again
};

struct BanOrder {
  std::string ip;
  int64_t port = 0;    // TCP to this local port when > 0, else everything
  std::string reason;  // what the ban is given for, as the trail names it
};

// Bans the address for its term (banTerm of the source's earlier bans) and records it in
// the store right after its rule is confirmed, so that no rule is left without the end that
// lifts it. A ban the store cannot record would never end: its rule is lifted again. A ban
// made is counted in the offender history and written to the trail.
Imposed imposeBan(const BanOrder& order, const Config& cfg, int64_t now);

// The same for many addresses at once: one run of the firewall tool and one read-back for
// all of them, one store write. The outcome of each order, in order.
std::vector<Imposed> imposeBans(const std::vector<BanOrder>& orders, const Config& cfg,
                                int64_t now);

}  // namespace qvx
