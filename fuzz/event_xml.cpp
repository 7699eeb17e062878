// Security-log events as wevtutil prints them in XML: the records read from any text,
// the RFC 3339 times in them, and the failures and logons built on the records. A parse that keeps
// only some names gives the full parse's records cut to those names.
#include <ctime>

#include "events/event_xml.h"
#include "events/security_log.h"
#include "fuzz_support.h"
#include "reports/logon_history.h"
#include "util/text.h"
#include "util/timefmt.h"

using namespace qvx;

namespace {

// t as "YYYY-MM-DDThh:mm:ssZ", or "" when the year has not four digits.
std::string rfc3339(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  if (auto t = parseRfc3339(text)) {
    std::string again = rfc3339(*t);
    if (!again.empty()) FUZZ_CHECK(parseRfc3339(again) == t);
    auto ticks = parseRfc3339Ticks(text);
    FUZZ_CHECK(ticks && *ticks >= *t * kTicksPerSecond && *ticks < (*t + 1) * kTicksPerSecond);
  }

  auto records = parseEventsXml(text);
  for (const auto& rec : records) {
    FUZZ_CHECK(!rec.empty());
    for (const auto& [name, value] : rec) {
      FUZZ_CHECK(!name.empty() && value.find('\n') == std::string::npos);
      if (name == "_time") FUZZ_CHECK(parseLocalDateTime(value).has_value());
      long long n;
      if (name == "_ticks") FUZZ_CHECK(parseInt64(value, n));
      if (name == "_record" || name == "_id")
        FUZZ_CHECK(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
    }
  }

  static constexpr std::string_view kNames[] = {"IpAddress", "_time"};
  std::vector<EventRecord> cut;
  for (const auto& rec : records) {
    EventRecord kept;
    for (auto name : kNames)
      if (auto it = rec.find(std::string(name)); it != rec.end()) kept.insert(*it);
    if (!kept.empty()) cut.push_back(std::move(kept));
  }
  FUZZ_CHECK(parseEventsXml(text, kNames) == cut);

  for (const auto& e : failureEventsFromRecords(records))
    FUZZ_CHECK(!e.ip.empty() && e.ip != "-" && e.record >= 0 && e.time >= 0);
  for (const auto& ip : successRecordIPs(records)) FUZZ_CHECK(!ip.empty());
  OrderedJson logons = logonRecordsFromEvents(records, records);
  FUZZ_CHECK(logons.is_array());
  (void)dumpCompact(logons);
  return 0;
}
