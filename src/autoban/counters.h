#pragma once
// Failed logons added up per source over the long window (cumWindowHours), in memory
// only, so that a slow attacker below the short-window rate is caught too.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "autoban/security_log.h"
#include "core/config.h"
#include "util/clock.h"

namespace qvx {

struct CumRecord {
  int64_t count = 0;  // failures since the record started or was last reset
  int64_t last = 0;   // Unix seconds of the latest accumulation that saw this source fail
};

class CumCounters {
 public:
  using Scanner = std::function<FailureCounts(int64_t seconds)>;
  explicit CumCounters(const Clock& clock = systemClock(), Scanner scan = scan4625Since);

  // Adds the failures since the previous accumulation (the whole window the first time)
  // and drops the sources quiet for longer than the window. Nothing when cumulative
  // banning is switched off or less than a second has passed.
  void accumulate(const Config& cfg);
  // Every source with a count above 0.
  std::map<std::string, int64_t> snapshot() const;
  // Sets the source's count to 0; its record ages out as usual.
  void reset(const std::string& ip);
  // Calls visit(address, record) for every record, under the counter lock.
  void forEach(const std::function<void(const std::string&, const CumRecord&)>& visit) const;

 private:
  const Clock& clock_;
  Scanner scan_;
  mutable std::mutex mu_;
  std::map<std::string, CumRecord> table_;
  int64_t lastScan_ = 0;
};

// The process's counters and the operations on them.
CumCounters& cumCounters();
void cumAccumulate(const Config& cfg);
std::map<std::string, int64_t> cumSnapshot();
void cumReset(const std::string& ip);

}  // namespace qvx
