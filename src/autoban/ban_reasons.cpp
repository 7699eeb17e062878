/*
 * Builds the short reason texts for bans from their counts.
 */
#include "autoban/ban_reasons.h"

#include "util/format.h"

namespace qvx {

std::string failuresReason(int64_t logons, int64_t refusals, int64_t windowMinutes) {
  // Refusals must be strictly more to be named: 3 logons and 5 refusals give "event 140 ×5", but 5
  // and 5 give "4625 ×5" with the window.
  if (refusals > logons) return strf("event 140 ×%d", refusals);
  return strf("4625 ×%d in %d min", logons, windowMinutes);
}

std::string firewallLogReason(int64_t records) {
  return strf("firewall log ×%d", records);
}

std::string cumulativeReason(int64_t failures, int64_t windowHours) {
  return strf("cumulative ×%d in %d h", failures, windowHours);
}

}  // namespace qvx
