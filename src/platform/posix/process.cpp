#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qvx::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.fd = p[0];
  writeEnd.fd = p[1];
  return true;
}

}  // namespace

ProcessResult runProcess(const ProcessSpec& launch) {
  ProcessResult res;
  const std::stop_token stop = childStopToken();
  if (stop.stop_requested()) {
    res.outcome = ProcessOutcome::Stopped;
    res.error = launch.program + ": not started, the agent is stopping";
    return res;
  }
  Fd outR, outW, errR, errW, inR, inW, stopR, stopW;
  if (!makePipe(outR, outW) || (!launch.mergeStderr && !makePipe(errR, errW)) ||
      (launch.input && !makePipe(inR, inW)) || (stop.stop_possible() && !makePipe(stopR, stopW))) {
    res.error = std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (launch.input)
    posix_spawn_file_actions_adddup2(&fa, inR.fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, launch.mergeStderr ? outW.fd : errW.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out ends grandchildren too.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argStore;
  argStore.push_back(launch.program);
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, launch.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = launch.program + ": " + std::strerror(rc);
    return res;
  }
  outW.reset();
  errW.reset();
  inR.reset();

  const bool limited = launch.timeout.count() > 0;
  const auto deadline = Clock::now() + launch.timeout;
  size_t inputDone = 0;
  if (launch.input && launch.input->empty()) inW.reset();
  if (inW.fd >= 0) ::fcntl(inW.fd, F_SETFL, O_NONBLOCK);
  bool timedOut = false, stopped = false;
  // A stop request wakes the poll below through a pipe.
  std::stop_callback onStop(stop, [&stopW] {
    char c = 1;
    (void)!::write(stopW.fd, &c, 1);
  });
  char buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0 || inW.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iStop = -1;
    if (outR.fd >= 0) fds[iOut = n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) fds[iErr = n++] = {errR.fd, POLLIN, 0};
    if (inW.fd >= 0) fds[iIn = n++] = {inW.fd, POLLOUT, 0};
    if (stopR.fd >= 0) fds[iStop = n++] = {stopR.fd, POLLIN, 0};
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      wait = static_cast<int>(left.count()) + 1;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (iStop >= 0 && fds[iStop].revents) {
      stopped = true;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        fd.reset();
    };
    drain(iOut, outR, res.out);
    drain(iErr, errR, res.err);
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t w =
          ::write(inW.fd, launch.input->data() + inputDone, launch.input->size() - inputDone);
      if (w > 0) inputDone += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) inW.reset();
      if (inputDone == launch.input->size()) inW.reset();
    }
  }
  inW.reset();
  if (timedOut || stopped) {
    ::kill(-pid, SIGKILL);
    // The group is gone; collect what is still buffered in the pipes.
    for (Fd* fd : {&outR, &errR}) {
      if (fd->fd < 0) continue;
      ::fcntl(fd->fd, F_SETFL, O_NONBLOCK);
      std::string& into = fd == &outR ? res.out : res.err;
      ssize_t got;
      while ((got = ::read(fd->fd, buf, sizeof buf)) > 0)
        into.append(buf, static_cast<size_t>(got));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || stopped) {
    res.outcome = stopped ? ProcessOutcome::Stopped : ProcessOutcome::TimedOut;
    if (stopped) res.error = launch.program + ": ended, the agent is stopping";
    res.exitCode = -1;
    return res;
  }
  res.outcome = ProcessOutcome::Exited;
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A grandchild that kept the group alive must not outlive the call either.
  ::kill(-pid, SIGKILL);
  return res;
}

Status startDetached(const DetachedSpec& launch) {
  // Everything the children need is prepared here: only async-signal-safe calls after fork.
  std::vector<std::string> argStore{launch.program.string()};
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string dir = launch.workingDir.string();

  // The grandchild reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error{std::string("fork: ") + std::strerror(e)};
  }
  if (first == 0) {
    if (launch.detach) ::setsid();
    // The second fork leaves the process to init, so nobody has to wait for it.
    pid_t second = ::fork();
    if (second != 0) ::_exit(second > 0 ? 0 : 1);
    int rep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close_range(3, static_cast<unsigned>(rep - 1), 0);
    ::close_range(static_cast<unsigned>(rep + 1), ~0U, 0);
    int e = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      e = errno;
    } else {
      ::execv(argv[0], argv.data());
      e = errno;
    }
    (void)!::write(rep, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t got;
  while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == sizeof e) return Error{launch.program.string() + ": " + std::strerror(e)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{"fork failed"};
  return {};
}

}  // namespace qvx::platform
