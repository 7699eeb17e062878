#include "autoban/event_bans.h"

#include <algorithm>

#include "autoban/ban_store.h"
#include "autoban/event_xml.h"
#include "autoban/exemptions.h"
#include "core/config.h"
#include "firewall/changes.h"
#include "platform/files.h"
#include "rdp/port.h"
#include "reports/drop_counter.h"
#include "util/saturate.h"

namespace qvx {

namespace {

// A source's attempts kept per log: as many as a scan of the log reads. Only an exempt
// source that keeps failing comes near it; a source that may be banned is at the threshold.
constexpr size_t kMaxAttemptsPerLog = 5000;

}  // namespace

EventBans::EventBans(const Clock& clock, CumCounters& counters, GeoCache& geo, SpentEvidence& spent)
    : clock_(clock), counters_(counters), geo_(geo), spent_(spent) {}

EventBans::Tally EventBans::tally() const {
  std::lock_guard lock(mu_);
  return tally_;
}

int64_t EventBans::portLocked() {
  // Read again only after this process moved Remote Desktop; each cycle refreshes it too.
  if (port_ <= 0 || portWrites_ != rdpPortWrites()) {
    portWrites_ = rdpPortWrites();
    port_ = rdpPortGet();
  }
  return port_;
}

void EventBans::addLocked(FailureLog log, FailureEvent e, int64_t nowTicks, int64_t windowTicks) {
  if (e.time == 0) e.time = nowTicks;
  auto& list = recent_[e.ip][static_cast<size_t>(log)];
  if (!list.empty() && list.back() == e) return;
  list.push_back(std::move(e));
  const int64_t cutoff = saturatingAdd(nowTicks, -windowTicks);
  auto fresh = std::find_if(list.begin(), list.end(),
                            [&](const FailureEvent& a) { return a.time >= cutoff; });
  if (list.end() - fresh > static_cast<std::ptrdiff_t>(kMaxAttemptsPerLog))
    fresh = list.end() - kMaxAttemptsPerLog;
  list.erase(list.begin(), fresh);
}

int64_t EventBans::countLocked(const std::string& ip, int64_t cutoffTicks) const {
  auto it = recent_.find(ip);
  if (it == recent_.end()) return 0;
  // An attempt that both logs record counts once: the greater of the two counts.
  int64_t most = 0;
  for (FailureLog log : kFailureLogs) {
    int64_t n = 0;
    for (const auto& e : it->second[static_cast<size_t>(log)])
      if (e.time >= cutoffTicks && !spent_.isSpent(log, e)) ++n;
    most = std::max(most, n);
  }
  return most;
}

bool EventBans::banLocked(const std::string& ip, const LogFailures& read,
                          const RecordTimes& records, int64_t now, int64_t banMinutes) {
  {
    // The store is asked, not only this side's view: a ban by hand or by the penalty of a
    // bad request is not to be doubled or turned into one that ends.
    std::lock_guard storeLock(banStoreMutex());
    auto store = loadBansToChange(now);
    if (!store) return false;
    if (storeHolds(*store, ip)) {
      banned_.insert(ip);
      return false;
    }
    if (!fwBan(ip, portLocked())) return false;
    store->push_back(BanEntry{ip, saturatingAdd(now, saturatingMul(banMinutes, 60))});
    saveBans(*store);
  }
  banned_.insert(ip);
  // What the ban was given for counts no more, here, in the cycle or in the long window.
  spent_.spend(ip, read, records);
  counters_.spend(ip, read);
  recent_.erase(ip);
  return true;
}

void EventBans::onEvents(const std::vector<std::string>& events) {
  if (stopping_) return;
  LogFailures got = failuresInEvents(events);
  if (got[0].empty() && got[1].empty()) return;
  const Config cfg = loadConfig();
  if (!cfg.autoBanEnabled) return;
  const int64_t now = clock_.unixSeconds();
  const int64_t windowTicks = saturatingMul(saturatingMul(cfg.windowMin, 60), kTicksPerSecond);
  const int64_t nowTicks = saturatingMul(now, kTicksPerSecond);
  std::lock_guard lock(mu_);
  std::set<std::string> touched;
  for (FailureLog log : kFailureLogs) {
    for (auto& e : got[static_cast<size_t>(log)]) {
      // Never banned, so never kept.
      if (isPrivateIP(e.ip)) continue;
      touched.insert(e.ip);
      addLocked(log, std::move(e), nowTicks, windowTicks);
    }
  }
  const int64_t cutoff = saturatingAdd(nowTicks, -windowTicks);
  for (const auto& ip : touched) {
    if (stopping_) return;
    if (banned_.count(ip) || countLocked(ip, cutoff) < cfg.threshold) continue;
    if (!mayAutoBan(ip, geo_)) continue;
    LogFailures read = recent_[ip];
    if (banLocked(ip, read, {}, now, cfg.banMinutes)) ++tally_.eventBans;
  }
}

void EventBans::onFirewallLogChange() {
  if (stopping_) return;
  const Config cfg = loadConfig();
  if (!cfg.autoBanEnabled || !cfg.banByFwLog.value_or(true)) return;
  std::string path;
  int64_t port = 0;
  {
    std::lock_guard lock(mu_);
    path = fwLog_;
    port = portLocked();
  }
  if (path.empty()) return;
  RecordTimes records =
      dropCounter().times(platform::pathFromUtf8(path), port, cfg.windowMin, clock_);
  std::vector<std::string> reached;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ip, n] : spent_.records(records))
      if (n >= cfg.threshold && !banned_.count(ip) && !isPrivateIP(ip)) reached.push_back(ip);
  }
  if (reached.empty()) return;
  // As in the cycle: a source that logged on to Remote Desktop in the window is not banned
  // for its connections alone. Asked without the lock, for it starts a script.
  const std::set<std::string> successes = successIPsInWindow(cfg.windowMin);
  const int64_t now = clock_.unixSeconds();
  std::lock_guard lock(mu_);
  for (const auto& ip : reached) {
    if (stopping_) return;
    if (successes.count(ip) || banned_.count(ip) || !mayAutoBan(ip, geo_)) continue;
    if (banLocked(ip, {}, records, now, cfg.banMinutes)) ++tally_.fwLogBans;
  }
}

void EventBans::setFirewallLogPath(std::string path) {
  std::lock_guard lock(mu_);
  fwLog_ = std::move(path);
}

std::string EventBans::firewallLogPath() const {
  std::lock_guard lock(mu_);
  return fwLog_;
}

void EventBans::cycleRead(std::set<std::string> banned, int64_t port, std::string fwLog) {
  banned_ = std::move(banned);
  if (port > 0) {
    port_ = port;
    portWrites_ = rdpPortWrites();
  }
  fwLog_ = std::move(fwLog);
  const Config cfg = loadConfig();
  const int64_t nowTicks = saturatingMul(clock_.unixSeconds(), kTicksPerSecond);
  const int64_t cutoff =
      saturatingAdd(nowTicks, -saturatingMul(saturatingMul(cfg.windowMin, 60), kTicksPerSecond));
  std::erase_if(recent_, [&](const auto& entry) {
    for (const auto& list : entry.second)
      if (!list.empty() && list.back().time >= cutoff) return false;
    return true;
  });
}

}  // namespace qvx
