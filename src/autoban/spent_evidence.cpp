#include "autoban/spent_evidence.h"

#include <algorithm>

#include "autoban/event_mark.h"
#include "util/saturate.h"

namespace qvx {

bool SpentEvidence::isSpent(FailureLog log, const FailureEvent& e) const {
  std::lock_guard lock(mu_);
  return spentLocked(log, e);
}

bool SpentEvidence::spentLocked(FailureLog log, const FailureEvent& e) const {
  auto it = spent_.find(e.ip);
  if (it == spent_.end()) return false;
  const auto& attempts = it->second.attempts[static_cast<size_t>(log)];
  return std::binary_search(attempts.begin(), attempts.end(), std::pair{e.record, e.time});
}

FailureCounts SpentEvidence::failures(const LogFailures& read) const {
  std::lock_guard lock(mu_);
  FailureCounts counts;
  for (FailureLog log : kFailureLogs) {
    FailureCounts fresh;
    for (const auto& e : read[static_cast<size_t>(log)])
      if (!spentLocked(log, e)) ++fresh[e.ip];
    mergeGreater(counts, fresh);
  }
  return counts;
}

FailureCounts SpentEvidence::records(const RecordTimes& times) const {
  std::lock_guard lock(mu_);
  FailureCounts counts;
  for (const auto& [ip, list] : times) {
    auto it = spent_.find(ip);
    int64_t n = it == spent_.end() ? int64_t(list.size())
                                   : std::count_if(list.begin(), list.end(), [&](int64_t t) {
                                       return t > it->second.newestRecord;
                                     });
    if (n > 0) counts[ip] = n;
  }
  return counts;
}

void SpentEvidence::spend(const std::string& ip, const LogFailures& read,
                          const RecordTimes& times) {
  std::lock_guard lock(mu_);
  Spent& s = spent_[ip];
  for (FailureLog log : kFailureLogs) {
    auto& attempts = s.attempts[static_cast<size_t>(log)];
    for (const auto& e : read[static_cast<size_t>(log)]) {
      if (e.ip != ip) continue;
      attempts.emplace_back(e.record, e.time);
      s.newest = std::max(s.newest, e.time / kTicksPerSecond);
    }
    std::sort(attempts.begin(), attempts.end());
    attempts.erase(std::unique(attempts.begin(), attempts.end()), attempts.end());
    attempts.shrink_to_fit();
  }
  if (auto it = times.find(ip); it != times.end()) {
    for (int64_t t : it->second) s.newestRecord = std::max(s.newestRecord, t);
    s.newest = std::max(s.newest, s.newestRecord);
  }
}

void SpentEvidence::prune(int64_t now, int64_t windowSeconds) {
  std::lock_guard lock(mu_);
  // A reading may reach a little further back than the window.
  const int64_t cutoff = saturatingAdd(now, -saturatingAdd(windowSeconds, kReadOverlapSeconds));
  std::erase_if(spent_, [&](const auto& entry) { return entry.second.newest < cutoff; });
}

}  // namespace qvx
