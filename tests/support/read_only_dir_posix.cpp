#include "support/read_only_dir.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace qvx::test {

ReadOnlyDir::ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
  const char* d = dir_.c_str();
  if (::mount(d, d, nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // A bind mount takes the read-only flag only when it is mounted again.
  if (::mount(nullptr, d, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    error_ = std::string("read-only remount: ") + std::strerror(errno);
}

ReadOnlyDir::~ReadOnlyDir() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace qvx::test
