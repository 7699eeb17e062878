#include "update/update_log.h"

#include <fstream>
#include <mutex>

#include "settings/config.h"
#include "util/clock.h"
#include "util/print.h"
#include "util/timefmt.h"

namespace qvx {

namespace fs = std::filesystem;

fs::path updateLogPath() {
  return dataDir() / "update.log";
}

void appendUpdateLogLine(const fs::path& path, int64_t unixSeconds, std::string_view message) {
  // Two threads of this process (a command and the background check) could otherwise
  // both move the log aside and lose one's line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > kUpdateLogLimit) {
    fs::path old = path;
    old += ".old";
    fs::remove(old, ec);
    fs::rename(path, old, ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << formatLocalDateTime(unixSeconds) << "  " << message << "\r\n";
}

void updateLog(std::string_view message) {
  println("[update] " + std::string(message));
  appendUpdateLogLine(updateLogPath(), systemClock().unixSeconds(), message);
}

}  // namespace qvx
