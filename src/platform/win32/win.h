#pragma once
// Helpers shared by the Windows implementations: owned handles, UTF-8 <-> UTF-16 at the
// API boundary, and the one conversion of a system error code into text.
#include <windows.h>

#include <string>
#include <string_view>

namespace qvx::platform::win {

// An owned kernel handle, closed on destruction. Null and INVALID_HANDLE_VALUE both
// mean "none". Closing keeps the thread's last-error code, so an error can be read after
// the handles of a failed operation are gone.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) {
      DWORD saved = GetLastError();
      CloseHandle(h_);
      SetLastError(saved);
    }
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "message (code N)" for a system error code, the message in the system's language.
std::string errorText(DWORD code);

}  // namespace qvx::platform::win
