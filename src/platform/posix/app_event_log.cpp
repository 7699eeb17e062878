// The stand-in for the Application log: winsim's state directory keeps the events the
// agent reported, one per line ("<id>\t<kind>\tQuorvex\t<text>"), for tests to read, and
// the source's registration as event-sources/Quorvex.json (the values Windows keeps in the
// registry: {"EventMessageFile": path, "TypesSupported": 7}). Events are kept whether or
// not the source is registered, as Windows keeps them.
#include "platform/app_event_log.h"

#include <fstream>
#include <mutex>

#include "platform/files.h"
#include "platform/posix/sim_state.h"
#include "util/json.h"

namespace qvx::platform {

namespace fs = std::filesystem;

namespace {

const char* kindWord(AppEventKind kind) {
  switch (kind) {
    case AppEventKind::Warning:
      return "Warning";
    case AppEventKind::Error:
      return "Error";
    case AppEventKind::Information:
      break;
  }
  return "Information";
}

fs::path registrationPath() {
  return simStateDir() / "event-sources" / "Quorvex.json";
}

}  // namespace

bool reportAppEvent(uint32_t eventId, AppEventKind kind, const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  fs::create_directories(simStateDir(), ec);
  std::ofstream out(simStateDir() / "application.events", std::ios::binary | std::ios::app);
  out << eventId << '\t' << kindWord(kind) << "\tQuorvex\t" << text << '\n';
  return bool(out.flush());
}

Status registerAppEventSource(const fs::path& messageFile) {
  const fs::path path = registrationPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error{pathToUtf8(path.parent_path()) + ": " + ec.message()};
  // Types: error, warning and information (1 | 2 | 4).
  Json values{{"EventMessageFile", pathToUtf8(messageFile)}, {"TypesSupported", 7}};
  return writeFileAtomic(path, dumpIndented(values), false);
}

Status removeAppEventSource() {
  std::error_code ec;
  fs::remove(registrationPath(), ec);
  if (ec) return Error{pathToUtf8(registrationPath()) + ": " + ec.message()};
  return {};
}

}  // namespace qvx::platform
