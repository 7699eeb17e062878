/*
 * Turns a source's number of earlier bans into the end of its next ban, its failure threshold and
 * the wording of the ban's reason.
 */
#include "autoban/ban_term.h"

#include <algorithm>

#include "util/saturate.h"

namespace qvx {

BanTerm banTerm(const Config& cfg, int64_t priorBans, int64_t now) {
  BanTerm term;
  term.nth = priorBans < INT64_MAX ? std::max<int64_t>(priorBans, 0) + 1 : priorBans;
  const int64_t cap = std::max(cfg.banMaxMinutes, cfg.banMinutes);
  int64_t minutes = cfg.banMinutes;
  // Stopping at the cap keeps the loop short for a huge nth: 60 minutes, factor 2 and cap 200 run
  // 60, 120, 240 and are then cut to 200.
  for (int64_t i = 1; i < term.nth && cfg.banFactor > 1 && minutes < cap; ++i)
    minutes = saturatingMul(minutes, cfg.banFactor);
  minutes = std::min(minutes, cap);
  term.escalated = minutes > cfg.banMinutes;
  term.until = saturatingAdd(now, saturatingMul(minutes, 60));
  return term;
}

int64_t thresholdFor(const Config& cfg, bool bannedBefore) {
  if (bannedBefore && cfg.offenderThreshold > 0)
    return std::min(cfg.offenderThreshold, cfg.threshold);
  return cfg.threshold;
}

std::string ordinal(int64_t n) {
  const int64_t lastTwo = n % 100, last = n % 10;
  const char* suffix = "th";
  // 112 leaves 12 and keeps "th"; 122 leaves 22 and gets "nd".
  if (lastTwo < 11 || lastTwo > 13) {
    if (last == 1) suffix = "st";
    if (last == 2) suffix = "nd";
    if (last == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

std::string repeatOffenderReason(int64_t nth) {
  return "repeat offender, " + ordinal(nth) + " ban";
}

}  // namespace qvx
