#pragma once
// Security-log events as wevtutil prints them in XML, one record per event.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// One event: each EventData element's Name to its raw text (character references not
// decoded, blanks kept), and "_time", the creation time as local "YYYY-MM-DD hh:mm:ss".
// Events that carry them also give "_record", the log's EventRecordID (decimal), and
// "_ticks", the creation time in 100 ns units since 1970-01-01 UTC (decimal), which tell one
// event from another where the second of "_time" does not, and "_id", its EventID.
using EventRecord = std::map<std::string, std::string>;

// The records of the events in the text, in its order. An event is the shortest stretch
// from "<Event" to the next "</Event>"; a Data element's value does not cross a line
// break and a self-closing one has none; a later element of the same name wins. An event
// that yields no entry at all (no Data element and no readable time) is dropped.
// With names, only those entries are kept ("_time" among them when wanted): a caller
// that counts one field of thousands of events does not pay for the others.
std::vector<EventRecord> parseEventsXml(std::string_view text,
                                        std::span<const std::string_view> names = {});

// An RFC 3339 timestamp ("2024-01-02T03:04:05.1234567Z", "...+08:00") as Unix seconds,
// the fraction dropped; nullopt without a zone designator or with a field out of range.
std::optional<int64_t> parseRfc3339(std::string_view text);
// The same in 100 ns units since 1970-01-01 UTC, digits of the fraction beyond the seventh
// dropped.
std::optional<int64_t> parseRfc3339Ticks(std::string_view text);
inline constexpr int64_t kTicksPerSecond = 10'000'000;

}  // namespace qvx
