#include "child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

std::string envName(const std::string& pair) {
  return pair.substr(0, pair.find('='));
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& outputFile,
             const std::vector<std::string>& extraEnv) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& extra : extraEnv) replaced = replaced || envName(extra) == envName(*e);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2], out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  int outFd = -1;
  if (outputFile.empty()) {
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    outFd = out[1];
  } else {
    outFd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the bench already ended
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    if (outFd >= 0) {
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (outputFile.empty())
    ::close(out[1]);
  else if (outFd >= 0)
    ::close(outFd);
  if (pid < 0) {
    ::close(in[1]);
    if (out[0] >= 0) ::close(out[0]);
    return;
  }
  pid_ = pid;
  stdin_ = in[1];
  stdout_ = out[0];
}

Child::~Child() {
  stop();
}

bool Child::running() {
  if (pid_ <= 0 || !ended_.empty()) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    ended_ = WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status));
  } else {
    ended_ = "lost";
  }
  return false;
}

bool Child::writeInput(const std::string& text) {
  if (stdin_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  if (stdout_ < 0) return std::nullopt;
  auto end = Clock::now() + timeout;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::stop(const std::string& farewell, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return "not started";
  if (!farewell.empty()) writeInput(farewell);
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  auto end = Clock::now() + grace;
  while (running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = "killed";
  }
  if (stdout_ >= 0) ::close(stdout_);
  stdout_ = -1;
  int pid = pid_;
  pid_ = -pid;  // remembered as ended; never signalled again
  return ended_.empty() ? "ended " + std::to_string(pid) : ended_;
}

ProcFigures procFigures(int pid) {
  ProcFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto kib = [](const std::string& l) {
    std::istringstream s(l.substr(l.find(':') + 1));
    double v = 0;
    s >> v;
    return v / 1024;
  };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      f.rssMiB = kib(line);
      f.ok = true;
    } else if (line.rfind("RssAnon:", 0) == 0) {
      f.rssAnonMiB = kib(line);
    } else if (line.rfind("RssFile:", 0) == 0) {
      f.rssFileMiB = kib(line);
    } else if (line.rfind("Threads:", 0) == 0) {
      f.threads = static_cast<int>(kib(line) * 1024);
    }
  }
  return f;
}

double procCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields are counted after its closing parenthesis.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream s(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t procContextSwitches(int pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

double machineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return (user + nice + system + irq + softirq + steal) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<std::pair<std::string, double>> residentByMapping(int pid, size_t top) {
  std::map<std::string, double> byName;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range "start-end"; field lines with a key.
    size_t dash = line.find('-'), space = line.find(' ');
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find(':') > space) {
      std::istringstream s(line);
      std::string range, perms, offset, dev, inode;
      s >> range >> perms >> offset >> dev >> inode;
      std::getline(s >> std::ws, name);
      if (name.empty()) name = "[anon]";
      if (name.rfind("/", 0) == 0) name = std::filesystem::path(name).filename().string();
    } else if (line.rfind("Rss:", 0) == 0) {
      std::istringstream s(line.substr(4));
      double kib = 0;
      s >> kib;
      byName[name] += kib / 1024;
    }
  }
  std::vector<std::pair<std::string, double>> list(byName.begin(), byName.end());
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.second > b.second; });
  if (list.size() > top) list.resize(top);
  return list;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

uint64_t raiseFileLimit(uint64_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

std::string machineLine() {
  std::string model = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  unsigned cores = std::thread::hardware_concurrency();
  return std::to_string(cores) + " cores, " + model + ", " + u.sysname + " " + u.release + " " +
         u.machine;
}

}  // namespace bench
