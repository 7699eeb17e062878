#pragma once
// The few operating-system calls winsim needs, so that the rest compiles unchanged for
// Linux and for Windows (where the executables stand in for the system32 tools).
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// The command line as UTF-8 words; on Windows read from the wide command line, so that
// Chinese rule and group names survive whatever the ANSI code page is.
std::vector<std::string> commandLine(int argc, char** argv);

// An environment variable as UTF-8; empty when unset.
std::string envVar(const char* name);

// Writes console text given in UTF-8. On Windows it is converted to the OEM code page,
// which is what the real tools write into a pipe.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// All of standard input, as raw bytes.
std::string readStdin();

void sleepSeconds(double seconds);

// An IPv6 address in the form the system prints it (lower case, zero groups compressed),
// or nullopt when the text is not one.
std::optional<std::string> ipv6Text(std::string_view text);

// The calendar time in the machine's time zone.
std::tm localTime(std::time_t t);

// An exclusive lock on a file, held for the life of the object; blocks until granted.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  void* handle_ = nullptr;  // HANDLE on Windows
  int fd_ = -1;             // descriptor elsewhere
};

// Paths to and from UTF-8 text, the same on every system.
std::string pathText(const std::filesystem::path& p);
std::filesystem::path pathFrom(std::string_view utf8);

// A number that differs between processes, for temporary file names.
long processId();

// Processes of the services that the agent's service-manager stand-in registers (Linux
// only; elsewhere nothing runs and nothing starts). startServiceProcess starts argv
// detached like a service, in a session of its own with its standard streams on the null
// device, writes its process id to pidFile and returns it (0 when it could not start).
long startServiceProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& pidFile);
// Whether the process runs (an ended one that nobody waited for does not).
bool processRunning(long pid);
// Asks the process to stop (SIGTERM).
void stopProcess(long pid);

}  // namespace winsim
