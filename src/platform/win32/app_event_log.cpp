// Events in the Application log under the source "Quorvex". The message of every event
// identifier is "%1" in the executable's message table, so the viewer shows the text as it
// was written.
#include "platform/app_event_log.h"

#include "platform/win32/win.h"

namespace qvx::platform {

namespace {
constexpr wchar_t kSource[] = L"Quorvex";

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

}  // namespace qvx::platform
