/*
 * Tests for administrator rights from the cheapest sign to running a program, where a failed query
 * counts as no, and starts an elevated copy when they are missing.
 */
#include "settings/admin.h"

#include "platform/admin.h"
#include "platform/env.h"
#include "platform/process.h"
#include "util/print.h"

namespace qvx {

bool isAdmin() {
  if (platform::tokenElevated().value_or(false)) return true;
  if (platform::tokenInAdministrators().value_or(false)) return true;
  auto r = platform::runProcess({"fltmc", {}});
  return r.outcome == platform::ProcessOutcome::Exited && r.exitCode == 0;
}

bool requireAdmin(const std::vector<std::string>& args) {
  if (isAdmin()) return false;
  if (platform::getEnv("QVX_ELEVATED").value_or("") == "1") {
    println("❌ 提权后仍不是管理员 —— 请右键 exe/bat, 选【以管理员身份运行】");
    return true;
  }
  // Set before the copy starts: a process that finds this mark and still lacks rights stops
  // instead of asking again.
  platform::setEnv("QVX_ELEVATED", "1");
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (platform::elevateSelf(rest))
    println("已请求管理员权限, 请在新开的窗口里继续...");
  else
    println("❌ 请用【管理员】身份运行(右键 - 以管理员身份运行)");
  return true;
}

}  // namespace qvx
