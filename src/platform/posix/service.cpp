// The Linux stand-in for the service control manager. Each service is a directory under
// <state>/services/<name> holding its definition (service.json), the process id of a
// running instance (pid), the last reported state (state) and a deletion mark (deleted).
// The service process is started detached and stopped with SIGTERM.
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "platform/posix/sim_state.h"
#include "util/json.h"

namespace qvx::platform {

namespace fs = std::filesystem;

namespace {

const char* kNoSuchService = "The specified service does not exist as an installed service.";
const char* kExists = "The specified service already exists.";
const char* kMarked = "The specified service has been marked for deletion.";
const char* kAlreadyRunning = "An instance of the service is already running.";
const char* kNotActive = "The service has not been started.";
const char* kNoResponse =
    "The service did not respond to the start or control request in a timely fashion.";
// How long a start waits for the service process to reach the dispatcher, as Windows does.
constexpr std::chrono::seconds kStartLimit{30};

fs::path serviceDir(const std::string& name) {
  return simStateDir() / "services" / name;
}

std::string readText(const fs::path& p) {
  return readFile(p).value_or("");
}

void writeText(const fs::path& p, const std::string& s) {
  (void)writeFileAtomic(p, s, false);
}

// Whether the process has ended but was not yet waited for (by anyone: where nothing
// reaps orphans, a service that ended stays a zombie).
bool isZombie(pid_t pid) {
  std::string stat = readText(fs::path("/proc") / std::to_string(pid) / "stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t runningPid(const fs::path& dir) {
  pid_t pid = static_cast<pid_t>(std::atoi(readText(dir / "pid").c_str()));
  if (pid <= 0) return 0;
  // A zombie child of this process still counts as gone.
  int st;
  if (::waitpid(pid, &st, WNOHANG) == pid) return 0;
  return ::kill(pid, 0) == 0 && !isZombie(pid) ? pid : 0;
}

// Removes a service marked for deletion once nothing runs it.
void finishDeletion(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "deleted", ec) && runningPid(dir) == 0) fs::remove_all(dir, ec);
}

std::string quoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  for (char c : a) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The service process of the current run, reporting into its registry entry.
std::atomic<bool> gStopSignalled{false};

}  // namespace

struct Service::Impl {
  std::string name;
  fs::path dir;
};

struct ServiceManager::Impl {};

Service::Service() = default;
Service::~Service() = default;
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceManager::ServiceManager() = default;
ServiceManager::~ServiceManager() = default;
ServiceManager::ServiceManager(ServiceManager&&) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&&) noexcept = default;
ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<ServiceManager> ServiceManager::connect() {
  std::error_code ec;
  fs::create_directories(simStateDir() / "services", ec);
  if (ec) return Error{"OpenSCManager: " + ec.message()};
  return ServiceManager(std::make_unique<Impl>());
}

void ServiceManager::disconnect() {
  impl_.reset();
}

Result<Service> ServiceManager::open(const std::string& name) {
  fs::path dir = serviceDir(name);
  finishDeletion(dir);
  std::error_code ec;
  if (!fs::exists(dir / "service.json", ec)) return Error{kNoSuchService};
  return Service(std::make_unique<Service::Impl>(Service::Impl{name, dir}));
}

Result<Service> ServiceManager::create(const ServiceDefinition& def) {
  fs::path dir = serviceDir(def.name);
  finishDeletion(dir);
  std::error_code ec;
  if (fs::exists(dir / "deleted", ec)) return Error{kMarked};
  if (fs::exists(dir / "service.json", ec)) return Error{kExists};
  fs::create_directories(dir, ec);
  if (ec) return Error{"CreateService: " + ec.message()};
  Json j{{"name", def.name},
         {"displayName", def.displayName},
         {"description", def.description},
         {"executable", def.executable},
         {"args", def.args},
         {"startType", "auto"},
         {"errorControl", 0}};
  writeText(dir / "service.json", dumpIndented(j));
  return Service(std::make_unique<Service::Impl>(Service::Impl{def.name, dir}));
}

Result<uint32_t> Service::queryState() {
  if (!impl_) return Error{"invalid handle"};
  if (runningPid(impl_->dir) == 0) return uint32_t(kServiceStopped);
  std::string s = readText(impl_->dir / "state");
  uint32_t state = static_cast<uint32_t>(std::atoi(s.c_str()));
  return state ? state : uint32_t(kServiceStartPending);
}

// The stand-in's services report every change into the registry as they make it.
Result<uint32_t> Service::interrogate() {
  auto st = queryState();
  if (st.ok() && st.value() == kServiceStopped) return Error{kNotActive};
  return st;
}

Status Service::stop() {
  if (!impl_) return Error{"invalid handle"};
  pid_t pid = runningPid(impl_->dir);
  if (pid == 0) return Error{kNotActive};
  ::kill(pid, SIGTERM);
  return {};
}

Status Service::start() {
  if (!impl_) return Error{"invalid handle"};
  std::error_code ec;
  if (fs::exists(impl_->dir / "deleted", ec)) return Error{kMarked};
  // A process that has reported stopped may still be on its way out: the service counts
  // as stopped, as it does for the real manager.
  if (auto st = queryState(); st.ok() && st.value() != kServiceStopped)
    return Error{kAlreadyRunning};
  auto def = parseJson(readText(impl_->dir / "service.json"));
  if (!def) return Error{kNoSuchService};
  std::vector<std::string> argv{(*def)["executable"].get<std::string>()};
  for (const auto& a : (*def)["args"]) argv.push_back(a.get<std::string>());
  if (!fs::exists(argv[0], ec)) return Error{"The system cannot find the file specified."};
  // The service's dispatcher writes its first report here once it runs.
  fs::remove(impl_->dir / "state", ec);

  // Detached like a service: a new session, reparented to init by the double fork. Only
  // async-signal-safe calls after fork: everything is prepared here.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string pidPath = (impl_->dir / "pid").string();
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error{"StartService: pipe failed"};
  pid_t first = ::fork();
  if (first < 0) return Error{"StartService: fork failed"};
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) {
      (void)!::write(pipefd[1], &second, sizeof second);
      ::_exit(second > 0 ? 0 : 1);
    }
    // The service finds its own registry entry through the pid file.
    char buf[32];
    int n = 0;
    for (pid_t v = ::getpid(); v > 0; v /= 10) buf[n++] = static_cast<char>('0' + v % 10);
    for (int i = 0; i < n / 2; ++i) std::swap(buf[i], buf[n - 1 - i]);
    int fd = ::open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, buf, static_cast<size_t>(n));
      ::close(fd);
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  pid_t pid = 0;
  ssize_t got = ::read(pipefd[0], &pid, sizeof pid);
  ::close(pipefd[0]);
  int st;
  ::waitpid(first, &st, 0);
  if (got != sizeof pid || pid <= 0)
    return Error{"StartService: the service process did not start"};
  writeText(impl_->dir / "pid", std::to_string(pid));  // the same value the child writes
  // Like the real manager, the start succeeds once the process has reached the
  // dispatcher, and fails when it ends or stays away.
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(impl_->dir / "state", ec)) {
    if (runningPid(impl_->dir) == 0 || std::chrono::steady_clock::now() >= deadline) {
      if (pid_t left = runningPid(impl_->dir)) ::kill(left, SIGKILL);
      return Error{kNoResponse};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

Status Service::setRecovery(const std::vector<RecoveryAction>& actions,
                            uint32_t resetPeriodSeconds) {
  if (!impl_) return Error{"invalid handle"};
  Json list = Json::array();
  for (const auto& a : actions)
    list.push_back(Json{{"restart", a.restart}, {"delayMs", a.delay.count()}});
  writeText(impl_->dir / "recovery.json",
            dumpCompact(Json{{"actions", list}, {"resetPeriod", resetPeriodSeconds}}));
  return {};
}

Result<std::pair<std::vector<RecoveryAction>, uint32_t>> Service::queryRecovery() {
  if (!impl_) return Error{"invalid handle"};
  auto j = parseJson(readText(impl_->dir / "recovery.json"));
  std::vector<RecoveryAction> actions;
  if (!j) return std::pair{actions, 0u};
  for (const auto& a : (*j)["actions"])
    actions.push_back(RecoveryAction{a["restart"].get<bool>(),
                                     std::chrono::milliseconds(a["delayMs"].get<int64_t>())});
  return std::pair{actions, (*j)["resetPeriod"].get<uint32_t>()};
}

Result<std::string> Service::queryCommandLine() {
  if (!impl_) return Error{"invalid handle"};
  auto def = parseJson(readText(impl_->dir / "service.json"));
  if (!def) return Error{kNoSuchService};
  std::string line = quoteArg((*def)["executable"].get<std::string>());
  for (const auto& a : (*def)["args"]) line += " " + quoteArg(a.get<std::string>());
  return line;
}

Status Service::remove() {
  if (!impl_) return Error{"invalid handle"};
  std::error_code ec;
  if (fs::exists(impl_->dir / "deleted", ec)) return Error{kMarked};
  writeText(impl_->dir / "deleted", "1");
  finishDeletion(impl_->dir);
  return {};
}

void Service::close() {
  if (impl_) finishDeletion(impl_->dir);
  impl_.reset();
}

Status runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  // The stop signals go to a waiting thread, never to whichever thread runs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Reports go into the registry entry when the stand-in manager started this process
  // (an own-process service answers under whatever name it was installed).
  fs::path dir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(simStateDir() / "services", ec))
    if (std::atoi(readText(entry.path() / "pid").c_str()) == ::getpid()) dir = entry.path();
  bool registered = !dir.empty();
  ServiceStatus last;
  std::mutex lastMu;
  ChangeRequests requests;
  auto report = [&](const ServiceStatus& s) {
    std::lock_guard lock(lastMu);
    last = s;
    if (registered) writeText(dir / "state", std::to_string(s.state));
  };

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (gStopSignalled.exchange(true)) return;
    ServiceStatus current;
    {
      std::lock_guard lock(lastMu);
      current = last;
    }
    requests.push(ChangeRequest{kControlStop, current});
  });

  handler.Execute({name}, requests, report);
  report(ServiceStatus{kServiceStopped, 0, 0, 0});
  // Wake the waiter if no signal came.
  if (!gStopSignalled.exchange(true)) ::kill(::getpid(), SIGTERM);
  waiter.join();
  // Unless a new instance was started after the stop was reported.
  if (registered && std::atoi(readText(dir / "pid").c_str()) == ::getpid()) {
    fs::remove(dir / "pid", ec);
    finishDeletion(dir);
  }
  return {};
}

}  // namespace qvx::platform
