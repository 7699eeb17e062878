#include "platform/file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qvx::platform {

namespace {

class InotifyWatch : public FileWatch {
 public:
  InotifyWatch(int fd, int stopPipe[2], std::string name, std::function<void()> onChange)
      : fd_(fd), stopRead_(stopPipe[0]), stopWrite_(stopPipe[1]) {
    thread_ = std::thread(
        [this, name = std::move(name), onChange = std::move(onChange)] { run(name, onChange); });
  }
  ~InotifyWatch() override {
    char b = 0;
    (void)!::write(stopWrite_, &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(stopRead_);
    ::close(stopWrite_);
  }

 private:
  void run(const std::string& name, const std::function<void()>& onChange) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Every notice queued so far, then one call for all of them.
      bool relevant = false;
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && name == ev->name) relevant = true;
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (relevant) onChange();
    }
  }

  int fd_, stopRead_, stopWrite_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatch> watchFile(const std::filesystem::path& file,
                                     std::function<void()> onChange, std::string& whyNot) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    whyNot = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
  if (::inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) <
      0) {
    whyNot = "cannot watch " + dir + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    whyNot = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd, stop, file.filename().string(), std::move(onChange));
}

}  // namespace qvx::platform
