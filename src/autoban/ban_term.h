#pragma once
// How long an automatic ban lasts and how many failures it takes, for first and repeat
// offenders.
#include <cstdint>
#include <string>

#include "settings/config.h"

namespace qvx {

struct BanTerm {
  int64_t until = 0;       // Unix seconds
  int64_t nth = 1;         // the source's how-many-th ban this is
  bool escalated = false;  // longer than banMinutes
};

// The n-th ban (priorBans + 1) lasts banMinutes × banFactor^(n-1) minutes, capped at
// banMaxMinutes but never shorter than banMinutes; every step saturates.
BanTerm banTerm(const Config& cfg, int64_t priorBans, int64_t now);

// The failures in the short window that ban a source: offenderThreshold for a source
// banned before when that is set and lower, else threshold.
int64_t thresholdFor(const Config& cfg, bool bannedBefore);

// "1st", "2nd", "3rd", "4th", "11th", "22nd", ...
std::string ordinal(int64_t n);

// "repeat offender, 3rd ban"
std::string repeatOffenderReason(int64_t nth);

}  // namespace qvx
