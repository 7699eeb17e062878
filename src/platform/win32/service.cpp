// The Windows service control manager: the dispatcher for the service process and the
// client operations of the installer and the replacement process.
#include "platform/service.h"

#include <windows.h>

#include <atomic>

#include "platform/win32/cmdline.h"
#include "platform/win32/win.h"

namespace qvx::platform {

using win::errorText;
using win::narrow;
using win::widen;

namespace {

// Sole owner of a service manager or service handle; null means empty. A move empties the source,
// so the handle is closed once.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() { reset(); }
  ScHandle(ScHandle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    // Without this test a self-move would close the handle and leave the object empty.
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  void reset() {
    if (h) CloseServiceHandle(h);
    h = nullptr;
  }
};

// Call this directly after the failed call, since another API call in between may replace the
// thread's last error.
Error lastError(const char* call) {
  return Error{std::string(call) + ": " + errorText(GetLastError())};
}

// The dispatcher calls back into plain functions; the one service of this process is
// reached through these.
ServiceHandler* gHandler = nullptr;
// Kept global because the dispatcher table points into its buffer and serviceMain reads it later
// on another thread.
std::wstring gName;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
// Points at a local of serviceMain and is null except while Execute runs.
ChangeRequests* gRequests = nullptr;
// The last reported state, written by whichever thread reports and read by the control handler on
// the dispatcher's thread.
std::atomic<uint32_t> gState{0}, gAccepts{0};

// Records the state before reporting it, so a control that arrives because of the report already
// finds the new values.
void setStatus(const ServiceStatus& s, DWORD exitCode = NO_ERROR) {
  gState = s.state;
  gAccepts = s.accepts;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = exitCode;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  SetServiceStatus(gStatusHandle, &st);
}

// Only queues the control together with the last reported state, so the dispatcher's thread is not
// held up by the work; the handler passed to Execute deals with it. Check point and wait hint are
// not recorded and go in as 0.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (!gRequests) return ERROR_CALL_NOT_IMPLEMENTED;
  ServiceStatus current{gState.load(), gAccepts.load(), 0, 0};
  gRequests->push(ChangeRequest{control, current});
  return NO_ERROR;
}

// Runs on a thread the system makes for the service. The control handler is registered first
// because setStatus needs the handle it yields; a control that comes before the queue is in place
// is answered with ERROR_CALL_NOT_IMPLEMENTED.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(gName.c_str(), controlHandler, nullptr);
  if (!gStatusHandle) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  ChangeRequests requests;
  gRequests = &requests;
  auto [specific, code] =
      gHandler->Execute(args, requests, [](const ServiceStatus& s) { setStatus(s); });
  // Cleared while the queue still exists, so that later controls are refused instead of reaching a
  // local that is gone.
  gRequests = nullptr;
  ServiceStatus stopped{kServiceStopped, 0, 0, 0};
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = SERVICE_STOPPED;
  // A result of {true, 3} is reported as ERROR_SERVICE_SPECIFIC_ERROR with specific code 3;
  // {false, 5} as the Win32 error 5 with specific code 0.
  st.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : code;
  st.dwServiceSpecificExitCode = specific ? code : 0;
  gState = stopped.state;
  // This has to be the last step: once the service is reported stopped, the dispatcher returns in
  // the main thread and the process may end.
  SetServiceStatus(gStatusHandle, &st);
}

// Whether the process of that id is known to have ended: it no longer exists, or it is
// signalled. A process this one may not open (a service's, to a caller without the
// right) is not known to have ended.
bool processEnded(DWORD pid) {
  // A stopped service has process id 0. OpenProcess rejects that id with ERROR_INVALID_PARAMETER,
  // which the test below would take for an ended process.
  if (pid == 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

}  // namespace

// Sets the globals before the dispatcher starts serviceMain, which reads them. The call blocks
// until the service has stopped, so handler must live that long; it fails at once in a process the
// service manager did not start.
Status runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  gHandler = &handler;
  gName = widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{gName.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return lastError("StartServiceCtrlDispatcher");
  return {};
}

// Destroying an Impl closes its handle. A null impl_ therefore means closed or never opened, and
// the methods below test for it first.
struct Service::Impl {
  ScHandle h;
};

struct ServiceManager::Impl {
  ScHandle h;
};

// Defaulted here and not in the class because unique_ptr can destroy an Impl only where its type
// is complete.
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

// The null arguments select the local machine and its active database. Full access is requested,
// so a caller without administrator rights already fails here.
Result<ServiceManager> ServiceManager::connect() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h) return lastError("OpenSCManager");
  return ServiceManager(std::make_unique<Impl>(Impl{ScHandle(h)}));
}

void ServiceManager::disconnect() {
  impl_.reset();
}

// Asks for every right at once, so one handle serves all the Service methods; a caller lacking any
// of them is refused even if it only wants to query.
Result<Service> ServiceManager::open(const std::string& name) {
  if (!impl_) return Error{"OpenService: not connected"};
  SC_HANDLE h = OpenServiceW(impl_->h.h, widen(name).c_str(), SERVICE_ALL_ACCESS);
  if (!h) return lastError("OpenService");
  return Service(std::make_unique<Service::Impl>(Service::Impl{ScHandle(h)}));
}

// Registers the service to start with the system but does not start it now. An existing service of
// the same name makes it fail.
Result<Service> ServiceManager::create(const ServiceDefinition& def) {
  if (!impl_) return Error{"CreateService: not connected"};
  std::vector<std::wstring> words{widen(def.executable)};
  for (const auto& a : def.args) words.push_back(widen(a));
  // The executable path is always quoted, so a path with blanks can never be read as a
  // shorter program followed by arguments.
  std::wstring line = buildCommandLine(words);
  // Relies on an unquoted first word standing unchanged at the start of the line: for
  // C:\qvx\agent.exe run, the first 16 characters are replaced by the quoted path and " run" is
  // kept.
  if (line[0] != L'"') line = L"\"" + words[0] + L"\"" + line.substr(words[0].size());
  SC_HANDLE h = CreateServiceW(impl_->h.h, widen(def.name).c_str(), widen(def.displayName).c_str(),
                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_IGNORE, line.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  if (!h) return lastError("CreateService");
  std::wstring desc = widen(def.description);
  SERVICE_DESCRIPTIONW sd{desc.data()};
  // The result is ignored: the service exists by now, and a missing description does not make the
  // creation fail.
  ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &sd);
  return Service(std::make_unique<Service::Impl>(Service::Impl{ScHandle(h)}));
}

// Reads the manager's record without sending the service a control, so it also works on a stopped
// service.
Result<uint32_t> Service::queryState() {
  if (!impl_) return Error{"QueryServiceStatusEx: invalid handle"};
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(impl_->h.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                            sizeof st, &needed))
    return lastError("QueryServiceStatusEx");
  // Wine's manager goes on reporting the last state of a service whose process has died
  // (and fails every control on its closed pipe); such a service has stopped.
  if (st.dwCurrentState != SERVICE_STOPPED && processEnded(st.dwProcessId))
    return uint32_t(kServiceStopped);
  return static_cast<uint32_t>(st.dwCurrentState);
}

// Sends a control, so a service that is not running gives an error here where queryState returns
// kServiceStopped.
Result<uint32_t> Service::interrogate() {
  if (!impl_) return Error{"ControlService: invalid handle"};
  SERVICE_STATUS st{};
  if (!ControlService(impl_->h.h, SERVICE_CONTROL_INTERROGATE, &st))
    return lastError("ControlService");
  return static_cast<uint32_t>(st.dwCurrentState);
}

// Success means the stop request was delivered, not that the service has stopped; queryState tells
// when it has.
Status Service::stop() {
  if (!impl_) return Error{"ControlService: invalid handle"};
  SERVICE_STATUS st{};
  if (!ControlService(impl_->h.h, SERVICE_CONTROL_STOP, &st)) return lastError("ControlService");
  return {};
}

// Returns without waiting for the service to reach the running state. A service already running is
// an error.
Status Service::start() {
  if (!impl_) return Error{"StartService: invalid handle"};
  if (!StartServiceW(impl_->h.h, 0, nullptr)) return lastError("StartService");
  return {};
}

// The first action answers the first failure, the second the next, and the last one repeats. The
// failure count returns to zero after resetPeriodSeconds without a failure.
Status Service::setRecovery(const std::vector<RecoveryAction>& actions,
                            uint32_t resetPeriodSeconds) {
  if (!impl_) return Error{"ChangeServiceConfig2: invalid handle"};
  std::vector<SC_ACTION> list;
  for (const auto& a : actions)
    list.push_back(SC_ACTION{a.restart ? SC_ACTION_RESTART : SC_ACTION_NONE,
                             static_cast<DWORD>(a.delay.count())});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = resetPeriodSeconds;
  fa.cActions = static_cast<DWORD>(list.size());
  fa.lpsaActions = list.data();
  if (!ChangeServiceConfig2W(impl_->h.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
    return lastError("ChangeServiceConfig2");
  return {};
}

Result<std::pair<std::vector<RecoveryAction>, uint32_t>> Service::queryRecovery() {
  if (!impl_) return Error{"QueryServiceConfig2: invalid handle"};
  DWORD needed = 0;
  QueryServiceConfig2W(impl_->h.h, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  // The sizing call is expected to fail for lack of room but sets needed; if needed is still 0, it
  // failed for another reason.
  if (needed == 0) return lastError("QueryServiceConfig2");
  std::vector<BYTE> buf(needed);
  if (!QueryServiceConfig2W(impl_->h.h, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), needed,
                            &needed))
    return lastError("QueryServiceConfig2");
  // lpsaActions points into buf, so the actions are copied out before it goes. Any type other than
  // a restart, such as a reboot, comes back as restart false.
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  std::vector<RecoveryAction> actions;
  for (DWORD i = 0; i < fa->cActions; ++i)
    actions.push_back(RecoveryAction{fa->lpsaActions[i].Type == SC_ACTION_RESTART,
                                     std::chrono::milliseconds(fa->lpsaActions[i].Delay)});
  return std::pair{actions, static_cast<uint32_t>(fa->dwResetPeriod)};
}

// Returns the whole registered line, quotes and arguments included, and not just the path. The
// text lies inside buf and is converted before buf is freed.
Result<std::string> Service::queryCommandLine() {
  if (!impl_) return Error{"QueryServiceConfig: invalid handle"};
  DWORD needed = 0;
  QueryServiceConfigW(impl_->h.h, nullptr, 0, &needed);
  if (needed == 0) return lastError("QueryServiceConfig");
  std::vector<BYTE> buf(needed);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(impl_->h.h, cfg, needed, &needed))
    return lastError("QueryServiceConfig");
  return narrow(cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"");
}

// Only marks the service for deletion: the entry goes once it has stopped and all open handles to
// it are closed, this one included, so close() should follow.
Status Service::remove() {
  if (!impl_) return Error{"DeleteService: invalid handle"};
  if (!DeleteService(impl_->h.h)) return lastError("DeleteService");
  return {};
}

// May be called twice; afterwards the other methods return their invalid handle error.
void Service::close() {
  impl_.reset();
}

}  // namespace qvx::platform
