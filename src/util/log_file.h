#pragma once
// Text logs in the data directory that operators read: one line per event with the local
// time, moved aside once they grow past a limit so they never fill the disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

inline constexpr uintmax_t kLogFileLimit = 1048576;

// Appends "YYYY-MM-DD hh:mm:ss  message" and CR LF to the log at path, the time being
// unixSeconds in local time, after moving a log larger than `limit` to its name followed
// by ".old" (replacing an older one). A log that cannot be written loses the line.
void appendLogLine(const std::filesystem::path& path, int64_t unixSeconds, std::string_view message,
                   uintmax_t limit = kLogFileLimit);

// The last n lines of the log and, when it holds fewer, of its ".old" before them; without
// their line ends.
std::vector<std::string> lastLogLines(const std::filesystem::path& path, size_t n);

}  // namespace qvx
