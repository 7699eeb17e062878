#include "util/log_file.h"

#include <fstream>
#include <mutex>

#include "util/timefmt.h"

namespace qvx {

namespace fs = std::filesystem;

namespace {

fs::path oldLogOf(const fs::path& path) {
  fs::path old = path;
  old += ".old";
  return old;
}

// The lines of a file without their ends; a missing file has none.
std::vector<std::string> linesOf(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

void appendLogLine(const fs::path& path, int64_t unixSeconds, std::string_view message,
                   uintmax_t limit) {
  // Two threads of this process could otherwise both move the log aside and lose one's
  // line.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec && size > limit) {
    fs::path old = oldLogOf(path);
    fs::remove(old, ec);
    fs::rename(path, old, ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << formatLocalDateTime(unixSeconds) << "  " << message << "\r\n";
}

std::vector<std::string> lastLogLines(const fs::path& path, size_t n) {
  std::vector<std::string> lines = linesOf(path);
  if (lines.size() < n) {
    std::vector<std::string> older = linesOf(oldLogOf(path));
    lines.insert(lines.begin(), older.begin(), older.end());
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - ptrdiff_t(n));
  return lines;
}

}  // namespace qvx
