#include "autoban/loop.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "autoban/ban_store.h"
#include "autoban/cycle_schedule.h"
#include "autoban/exemptions.h"
#include "autoban/security_log.h"
#include "core/config.h"
#include "firewall/changes.h"
#include "platform/event_watch.h"
#include "rdp/port.h"
#include "reports/fwlog.h"
#include "util/saturate.h"

namespace qvx {

namespace {

constexpr int64_t kLiftRetrySeconds = 60;

// Lifts the expired bans, under the ban-store lock; the addresses still banned.
std::set<std::string> expiryPass(int64_t now) {
  std::lock_guard lock(banStoreMutex());
  auto store = loadBansToChange(now);
  if (!store) return {};
  std::vector<BanEntry> kept;
  for (auto& ban : *store) {
    if (ban.until > now) {
      kept.push_back(std::move(ban));
    } else if (!fwUnban(ban.ip)) {
      ban.until = saturatingAdd(now, kLiftRetrySeconds);
      kept.push_back(std::move(ban));
    }
  }
  saveBans(kept);
  std::set<std::string> banned;
  for (const auto& ban : kept) banned.insert(ban.ip);
  return banned;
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

bool mayBan(const std::string& ip, GeoCache& geo) {
  return !isPrivateIP(ip) && !banExempt(ip, geo);
}

}  // namespace

void runAutoBanCycle(const AutoBanContext& ctx) {
  const int64_t now = ctx.clock.unixSeconds();
  const std::set<std::string> banned = expiryPass(now);

  Config cfg = loadConfig();
  if (!cfg.autoBanEnabled) return;
  const int64_t until = saturatingAdd(now, saturatingMul(cfg.banMinutes, 60));

  // Remote Desktop also logs failures whose 4625 carries no address: the greater count of
  // the two logs, so an attempt seen in both is not counted twice. A source is judged by
  // what no earlier ban was given for.
  const int64_t window = saturatingMul(cfg.windowMin, 60);
  const LogFailures failures = readFailureLogs(window);
  ctx.spent.prune(now, window);
  FailureCounts candidates = ctx.spent.failures(failures);
  const int64_t port = rdpPortGet();
  RecordTimes records;
  if (cfg.banByFwLog.value_or(true)) {
    records = fwLogRecordTimes(port, cfg.windowMin, ctx.clock);
    mergeFirewallLog(candidates, ctx.spent.records(records), cfg);
  }

  std::vector<BanEntry> newBans;
  std::set<std::string> newlyBanned;
  // What a ban was given for counts no more, in either window, once the ban has ended.
  auto ban = [&](const std::string& ip) {
    if (!fwBan(ip, port)) return false;
    newBans.push_back({ip, until});
    ctx.spent.spend(ip, failures, records);
    ctx.counters.spend(ip, failures);
    return true;
  };
  for (const auto& [ip, count] : candidates) {
    if (count < cfg.threshold || banned.count(ip) || !mayBan(ip, ctx.geo)) continue;
    if (ban(ip)) newlyBanned.insert(ip);
  }

  if (cfg.cumBanEnabled.value_or(true)) {
    ctx.counters.accumulate(cfg, &ctx.spent);
    std::vector<std::string> reached;
    ctx.counters.forEach([&](const std::string& ip, const CumRecord& rec) {
      if (rec.count >= cfg.cumThreshold && !banned.count(ip) && !newlyBanned.count(ip) &&
          mayBan(ip, ctx.geo))
        reached.push_back(ip);
    });
    for (const auto& ip : reached)
      if (ban(ip)) ctx.counters.reset(ip);
  }

  if (newBans.empty()) return;
  std::lock_guard lock(banStoreMutex());
  auto store = loadBansToChange(now);
  if (!store) return;
  store->insert(store->end(), newBans.begin(), newBans.end());
  saveBans(*store);
}

namespace {

// The channels whose new events bring a cycle forward.
std::vector<platform::EventSource> failureSources() {
  return {{"Security", {4625}}, {std::string(kRdpCoreTsChannel), {140}}};
}

int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool earlyWakeAvailable(std::string& whyNot) {
  return platform::watchEvents(
             failureSources(), [] {}, whyNot) != nullptr;
}

void autoBanLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any changed;
  CycleSchedule schedule(monotonicMs());
  SpentEvidence spent;
  uint64_t wakes = 0;  // each wake may move the due time, so the wait is computed again
  std::string whyNot;
  // Without a watch the loop keeps its period alone.
  auto watch = platform::watchEvents(
      failureSources(),
      [&] {
        std::lock_guard lock(mu);
        schedule.wake();
        ++wakes;
        changed.notify_all();
      },
      whyNot);
  for (;;) {
    {
      std::unique_lock lock(mu);
      auto due = [&] { return schedule.due(monotonicMs()); };
      while (!stop.stop_requested() && !due()) {
        // Until the cycle is due, a wake moves it, or stop is asked for.
        auto wait = std::chrono::milliseconds(schedule.nextCycleAt() - monotonicMs());
        uint64_t seen = wakes;
        changed.wait_for(lock, stop, wait, [&] { return due() || wakes != seen; });
      }
      if (stop.stop_requested()) return;
      schedule.cycleStarted(monotonicMs());
    }
    runAutoBanCycle({systemClock(), cumCounters(), geoCache(), spent});
    std::lock_guard lock(mu);
    schedule.cycleEnded(monotonicMs());
  }
}

}  // namespace qvx
