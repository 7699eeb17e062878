#include "support/processes.h"

#include <dirent.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "util/text.h"

namespace qvx::test {

namespace {

std::string readProcFile(int pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<int> processesWhere(const std::function<bool(int)>& matches) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* d = ::readdir(proc)) {
    int pid = std::atoi(d->d_name);
    if (pid > 0 && matches(pid)) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

std::vector<int> processesWithEnv(const std::string& entry) {
  return processesWhere([&](int pid) {
    for (const auto& var : splitAll(readProcFile(pid, "environ"), '\0'))
      if (var == entry) return true;
    return false;
  });
}

std::vector<int> processesMapping(const std::filesystem::path& file) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(file, ec);
  // A line of maps ends with the mapped file's path after blanks.
  const std::string tail = " " + (ec ? file : real).string();
  return processesWhere([&](int pid) {
    for (const auto& line : splitAll(readProcFile(pid, "maps"), '\n'))
      if (line.ends_with(tail)) return true;
    return false;
  });
}

}  // namespace qvx::test
