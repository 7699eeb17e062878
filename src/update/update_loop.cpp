// The background check of self-update and the loop that runs it.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/config.h"
#include "core/version.h"
#include "update/fetch.h"
#include "update/self_update.h"
#include "update/update_log.h"
#include "update/version_compare.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

// A longer wait than ten years is taken as ten years: the clocks cannot count much further.
constexpr int64_t kLongestPauseHours = 24 * 3650;

bool pauseFor(std::stop_token stop, std::chrono::seconds d) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void selfCheckOnce(const UpdateContext& ctx) {
  auto doc = fetchLatestVersion(ctx.origin);
  if (!doc) {
    updateLog(strf("自检: 拉版本信息失败(保持原样): %v", doc.error()));
    return;
  }
  std::string version(trimSpace(doc.value().version));
  if (version.empty() || cmpVer(version, agentVersion) != 1) return;
  std::string url(trimSpace(doc.value().url));
  if (!url.starts_with("https://")) url.clear();
  const std::string& note = doc.value().note;
  if (!note.empty())
    updateLog(strf("自检: 发现新版 v%s (当前 v%s): %s", version, agentVersion, note));
  else
    updateLog(strf("自检: 发现新版 v%s (当前 v%s)", version, agentVersion));
  if (!doSelfUpdate(ctx, url, version, kByBackgroundCheck))
    updateLog("自检: 自动更新失败, 保持原样等下轮");
}

void runSelfUpdateLoop(std::stop_token stop, bool legacy,
                       const std::function<UpdateContext()>& context, const Pause& pause) {
  if (legacy) return;
  if (!pause(stop, kFirstCheckDelay)) return;
  for (;;) {
    int64_t hours = loadConfig().selfUpdateHours;
    if (hours < 1) {
      if (!pause(stop, kSettingRecheck)) return;
      continue;
    }
    selfCheckOnce(context());
    if (!pause(stop, std::chrono::hours(std::min(hours, kLongestPauseHours)))) return;
  }
}

void selfUpdateLoop(std::stop_token stop) {
  runSelfUpdateLoop(stop, legacyBuild == "1", thisBuild, pauseFor);
}

}  // namespace qvx
