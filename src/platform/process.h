#pragma once
// Child processes: one runner per platform. The window is hidden, standard input is the
// null device unless input is given, output is captured, and on time-out the whole
// process tree is ended (process group on Linux, job object on Windows) and what was
// captured so far is kept.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/result.h"

namespace qvx::platform {

struct ProcessSpec {
  // A bare name is looked up on the search path (Linux) or, for the Windows system tools
  // (netsh, reg, sc, net, cmd, wevtutil, auditpol, powershell), taken from the system
  // directory by full path, never from the current or the application directory.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> input{};    // written to standard input, then closed
  std::chrono::milliseconds timeout{0};  // 0: no limit
  bool mergeStderr = true;               // standard error into the same capture as output
};

// Stopped: the calling thread's stop was requested (see ChildStopScope) and the tree ended.
enum class ProcessOutcome { Exited, TimedOut, Stopped, FailedToStart };

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::FailedToStart;
  int exitCode = -1;
  std::string out;    // standard output (and standard error when merged)
  std::string err;    // standard error when not merged
  std::string error;  // why the process could not start or was stopped
};

ProcessResult runProcess(const ProcessSpec& launch);

// A process started without waiting for it, meant to outlive this one: window hidden,
// standard streams on the null device, nothing of this process inherited but the
// environment. With detach it also leaves this process's console and process group
// (Windows: DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP; Linux: a session of its own);
// without, it is started plainly. The program is a path.
struct DetachedSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workingDir;
  bool detach = true;
};

// Fails when the process could not be started, with the system's reason.
Status startDetached(const DetachedSpec& launch);

// While a scope is alive, runProcess on its thread ends the child's whole tree as soon as
// `stop` is requested (and starts none once it is), so a task that is asked to stop never
// waits for a hanging tool. Scopes nest; the innermost one counts.
class ChildStopScope {
 public:
  explicit ChildStopScope(std::stop_token stop);
  ~ChildStopScope();
  ChildStopScope(const ChildStopScope&) = delete;
  ChildStopScope& operator=(const ChildStopScope&) = delete;

 private:
  std::stop_token previous_;
};

// The stop token of the calling thread's innermost scope (one that is never requested
// outside a scope).
std::stop_token childStopToken();

}  // namespace qvx::platform
