#include "platform/ownership.h"

#include <string>
#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/win.h"

// Declared for <windows.h>, which win.h includes.
#include <aclapi.h>

namespace qvx::platform {

namespace {

using win::Handle;
using win::PrivateSecurity;

Error failure(const std::wstring& where, DWORD code) {
  return Error{win::narrow(where) + ": " + win::errorText(code)};
}

// Taking a file from another owner needs SeTakeOwnershipPrivilege, and naming the
// Administrators group as owner SeRestorePrivilege; an administrator holds both, disabled.
void enableOwnerPrivileges() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  Handle token(raw);
  for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME}) {
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
      AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
  }
}

// The owners this process counts as its own: SYSTEM, Administrators and its own user.
class OwnOwners {
 public:
  OwnOwners() {
    DWORD size = sizeof system_;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size);
    size = sizeof admins_;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_, &size);
    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      Handle token(raw);
      DWORD needed = 0;
      GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
      user_.resize(needed);
      if (needed == 0 ||
          !GetTokenInformation(token.get(), TokenUser, user_.data(), needed, &needed))
        user_.clear();
    }
  }
  PSID admins() { return admins_; }
  bool own(PSID owner) const {
    if (!owner || !IsValidSid(owner)) return false;
    if (EqualSid(owner, const_cast<BYTE*>(system_)) || EqualSid(owner, const_cast<BYTE*>(admins_)))
      return true;
    if (user_.empty()) return false;
    auto* tokenUser = reinterpret_cast<const TOKEN_USER*>(user_.data());
    return EqualSid(owner, tokenUser->User.Sid);
  }

 private:
  BYTE system_[SECURITY_MAX_SID_SIZE]{};
  BYTE admins_[SECURITY_MAX_SID_SIZE]{};
  std::vector<BYTE> user_;
};

struct Claim {
  OwnOwners owners;
  DirAccess access;
  bool foreign = false;
};

// Notes whether the open object's owner is one of ours, then gives it to Administrators
// with a protected access list of its own. path names the object for Wine, which takes a
// directory's list only by name (it reports success on the handle and changes nothing);
// by then the directory is protected through the handle, so the name still means it.
DWORD claimOpen(HANDLE object, const std::wstring& path, bool isDir, Claim& claim) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  DWORD err = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &held);
  if (err != ERROR_SUCCESS) return err;
  if (!claim.owners.own(owner)) claim.foreign = true;
  LocalFree(held);
  PrivateSecurity security(isDir, claim.access == DirAccess::Program);
  if (!security.ok()) return ERROR_INVALID_SECURITY_DESCR;
  const SECURITY_INFORMATION dacl = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  err = SetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | dacl,
                        claim.owners.admins(), nullptr, security.acl(), nullptr);
  if (err != ERROR_SUCCESS || !isDir) return err;
  return SetFileSecurityW(path.c_str(), dacl, security.descriptor()) ? 0 : GetLastError();
}

Handle openForClaim(const std::wstring& path) {
  return Handle(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

Status claimEntries(const std::wstring& dir, Claim& claim) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? Status{} : Status(failure(dir, err));
  }
  Status result;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + name;
    const bool isDir = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // A link is deleted, not followed: claiming it would claim what it points at.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      claim.foreign = true;
      if (!(isDir ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
        result = failure(path, GetLastError());
        break;
      }
      continue;
    }
    Handle entry = openForClaim(path);
    if (!entry) {
      result = failure(path, GetLastError());
      break;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!isDir && GetFileInformationByHandle(entry.get(), &info) && info.nNumberOfLinks > 1) {
      // Another name of the same file may lie outside; only this name goes.
      claim.foreign = true;
      entry.reset();
      if (!DeleteFileW(path.c_str())) {
        result = failure(path, GetLastError());
        break;
      }
      continue;
    }
    if (DWORD err = claimOpen(entry.get(), path, isDir, claim)) {
      result = failure(path, err);
      break;
    }
    entry.reset();
    if (isDir) {
      result = claimEntries(path, claim);
      if (!result) break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return result;
}

}  // namespace

Result<bool> claimDirectory(const std::filesystem::path& dir, DirAccess access) {
  const std::wstring path = dir.native();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  enableOwnerPrivileges();
  // What is checked is what was opened: a link swapped in afterwards is not followed.
  Handle handle = openForClaim(path);
  if (!handle) return failure(path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return failure(path, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Error{win::narrow(path) + ": 是链接(重解析点)"};
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Error{win::narrow(path) + ": 不是目录"};
  Claim claim{OwnOwners(), access};
  if (DWORD err = claimOpen(handle.get(), path, true, claim)) return failure(path, err);
  handle.reset();
  if (Status s = claimEntries(path, claim); !s) return Error{s.error()};
  return claim.foreign;
}

}  // namespace qvx::platform
