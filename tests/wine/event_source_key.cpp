#include "event_source_key.h"

#include "platform/win32/win.h"

namespace qvx::wintest {

std::optional<std::map<std::wstring, RegistryValue>> readEventSourceKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvex", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::map<std::wstring, RegistryValue> values;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLength = 256;
    BYTE data[4096];
    DWORD size = sizeof data;
    RegistryValue value;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &value.type, data, &size) !=
        ERROR_SUCCESS)
      break;
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
      value.text.assign(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
      if (!value.text.empty() && value.text.back() == L'\0') value.text.pop_back();
    } else if (value.type == REG_DWORD && size == sizeof(DWORD)) {
      memcpy(&value.number, data, sizeof(DWORD));
    }
    values[std::wstring(name, nameLength)] = value;
  }
  RegCloseKey(key);
  return values;
}

Json eventSourceKeyJson() {
  auto values = readEventSourceKey();
  if (!values) return nullptr;
  Json out = Json::object();
  for (const auto& [name, value] : *values) {
    Json& slot = out[platform::win::narrow(name)];
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ)
      slot = platform::win::narrow(value.text);
    else if (value.type == REG_DWORD)
      slot = value.number;
  }
  return out;
}

}  // namespace qvx::wintest
