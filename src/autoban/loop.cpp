#include "autoban/loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "autoban/ban_log.h"
#include "autoban/ban_reasons.h"
#include "autoban/ban_store.h"
#include "autoban/ban_term.h"
#include "autoban/impose.h"
#include "autoban/network_bans.h"
#include "autoban/offenders.h"
#include "events/security_log.h"
#include "exemptions/exemptions.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "platform/env.h"
#include "platform/event_watch.h"
#include "platform/file_watch.h"
#include "platform/files.h"
#include "rdp/port.h"
#include "reports/drop_counter.h"
#include "reports/fwlog.h"
#include "settings/config.h"
#include "util/saturate.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr int64_t kLiftRetrySeconds = 60;

std::set<std::string> addressesOf(const std::vector<BanEntry>& bans) {
  std::set<std::string> ips;
  for (const auto& ban : bans) ips.insert(ban.ip);
  return ips;
}

// The most bans one pass lifts: a wave of bans that ends together is lifted over several
// passes, each done in bounded time.
constexpr size_t kMostLiftsPerPass = 50;

// Lifts the expired bans; the addresses still banned. The firewall is changed without the
// ban-store lock, so a ban by hand or at the event is not held up by a wave of lifts; the
// store is then changed for the entries that are still as they were.
std::set<std::string> expiryPass(int64_t now) {
  std::vector<BanEntry> due;
  {
    std::lock_guard lock(banStoreMutex());
    bool rebuilt = false;
    auto store = loadBansToChange(now, &rebuilt);
    if (!store) return {};
    if (rebuilt) (void)saveBans(*store);
    for (const auto& ban : *store)
      if (ban.until <= now && due.size() < kMostLiftsPerPass) due.push_back(ban);
    if (due.empty()) return addressesOf(*store);
  }
  std::vector<BanEntry> failed;
  for (const auto& ban : due) {
    // Text no rule can name has nothing to lift.
    if (!liftableBan(ban.ip)) continue;
    if (Status lifted = fwUnban(ban.ip); !lifted) {
      failed.push_back(ban);
      logBanAction({BanAction::LiftFailed, ban.ip, banRuleName(ban.ip),
                    saturatingAdd(now, kLiftRetrySeconds), lifted.error()},
                   now);
    } else {
      logBanAction({BanAction::Lift, ban.ip, banRuleName(ban.ip), 0, "ended"}, now);
    }
  }

  std::lock_guard lock(banStoreMutex());
  auto store = loadBansToChange(now);
  if (!store) return {};
  std::vector<BanEntry> kept;
  for (auto& ban : *store) {
    const bool handled = std::find(due.begin(), due.end(), ban) != due.end();
    if (!handled) {
      kept.push_back(std::move(ban));
    } else if (std::find(failed.begin(), failed.end(), ban) != failed.end()) {
      ban.until = saturatingAdd(now, kLiftRetrySeconds);
      kept.push_back(std::move(ban));
    }
  }
  // A failed save leaves lifted bans listed: their next pass finds no rule to lift.
  (void)saveBans(kept);
  return addressesOf(kept);
}

// The firewall-log counts merged in by the greater count; a source that logged on to
// Remote Desktop in the window is left out of the firewall-log side only.
void mergeFirewallLog(FailureCounts& candidates, FailureCounts fwLog, const Config& cfg) {
  bool anyReaches = false;
  for (const auto& [ip, n] : fwLog) anyReaches = anyReaches || n >= cfg.threshold;
  if (anyReaches)
    for (const auto& ip : successIPsInWindow(cfg.windowMin)) fwLog.erase(ip);
  mergeGreater(candidates, fwLog);
}

std::set<std::string> storeAddresses() {
  return addressesOf(loadBans());
}

}  // namespace

void runAutoBanCycle(const AutoBanContext& ctx) {
  const int64_t now = ctx.clock.unixSeconds();
  const std::set<std::string> banned = expiryPass(now);
  // Regions found since the last cycle, the event path's included, written once.
  ctx.geo.saveIfChanged();
  offenderHistory().saveIfChanged(now);

  Config cfg = loadConfig();
  if (!cfg.autoBanEnabled) return;

  // Remote Desktop also logs failures whose 4625 carries no address: the greater count of
  // the two logs, so an attempt seen in both is not counted twice. A source is judged by
  // what no earlier ban was given for.
  const int64_t window = saturatingMul(cfg.windowMin, 60);
  const LogFailures failures = readFailureLogs(window);
  ctx.spent.prune(now, window);
  FailureCounts candidates = ctx.spent.failures(failures);
  const int64_t port = rdpPortGet();
  RecordTimes records;
  FailureCounts fwCounts;
  std::string fwLog;
  if (cfg.banByFwLog.value_or(true)) {
    fwLog = fwLogPath();
    if (port > 0 && cfg.windowMin > 0)
      records = dropCounter().times(platform::pathFromUtf8(fwLog), port, cfg.windowMin, ctx.clock);
    fwCounts = ctx.spent.records(records);
    mergeFirewallLog(candidates, fwCounts, cfg);
  }
  const bool cumulative = cfg.cumBanEnabled.value_or(true);
  if (cumulative) ctx.counters.accumulate(cfg, &ctx.spent);

  // A source banned before may be banned again at fewer failures. The history is asked
  // once per candidate.
  std::set<std::string> reached;
  for (const auto& [ip, count] : candidates)
    if (count >= thresholdFor(cfg, offenderHistory().find(ip, now).has_value())) reached.insert(ip);
  std::set<std::string> judged;
  for (const auto& ip : reached)
    if (!banned.count(ip)) judged.insert(ip);
  if (cumulative)
    ctx.counters.forEach([&](const std::string& ip, const CumRecord& rec) {
      if (rec.count >= cfg.cumThreshold && !banned.count(ip)) judged.insert(ip);
    });
  // Regions are looked up before the bans at the event are held up; a source whose region
  // is still unknown waits for the next cycle.
  const std::set<std::string> regionUnknown =
      lookUpRegions({judged.begin(), judged.end()}, cfg, ctx.geo, ctx.stop);

  // From here the bans at the event wait: what they banned since the expiry pass is in the
  // store, and what they spent is left out of the candidates above.
  std::unique_lock<std::mutex> deciding;
  std::set<std::string> bannedNow = banned;
  if (ctx.events) {
    deciding = std::unique_lock(ctx.events->decisionMutex());
    bannedNow = storeAddresses();
    ctx.events->cycleRead(bannedNow, port, fwLog, window);
  }

  // The cycle's bans are made together: one run of the firewall tool for all of them. Each
  // is recorded as soon as the rules are read back. What a ban was given for counts no
  // more, in either window, once the ban has ended; a source banned by hand already is left
  // to that ban and its failures spent the same way.
  std::optional<std::unordered_map<std::string, LogFailures>> bySource;
  static const LogFailures kNoFailures;
  auto banAll = [&](const std::vector<BanOrder>& orders) {
    std::set<std::string> made;
    if (orders.empty() || ctx.stop.stop_requested()) return made;
    const auto outcome = imposeBans(orders, cfg, now);
    if (!bySource) bySource = failuresBySource(failures);
    for (size_t i = 0; i < orders.size(); ++i) {
      if (outcome[i] == Imposed::Failed) continue;
      const std::string& ip = orders[i].ip;
      const auto own = bySource->find(ip);
      const LogFailures& read = own == bySource->end() ? kNoFailures : own->second;
      ctx.spent.spend(ip, read, records);
      ctx.counters.spend(ip, read);
      if (ctx.events) ctx.events->noteBanned(ip);
      if (outcome[i] == Imposed::Banned) made.insert(ip);
    }
    return made;
  };

  const FailureCounts logons = ctx.spent.failures(onlyLog(failures, FailureLog::Logons));
  const FailureCounts refusals = ctx.spent.failures(onlyLog(failures, FailureLog::Refusals));
  auto countOf = [](const FailureCounts& counts, const std::string& ip) -> int64_t {
    auto it = counts.find(ip);
    return it == counts.end() ? 0 : it->second;
  };
  std::vector<BanOrder> orders;
  for (const auto& [ip, count] : candidates) {
    if (!reached.count(ip) || bannedNow.count(ip) || regionUnknown.count(ip) ||
        !mayAutoBan(ip, ctx.geo))
      continue;
    const int64_t fromLogs = std::max(countOf(logons, ip), countOf(refusals, ip));
    orders.push_back(
        {ip, port,
         countOf(fwCounts, ip) > fromLogs
             ? firewallLogReason(countOf(fwCounts, ip))
             : failuresReason(countOf(logons, ip), countOf(refusals, ip), cfg.windowMin)});
  }
  const std::set<std::string> newlyBanned = banAll(orders);

  if (cumulative) {
    std::vector<BanOrder> reached;
    ctx.counters.forEach([&](const std::string& ip, const CumRecord& rec) {
      if (rec.count >= cfg.cumThreshold && !bannedNow.count(ip) && !newlyBanned.count(ip) &&
          !regionUnknown.count(ip) && mayAutoBan(ip, ctx.geo))
        reached.push_back({ip, port, cumulativeReason(rec.count, cfg.cumWindowHours)});
    });
    for (const auto& ip : banAll(reached)) ctx.counters.reset(ip);
  }
  // Rotating IPv6 attackers: a network of many banned addresses becomes one ban.
  if (!ctx.stop.stop_requested()) (void)banNetworks(cfg, port, now);
  ctx.geo.saveIfChanged();
}

namespace {

// The channels whose new events are counted as they come.
std::vector<platform::EventSource> failureSources() {
  return {{"Security", {4625}}, {std::string(kRdpCoreTsChannel), {140}}};
}

constexpr int64_t kPeriodMs = 30'000;
constexpr int64_t kShortestPeriodMs = 200;

std::chrono::milliseconds cyclePeriod() {
  long long ms = 0;
  if (parseInt64(platform::getEnv("QVX_AUTOBAN_PERIOD_MS").value_or(""), ms) &&
      ms >= kShortestPeriodMs)
    return std::chrono::milliseconds(ms);
  return std::chrono::milliseconds(kPeriodMs);
}

// The firewall log's watch, following the log to wherever a cycle finds it.
class FirewallLogWatch {
 public:
  explicit FirewallLogWatch(EventBans& events) : events_(events) {}
  void follow(const std::string& path) {
    if (path.empty() || (watch_ && path == path_)) return;
    watch_.reset();
    path_ = path;
    std::string whyNot;
    watch_ = platform::watchFile(
        platform::pathFromUtf8(path), [this] { events_.onFirewallLogChange(); }, whyNot);
  }

 private:
  EventBans& events_;
  std::string path_;
  std::unique_ptr<platform::FileWatch> watch_;
};

}  // namespace

bool eventBansAvailable(std::string& whyNot) {
  return platform::watchEvents(
             failureSources(), [](const std::vector<std::string>&) {}, whyNot) != nullptr;
}

void autoBanLoop(std::stop_token stop) {
  SpentEvidence spent;
  EventBans events(systemClock(), cumCounters(), geoCache(), spent);
  // At once, not when the loop next looks: a watch's thread may be busy banning, and a
  // cycle may wait for it.
  std::stop_callback stopBanning(stop, [&] { events.stop(); });
  // Declared after what they call into, so they stop first. Without an event watch the
  // cycle alone bans, every period. The watch comes first: what is logged before it starts
  // waits for the first cycle.
  std::string whyNot;
  auto watch = platform::watchEvents(
      failureSources(), [&](const std::vector<std::string>& xml) { events.onEvents(xml); }, whyNot);
  // Where the firewall log is, at once only when it is to be watched; a cycle asks anyway.
  if (const Config cfg = loadConfig(); cfg.autoBanEnabled && cfg.banByFwLog.value_or(true))
    events.setFirewallLogPath(fwLogPath());
  FirewallLogWatch fwLogWatch(events);
  fwLogWatch.follow(events.firewallLogPath());

  const auto period = cyclePeriod();
  std::mutex mu;
  std::condition_variable_any stopped;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (stopped.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested())
        return;
    }
    runAutoBanCycle({systemClock(), cumCounters(), geoCache(), spent, &events, stop});
    platform::returnFreedMemory();
    fwLogWatch.follow(events.firewallLogPath());
  }
}

}  // namespace qvx
