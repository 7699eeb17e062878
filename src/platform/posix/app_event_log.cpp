// The stand-in for the Application log: winsim's state directory keeps the events the
// agent reported, one per line ("<id>\t<kind>\tQuorvex\t<text>"), for tests to read.
#include "platform/app_event_log.h"

#include <fstream>
#include <mutex>

#include "platform/posix/sim_state.h"

namespace qvx::platform {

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
}  // namespace

bool reportAppEvent(uint32_t eventId, AppEventKind kind, const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream out(simStateDir() / "application.events", std::ios::binary | std::ios::app);
  out << eventId << '\t' << kindWord(kind) << "\tQuorvex\t" << text << '\n';
  return bool(out.flush());
}

}  // namespace qvx::platform
