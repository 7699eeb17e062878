#include "platform/admin.h"

#include "platform/env.h"
#include "platform/win32/win.h"

// Declared for <windows.h>, which win.h includes.
#include <objbase.h>
#include <shellapi.h>

namespace qvx::platform {

std::optional<bool> tokenElevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
    return std::nullopt;
  return elevation.TokenIsElevated != 0;
}

std::optional<bool> tokenInAdministrators() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins))
    return std::nullopt;
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembership(nullptr, admins, &member);
  FreeSid(admins);
  if (!ok) return std::nullopt;
  return member != FALSE;
}

bool elevateSelf(const std::vector<std::string>& args) {
  auto exe = executablePath();
  if (!exe) return false;
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  std::wstring file = exe->native();
  std::wstring parameters = win::widen(joined);
  std::wstring directory = exe->parent_path().native();

  // The shell may hand the request to COM components.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  bool ok = ShellExecuteExW(&info) != FALSE;
  win::Handle process(info.hProcess);
  if (SUCCEEDED(com)) CoUninitialize();
  return ok;
}

}  // namespace qvx::platform
