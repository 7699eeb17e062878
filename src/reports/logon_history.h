#pragma once
// Logon history from the Security log: the failed logons and successful Remote Desktop
// logons of the last hours (log.rdp), and their hourly counts (log.hist).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_xml.h"
#include "util/json.h"

namespace qvx {

// Hours outside 1 to 720: 0 or less becomes 24, more than 720 becomes 720.
int64_t logHours(int64_t hours);

// Logon records {time, ip, ws, user, ok}, newest first, from the logon script, else from
// wevtutil; when both find nothing, {"_dbg": what PowerShell printed and its error}.
OrderedJson rdpLog(int64_t hours);
// The wevtutil fallback: failures and successes of the last `hours` (already corrected).
OrderedJson rdpLogWevtutil(int64_t hours);
// {buckets, hours, ip}: failures (of one source when ip passes validIP) and successful
// Remote Desktop logons per local hour, in the order the script reported the hours.
OrderedJson logHist(int64_t hours, const std::string& ip);

// The scripts (PowerShell 2.0 compatible: tab-separated lines, no objects) and what
// their decoded output means.
std::string rdpLogScript(int64_t hours);
std::string logHistScript(int64_t hours, const std::string& ip);
// "time<TAB>ip<TAB>ws<TAB>user<TAB>1|0" lines as logon records; shorter lines are skipped.
OrderedJson parseLogonLines(std::string_view text);
// "F|S<TAB>hour<TAB>count" lines as buckets {hour, fail, ok}.
OrderedJson parseHistLines(std::string_view text);
// The fallback's selection over wevtutil records of 4625 and 4624 events.
OrderedJson logonRecordsFromEvents(const std::vector<EventRecord>& failures,
                                   const std::vector<EventRecord>& successes);
// The _dbg text: the script's raw output (cut at 500 bytes) and its error.
std::string logonDebugText(std::string_view text, std::string_view error);

}  // namespace qvx
