#pragma once
// What the bans of this process were given for. A ban shorter than the window ends while
// the failures that led to it are still in the window; they are not to bring it back, so a
// source whose ban has ended is judged by what it did besides. Memory only; the cycle and
// the bans at the event share it from their threads.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/security_log.h"
#include "reports/fwlog.h"

namespace qvx {

class SpentEvidence {
 public:
  // Whether a ban was given for this attempt of that log.
  bool isSpent(FailureLog log, const FailureEvent& e) const;
  // Per source, the failed attempts of both logs that no ban was given for, an attempt
  // that both record once.
  FailureCounts failures(const LogFailures& read) const;
  // Per source, the firewall-log records that no ban was given for.
  FailureCounts records(const RecordTimes& times) const;
  // The source's attempts and records in these readings led to its ban.
  void spend(const std::string& ip, const LogFailures& read, const RecordTimes& times);
  // Forgets what is older than the window: it is not read again.
  void prune(int64_t now, int64_t windowSeconds);

 private:
  bool spentLocked(FailureLog log, const FailureEvent& e) const;

  struct Spent {
    // Each log's attempts by record number and time, which together tell one from another;
    // sorted. A vector: tens of thousands are held while their bans last.
    std::array<std::vector<std::pair<int64_t, int64_t>>, 2> attempts;
    int64_t newestRecord = 0;  // firewall-log records up to this time (Unix s) are spent
    int64_t newest = 0;        // the time of the newest thing spent (Unix s)
  };
  mutable std::mutex mu_;
  std::map<std::string, Spent> spent_;
};

}  // namespace qvx
