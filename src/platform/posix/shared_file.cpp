#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvx::platform {

std::optional<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A directory opens for reading on Linux but is no file to read.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return SharedReadFile(fd);
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(int(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SharedReadFile::~SharedReadFile() {
  if (handle_ >= 0) ::close(int(handle_));
}

std::optional<int64_t> SharedReadFile::size() const {
  struct stat st {};
  if (::fstat(int(handle_), &st) != 0) return std::nullopt;
  return int64_t(st.st_size);
}

std::optional<size_t> SharedReadFile::readAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return std::nullopt;
  for (;;) {
    ssize_t got = ::pread(int(handle_), buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return std::nullopt;
  }
}

Status truncateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{std::strerror(errno)};
  ::close(fd);
  return {};
}

}  // namespace qvx::platform
