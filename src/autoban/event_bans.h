#pragma once
// Bans at the event. The event watch hands over each failed logon (4625) and Remote
// Desktop refusal (140) as it is logged; each is counted per source against the short
// window in memory and a source that reaches the threshold is banned at once, with the
// loop's exemptions, without scanning a log or starting a script. Likewise the firewall
// log the moment it grows. The cycle keeps expiry, the long window and a full scan for
// what the watches miss (events logged while the agent was stopped); both share what the
// bans were given for, and the cycle decides under decisionMutex, so no failures lead to two
// bans.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "autoban/counters.h"
#include "autoban/spent_evidence.h"
#include "events/security_log.h"
#include "exemptions/geo.h"
#include "reports/fwlog.h"
#include "settings/config.h"
#include "util/clock.h"

namespace qvx {

class EventBans {
 public:
  EventBans(const Clock& clock, CumCounters& counters, GeoCache& geo, SpentEvidence& spent);

  // No ban is started from now on: a watch's thread that is busy banning returns soon, so
  // that the service stops at once.
  void stop() { stopping_ = true; }

  // Newly logged events, one <Event> document each (from the event watch's thread).
  void onEvents(const std::vector<std::string>& events);
  // The firewall log changed (from its watch's thread): its new records are read at once.
  void onFirewallLogChange();

  // Where the firewall log is, until a cycle reads it again.
  void setFirewallLogPath(std::string path);
  std::string firewallLogPath() const;

  // Held by the cycle from its decisions to the recording of its bans.
  std::mutex& decisionMutex() { return mu_; }
  // Under decisionMutex, what each cycle read: the addresses in the store, the Remote
  // Desktop port and the firewall log's path. Forgets the sources with no failure in the
  // window.
  void cycleRead(std::set<std::string> banned, int64_t port, std::string fwLog,
                 int64_t windowSeconds);
  // Under decisionMutex: the cycle banned the source.
  void noteBanned(const std::string& ip) { banned_.insert(ip); }

 private:
  // One source's attempts of the window as they were logged, per log, oldest first.
  using Attempts = std::array<std::vector<FailureEvent>, 2>;

  int64_t portLocked();
  void addLocked(FailureLog log, FailureEvent e, int64_t nowTicks);
  // The source's attempts since the cutoff that no ban was given for; forgets older ones.
  int64_t countLocked(const std::string& ip, int64_t cutoffTicks);
  // A source to ban, the attempts it is banned for and why.
  struct Order {
    std::string ip;
    LogFailures read;
    std::string reason;
  };
  // Bans the sources for these attempts and records the bans. A source that was banned
  // already has what it was banned for spent all the same.
  void banAllLocked(std::vector<Order> orders, const RecordTimes& records, int64_t now,
                    const Config& cfg);

  const Clock& clock_;
  CumCounters& counters_;
  GeoCache& geo_;
  SpentEvidence& spent_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Attempts> recent_;
  std::set<std::string> banned_;  // in the store as far as this side knows
  int64_t port_ = 0;
  uint64_t portWrites_ = 0;
  std::string fwLog_;
  std::atomic<bool> stopping_{false};
};

}  // namespace qvx
