#include "platform/shared_file.h"

#include "platform/win32/win.h"

namespace qvx::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

void closeHandle(intptr_t h) {
  if (handleOf(h) != INVALID_HANDLE_VALUE) CloseHandle(handleOf(h));
}

}  // namespace

std::optional<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return SharedReadFile(reinterpret_cast<intptr_t>(h));
}

SharedReadFile::SharedReadFile(SharedReadFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

SharedReadFile& SharedReadFile::operator=(SharedReadFile&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SharedReadFile::~SharedReadFile() {
  closeHandle(handle_);
}

std::optional<int64_t> SharedReadFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(handle_), &size)) return std::nullopt;
  return int64_t(size.QuadPart);
}

std::optional<size_t> SharedReadFile::readAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return std::nullopt;
  // The offset travels in the OVERLAPPED structure, so the handle's own position is not used.
  OVERLAPPED at{};
  at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD want = n > (1u << 30) ? (1u << 30) : DWORD(n), got = 0;
  if (ReadFile(handleOf(handle_), buf, want, &got, &at)) return size_t(got);
  if (GetLastError() == ERROR_HANDLE_EOF) return size_t(0);
  return std::nullopt;
}

Status truncateFile(const std::filesystem::path& path) {
  win::Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Error{win::errorText(GetLastError())};
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()))
    return Error{win::errorText(GetLastError())};
  return {};
}

}  // namespace qvx::platform
