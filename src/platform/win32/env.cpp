#include "platform/env.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/win.h"

// Declared for <windows.h>, which win.h includes.
#include <shellapi.h>

namespace qvx::platform {

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = win::widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), DWORD(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    // Too small: n is the size needed, terminator included.
    value.resize(n);
  }
}

void setEnv(const std::string& name, const std::string& value) {
  std::wstring wname = win::widen(name), wvalue = win::widen(value);
  // The C runtime keeps its own copy, read by getenv and the local-time functions (TZ).
  // It drops a variable set to an empty value, so the process environment is set after
  // it and has the final word.
  _wputenv((wname + L"=" + wvalue).c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

std::string expandEnvironment(const std::string& text) {
  std::wstring source = win::widen(text);
  std::wstring out(source.size() + 64, L'\0');
  for (;;) {
    DWORD n = ExpandEnvironmentStringsW(source.c_str(), out.data(), DWORD(out.size()));
    if (n == 0) return text;
    // n counts the terminator.
    if (n <= out.size()) {
      out.resize(n - 1);
      return win::narrow(out);
    }
    out.resize(n);
  }
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!list) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(list[i]));
  LocalFree(list);
  return out;
}

std::optional<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::nullopt;
    // A full buffer means the name was cut.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

void prepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Lines end with a line feed alone, as on every other system: no CR is added.
  _setmode(_fileno(stdout), _O_BINARY);
}

// The process heap gives large blocks back to the system by itself.
void limitHeapGrowth() {}

void returnFreedMemory() {
  HeapCompact(GetProcessHeap(), 0);
}

void raiseOpenFileLimit() {}

std::string runtimeDescription() {
  return "C++20, mingw-w64 g++ " __VERSION__ ", Windows";
}

}  // namespace qvx::platform
