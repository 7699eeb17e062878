#pragma once
// What the audit trail says a ban was given for.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvx {

// "4625 ×7 in 10 min", or "event 140 ×5" when Remote Desktop's refusals counted more.
std::string failuresReason(int64_t logons, int64_t refusals, int64_t windowMinutes);
// "firewall log ×12"
std::string firewallLogReason(int64_t records);
// "cumulative ×20 in 24 h"
std::string cumulativeReason(int64_t failures, int64_t windowHours);
// The penalty for a refused legacy bandwidth request.
inline constexpr std::string_view kLegacyRequestReason = "legacy request";

}  // namespace qvx
