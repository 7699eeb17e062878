#include "update/self_replace.h"

#include <thread>

#include "platform/files.h"
#include "platform/service.h"
#include "settings/config.h"
#include "settings/self_path.h"
#include "settings/service_names.h"
#include "settings/version.h"
#include "update/update_log.h"
#include "update/update_offer.h"
#include "util/format.h"
#include "util/print.h"
#include "util/text.h"

namespace qvx {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::pathToUtf8;

constexpr auto kGrace = 1500ms;
constexpr auto kStopPoll = 300ms;
constexpr int kStopPolls = 100;       // 30 s
constexpr int kLateStopPolls = 2000;  // 10 more minutes for a stop under way
constexpr int kStartAttempts = 3;
constexpr auto kStartPause = 2s;
constexpr int kRemoveAttempts = 6;
constexpr auto kRemovePause = 1500ms;

std::string manualStartLine() {
  return strf("self-replace: ❌ 服务没能自动重启 —— 请手动执行: net start %s (或重启机器)",
              kServiceName);
}

// Up to three starts, two seconds apart; whether one succeeded.
bool startWithRetries(platform::Service& svc, const Sleep& sleep) {
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    Status s = svc.start();
    if (s) return true;
    updateLog(strf("self-replace: 启动服务第 %d 次失败: %v", attempt, s.error()));
    sleep(kStartPause);
  }
  return false;
}

// The old build is (again) the installed one: the service must not stay stopped.
void restartOldBuild(platform::Service& svc, const Sleep& sleep) {
  updateLog("self-replace: 用旧版本重启服务");
  if (startWithRetries(svc, sleep))
    updateLog("self-replace: ✅ 服务已用旧版本恢复");
  else
    updateLog(manualStartLine());
}

// Renames from over to in one move; the process of a build that was just stopped may be on
// its way out after the service reported stopped, holding the file a little longer.
Status replaceWithRetries(const fs::path& from, const fs::path& to, const Sleep& sleep) {
  for (int attempt = 1;; ++attempt) {
    Status s = platform::renameFile(from, to);
    if (s || attempt == kRemoveAttempts) return s;
    sleep(kRemovePause);
  }
}

// The new build goes back to where it came from, the backup takes its place again and
// the service is started on it. The service is stopped. Two moves, not one replacing move:
// the new build is the image this very process runs from, which Windows lets be renamed
// but not replaced.
void rollBack(platform::Service& svc, const fs::path& ownPath, const fs::path& target,
              const fs::path& backup, const Sleep& sleep) {
  if (Status s = replaceWithRetries(target, ownPath, sleep); !s) {
    updateLog(strf("self-replace: ❌ 移开新 exe 失败(%v) —— 无法回滚", s.error()));
    return;
  }
  if (Status s = platform::renameFile(backup, target); !s) {
    updateLog(strf("self-replace: ❌ 还原 .old 失败(%v) —— 新版本放回原处", s.error()));
    (void)platform::renameFile(ownPath, target);
    return;
  }
  restartOldBuild(svc, sleep);
}

// This build is not to be installed again by the background check.
void refuseThisBuild() {
  if (markOfferRolledBack(agentVersion))
    updateLog(strf("self-replace: 后台自检不会再自动安装这份 v%s", agentVersion));
}

// Polls the service's state until it is stopped, while it is stopping only when told so, at
// most polls times; whether it is stopped. A failed query counts as stopped.
bool waitForStop(platform::Service& svc, const Sleep& sleep, int polls, bool whileStopping) {
  for (int i = 0; i < polls; ++i) {
    auto now = svc.queryState();
    if (!now || now.value() == platform::kServiceStopped) return true;
    if (whileStopping && now.value() != platform::kServiceStopPending) return false;
    sleep(kStopPoll);
  }
  auto last = svc.queryState();
  return !last || last.value() == platform::kServiceStopped;
}

// Stops a running service; false when it is still running after 30 s.
bool stopService(platform::Service& svc, const Sleep& sleep) {
  auto state = svc.queryState();
  if (!state || state.value() == platform::kServiceStopped) return true;
  if (Status s = svc.stop(); !s) updateLog(strf("self-replace: 发停止指令失败: %v", s.error()));
  return waitForStop(svc, sleep, kStopPolls, false);
}

void removeBackup(const fs::path& backup, const Sleep& sleep) {
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    if (platform::removeFile(backup)) return;
    sleep(kRemovePause);
  }
}

// The new build is in place and the service stopped: it is started and watched for the
// hold; the backup goes only when it held, otherwise the old build is put back.
void finishSwap(platform::Service& svc, const fs::path& ownPath, const fs::path& target,
                const fs::path& backup, bool hadTarget, const HoldTimes& hold, const Sleep& sleep) {
  RestartsHeldBack heldBack(svc);
  if (!startWithRetries(svc, sleep)) {
    if (!hadTarget) {
      updateLog(manualStartLine());
      refuseThisBuild();
      updateLog("self-replace: 没有 .old 可回滚, 新版本留在原处");
      return;
    }
    updateLog("self-replace: 新版本起不来 —— 回滚到旧版本");
    refuseThisBuild();
    rollBack(svc, ownPath, target, backup, sleep);
    return;
  }
  const int64_t port = loadConfig().port;
  updateLog(strf("self-replace: 服务已启动, 观察 %d 秒: 一直运行且端口 %d 回 ping 才删 .old",
                 std::chrono::duration_cast<std::chrono::seconds>(hold.hold).count(), port));
  auto failed = holdNewBuild(svc, port, hold, sleep);
  if (!failed) {
    updateLog("self-replace: ✅ 服务已用新版本启动");
    removeBackup(backup, sleep);
    return;
  }
  if (!hadTarget) {
    updateLog(strf("self-replace: ❌ 新版本没能稳定运行(%s)", *failed));
    refuseThisBuild();
    updateLog("self-replace: 没有 .old 可回滚, 新版本留在原处");
    return;
  }
  updateLog(strf("self-replace: ❌ 新版本没能稳定运行(%s) —— 回滚到旧版本", *failed));
  refuseThisBuild();
  if (!stopService(svc, sleep)) {
    updateLog("self-replace: ❌ 新版本 30 秒内没停下 —— 无法回滚, 旧版本留在 .old");
    return;
  }
  rollBack(svc, ownPath, target, backup, sleep);
}

}  // namespace

void runSelfReplaceFrom(const fs::path& ownPath, std::string_view argument, const Sleep& sleep,
                        const HoldTimes& hold) {
  std::string_view arg = argument;
  while (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
  while (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
  arg = trimSpace(arg);
  if (arg.empty()) {
    println(kSelfReplaceUsage);
    return;
  }
  const fs::path target = platform::pathFromUtf8(arg);
  fs::path backup = target;
  backup += ".old";
  updateLog(strf("self-replace 开始: 新=%s → 目标=%s", pathToUtf8(ownPath), pathToUtf8(target)));
  sleep(kGrace);

  auto scm = platform::ServiceManager::connect();
  if (!scm) {
    updateLog(strf("self-replace: 连服务管理器失败(%v) —— 不明环境, 放弃替换", scm.error()));
    return;
  }
  auto opened = scm.value().open(kServiceName);
  if (!opened) {
    updateLog(strf("self-replace: 打开服务 %s 失败(%v) —— 放弃替换", kServiceName, opened.error()));
    return;
  }
  platform::Service& svc = opened.value();
  if (!stopService(svc, sleep)) {
    updateLog("self-replace: 服务 30 秒内没停下 —— 放弃替换(保持原样)");
    // A stop still under way ends with the service stopped: it is started again then.
    if (waitForStop(svc, sleep, kLateStopPolls, true)) restartOldBuild(svc, sleep);
    return;
  }

  updateLog("self-replace: 服务已停, 开始换文件");
  (void)platform::removeFile(backup);  // a backup left by an earlier update
  std::error_code ec;
  const bool hadTarget = fs::exists(target, ec);
  // The installed build is copied, not moved: it stays in place until the new build
  // replaces it in one move, so no moment leaves the service without an executable.
  if (hadTarget) {
    if (Status s = platform::copyProgramFile(target, backup); !s) {
      updateLog(strf("self-replace: ❌ 备份旧 exe 失败(%v) —— 保持原样退出", s.error()));
      restartOldBuild(svc, sleep);
      return;
    }
  }
  if (Status s = replaceWithRetries(ownPath, target, sleep); !s) {
    updateLog(strf("self-replace: ❌ 新 exe 就位失败(%v) —— 回滚 .old", s.error()));
    (void)platform::removeFile(backup);  // the installed build never left its place
    restartOldBuild(svc, sleep);
    return;
  }

  updateLog("self-replace: 文件已替换, 重启服务");
  finishSwap(svc, ownPath, target, backup, hadTarget, hold, sleep);
  updateLog("self-replace: 完成");
}

void runSelfReplace(std::string_view argument) {
  runSelfReplaceFrom(ownExecutablePath(), argument,
                     [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace qvx
