#pragma once
// The auto-ban loop: every 30 seconds (counted from the end of the previous cycle) it
// lifts expired automatic bans and, when automatic banning is on, bans the sources that
// reached the thresholds of the short window, the firewall log or the long window.
#include <chrono>
#include <stop_token>
#include <string>

#include "autoban/counters.h"
#include "autoban/geo.h"
#include "autoban/spent_evidence.h"
#include "util/clock.h"

namespace qvx {

// What a cycle works with besides the firewall and the files.
struct AutoBanContext {
  const Clock& clock;
  CumCounters& counters;
  GeoCache& geo;
  SpentEvidence& spent;
};

// One cycle at the clock's current time. Never fails: every failure leaves its step
// without effect (a lift is retried a minute later).
void runAutoBanCycle(const AutoBanContext& ctx);

// The background task: wait, cycle, repeat, until stop is requested. A cycle comes early
// when a failed logon is logged (where the system lets the agent watch its event logs).
void autoBanLoop(std::stop_token stop);

// Whether new failed logons can bring a cycle forward here; the reason when not.
bool earlyWakeAvailable(std::string& whyNot);

}  // namespace qvx
