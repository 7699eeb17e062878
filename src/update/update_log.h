#pragma once
// The update log: every step and failure of self-update, to standard output with the
// prefix "[update] " and as a line with the local time in update.log of the data
// directory, which is moved to update.log.old once it has grown past 1 MiB.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/log_file.h"

namespace qvx {

inline constexpr uintmax_t kUpdateLogLimit = kLogFileLimit;

std::filesystem::path updateLogPath();

// Writes the message now; a log file that cannot be written loses the line silently.
void updateLog(std::string_view message);

// Appends "YYYY-MM-DD hh:mm:ss  message" and CR LF to the log at path, the time being
// unixSeconds in local time, after moving a log larger than kUpdateLogLimit to its name
// followed by ".old" (replacing an older one).
void appendUpdateLogLine(const std::filesystem::path& path, int64_t unixSeconds,
                         std::string_view message);

}  // namespace qvx
