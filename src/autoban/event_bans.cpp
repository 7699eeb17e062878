#include "autoban/event_bans.h"

#include <algorithm>

#include "autoban/ban_reasons.h"
#include "autoban/ban_term.h"
#include "autoban/impose.h"
#include "autoban/offenders.h"
#include "events/event_xml.h"
#include "exemptions/exemptions.h"
#include "platform/files.h"
#include "rdp/port.h"
#include "reports/drop_counter.h"
#include "settings/config.h"
#include "util/saturate.h"

namespace qvx {

namespace {

// A source's attempts kept per log: as many as a scan of the log reads. Only an exempt
// source that keeps failing comes near it; a source that may be banned is at the threshold.
constexpr size_t kMaxAttemptsPerLog = 5000;

}  // namespace

EventBans::EventBans(const Clock& clock, CumCounters& counters, GeoCache& geo, SpentEvidence& spent)
    : clock_(clock), counters_(counters), geo_(geo), spent_(spent) {}

int64_t EventBans::portLocked() {
  // Read again only after this process moved Remote Desktop; each cycle refreshes it too.
  if (port_ <= 0 || portWrites_ != rdpPortWrites()) {
    portWrites_ = rdpPortWrites();
    port_ = rdpPortGet();
  }
  return port_;
}

void EventBans::addLocked(FailureLog log, FailureEvent e, int64_t nowTicks) {
  if (e.time == 0) e.time = nowTicks;
  auto& list = recent_[e.ip][static_cast<size_t>(log)];
  if (!list.empty() && list.back() == e) return;
  list.push_back(std::move(e));
  if (list.size() > kMaxAttemptsPerLog)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxAttemptsPerLog));
}

int64_t EventBans::countLocked(const std::string& ip, int64_t cutoffTicks) {
  Attempts& attempts = recent_[ip];
  for (auto& list : attempts)
    list.erase(list.begin(), std::find_if(list.begin(), list.end(), [&](const FailureEvent& a) {
                 return a.time >= cutoffTicks;
               }));
  // An attempt that both logs record counts once: the greater of the two counts.
  auto counts = spent_.failures(attempts);
  auto it = counts.find(ip);
  return it == counts.end() ? 0 : it->second;
}

void EventBans::banAllLocked(std::vector<Order> orders, const RecordTimes& records, int64_t now,
                             const Config& cfg) {
  if (orders.empty() || stopping_) return;
  // The store is asked, not only this side's view: a ban by hand or by the penalty of a
  // bad request is not to be doubled or turned into one that ends. All of them go to the
  // firewall in one run.
  std::vector<BanOrder> bans;
  for (auto& o : orders) bans.push_back({o.ip, portLocked(), std::move(o.reason)});
  const std::vector<Imposed> outcome = imposeBans(bans, cfg, now);
  for (size_t i = 0; i < orders.size(); ++i) {
    if (outcome[i] == Imposed::Failed) continue;
    const std::string& ip = orders[i].ip;
    banned_.insert(ip);
    // What the ban was given for counts no more, here, in the cycle or in the long window.
    spent_.spend(ip, orders[i].read, records);
    counters_.spend(ip, orders[i].read);
    recent_.erase(ip);
  }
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
  const int64_t cutoff = saturatingAdd(nowTicks, -windowTicks);
  // A source banned before may be banned again at fewer failures.
  auto reachedLocked = [&](const std::string& ip) {
    return !banned_.count(ip) && countLocked(ip, cutoff) >=
                                     thresholdFor(cfg, offenderHistory().find(ip, now).has_value());
  };
  std::vector<std::string> reached;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> touched;
    for (FailureLog log : kFailureLogs) {
      for (auto& e : got[static_cast<size_t>(log)]) {
        // Never banned, so never kept.
        if (isPrivateIP(e.ip)) continue;
        touched.insert(e.ip);
        addLocked(log, std::move(e), nowTicks);
      }
    }
    for (const auto& ip : touched)
      if (reachedLocked(ip)) reached.push_back(ip);
  }
  if (reached.empty()) return;
  // The regions are asked without the lock, which the cycle also waits for; a source whose
  // region did not come in time is left to the cycle.
  const std::set<std::string> regionUnknown = lookUpRegions(reached, cfg, geo_);
  std::lock_guard lock(mu_);
  std::vector<Order> orders;
  for (const auto& ip : reached) {
    if (regionUnknown.count(ip) || !reachedLocked(ip) || !mayAutoBan(ip, geo_)) continue;
    LogFailures read = recent_[ip];
    auto unspent = [&](LogFailures one) {
      auto counts = spent_.failures(one);
      auto it = counts.find(ip);
      return it == counts.end() ? int64_t(0) : it->second;
    };
    const int64_t logons = unspent(onlyLog(read, FailureLog::Logons));
    const int64_t refusals = unspent(onlyLog(read, FailureLog::Refusals));
    orders.push_back({ip, std::move(read), failuresReason(logons, refusals, cfg.windowMin)});
  }
  banAllLocked(std::move(orders), {}, now, cfg);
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
  std::map<std::string, int64_t> counts;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ip, n] : spent_.records(records))
      if (n >= thresholdFor(cfg, offenderHistory().find(ip, clock_.unixSeconds()).has_value()) &&
          !banned_.count(ip) && !isPrivateIP(ip)) {
        reached.push_back(ip);
        counts[ip] = n;
      }
  }
  if (reached.empty()) return;
  // As in the cycle: a source that logged on to Remote Desktop in the window is not banned
  // for its connections alone. Asked without the lock, for it starts a script.
  const std::set<std::string> successes = successIPsInWindow(cfg.windowMin);
  const std::set<std::string> regionUnknown = lookUpRegions(reached, cfg, geo_);
  const int64_t now = clock_.unixSeconds();
  std::lock_guard lock(mu_);
  std::vector<Order> orders;
  for (const auto& ip : reached) {
    if (successes.count(ip) || banned_.count(ip) || regionUnknown.count(ip) ||
        !mayAutoBan(ip, geo_))
      continue;
    orders.push_back({ip, {}, firewallLogReason(counts[ip])});
  }
  banAllLocked(std::move(orders), records, now, cfg);
}

void EventBans::setFirewallLogPath(std::string path) {
  std::lock_guard lock(mu_);
  fwLog_ = std::move(path);
}

std::string EventBans::firewallLogPath() const {
  std::lock_guard lock(mu_);
  return fwLog_;
}

void EventBans::cycleRead(std::set<std::string> banned, int64_t port, std::string fwLog,
                          int64_t windowSeconds) {
  banned_ = std::move(banned);
  if (port > 0) {
    port_ = port;
    portWrites_ = rdpPortWrites();
  }
  fwLog_ = std::move(fwLog);
  const int64_t nowTicks = saturatingMul(clock_.unixSeconds(), kTicksPerSecond);
  const int64_t cutoff = saturatingAdd(nowTicks, -saturatingMul(windowSeconds, kTicksPerSecond));
  std::erase_if(recent_, [&](const auto& entry) {
    for (const auto& list : entry.second)
      if (!list.empty() && list.back().time >= cutoff) return false;
    return true;
  });
}

}  // namespace qvx
