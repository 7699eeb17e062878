/*
 * Gives the rest of winsim one set of system calls, written once over Win32 and once over POSIX,
 * with path, IPv6 and sleep helpers after the #endif that both builds share. On Windows text comes
 * in as UTF-16 and passes through narrow to become UTF-8, and output goes back through widen to
 * the OEM code page; the POSIX half passes bytes through unchanged. FileLock locks the first byte
 * of a file in its constructor and gives it up in its destructor. Service processes exist only in
 * the POSIX half: startServiceProcess returns the id that processRunning and stopProcess take.
 */
#include "sys.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace winsim {

#ifdef _WIN32

namespace {

// Converts in two passes: the first call only measures, the second fills a string of that size.
// The length is passed explicitly, so no terminator is counted in n. Empty input returns early,
// and a failed measurement gives an empty string.
std::string narrow(const wchar_t* w, int len, UINT codePage) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(codePage, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(codePage, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int len = static_cast<int>(s.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), len, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), len, w.data(), n);
  return w;
}

void writeConsole(FILE* f, std::string_view text) {
  std::wstring w = widen(text);
  std::string oem = narrow(w.data(), static_cast<int>(w.size()), CP_OEMCP);
  // Binary mode keeps the C runtime from turning each "\n" into "\r\n", so the line ends arrive
  // exactly as the caller wrote them.
  _setmode(_fileno(f), _O_BINARY);
  std::fwrite(oem.data(), 1, oem.size(), f);
  std::fflush(f);
}

}  // namespace

std::vector<std::string> commandLine(int, char**) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i], static_cast<int>(wcslen(w[i])), CP_UTF8));
  LocalFree(w);
  return out;
}

std::string envVar(const char* name) {
  std::wstring wname = widen(name);
  // With no buffer the call returns the size including the terminator, and 0 when the variable is
  // unset. The second call returns the length without the terminator, which is the count narrow
  // needs.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return narrow(buf.data(), static_cast<int>(n), CP_UTF8);
}

void writeStdout(std::string_view text) {
  writeConsole(stdout, text);
}
void writeStderr(std::string_view text) {
  writeConsole(stderr, text);
}

std::string readStdin() {
  _setmode(_fileno(stdin), _O_BINARY);
  std::string all;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, got);
  return all;
}

FileLock::FileLock(const std::filesystem::path& path) {
  // All sharing modes are granted so that a second process can open the file too and then wait at
  // LockFileEx; without them its open would fail instead of blocking. OPEN_ALWAYS creates the file
  // on first use.
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED ov{};
  LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov);
  handle_ = h;
}

FileLock::~FileLock() {
  if (!handle_) return;
  OVERLAPPED ov{};
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &ov);
  CloseHandle(static_cast<HANDLE>(handle_));
}

long processId() {
  return static_cast<long>(GetCurrentProcessId());
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

long startServiceProcess(const std::vector<std::string>&, const std::filesystem::path&) {
  return 0;
}

bool processRunning(long) {
  return false;
}

void stopProcess(long) {}

#else

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string readStdin() {
  std::string all;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, got);
  return all;
}

// A record lock on the first byte, the byte the Windows build locks with LockFileEx: Wine
// keeps its programs' locks as record locks too, so winsim under Wine and winsim here
// exclude each other on one state directory. (flock's locks are not seen by Wine.)
FileLock::FileLock(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  // Record locks belong to the process: they do not exclude two FileLocks within one process, and
  // closing any other descriptor of the same file drops the lock early.
  struct flock byte0 {};
  byte0.l_type = F_WRLCK;
  byte0.l_whence = SEEK_SET;
  byte0.l_start = 0;
  byte0.l_len = 1;
  // F_SETLKW sleeps until the lock is free; a signal can end that wait with EINTR, and then it
  // starts again.
  while (::fcntl(fd_, F_SETLKW, &byte0) != 0 && errno == EINTR) {
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

long processId() {
  return static_cast<long>(::getpid());
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

long startServiceProcess(const std::vector<std::string>& argv,
                         const std::filesystem::path& pidFile) {
  // execv wants writable char pointers, so the words are copied. args points into these copies, so
  // words must not change after the loop.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::string pidPath = pidFile.string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  // Two forks detach the service: the first child opens a new session, forks again, reports the
  // second child's id through the pipe and exits. The service is thus no child of the caller, who
  // never has to wait for it.
  pid_t first = ::fork();
  if (first < 0) return 0;
  if (first == 0) {
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) {
      (void)!::write(report[1], &second, sizeof second);
      ::_exit(second > 0 ? 0 : 1);
    }
    // The service finds its registry entry through the process id it reads there.
    std::string text = std::to_string(::getpid());
    int fd = ::open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
    int null = ::open("/dev/null", O_RDWR);
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execv while
    // everything from 3 up is closed.
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(report[1]);
  pid_t pid = 0;
  // Blocks until the first child has reported. If it ends without writing, the read comes up short
  // and the result is 0. The waitpid that follows reaps that child, so no zombie stays behind.
  ssize_t got = ::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  int st;
  ::waitpid(first, &st, 0);
  return got == sizeof pid ? static_cast<long>(pid) : 0;
}

bool processRunning(long pid) {
  // Signal 0 only tests whether the process exists. Ids of 0 or less are refused because kill
  // would take them as process groups.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the program name, which stands in parentheses and may contain some
  // itself: in "12 (a) b) Z 1" only the last ")" leads to the Z. When the file can't be read, the
  // answer from kill stands.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

void stopProcess(long pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

#endif

std::string pathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path pathFrom(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::optional<std::string> ipv6Text(std::string_view text) {
#ifdef _WIN32
  // Winsock must be started before its address functions are used; the static makes that happen
  // once per process.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
  std::string s(text);
  unsigned char bytes[16];
  // Zone suffixes such as "fe80::1%eth0" are refused up front, the same on both systems. The trip
  // through 16 bytes normalises the text: "2001:DB8:0:0:0:0:0:1" comes back as "2001:db8::1".
  if (s.find('%') != std::string::npos || inet_pton(AF_INET6, s.c_str(), bytes) != 1)
    return std::nullopt;
  char buf[64];
  if (!inet_ntop(AF_INET6, bytes, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace winsim
