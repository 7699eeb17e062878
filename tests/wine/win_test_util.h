#pragma once
// Helpers of the Windows tests: temporary directories, this test binary as a child
// process, and the switches the child understands (see win_main.cpp).
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvx::wintest {

// Switches that make win_tests.exe act as a child process instead of running tests.
inline constexpr const char* kPrintArgs = "--child-print-args";  // "=<hex>" per argument
inline constexpr const char* kPrintEnv = "--child-print-env";    // NAME: value as hex or "unset"
inline constexpr const char* kExit = "--child-exit";             // N: exit with code N
inline constexpr const char* kStreams = "--child-streams";       // out1, err1, out2 in turn; exit 3
inline constexpr const char* kEcho = "--child-echo";             // standard input to output
inline constexpr const char* kSleep = "--child-sleep";           // MS: "sleeper <pid>", then sleep
inline constexpr const char* kTree = "--child-tree";  // MS: "parent <pid>", then a sleeper of MS
// MS: starts a sleeper of MS with its output elsewhere, prints "orphan <pid>" and exits.
inline constexpr const char* kOrphan = "--child-orphan";
// PATH SHARE: holds the file open for appending with the share mode ("r": read, "rw":
// read and write) like a log writer, prints "holding" (or "error <code>"), then appends
// each standard-input line (hex of the bytes) and answers "written", until end of input.
inline constexpr const char* kHoldLog = "--child-hold-log";
// DER: trusts the certificate in that file as a root in this prefix (what the Linux-side
// tests do before a Windows build talks to their HTTPS server); exit 1 when it cannot.
inline constexpr const char* kTrustCa = "--trust-ca";
// Prints the registry values of the Application log's source "Quorvex" as compact JSON
// (eventSourceKeyJson), "null" without the key.
inline constexpr const char* kEventSourceKey = "--event-source-key";
// A copy of this binary under another file name prints "impostor <name>" and exits 99.
inline constexpr int kImpostorExit = 99;

// Runs the child switch in args and returns its exit code; nullopt when there is none.
std::optional<int> runChildSwitch(const std::vector<std::string>& args);

// Trusts the test CA machine-wide in this Wine prefix (Wine has no certutil).
bool trustCa(const std::string& derPath);

// The path of this test binary.
std::filesystem::path selfPath();

// Lower-case hexadecimal of bytes, and back.
std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);

// A new empty directory, removed with its content on destruction.
using TempDir = test::TempDir;

// Names of the entries of a directory, sorted.
std::vector<std::wstring> listDirectory(const std::filesystem::path& dir);

// Sets the current directory for the lifetime of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& dir);
  ~CurrentDirectory();

 private:
  std::filesystem::path saved_;
};

}  // namespace qvx::wintest
