/*
 * Adds up failed attempts per source over the long window. An accumulation reads both logs without
 * the lock, lets each log's mark pass only the attempts not taken before and adds those to the
 * table; spend and reset lower a count, and snapshot gives out the counts still above 0.
 */
#include "autoban/counters.h"

#include <algorithm>

#include "util/saturate.h"

namespace qvx {

CumCounters::CumCounters(const Clock& clock, Reader read) : clock_(clock), read_(std::move(read)) {}

void CumCounters::accumulate(const Config& cfg, const SpentEvidence* spent) {
  if (cfg.cumBanEnabled == false) return;
  int64_t now = clock_.unixSeconds();
  int64_t window = saturatingMul(cfg.cumWindowHours, 3600);
  if (window <= 0) return;
  std::array<int64_t, 2> spans{};
  {
    std::lock_guard lock(mu_);
    if (lastScan_ != 0 && now - lastScan_ < 1) return;
    for (FailureLog log : kFailureLogs) {
      const EventMark& mark = marks_[static_cast<size_t>(log)];
      // From the newest attempt taken, or from the previous accumulation while none was.
      int64_t since = mark.empty() ? lastScan_ : mark.newestTime() / kTicksPerSecond;
      // The overlap catches events written late: a newest attempt 30 s ago gives a span of 630 s,
      // held between 1 and the window.
      int64_t span = saturatingAdd(saturatingAdd(now, -since), kReadOverlapSeconds);
      spans[static_cast<size_t>(log)] = since == 0 ? window : std::clamp<int64_t>(span, 1, window);
    }
  }
  LogFailures read;
  for (FailureLog log : kFailureLogs)
    read[static_cast<size_t>(log)] = read_(log, spans[static_cast<size_t>(log)]);
  // Another accumulation may have taken the same attempts while the lock was free; the marks,
  // asked under this lock, drop them.
  std::lock_guard lock(mu_);
  FailureCounts failures;
  for (FailureLog log : kFailureLogs) {
    FailureCounts fresh;
    for (const FailureEvent* e :
         marks_[static_cast<size_t>(log)].takeNew(read[static_cast<size_t>(log)]))
      if (!spent || !spent->isSpent(log, *e)) ++fresh[e->ip];
    // 5 logons and 3 refusals of one source add 5, not 8.
    mergeGreater(failures, fresh);
  }
  for (const auto& [ip, n] : failures) {
    CumRecord& rec = table_[ip];
    // A record quiet for longer than the window starts again at n instead of adding to its old
    // count.
    rec.count = now - rec.last > window ? n : saturatingAdd(rec.count, n);
    rec.last = now;
  }
  std::erase_if(table_, [&](const auto& entry) { return now - entry.second.last > window; });
  lastScan_ = now;
}

void CumCounters::spend(const std::string& ip, const LogFailures& read) {
  std::lock_guard lock(mu_);
  auto it = table_.find(ip);
  if (it == table_.end()) return;
  int64_t added = 0;
  for (FailureLog log : kFailureLogs) {
    const EventMark& mark = marks_[static_cast<size_t>(log)];
    const auto& events = read[static_cast<size_t>(log)];
    // Attempts the mark has not passed are not in the count yet, so they are not taken off; a
    // count of 12 with 5 and 3 already taken becomes 7.
    added = std::max<int64_t>(
        added, std::count_if(events.begin(), events.end(),
                             [&](const auto& e) { return e.ip == ip && !mark.isNew(e); }));
  }
  it->second.count = std::max<int64_t>(0, it->second.count - added);
}

std::map<std::string, int64_t> CumCounters::snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [ip, rec] : table_)
    if (rec.count > 0) out[ip] = rec.count;
  return out;
}

void CumCounters::reset(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = table_.find(ip);
  if (it != table_.end()) it->second.count = 0;
}

void CumCounters::forEach(
    const std::function<void(const std::string&, const CumRecord&)>& visit) const {
  // The mutex is not re-entrant, so visit must not call back into these counters.
  std::lock_guard lock(mu_);
  for (const auto& [ip, rec] : table_) visit(ip, rec);
}

CumCounters& cumCounters() {
  static CumCounters counters;
  return counters;
}

void cumAccumulate(const Config& cfg) {
  cumCounters().accumulate(cfg);
}

std::map<std::string, int64_t> cumSnapshot() {
  return cumCounters().snapshot();
}

void cumReset(const std::string& ip) {
  cumCounters().reset(ip);
}

}  // namespace qvx
