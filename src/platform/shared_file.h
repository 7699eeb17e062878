#pragma once
// Files that another program keeps writing while the agent reads them, such as the
// firewall's log. On Windows they are opened with read, write and delete sharing, so
// reading neither fails on a file held open for writing nor blocks the writer (which may
// also truncate, rename or delete it meanwhile).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.h"

namespace qvx::platform {

class SharedReadFile {
 public:
  // The file opened for reading, or nullopt when it cannot be.
  static std::optional<SharedReadFile> open(const std::filesystem::path& path);
  SharedReadFile(SharedReadFile&& other) noexcept;
  SharedReadFile& operator=(SharedReadFile&& other) noexcept;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  ~SharedReadFile();

  // The current size in bytes, or nullopt.
  std::optional<int64_t> size() const;
  // Reads up to n bytes at the offset (there is no shared file position): the number of
  // bytes read, 0 at the end of the file, nullopt on a read error.
  std::optional<size_t> readAt(int64_t offset, char* buf, size_t n) const;

 private:
  explicit SharedReadFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

// Creates the file when it is missing (Linux: mode 0666 before the umask) and cuts it to
// length 0, sharing it as above. The error is the system's text, for example when a
// writer holds the file without sharing write access on Windows.
Status truncateFile(const std::filesystem::path& path);

}  // namespace qvx::platform
