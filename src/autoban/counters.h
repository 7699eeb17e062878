#pragma once
// Failed attempts added up per source over the long window (cumWindowHours), in memory
// only, so that a slow attacker below the short-window rate is caught too.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "autoban/event_mark.h"
#include "autoban/spent_evidence.h"
#include "events/security_log.h"
#include "settings/config.h"
#include "util/clock.h"

namespace qvx {

struct CumRecord {
  int64_t count = 0;  // failures since the record started or was last reset
  int64_t last = 0;   // Unix seconds of the latest accumulation that saw this source fail
};

class CumCounters {
 public:
  using Reader = std::function<std::vector<FailureEvent>(FailureLog log, int64_t seconds)>;
  explicit CumCounters(const Clock& clock = systemClock(), Reader read = failureEventsSince);

  // Adds the failed attempts of both logs not taken before (the whole window the first
  // time), an attempt that both record once, leaving out those that led to a ban (spent),
  // and drops the sources quiet for longer than the window. Nothing when cumulative banning
  // is switched off or less than a second has passed.
  void accumulate(const Config& cfg, const SpentEvidence* spent = nullptr);
  // The source's attempts in these readings led to a ban: those already added come off its
  // count (down to 0), so that they do not bring it back once it has ended.
  void spend(const std::string& ip, const LogFailures& read);
  // Every source with a count above 0.
  std::map<std::string, int64_t> snapshot() const;
  // Sets the source's count to 0; its record ages out as usual.
  void reset(const std::string& ip);
  // Calls visit(address, record) for every record, under the counter lock.
  void forEach(const std::function<void(const std::string&, const CumRecord&)>& visit) const;

 private:
  const Clock& clock_;
  Reader read_;
  mutable std::mutex mu_;
  std::map<std::string, CumRecord> table_;
  // The newest attempt taken from each log: each reading counts only what came after.
  std::array<EventMark, 2> marks_;
  int64_t lastScan_ = 0;
};

// The process's counters and the operations on them.
CumCounters& cumCounters();
void cumAccumulate(const Config& cfg);
std::map<std::string, int64_t> cumSnapshot();
void cumReset(const std::string& ip);

}  // namespace qvx
