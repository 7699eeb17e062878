#include "platform/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvx::platform {

namespace {

struct Modes {
  mode_t dir, file;
};

Modes modesFor(DirAccess access) {
  return access == DirAccess::Private ? Modes{0700, 0600} : Modes{0755, 0755};
}

bool ownUid(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

Error errnoError(const std::string& what, int e) {
  return Error{what + ": " + std::strerror(e)};
}

// Gives the open file or directory to this user with the mode, changing only what differs.
int claimOpen(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(fd, ::geteuid(), ::getegid()) != 0)
    return errno;
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return errno;
  return 0;
}

// Claims what the open directory holds; sets foreign when anything was another user's or
// had to go.
Status claimEntries(int dirFd, const std::string& where, const Modes& modes, bool& foreign) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return errnoError(where, errno);
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return errnoError(where, errno);
  }
  Status result;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = where + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = errnoError(path, errno);
      break;
    }
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
      foreign = true;
      if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
        result = errnoError(path, errno);
        break;
      }
      continue;
    }
    if (!ownUid(st.st_uid)) foreign = true;
    int fd = ::openat(dirFd, name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isDir ? O_DIRECTORY : O_NONBLOCK));
    if (fd < 0) {
      result = errnoError(path, errno);
      break;
    }
    int e = claimOpen(fd, isDir ? modes.dir : modes.file);
    if (!e && isDir) result = claimEntries(fd, path, modes, foreign);
    ::close(fd);
    if (e) result = errnoError(path, e);
    if (!result) break;
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Result<bool> claimDirectory(const std::filesystem::path& dir, DirAccess access) {
  const Modes modes = modesFor(access);
  const std::string where = dir.string();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoError(where, errno);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{where + ": " + ec.message()};
    if (::lstat(dir.c_str(), &st) != 0) return errnoError(where, errno);
  }
  if (S_ISLNK(st.st_mode)) return Error{where + ": 是符号链接"};
  if (!S_ISDIR(st.st_mode)) return Error{where + ": 不是目录"};
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError(where, errno);
  bool foreign = !ownUid(st.st_uid);
  Status claimed;
  if (int e = claimOpen(fd, modes.dir))
    claimed = errnoError(where, e);
  else
    claimed = claimEntries(fd, where, modes, foreign);
  ::close(fd);
  if (!claimed) return Error{claimed.error()};
  return foreign;
}

}  // namespace qvx::platform
