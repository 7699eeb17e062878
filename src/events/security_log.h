#pragma once
// What the auto-ban side reads from the event logs: the failed attempts of the last seconds,
// event by event (the Security log's 4625, Remote Desktop's own 140), and the sources of
// successful Remote Desktop logons within a window. PowerShell first, wevtutil when that
// finds nothing; an empty result means nothing found or the log unreadable.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/event_xml.h"

namespace qvx {

// Source address to its number of failed attempts.
using FailureCounts = std::map<std::string, int64_t>;

// One failed attempt as its log recorded it.
struct FailureEvent {
  std::string ip;      // the source; an IPv4-mapped address as its IPv4 text
  int64_t record = 0;  // the log's EventRecordID; 0 when unknown
  int64_t time = 0;    // creation time in 100 ns units since 1970-01-01 UTC; 0 when unknown
  bool operator==(const FailureEvent&) const = default;
};

// The two logs of failed attempts: the Security log's failed logons (4625, the source in
// IpAddress) and the connections Remote Desktop refused for a wrong user name or password
// (140 of the RdpCoreTS channel, the source in IPString), which also name the attacks whose
// 4625 carries no address.
enum class FailureLog { Logons = 0, Refusals = 1 };
inline constexpr FailureLog kFailureLogs[] = {FailureLog::Logons, FailureLog::Refusals};
inline constexpr std::string_view kRdpCoreTsChannel =
    "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";

// The attempts with a source in the last `seconds`, at most 5000 (the newest); empty for
// less than 1 s.
std::vector<FailureEvent> failureEventsSince(FailureLog log, int64_t seconds);
// Both logs, indexed by FailureLog.
using LogFailures = std::array<std::vector<FailureEvent>, 2>;
LogFailures readFailureLogs(int64_t seconds);
// The attempts of one log alone, the other left empty.
inline LogFailures onlyLog(const LogFailures& both, FailureLog log) {
  LogFailures one;
  one[static_cast<size_t>(log)] = both[static_cast<size_t>(log)];
  return one;
}

// Each source's attempts of both logs, in the logs' order: what one source did is found
// without going over every attempt again.
std::unordered_map<std::string, LogFailures> failuresBySource(const LogFailures& both);

// Per source, the number of attempts.
FailureCounts countBySource(const std::vector<FailureEvent>& events);
// Raises each source's count in `into` to its count in `from`: an attempt that both logs
// record counts once.
void mergeGreater(FailureCounts& into, const FailureCounts& from);
// The failed logons (event 4625) and Remote Desktop refusals (event 140) of the last
// `seconds` per source.
FailureCounts scan4625Since(int64_t seconds);
FailureCounts scanRdpFailuresSince(int64_t seconds);

// Sources of successful Remote Desktop logons (event 4624, logon type 10) of the last
// `minutes`; empty for less than 1 minute.
std::set<std::string> successIPsInWindow(int64_t minutes);

// Events of one identifier of the last windowMs milliseconds, at most max, newest first,
// read through "wevtutil qe Security"; with names, the records hold only those entries.
std::vector<EventRecord> wevtEvents(int64_t id, int64_t windowMs, int64_t max,
                                    std::span<const std::string_view> names = {});
// The same from another channel.
std::vector<EventRecord> wevtChannelEvents(std::string_view channel, int64_t id, int64_t windowMs,
                                           int64_t max, std::span<const std::string_view> names);

// The scripts and what their decoded output means. The events script lists one event of a
// log per line: its record number, its creation time in .NET ticks (UTC) and the value of
// one EventData field.
std::string failureEventsScript(FailureLog log, int64_t seconds);
std::string successScript(int64_t minutes);
// "record<TAB>ticks<TAB>address" lines; lines without an address are skipped, a record or
// time that is not a number reads as unknown.
std::vector<FailureEvent> parseFailureEventLines(std::string_view text);
std::set<std::string> parseSuccessLines(std::string_view text);
// The wevtutil fallbacks' selection over records.
std::vector<FailureEvent> failureEventsFromRecords(const std::vector<EventRecord>& records,
                                                   const std::string& field = "IpAddress");
std::set<std::string> successRecordIPs(const std::vector<EventRecord>& records);
// The failed attempts among events as the event watch hands them over (one <Event>
// document each, of any log and identifier), by log.
LogFailures failuresInEvents(const std::vector<std::string>& events);

}  // namespace qvx
