#pragma once
// The agent as a child process: its command comes from QVX_AGENT (a program, or
// several words separated by ';' such as a Wine wrapper and the .exe).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/net.h"

namespace qvx::test {

std::vector<std::string> agentCommand();

// A Linux path as Wine's Windows programs see it ("Z:" and backslashes).
std::string windowsPath(const std::string& unixPath);

// Runs one switch to its end and returns what it printed.
platform::ProcessResult runAgentSwitch(const std::vector<std::string>& args,
                                       const std::string& input = "");

// The agent running in the background with a pipe to its standard input.
class AgentProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& args = {});
  // Another build of the agent (a Linux program) with its arguments.
  AgentProcess(const std::string& program, const std::vector<std::string>& args);
  ~AgentProcess();

  // Waits until the output holds text; false on time-out.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string output();
  void writeInput(const std::string& text);
  void closeInput();
  // Waits for the process to end; its exit status, or -1 on time-out.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int pid() const { return pid_; }

 private:
  int pid_ = -1, stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  bool ended_ = false;      // the reader saw the end of the output
  bool abandoned_ = false;  // the reader is to stop without it
  bool exited_ = false;
  int status_ = -1;

  void start(std::vector<std::string> cmd);
};

}  // namespace qvx::test
