#pragma once
// The Application log's source "Quorvex" as the registry holds it, read through the
// registry API: for the Wine tests, and for the Linux-side tests through win_tests.exe
// (kEventSourceKey), which cannot use Wine's reg while winsim's stands in for it.
#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include "util/json.h"

namespace qvx::wintest {

// A registry value: its type and its data (a string's without the terminating NUL).
struct RegistryValue {
  DWORD type = REG_NONE;
  std::wstring text;  // REG_SZ, REG_EXPAND_SZ
  DWORD number = 0;   // REG_DWORD
};

// The values of HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Quorvex by
// name; nullopt when the key does not exist.
std::optional<std::map<std::wstring, RegistryValue>> readEventSourceKey();

// The same as a JSON object of the values (strings and numbers, other types as null), or
// null without the key.
Json eventSourceKeyJson();

}  // namespace qvx::wintest
