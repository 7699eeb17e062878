// The stand-in: winsim keeps each event log as a file in its state directory; a change
// to one of those files is the notice.
#include "platform/event_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/posix/sim_state.h"

namespace qvx::platform {

namespace {

// The file winsim keeps a channel in.
std::string logFileOf(const std::string& channel) {
  if (channel == "Security") return "security.evt";
  if (channel == "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational")
    return "rdpcorets.evt";
  return "";
}

class InotifyWatch : public EventWatch {
 public:
  InotifyWatch(int fd, int stopPipe[2], std::set<std::string> files, std::function<void()> onEvent)
      : fd_(fd), stopRead_(stopPipe[0]), stopWrite_(stopPipe[1]) {
    thread_ = std::thread(
        [this, files = std::move(files), onEvent = std::move(onEvent)] { run(files, onEvent); });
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
  void run(const std::set<std::string>& files, const std::function<void()>& onEvent) {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      bool relevant = false;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && files.count(ev->name)) relevant = true;
        p += sizeof(inotify_event) + ev->len;
      }
      if (relevant) onEvent();
    }
  }

  int fd_, stopRead_, stopWrite_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<EventWatch> watchEvents(const std::vector<EventSource>& sources,
                                        std::function<void()> onEvent, std::string& whyNot) {
  std::set<std::string> files;
  for (const auto& s : sources)
    if (auto f = logFileOf(s.channel); !f.empty()) files.insert(f);
  if (files.empty()) {
    whyNot = "no event log of these channels";
    return nullptr;
  }
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    whyNot = std::string("inotify: ") + std::strerror(errno);
    return nullptr;
  }
  std::string dir = simStateDir().string();
  // One notice per append (the file closed after writing) or whole-file replacement
  // (moved in). Not every write: a second notice for the same append would arrive while
  // the early cycle it woke already runs, and ask for another one 2 s later, which holds
  // up the cycle that the next failure asks for.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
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
  return std::make_unique<InotifyWatch>(fd, stop, std::move(files), std::move(onEvent));
}

}  // namespace qvx::platform
