#include "platform/win32/win.h"

#include "util/utf.h"

namespace qvx::platform::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

std::wstring widen(std::string_view utf8) {
  std::u16string s = utf8ToUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string narrow(std::wstring_view utf16) {
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg(buf ? buf : L"", n);
  if (buf) LocalFree(buf);
  while (!msg.empty() &&
         (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ' || msg.back() == L'.'))
    msg.pop_back();
  std::string out = narrow(msg);
  if (out.empty()) out = "error";
  return out + " (code " + std::to_string(code) + ")";
}

}  // namespace qvx::platform::win
