#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>

namespace qvx::platform {

std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(s);
}
std::string pathToUtf8(const std::filesystem::path& p) {
  return p.string();
}

namespace {

// What the open file holds from its position on, up to a byte past limit; errno on failure.
int readAllFrom(int fd, std::string& out, size_t limit = std::string::npos) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return 0;
  }
}

}  // namespace

std::optional<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  int e = readAllFrom(fd, out);
  ::close(fd);
  if (e) return std::nullopt;
  return out;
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

namespace {

// writeFileAtomic with the new file's mode; 0 or the errno of what failed.
int writeWhole(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  removeStaleTemps(path);
  std::filesystem::path tmp = atomicTempPath(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = 0;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // The mode asked for, whatever the process's file-creation mask took away.
  if (!err && ::chmod(tmp.c_str(), mode) != 0) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) == 0) return 0;
  if (!err) err = errno;
  ::unlink(tmp.c_str());
  return err;
}

Error errnoError(int e) {
  return Error{std::strerror(e)};
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       bool privateAccess) {
  if (int e = writeWhole(path, data, privateAccess ? 0600 : 0644)) return errnoError(e);
  return {};
}

Status writeProgramFile(const std::filesystem::path& path, std::string_view data) {
  if (int e = writeWhole(path, data, 0755)) return errnoError(e);
  return {};
}

Status copyProgramFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  std::string data;
  int e = readAllFrom(fd, data);
  ::close(fd);
  if (e) return errnoError(e);
  return writeProgramFile(to, data);
}

Result<HeldFile> holdFileWithContent(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  auto handle = std::shared_ptr<void>(reinterpret_cast<void*>(intptr_t(fd)),
                                      [](void* p) { ::close(int(reinterpret_cast<intptr_t>(p))); });
  std::string held;
  if (int e = readAllFrom(fd, held, data.size())) return errnoError(e);
  if (held != data) return Error{"文件内容与写入的不一致"};
  return HeldFile{std::move(handle)};
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(errno);
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError(errno);
  return {};
}

}  // namespace qvx::platform
