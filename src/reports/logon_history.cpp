/*
 * Runs a PowerShell script, decodes its base64 output and turns the tab-separated lines into JSON:
 * single logons for one report, hourly counts for the other. Without a single usable line, the
 * logon list is taken from wevtutil events instead, and if those give nothing too, a debug text is
 * returned. The hourly counts have no second way, so a failed run gives empty buckets. Nothing is
 * kept between calls.
 */
#include "reports/logon_history.h"

#include <algorithm>
#include <unordered_map>

#include "address/ip_text.h"
#include "events/security_log.h"
#include "exec/powershell.h"
#include "firewall/changes.h"
#include "util/saturate.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr auto kLogonLimit = std::chrono::seconds(70);
constexpr auto kHistLimit = std::chrono::seconds(45);
constexpr size_t kMaxRecords = 2000;

OrderedJson logonRecord(std::string_view time, std::string_view ip, std::string_view ws,
                        std::string_view user, bool ok) {
  return OrderedJson{{"time", time}, {"ip", ip}, {"ws", ws}, {"user", user}, {"ok", ok}};
}

// A missing field reads as empty. The view points into the record, so it must not outlive it.
std::string_view value(const EventRecord& rec, const std::string& name) {
  auto it = rec.find(name);
  return it == rec.end() ? std::string_view() : std::string_view(it->second);
}

// The text cut to at most n bytes without splitting a UTF-8 character.
std::string_view cutBytes(std::string_view s, size_t n) {
  // This return also keeps s[n] below in range. That byte is the first one dropped: if it
  // continues a character, the cut moves back to the character's start. With n = 500 and a
  // three-byte character starting at 499, 499 bytes remain.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

int64_t logHours(int64_t hours) {
  if (hours <= 0) return 24;
  return hours > 720 ? 720 : hours;
}

OrderedJson parseLogonLines(std::string_view text) {
  OrderedJson records = OrderedJson::array();
  for (const auto& line : splitAll(text, '\n')) {
    if (trimSpace(line).empty()) continue;
    // The line is split untrimmed because the time can be empty: in
    // "<TAB>ip<TAB>ws<TAB>user<TAB>0" the leading tab holds the first field's place, and losing it
    // would leave four fields and drop the record.
    auto f = splitAll(line, '\t');
    if (f.size() < 5) continue;
    records.push_back(logonRecord(trimSpace(f[0]), unmappedIPv4(trimSpace(f[1])), trimSpace(f[2]),
                                  trimSpace(f[3]), trimSpace(f[4]) == "1"));
  }
  return records;
}

OrderedJson logonRecordsFromEvents(const std::vector<EventRecord>& failures,
                                   const std::vector<EventRecord>& successes) {
  struct RawEv {
    std::string t, ip, ws, usr;
    bool ok;
  };
  std::vector<RawEv> evs;
  // Failures go in first, and the stable sort keeps them ahead of successes with the same time.
  for (bool success : {false, true}) {
    for (const auto& rec : success ? successes : failures) {
      std::string ip = unmappedIPv4(trimSpace(value(rec, "IpAddress")));
      std::string ws(trimSpace(value(rec, "WorkstationName")));
      if (ip == "-") ip.clear();
      if (ws == "-") ws.clear();
      // Remote Desktop logons only, as the logon script lists them: a network logon
      // (type 3, a domain controller's machine account for one) is none.
      if (success && value(rec, "LogonType") != "10") continue;
      if (!success && ip.empty() && ws.empty()) continue;
      // Loopback counts as no address: a failure stays with an empty ip, while a success is
      // dropped by the next test.
      if (ip == "127.0.0.1" || ip == "::1") ip.clear();
      if (success && ip.empty()) continue;
      evs.push_back(RawEv{std::string(value(rec, "_time")), ip, ws,
                          std::string(value(rec, "TargetUserName")), success});
    }
  }
  // Newest first; records without a time come last.
  std::stable_sort(evs.begin(), evs.end(),
                   [](const RawEv& a, const RawEv& b) { return a.t > b.t; });
  // Cut only after sorting, so the oldest records and those without a time are lost first.
  if (evs.size() > kMaxRecords) evs.resize(kMaxRecords);
  OrderedJson records = OrderedJson::array();
  for (const auto& e : evs) records.push_back(logonRecord(e.t, e.ip, e.ws, e.usr, e.ok));
  return records;
}

OrderedJson rdpLogWevtutil(int64_t hours) {
  // 720 hours are 2592000000 ms, more than 32 bits hold signed.
  const int64_t windowMs = hours * 3600000;
  return logonRecordsFromEvents(wevtEvents(4625, windowMs, 1000), wevtEvents(4624, windowMs, 1000));
}

std::string logonDebugText(std::string_view text, std::string_view error) {
  std::string_view trimmed = trimSpace(text);
  std::string dbg(cutBytes(trimmed, 500));
  if (trimmed.size() > 500) dbg += "...(截断)";
  if (!error.empty()) dbg += " | ERR: " + std::string(error);
  if (dbg.empty()) dbg = "(PS 无任何输出)";
  return dbg;
}

OrderedJson rdpLog(int64_t hours) {
  const int64_t h = logHours(hours);
  PsResult run = psOutFile(rdpLogScript(h), kLogonLimit);
  OrderedJson records = parseLogonLines(unb64(run.text));
  if (records.empty()) records = rdpLogWevtutil(h);
  if (!records.empty()) return records;
  // An object in place of the array marks the empty result; the script output in it is still
  // base64.
  return OrderedJson{{"_dbg", logonDebugText(run.text, run.error)}};
}

OrderedJson parseHistLines(std::string_view text) {
  OrderedJson buckets = OrderedJson::array();
  std::unordered_map<std::string, size_t> index;  // hour -> position in buckets
  for (const auto& line : splitAll(text, '\n')) {
    auto f = splitAll(trimSpace(line), '\t');
    if (f.size() < 3) continue;
    std::string hour(trimSpace(f[1]));
    if (hour.empty()) continue;
    long long n = 0;
    if (!parseInt64(trimSpace(f[2]), n)) n = 0;
    // The size before the push is the new bucket's position; for a known hour emplace changes
    // nothing and yields the earlier one. "F" with 3 and "S" with 2 for one hour thus share a
    // bucket: fail 3, ok 2.
    auto [at, fresh] = index.emplace(hour, buckets.size());
    if (fresh) buckets.push_back(OrderedJson{{"hour", hour}, {"fail", 0}, {"ok", 0}});
    OrderedJson& bucket = buckets[at->second];
    std::string_view marker = trimSpace(f[0]);
    // Counts are the script's text: their sum stops at the ends of int64.
    if (marker == "F") bucket["fail"] = saturatingAdd(bucket["fail"].get<int64_t>(), n);
    if (marker == "S") bucket["ok"] = saturatingAdd(bucket["ok"].get<int64_t>(), n);
  }
  return buckets;
}

OrderedJson logHist(int64_t hours, const std::string& ip) {
  // Only an address of plain address characters goes into the script.
  const std::string used = !ip.empty() && validIP(ip) ? ip : "";
  const int64_t h = logHours(hours);
  PsResult run = psOutFile(logHistScript(h, used), kHistLimit);
  OrderedJson buckets = parseHistLines(unb64(run.text));
  // A rejected address comes back as an empty ip, which tells the caller that the counts cover
  // every source.
  return OrderedJson{{"buckets", std::move(buckets)}, {"hours", h}, {"ip", used}};
}

}  // namespace qvx
