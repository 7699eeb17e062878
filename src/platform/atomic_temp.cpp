#include <chrono>
#include <system_error>

#include "platform/crypto.h"
#include "platform/files.h"
#include "util/hex.h"

namespace qvx::platform {

namespace {
constexpr std::string_view kTempMark = ".tmp";
// Older than any write in progress: a save takes milliseconds.
constexpr auto kStaleAfter = std::chrono::minutes(2);
}  // namespace

std::filesystem::path atomicTempPath(const std::filesystem::path& path) {
  // Random, not the process id: a later process with the same id must not meet the
  // leftover of an earlier one.
  std::filesystem::path tmp = path;
  tmp += std::string(kTempMark) + toHex(randomBytes(8));
  return tmp;
}

void removeStaleTemps(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string prefix = path.filename().string() + std::string(kTempMark);
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !it->is_regular_file(ec)) continue;
    auto written = it->last_write_time(ec);
    if (!ec && now - written > kStaleAfter) fs::remove(it->path(), ec);
  }
}

}  // namespace qvx::platform
