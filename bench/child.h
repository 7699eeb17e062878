#pragma once
// Child processes of the bench and what /proc tells about a process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A program started by the bench with a pipe to its standard input. The child is killed
// when the bench ends, however it ends: it receives SIGKILL when its parent dies.
class Child {
 public:
  // Starts argv[0] with the arguments; standard output and error go to outputFile, or to a
  // pipe that readLine reads when outputFile is empty. extraEnv holds "NAME=value" pairs.
  Child(const std::vector<std::string>& argv, const std::string& outputFile,
        const std::vector<std::string>& extraEnv = {});
  ~Child();  // stop()
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool running();  // false once the child has exited (and was reaped)
  // Writes text to the child's standard input; false when the pipe is gone.
  bool writeInput(const std::string& text);
  // One line from the output pipe within timeout, without its line feed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Writes farewell (when not empty), closes standard input, waits up to grace for the
  // exit, then kills. Returns how it ended: "exited N", "signal N" or "killed".
  std::string stop(const std::string& farewell = "",
                   std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  int pid_ = -1, stdin_ = -1, stdout_ = -1;
  std::string pending_;
  std::string ended_;
};

// Fields of /proc/<pid>/status and /proc/<pid>/stat.
struct ProcFigures {
  bool ok = false;
  double rssMiB = 0, rssAnonMiB = 0, rssFileMiB = 0;
  int threads = 0;
};
ProcFigures procFigures(int pid);
// User plus system CPU time of the whole process (exited threads included), in seconds.
double procCpuSeconds(int pid);
// CPU time of the calling thread, in seconds.
double threadCpuSeconds();
// Context switches, voluntary and not, summed over the process's present threads.
uint64_t procContextSwitches(int pid);
// Busy CPU time of the whole machine since boot (all cores), in seconds.
double machineBusySeconds();
// Resident memory per mapped file ("[anon]" and the like for the rest), largest first.
std::vector<std::pair<std::string, double>> residentByMapping(int pid, size_t top);

// A TCP port free on every address at the time of the call; 0 when none was found.
int freePort();

// Raises this process's open file limit to at least want (up to the hard limit); returns
// the resulting soft limit.
uint64_t raiseFileLimit(uint64_t want);

// A line about the machine: cores, CPU model, kernel.
std::string machineLine();

}  // namespace bench
