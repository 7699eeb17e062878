#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/crypto.h"
#include "platform/win32/cmdline.h"
#include "platform/win32/win.h"
#include "util/hex.h"

namespace qvx::platform {

namespace {

using win::Handle;
using Clock = std::chrono::steady_clock;

// How long the output of a killed process tree may take to reach end of file.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};

std::wstring systemDirectory() {
  std::wstring dir(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(dir.data(), UINT(dir.size()));
  if (n > dir.size()) {
    dir.resize(n);
    n = GetSystemDirectoryW(dir.data(), UINT(dir.size()));
  }
  dir.resize(n < dir.size() ? n : 0);
  return dir;
}

bool fileExists(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The full path of the program to run, or the error code why there is none. The system
// tools come from the system directory; other bare names are searched on PATH only,
// never in the current or the application directory; a name with a directory part is
// taken as it is, with ".exe" added when the name without it does not exist.
std::wstring resolveProgram(const std::string& program, DWORD& error) {
  std::wstring name = win::widen(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (!fileExists(name) && fileExists(name + L".exe")) name += L".exe";
    return name;
  }
  if (auto tool = systemToolPath(name, systemDirectory())) return *tool;
  std::wstring path(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), DWORD(path.size()));
    if (n == 0) {
      error = ERROR_FILE_NOT_FOUND;
      return {};
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n);
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", DWORD(found.size()), found.data(),
                          nullptr);
    if (n == 0) {
      error = GetLastError();
      return {};
    }
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

// One end of a pipe to the child, read or written by this process with overlapped I/O
// so that a single thread serves all streams and the time limit. The object must stay
// in place while an operation is pending; the destructor cancels and waits for it.
struct Stream {
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  bool reading = true;
  std::string buf;              // read buffer
  std::string* into = nullptr;  // where read data goes
  std::string_view data;        // what is left to write

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { cancel(); }

  bool open() const { return pipe.valid(); }
  void close() {
    cancel();
    pipe.reset();
  }

  // Stops a pending operation and waits until the system has let go of the buffer; data
  // a read delivered in the meantime is kept.
  void cancel() {
    if (!pending) return;
    CancelIoEx(pipe.get(), &ov);
    DWORD n = 0;
    if (GetOverlappedResult(pipe.get(), &ov, &n, TRUE)) consume(n);
    pending = false;
  }

  void consume(DWORD n) {
    if (reading)
      into->append(buf.data(), n);
    else
      data.remove_prefix(std::min<size_t>(n, data.size()));
  }

  // Starts operations until one is pending or the stream is closed.
  void start() {
    while (open() && !pending) {
      if (!reading && data.empty()) {
        // All input written: closing the pipe gives the child end of file.
        pipe.reset();
        return;
      }
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      BOOL done = reading ? ReadFile(pipe.get(), buf.data(), DWORD(buf.size()), nullptr, &ov)
                          : WriteFile(pipe.get(), data.data(),
                                      DWORD(std::min<size_t>(data.size(), 1 << 16)), nullptr, &ov);
      if (!done && GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      DWORD n = 0;
      if (!done || !GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
        // End of file (broken pipe) or an error: the stream is finished either way.
        pipe.reset();
        return;
      }
      // A read of zero bytes is an empty write on the other side, not the end.
      consume(n);
    }
  }

  // Collects a pending operation that has completed.
  void complete() {
    if (!pending || !HasOverlappedIoCompleted(&ov)) return;
    pending = false;
    DWORD n = 0;
    if (GetOverlappedResult(pipe.get(), &ov, &n, FALSE))
      consume(n);
    else
      pipe.reset();
  }
};

// Makes a pipe: ours gets the overlapped server end, theirs the inheritable client end
// the child uses as a standard handle. A random name created as the first and only
// instance cannot be taken over by another process.
bool makePipe(Stream& ours, Handle& theirs, bool childWrites) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\quorvex-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++) + L"-" + win::widen(toHex(randomBytes(8)));
  DWORD openMode = (childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                   FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD kBuffer = 65536;
  ours.pipe.reset(
      CreateNamedPipeW(name.c_str(), openMode,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kBuffer, kBuffer, 0, nullptr));
  if (!ours.pipe) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  theirs.reset(CreateFileW(
      name.c_str(),
      childWrites ? (GENERIC_WRITE | FILE_READ_ATTRIBUTES) : (GENERIC_READ | FILE_WRITE_ATTRIBUTES),
      0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) return false;
  ours.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ours.event) return false;
  ours.reading = childWrites;
  if (childWrites) ours.buf.resize(kBuffer);
  return true;
}

class AttributeList {
 public:
  // A list that lets the child inherit exactly the given handles.
  bool init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = get();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    initialized_ = true;
    return UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     count * sizeof(HANDLE), nullptr, nullptr);
  }
  ~AttributeList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  bool initialized_ = false;
};

// Serves the streams until all are closed, the deadline passes or `stop` (if given) is
// signalled; false on time-out or stop.
bool pump(std::vector<Stream*>& streams, std::optional<Clock::time_point> deadline,
          HANDLE stop = nullptr) {
  for (;;) {
    HANDLE events[4];
    Stream* owners[3];
    DWORD count = 0;
    for (Stream* s : streams) {
      s->start();
      if (s->pending) {
        events[count] = s->event.get();
        owners[count++] = s;
      }
    }
    if (count == 0) return true;
    DWORD wait = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = DWORD(left.count());
    }
    if (stop) events[count] = stop;
    DWORD r = WaitForMultipleObjects(count + (stop ? 1 : 0), events, FALSE, wait);
    if (r == WAIT_TIMEOUT || (stop && r == WAIT_OBJECT_0 + count)) return false;
    if (r >= WAIT_OBJECT_0 + count) {
      // The wait itself failed: give up on the streams rather than spin.
      for (DWORD i = 0; i < count; ++i) owners[i]->close();
      continue;
    }
    for (DWORD i = 0; i < count; ++i) owners[i]->complete();
  }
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
  DWORD resolveError = 0;
  std::wstring app = resolveProgram(launch.program, resolveError);
  if (app.empty()) {
    res.error =
        launch.program + ": " + win::errorText(resolveError ? resolveError : ERROR_FILE_NOT_FOUND);
    return res;
  }
  std::vector<std::wstring> argv{app};
  for (const auto& a : launch.args) argv.push_back(win::widen(a));
  std::wstring commandLine = buildCommandLine(argv);

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
      job.reset();
  }

  Stream out, err, in;
  Handle process;
  {
    // The child ends are inheritable only inside this section, and only one child is
    // created at a time, so no other child started by this process can inherit them
    // (even where the handle list below is not honoured).
    static std::mutex spawnMutex;
    std::lock_guard lock(spawnMutex);
    Handle outChild, errChild, inChild;
    bool piped = makePipe(out, outChild, true) &&
                 (launch.mergeStderr || makePipe(err, errChild, true)) &&
                 (!launch.input || makePipe(in, inChild, false));
    if (piped && !launch.input) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      inChild.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr));
      piped = inChild.valid();
    }
    if (!piped) {
      res.error = launch.program + ": " + win::errorText(GetLastError());
      return res;
    }
    HANDLE errHandle = launch.mergeStderr ? outChild.get() : errChild.get();
    HANDLE inherit[3] = {inChild.get(), outChild.get(), errHandle};
    AttributeList attributes;
    if (!attributes.init(inherit, launch.mergeStderr ? 2 : 3)) {
      res.error = launch.program + ": " + win::errorText(GetLastError());
      return res;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inChild.get();
    si.StartupInfo.hStdOutput = outChild.get();
    si.StartupInfo.hStdError = errHandle;
    si.lpAttributeList = attributes.get();
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape it.
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                  CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
      res.error = launch.program + ": " + win::errorText(GetLastError());
      return res;
    }
    process.reset(pi.hProcess);
    Handle thread(pi.hThread);
    // A process already in a job that forbids nesting (Windows 7) cannot use its own; the
    // child then runs without one and a time-out ends the child alone.
    if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ResumeThread(thread.get());
  }

  if (launch.input) in.data = *launch.input;
  out.into = &res.out;
  err.into = &res.err;
  std::vector<Stream*> streams{&out, &err, &in};

  // A stop request wakes the waits below through an event.
  Handle stopEvent;
  if (stop.stop_possible()) stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::stop_callback onStop(stop, [&stopEvent] {
    if (stopEvent) SetEvent(stopEvent.get());
  });
  std::optional<Clock::time_point> deadline;
  if (launch.timeout.count() > 0) deadline = Clock::now() + launch.timeout;
  bool finished = pump(streams, deadline, stopEvent.get());
  if (finished) {
    // The streams are closed; the child may still run.
    DWORD wait = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = DWORD(std::max<long long>(left.count(), 0));
    }
    HANDLE waitFor[2] = {process.get(), stopEvent.get()};
    finished = WaitForMultipleObjects(stopEvent ? 2 : 1, waitFor, FALSE, wait) == WAIT_OBJECT_0;
  }
  if (!finished) {
    if (job)
      TerminateJobObject(job.get(), 1);
    else
      TerminateProcess(process.get(), 1);
    // The tree is gone; collect what is still buffered in the pipes.
    in.close();
    pump(streams, Clock::now() + kDrainAfterKill);
    out.close();
    err.close();
    WaitForSingleObject(process.get(), DWORD(kDrainAfterKill.count()));
    res.outcome = stop.stop_requested() ? ProcessOutcome::Stopped : ProcessOutcome::TimedOut;
    if (stop.stop_requested()) res.error = launch.program + ": ended, the agent is stopping";
    res.exitCode = -1;
    return res;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  res.outcome = ProcessOutcome::Exited;
  res.exitCode = static_cast<int>(code);
  // Closing the job ends whatever the child left running.
  return res;
}

Status startDetached(const DetachedSpec& launch) {
  std::vector<std::wstring> argv{launch.program.native()};
  for (const auto& a : launch.args) argv.push_back(win::widen(a));
  std::wstring commandLine = buildCommandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  DWORD flags = launch.detach ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0;
  const std::wstring& dir = launch.workingDir.native();
  PROCESS_INFORMATION pi{};
  // No handle is inherited: a listening socket of this process must not live on in it.
  if (!CreateProcessW(launch.program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags,
                      nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return Error{"CreateProcess: " + win::errorText(GetLastError())};
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace qvx::platform
