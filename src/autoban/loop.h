#pragma once
// The auto-ban loop: every 30 seconds (counted from the end of the previous cycle) it
// lifts expired automatic bans and, when automatic banning is on, bans the sources that
// reached the thresholds of the short window, the firewall log or the long window.
#include <chrono>
#include <stop_token>

#include "autoban/counters.h"
#include "autoban/geo.h"
#include "util/clock.h"

namespace qvx {

inline constexpr std::chrono::seconds kAutoBanPause{30};

// What a cycle works with besides the firewall and the files.
struct AutoBanContext {
  const Clock& clock;
  CumCounters& counters;
  GeoCache& geo;
};

// One cycle at the clock's current time. Never fails: every failure leaves its step
// without effect (a lift is retried a minute later).
void runAutoBanCycle(const AutoBanContext& ctx);

// The background task: wait, cycle, repeat, until stop is requested.
void autoBanLoop(std::stop_token stop);

}  // namespace qvx
