// The background check of self-update and the loop that runs it.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/files.h"
#include "settings/config.h"
#include "settings/version.h"
#include "update/fetch.h"
#include "update/self_update.h"
#include "update/update_log.h"
#include "update/update_offer.h"
#include "update/version_compare.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr std::string_view kCheckFailed = "自检: 自动更新失败, 保持原样等下轮";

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
  const std::string address = url.empty() ? defaultBuildAddress(ctx) : url;
  // Found wanting before: logged then, neither downloaded nor logged again.
  if (offerRefused(version, address)) return;
  const std::string& note = doc.value().note;
  if (!note.empty())
    updateLog(strf("自检: 发现新版 v%s (当前 v%s): %s", version, agentVersion, note));
  else
    updateLog(strf("自检: 发现新版 v%s (当前 v%s)", version, agentVersion));
  if (ctx.legacy) {
    updateLog(kCheckFailed);
    return;
  }
  auto prepared = prepareLogged(ctx, url, version, kByBackgroundCheck);
  if (!prepared) {
    updateLog(kCheckFailed);
    return;
  }
  // The document only says what should be there; the build itself says what it is.
  const std::string& reported = prepared.value().reported;
  if (!newerThanRunning(reported)) {
    (void)platform::removeFile(prepared.value().path);
    if (reported.empty()) {
      updateLog(strf("%s: 下载的新文件报不出版本号 —— 已丢弃, 下轮再试", kByBackgroundCheck));
      return;
    }
    saveUpdateOffer({version, address, reported, std::string(kOfferDiscarded)});
    updateLog(
        strf("%s: 下载的新文件自报 v%s, 不比当前 v%s 新(版本信息写的是 v%s) —— 已丢弃, "
             "同一版本信息不再下载",
             kByBackgroundCheck, reported, agentVersion, version));
    return;
  }
  saveUpdateOffer({version, address, reported, std::string(kOfferInstalling)});
  if (!startPreparedUpdate(ctx, prepared.value(), kByBackgroundCheck)) updateLog(kCheckFailed);
}

void runSelfUpdateLoop(std::stop_token stop, bool legacy,
                       const std::function<UpdateContext()>& context, const Pause& pause) {
  if (legacy) return;
  if (!pause(stop, firstUpdateCheckDelay)) return;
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
