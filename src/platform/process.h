#pragma once
// Child processes: one runner per platform. The window is hidden, standard input is the
// null device unless input is given, output is captured, and on time-out the whole
// process tree is ended (process group on Linux, job object on Windows) and what was
// captured so far is kept.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

enum class ProcessOutcome { Exited, TimedOut, FailedToStart };

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::FailedToStart;
  int exitCode = -1;
  std::string out;    // standard output (and standard error when merged)
  std::string err;    // standard error when not merged
  std::string error;  // why the process could not start
};

ProcessResult runProcess(const ProcessSpec& launch);

}  // namespace qvx::platform
