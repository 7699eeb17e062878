// The entry point of win_tests.exe: either one of the child roles the tests start this
// binary in, or GoogleTest.
#include <gtest/gtest.h>

#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "event_source_key.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/hex.h"
#include "win_test_util.h"

namespace qvx::wintest {

namespace {

void writeTo(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr)) return;
    text.remove_prefix(n);
  }
}

void out(std::string_view text) {
  writeTo(STD_OUTPUT_HANDLE, text);
}

// Starts a sleeper of ms milliseconds and returns its process id (0 on failure). With
// shareOutput it inherits this process's standard handles and so holds the parent's
// output pipe too, and this process waits for it; otherwise its output goes nowhere and
// it is left running.
DWORD startSleeper(const std::string& ms, bool shareOutput) {
  std::wstring cmd = L"\"" + selfPath().native() + L"\" " +
                     platform::pathFromUtf8(kSleep).native() + L" " +
                     platform::pathFromUtf8(ms).native();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok;
  if (shareOutput) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  } else {
    // Only the null device is inherited, not the pipes this process was given.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi);
    DWORD error = GetLastError();
    CloseHandle(nul);
    SetLastError(error);
  }
  if (!ok) return 0;
  CloseHandle(pi.hThread);
  if (shareOutput) WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// The log writer of kHoldLog.
int holdLog(const std::string& path, const std::string& share) {
  DWORD mode = share == "rw" ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  HANDLE file = CreateFileW(platform::pathFromUtf8(path).c_str(), FILE_APPEND_DATA, mode, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    out("error " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  out("holding\n");
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    pending.append(buf, n);
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      std::string bytes = unhex(pending.substr(0, lf));
      DWORD written = 0;
      WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
      out(written == bytes.size() ? "written\n" : "short\n");
    }
  }
  CloseHandle(file);
  return 0;
}

}  // namespace

std::optional<int> runChildSwitch(const std::vector<std::string>& args) {
  std::wstring self = selfPath().filename().native();
  std::transform(self.begin(), self.end(), self.begin(), ::towlower);
  if (self != L"win_tests.exe") {
    out("impostor " + platform::pathToUtf8(self) + "\n");
    return kImpostorExit;
  }
  if (args.size() < 2) return std::nullopt;
  const std::string& sw = args[1];
  std::string param = args.size() > 2 ? args[2] : "";
  if (sw == kPrintArgs) {
    for (const auto& a : args) {
      std::string line = "=";
      line += hex(a);
      out(line + "\n");
    }
    return 0;
  }
  if (sw == kPrintEnv) {
    auto v = platform::getEnv(param);
    out(v ? hex(*v) + "\n" : "unset\n");
    return 0;
  }
  if (sw == kExit) return static_cast<int>(std::strtoll(param.c_str(), nullptr, 10));
  if (sw == kStreams) {
    out("out1");
    writeTo(STD_ERROR_HANDLE, "err1");
    out("out2");
    return 3;
  }
  if (sw == kEcho) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) out(std::string_view(buf, n));
    return 0;
  }
  if (sw == kSleep) {
    out("sleeper " + std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(DWORD(std::strtoul(param.c_str(), nullptr, 10)));
    return 0;
  }
  if (sw == kTree) {
    out("parent " + std::to_string(GetCurrentProcessId()) + "\n");
    return startSleeper(param, true) ? 0 : 1;
  }
  if (sw == kTrustCa) return trustCa(param) ? 0 : 1;
  if (sw == kHoldLog) return holdLog(param, args.size() > 3 ? args[3] : "r");
  if (sw == kEventSourceKey) {
    out(dumpCompact(eventSourceKeyJson()) + "\n");
    return 0;
  }
  if (sw == kOrphan) {
    DWORD pid = startSleeper(param, false);
    out("orphan " + std::to_string(pid) + "\n");
    if (!pid) out("error " + std::to_string(GetLastError()) + "\n");
    return pid ? 0 : 1;
  }
  return std::nullopt;
}

bool trustCa(const std::string& derPath) {
  auto der = platform::readFile(platform::pathFromUtf8(derPath));
  if (!der) return false;
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) return false;
  BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()),
      static_cast<DWORD>(der->size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return added;
}

std::filesystem::path selfPath() {
  auto p = platform::executablePath();
  return p ? *p : std::filesystem::path();
}

std::string hex(std::string_view bytes) {
  return toHex(bytes);
}

std::string unhex(std::string_view text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

std::vector<std::wstring> listDirectory(const std::filesystem::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

CurrentDirectory::CurrentDirectory(const std::filesystem::path& dir)
    : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CurrentDirectory::~CurrentDirectory() {
  std::error_code ec;
  std::filesystem::current_path(saved_, ec);
}

}  // namespace qvx::wintest

int main(int argc, char** argv) {
  if (auto code = qvx::wintest::runChildSwitch(qvx::platform::commandLineArgs(argc, argv)))
    return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
