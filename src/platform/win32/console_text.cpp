#include "platform/console_text.h"

#include <windows.h>

#include "platform/win32/win.h"

namespace qvx::platform {

std::string consoleBytesToUtf8(std::string bytes) {
  if (bytes.empty()) return std::string();
  for (UINT codePage : {CP_OEMCP, CP_ACP}) {
    int n =
        MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n == 0) continue;
    std::wstring wide(static_cast<size_t>(n) + 1, L'\0');
    if (MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                            n + 1) == 0)
      continue;
    wide.resize(static_cast<size_t>(n));
    return win::narrow(wide);
  }
  return bytes;
}

}  // namespace qvx::platform
