#pragma once
// The firewall log for the operator: an aggregate per source address, the newest raw
// records, switching logging on and emptying the log.
#include <cstdint>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace qvx {

// {exists, ips, items, lines, path, port}: per outside source its inbound records to the
// port (every port below 1), only dropped ones with dropOnly, newest source first, at
// most `limit` rows (500 unless 1 to 2000). Never an error: an unreadable log gives
// exists false and no rows (and no ips).
OrderedJson fwLogGet(int64_t port, int64_t limit, bool dropOnly);
OrderedJson fwLogGetAt(const std::string& path, int64_t port, int64_t limit, bool dropOnly);

// {exists, items, lines, path, port, truncated}: the newest `max` records (2000 unless 1
// to 5000), newest first; items is null when no record matched at all.
OrderedJson fwLogRaw(int64_t port, bool dropOnly, int64_t max);
OrderedJson fwLogRawAt(const std::string& path, int64_t port, bool dropOnly, int64_t max);

// Starts the firewall service when it is stopped and switches logging of dropped and
// allowed connections on in every profile; the report says what the tools answered.
std::string fwLogEnable();

// Empties the log (creating it when missing) and resets the drop counter: "已清空 <path>",
// or "清空失败: <system text>".
Result<std::string> fwLogClear();
Result<std::string> fwLogClearAt(const std::string& path);

}  // namespace qvx
