#pragma once
// What the auto-ban side reads from the event logs: failed logons per source (the
// Security log's 4625, Remote Desktop's own 140) and the sources of successful Remote
// Desktop logons within a window. PowerShell first, wevtutil when that finds nothing; an
// empty result means nothing found or the log unreadable.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "autoban/event_xml.h"

namespace qvx {

// Source address (as the log wrote it) to its number of failed logons.
using FailureCounts = std::map<std::string, int64_t>;

// Failed logons (event 4625) of the last `seconds`; empty for less than 1 s.
FailureCounts scan4625Since(int64_t seconds);
// Remote Desktop connections refused for a wrong user name or password (event 140 of
// the RdpCoreTS channel, address in "IPString") in the last `seconds`; these include
// attacks whose 4625 events carry no address.
FailureCounts scanRdpFailuresSince(int64_t seconds);
inline constexpr std::string_view kRdpCoreTsChannel =
    "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational";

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

// The scripts and what their decoded output means. The counting script counts one
// EventData field of one event of a log, per value.
std::string scan4625Script(int64_t seconds);
std::string countScript(std::string_view logName, int64_t id, std::string_view field,
                        int64_t seconds);
std::string successScript(int64_t minutes);
// "address<TAB>count" lines; lines without a tab, empty addresses and counts below 1 are
// skipped, a later line for an address replaces an earlier one.
FailureCounts parseFailureLines(std::string_view text);
std::set<std::string> parseSuccessLines(std::string_view text);
// The wevtutil fallbacks' counting over records.
FailureCounts countFailureRecords(const std::vector<EventRecord>& records,
                                  const std::string& field = "IpAddress");
std::set<std::string> successRecordIPs(const std::vector<EventRecord>& records);

}  // namespace qvx
