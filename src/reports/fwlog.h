#pragma once
// The firewall log as the auto-ban side reads it: where it is, the per-source record
// counts against one port, and the time of the newest record.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/clock.h"

namespace qvx {

// The path of pfirewall.log as netsh reports it, or the SystemRoot default.
std::string fwLogPath();

// Per source address, the inbound TCP records to the port within the last windowMin
// minutes (only dropped ones with dropOnly), own, noise and whitelisted sources left out.
// Empty for a port or window below 1 and when the log cannot be read.
std::map<std::string, int64_t> fwLogRateEx(int64_t port, int64_t windowMin, bool dropOnly,
                                           const Clock& clock = systemClock());

// Per source, the times (Unix seconds) of the records fwLogRateEx counts without dropOnly.
using RecordTimes = std::map<std::string, std::vector<int64_t>>;
RecordTimes fwLogRecordTimes(int64_t port, int64_t windowMin, const Clock& clock = systemClock());

// The date and time of the newest record, or "".
std::string fwLogLastTime();

}  // namespace qvx
