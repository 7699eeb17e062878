// Events in the Application log under the source "Quorvex". The message of every event
// identifier is "%1" in the executable's message table, so the viewer shows the text as it
// was written. The source is registered under the Application log's key in the registry,
// which names that executable; events of an unregistered source are still written.
#include "platform/app_event_log.h"

#include "platform/win32/win.h"

namespace qvx::platform {

namespace {
constexpr wchar_t kSource[] = L"Quorvex";
constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvex";
// Error, warning and information events.
constexpr DWORD kTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

Error registryError(const char* call, LSTATUS code) {
  return Error{std::string(call) + ": " + win::errorText(DWORD(code))};
}

WORD eventType(AppEventKind kind) {
  switch (kind) {
    case AppEventKind::Warning:
      return EVENTLOG_WARNING_TYPE;
    case AppEventKind::Error:
      return EVENTLOG_ERROR_TYPE;
    case AppEventKind::Information:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}
}  // namespace

bool reportAppEvent(uint32_t eventId, AppEventKind kind, const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, kSource);
  if (!source) return false;
  std::wstring wide = win::widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  BOOL written =
      ReportEventW(source, eventType(kind), 0, DWORD(eventId), nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return written != FALSE;
}

Status registerAppEventSource(const std::filesystem::path& messageFile) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return registryError("RegCreateKeyEx", rc);
  const std::wstring& file = messageFile.native();
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(file.c_str()),
                      DWORD((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&kTypesSupported), sizeof kTypesSupported);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return registryError("RegSetValueEx", rc);
  return {};
}

Status removeAppEventSource() {
  // The key with anything below it, should someone have added to it.
  LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSourceKey);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return registryError("RegDeleteTree", rc);
  return {};
}

}  // namespace qvx::platform
