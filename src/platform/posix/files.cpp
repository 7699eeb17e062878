#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>

namespace qvx::platform {

std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(s);
}
std::string pathToUtf8(const std::filesystem::path& p) {
  return p.string();
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ms = [](const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{uint64_t(st.st_size), ms(st.st_mtim), ns(st.st_ctim),
                   uint64_t(st.st_ino) ^ (uint64_t(st.st_dev) << 48)};
}

bool makeDirectoryPrivate(const std::filesystem::path& dir) {
  return ::chmod(dir.c_str(), 0700) == 0;
}

bool writeFileAtomic(const std::filesystem::path& path, std::string_view data, bool privateAccess) {
  removeStaleTemps(path);
  std::filesystem::path tmp = atomicTempPath(path);
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateAccess ? 0600 : 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace qvx::platform
