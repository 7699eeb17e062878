#pragma once
// An automatic ban (the loop's, the event path's, the penalty for a bad request), made and
// recorded under the ban-store lock.
#include <cstdint>
#include <string>

namespace qvx {

enum class Imposed {
  Banned,         // the rule made and the ban recorded with its end
  AlreadyBanned,  // the store holds the address, or it has a rule: a ban by hand, left as it is
  Failed,         // no rule, or one that could not be recorded and was lifted again
};

// Bans the address (TCP to the port when port > 0, else everything) until `until` (Unix
// seconds) and records it in the store right after its rule is confirmed, so that no rule
// is left without the end that lifts it. A ban the store cannot record would never end: its
// rule is lifted again.
Imposed imposeBan(const std::string& ip, int64_t port, int64_t now, int64_t until);

}  // namespace qvx
