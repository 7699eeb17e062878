#include "autoban/counters.h"

#include "util/saturate.h"

namespace qvx {

CumCounters::CumCounters(const Clock& clock, Scanner scan)
    : clock_(clock), scan_(std::move(scan)) {}

void CumCounters::accumulate(const Config& cfg) {
  if (cfg.cumBanEnabled == false) return;
  int64_t now = clock_.unixSeconds();
  int64_t window = saturatingMul(cfg.cumWindowHours, 3600);
  if (window <= 0) return;
  int64_t span;
  {
    std::lock_guard lock(mu_);
    span = lastScan_ == 0 ? window : now - lastScan_;
  }
  if (span < 1) return;
  FailureCounts failures = scan_(std::min(window, span));
  std::lock_guard lock(mu_);
  for (const auto& [ip, n] : failures) {
    CumRecord& rec = table_[ip];
    rec.count = now - rec.last > window ? n : saturatingAdd(rec.count, n);
    rec.last = now;
  }
  std::erase_if(table_, [&](const auto& entry) { return now - entry.second.last > window; });
  lastScan_ = now;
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
