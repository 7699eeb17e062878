/*
 * Finds the executable's path, asking the system first and falling back to a mutex-guarded program
 * name that stays empty until rememberStartedAs has run.
 */
#include "settings/self_path.h"

#include <mutex>

#include "platform/env.h"
#include "platform/files.h"

namespace qvx {

namespace {
std::mutex mu;
std::string startedAs;
}  // namespace

void rememberStartedAs(const std::string& programName) {
  std::lock_guard lock(mu);
  startedAs = programName;
}

std::filesystem::path ownExecutablePath() {
  if (auto p = platform::executablePath()) return *p;
  std::lock_guard lock(mu);
  return platform::pathFromUtf8(startedAs);
}

}  // namespace qvx
