#include "autoban/ban_log.h"

#include "platform/app_event_log.h"
#include "settings/config.h"
#include "util/log_file.h"
#include "util/timefmt.h"

namespace qvx {

uint32_t banEventId(BanAction action) {
  switch (action) {
    case BanAction::Ban:
      return 1001;
    case BanAction::Escalate:
      return 1002;
    case BanAction::NetworkBan:
      return 1003;
    case BanAction::Lift:
      return 1004;
    case BanAction::LiftFailed:
      return 1005;
    case BanAction::Renew:
      return 1006;
    case BanAction::ManualBan:
      return 1007;
    case BanAction::ManualUnban:
      return 1008;
  }
  return 1000;
}

const char* banActionWord(BanAction action) {
  switch (action) {
    case BanAction::Ban:
      return "ban";
    case BanAction::Escalate:
      return "escalate";
    case BanAction::NetworkBan:
      return "netban";
    case BanAction::Lift:
      return "lift";
    case BanAction::LiftFailed:
      return "lift-failed";
    case BanAction::Renew:
      return "renew";
    case BanAction::ManualBan:
      return "manual-ban";
    case BanAction::ManualUnban:
      return "manual-unban";
  }
  return "?";
}

std::string banLogText(const BanLogEntry& e) {
  std::string text = banActionWord(e.action);
  text += "  " + e.address + "  " + e.rule + "  ";
  text += e.until > 0 ? "until " + formatLocalDateTime(e.until) : std::string("-");
  if (!e.reason.empty()) text += "  " + e.reason;
  return text;
}

std::filesystem::path banLogPath() {
  return dataDir() / "bans.log";
}

void logBanAction(const BanLogEntry& entry, int64_t now) {
  const std::string text = banLogText(entry);
  appendLogLine(banLogPath(), now, text);
  const auto kind = entry.action == BanAction::LiftFailed ? platform::AppEventKind::Warning
                                                          : platform::AppEventKind::Information;
  (void)platform::reportAppEvent(banEventId(entry.action), kind, text);
}

std::vector<std::string> lastBanLogLines(size_t n) {
  return lastLogLines(banLogPath(), n);
}

}  // namespace qvx
