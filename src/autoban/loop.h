#pragma once
// The auto-ban loop. Failed logons are counted and their sources banned the moment they
// are logged (event_bans.h), where the system lets the agent watch its event logs; every
// 30 seconds (counted from the end of the previous cycle) a cycle lifts expired automatic
// bans and, when automatic banning is on, bans the sources that reached the thresholds of
// the short window, the firewall log or the long window, which also catches what the
// watches missed.
#include <stop_token>
#include <string>

#include "autoban/counters.h"
#include "autoban/event_bans.h"
#include "autoban/spent_evidence.h"
#include "exemptions/geo.h"
#include "util/clock.h"

namespace qvx {

// What a cycle works with besides the firewall and the files.
struct AutoBanContext {
  const Clock& clock;
  CumCounters& counters;
  GeoCache& geo;
  SpentEvidence& spent;
  // The bans at the event, when they run beside the cycle: the cycle decides under their
  // lock and tells them what it read.
  EventBans* events = nullptr;
  // Asked to stop: no further ban is started.
  std::stop_token stop = {};
};

// One cycle at the clock's current time. Never fails: every failure leaves its step
// without effect (a lift is retried a minute later).
void runAutoBanCycle(const AutoBanContext& ctx);

// The background task: watch, wait, cycle, repeat, until stop is requested. The period is
// 30 s; QVX_AUTOBAN_PERIOD_MS (at least 200) shortens it, for tests and demonstrations.
void autoBanLoop(std::stop_token stop);

// Whether failed logons can be counted as they are logged here; the reason when not.
bool eventBansAvailable(std::string& whyNot);

}  // namespace qvx
