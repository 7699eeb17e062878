#include "update/update_log.h"

#include "settings/config.h"
#include "util/clock.h"
#include "util/log_file.h"
#include "util/print.h"

namespace qvx {

namespace fs = std::filesystem;

fs::path updateLogPath() {
  return dataDir() / "update.log";
}

void appendUpdateLogLine(const fs::path& path, int64_t unixSeconds, std::string_view message) {
  appendLogLine(path, unixSeconds, message, kUpdateLogLimit);
}

void updateLog(std::string_view message) {
  println("[update] " + std::string(message));
  appendUpdateLogLine(updateLogPath(), systemClock().unixSeconds(), message);
}

}  // namespace qvx
