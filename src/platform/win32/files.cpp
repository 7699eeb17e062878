#include "platform/files.h"

#include <algorithm>
#include <atomic>

#include "platform/win32/security.h"
#include "platform/win32/win.h"

// Declared for <windows.h>, which win.h includes.
#include <aclapi.h>

namespace qvx::platform {

namespace {

using win::Handle;
using win::PrivateSecurity;

bool writeAll(HANDLE file, std::string_view data) {
  for (size_t done = 0; done < data.size();) {
    DWORD chunk = data.size() - done > (1u << 30) ? (1u << 30) : DWORD(data.size() - done);
    DWORD written = 0;
    if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return true;
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(win::widen(s));
}

std::string pathToUtf8(const std::filesystem::path& p) {
  return win::narrow(p.native());
}

namespace {
// Reads an open file from its position to the end, or until `out` holds at least `limit`
// bytes; false when a read fails (GetLastError tells why).
bool readOpenFile(HANDLE file, std::string& out, size_t expected, size_t limit) {
  out.reserve(std::min(expected, limit));
  char buf[65536];
  while (out.size() < limit) {
    DWORD got = 0;
    if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) return false;
    if (got == 0) break;
    out.append(buf, got);
  }
  return true;
}
}  // namespace

std::optional<std::string> readFile(const std::filesystem::path& path) {
  // Readers share delete access, so a writer can still rename a new file over this one.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  LARGE_INTEGER size{};
  size_t expected = GetFileSizeEx(file.get(), &size) && size.QuadPart > 0
                        ? static_cast<size_t>(size.QuadPart)
                        : 0;
  std::string out;
  if (!readOpenFile(file.get(), out, expected, SIZE_MAX)) return std::nullopt;
  return out;
}

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  auto join = [](DWORD high, DWORD low) { return (uint64_t(high) << 32) | low; };
  return FileStamp{
      join(data.nFileSizeHigh, data.nFileSizeLow),
      int64_t(join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime)),
      int64_t(join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime)), 0};
}

bool makeDirectoryPrivate(const std::filesystem::path& dir) {
  PrivateSecurity security(true);
  if (!security.ok()) return false;
  // SetNamedSecurityInfoW also hands the new entries down to what the directory holds.
  std::wstring name = dir.native();
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, security.acl(),
                            nullptr) != ERROR_SUCCESS)
    return false;
  // Wine's SetNamedSecurityInfoW merges the parent's inheritable entries in spite of the
  // protection flag; setting the descriptor directly leaves exactly the two entries.
  return SetFileSecurityW(name.c_str(), what, security.descriptor()) != FALSE;
}

namespace {

// Writes through a temporary file that is renamed over the old one; 0 or the error code
// of what failed.
// Who may use a file written whole: what the directory hands down, SYSTEM and
// Administrators only, or those two with Users reading and running.
enum class Access { Inherited, Private, Program };

DWORD writeWhole(const std::filesystem::path& path, std::string_view data, Access access) {
  removeStaleTemps(path);
  std::wstring tmp = atomicTempPath(path).native();
  PrivateSecurity security(false, access == Access::Program);
  SECURITY_ATTRIBUTES sa{sizeof sa, security.descriptor(), FALSE};
  const bool own = access != Access::Inherited;
  if (own && !security.ok()) return ERROR_INVALID_SECURITY_DESCR;
  Handle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, own ? &sa : nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return GetLastError();
  DWORD err = 0;
  if (!writeAll(file.get(), data) || !FlushFileBuffers(file.get())) err = GetLastError();
  if (!CloseHandle(file.release()) && !err) err = GetLastError();
  if (!err) {
    // A virus scanner or indexer may hold the old file for a moment without sharing
    // delete access; a few short retries ride that out.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(tmp.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
      err = GetLastError();
      if (attempt >= 4 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) break;
      Sleep(20);
    }
  }
  DeleteFileW(tmp.c_str());
  return err ? err : ERROR_WRITE_FAULT;
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       bool privateAccess) {
  if (DWORD err = writeWhole(path, data, privateAccess ? Access::Private : Access::Inherited))
    return Error{win::errorText(err)};
  return {};
}

Status writeProgramFile(const std::filesystem::path& path, std::string_view data) {
  if (DWORD err = writeWhole(path, data, Access::Program)) return Error{win::errorText(err)};
  return {};
}

Status copyProgramFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto data = readFile(from);
  if (!data) return Error{win::errorText(GetLastError())};
  return writeProgramFile(to, *data);
}

Result<HeldFile> holdFileWithContent(const std::filesystem::path& path, std::string_view data) {
  // Read access and no write sharing: a writer cannot open it, yet the file can still be
  // started (which asks for read and execute) and renamed or deleted.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Error{win::errorText(GetLastError())};
  std::string held;
  // One byte past what was written is enough to tell a longer file.
  if (!readOpenFile(file.get(), held, data.size(), data.size() + 1))
    return Error{win::errorText(GetLastError())};
  if (held != data) return Error{"文件内容与写入的不一致"};
  return HeldFile{std::shared_ptr<void>(file.release(), [](void* h) { CloseHandle(h); })};
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return Error{win::errorText(GetLastError())};
  return {};
}

Status removeFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      return Error{win::errorText(err)};
  }
  return {};
}

}  // namespace qvx::platform
