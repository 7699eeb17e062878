#include "e2e/agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "util/text.h"

namespace qvx::test {

std::string windowsPath(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::vector<std::string> agentCommand() {
  const char* v = std::getenv("QVX_AGENT");
  if (!v || !*v) return {"Quorvex"};
  return splitAll(v, ';');
}

namespace {

bool windowsAgent() {
  const char* v = std::getenv("QVX_AGENT_WINDOWS");
  return v && std::string(v) == "1";
}

// The whole command line. Wine's own ProgramData setting wins over the Linux
// environment, so for Quorvex.exe it is set through cmd just before the program starts,
// as is winsim's state directory, in its Windows form.
std::vector<std::string> fullCommand(const std::vector<std::string>& args) {
  auto cmd = agentCommand();
  if (!windowsAgent()) {
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  }
  std::string exe = cmd.back();
  cmd.pop_back();
  std::string line = "set ProgramData=" + windowsPath(std::getenv("ProgramData")) + "&& ";
  // winsim's tools in the prefix keep their state where the test's winsim does.
  if (const char* state = std::getenv("WINSIM_STATE"); state && *state)
    line += "set WINSIM_STATE=" + windowsPath(state) + "&& ";
  line += windowsPath(exe);
  for (const auto& a : args)
    line += a.find_first_of(" \t") == std::string::npos ? " " + a : " \"" + a + "\"";
  cmd.insert(cmd.end(), {"cmd", "/c", line});
  return cmd;
}

}  // namespace

platform::ProcessResult runAgentSwitch(const std::vector<std::string>& args,
                                       const std::string& input) {
  auto cmd = fullCommand(args);
  platform::ProcessSpec launch{cmd[0], {cmd.begin() + 1, cmd.end()}};
  launch.input = input;
  launch.timeout = std::chrono::seconds(60);
  launch.mergeStderr = false;
  return platform::runProcess(launch);
}

AgentProcess::AgentProcess(const std::vector<std::string>& args) {
  start(fullCommand(args));
}

AgentProcess::AgentProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> cmd{program};
  cmd.insert(cmd.end(), args.begin(), args.end());
  start(std::move(cmd));
}

void AgentProcess::start(std::vector<std::string> cmd) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // Looks up now and then whether it was told to give up: a process outside the
      // agent's group (a Wine server started by it, say) may hold the pipe for good.
      pollfd ready{stdout_, POLLIN, 0};
      int polled = ::poll(&ready, 1, 200);
      std::lock_guard lock(mu_);
      if (abandoned_) return;
      if (polled <= 0) continue;
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      out_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  });
}

AgentProcess::~AgentProcess() {
  if (waitExit(std::chrono::milliseconds(0)) == -1) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (stdin_ >= 0) ::close(stdin_);
  // The reader ends when every holder of the pipe is gone, or after 15 s: a test must end
  // in bounded time even when something the agent started outlives it.
  ::kill(-pid_, SIGKILL);
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(15), [&] { return ended_; })) {
      abandoned_ = true;
      std::fprintf(stderr, "agent %d: its output pipe is still held 15 s after it ended\n", pid_);
    }
  }
  reader_.join();
  ::close(stdout_);
}

bool AgentProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::string AgentProcess::output() {
  std::lock_guard lock(mu_);
  return out_;
}

void AgentProcess::writeInput(const std::string& text) {
  // An agent that has ended (or stopped reading) fails the write instead of ending the test
  // binary with SIGPIPE.
  static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  ssize_t done = 0;
  while (done < static_cast<ssize_t>(text.size())) {
    ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += n;
  }
}

void AgentProcess::closeInput() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

int AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qvx::test
