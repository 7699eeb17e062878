/*
 * Formats each ban action once and sends the same text to bans.log and the Application log. One
 * table maps an action to its event identifier and its word, so both logs name it consistently.
 * The file line gets the caller's time, while the event is reported without it.
 */
#include "autoban/ban_log.h"

#include "platform/app_event_log.h"
#include "settings/config.h"
#include "util/log_file.h"
#include "util/timefmt.h"

namespace qvx {

namespace {

struct ActionInfo {
  BanAction action;
  uint32_t eventId;
  const char* word;
};

// Each action's Application-log event identifier and its word in bans.log.
constexpr ActionInfo kActions[] = {
    {BanAction::Ban, 1001, "ban"},
    {BanAction::Escalate, 1002, "escalate"},
    {BanAction::NetworkBan, 1003, "netban"},
    {BanAction::Lift, 1004, "lift"},
    {BanAction::LiftFailed, 1005, "lift-failed"},
    {BanAction::Renew, 1006, "renew"},
    {BanAction::ManualBan, 1007, "manual-ban"},
    {BanAction::ManualUnban, 1008, "manual-unban"},
};

// Returns a pointer into the constant table, valid for the whole run, or null for an action that
// has no row; both callers below must handle the null.
const ActionInfo* infoOf(BanAction action) {
  for (const auto& info : kActions)
    if (info.action == action) return &info;
  return nullptr;
}

}  // namespace

uint32_t banEventId(BanAction action) {
  const ActionInfo* info = infoOf(action);
  // An action without a row gets 1000, which no row uses, so it is still logged and can be told
  // apart.
  return info ? info->eventId : 1000;
}

const char* banActionWord(BanAction action) {
  const ActionInfo* info = infoOf(action);
  return info ? info->word : "?";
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
  // A refused lift is the one action raised to a warning.
  const auto kind = entry.action == BanAction::LiftFailed ? platform::AppEventKind::Warning
                                                          : platform::AppEventKind::Information;
  (void)platform::reportAppEvent(banEventId(entry.action), kind, text);
}

std::vector<std::string> lastBanLogLines(size_t n) {
  return lastLogLines(banLogPath(), n);
}

}  // namespace qvx
