#include "events/security_log.h"

#include "address/ip_text.h"
#include "exec/native.h"
#include "exec/powershell.h"
#include "util/format.h"
#include "util/saturate.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr auto kScanLimit = std::chrono::seconds(30);

// The script's $out as text; empty when the run failed.
std::string runScan(const std::string& script) {
  return unb64(psOutFile(script, kScanLimit).text);
}

std::string_view field(const EventRecord& rec, const std::string& name) {
  auto it = rec.find(name);
  return it == rec.end() ? std::string_view() : std::string_view(it->second);
}

// Where each log of failed attempts is and which EventData field names the source.
struct LogSource {
  std::string_view channel;
  int64_t id;
  std::string_view field;
};
const LogSource& sourceOf(FailureLog log) {
  static constexpr LogSource kSources[] = {{"Security", 4625, "IpAddress"},
                                           {kRdpCoreTsChannel, 140, "IPString"}};
  return kSources[static_cast<size_t>(log)];
}

// .NET counts its ticks (100 ns) from 0001-01-01.
constexpr int64_t kDotNetTicksAt1970 = 621355968000000000;

int64_t positiveNumber(std::string_view text) {
  long long n = 0;
  return parseInt64(trimSpace(text), n) && n > 0 ? n : 0;
}

}  // namespace

std::string failureEventsScript(FailureLog log, int64_t seconds) {
  const LogSource& src = sourceOf(log);
  return strf(
      "$T = [char]9\n"
      "$i = %d\n"
      "$ev = Get-WinEvent -MaxEvents 5000 -FilterHashtable "
      "@{LogName='%s';Id=%d;StartTime=(Get-Date).AddSeconds(-$i)} "
      "-ErrorAction SilentlyContinue\n"
      "$r = @($ev | ForEach-Object { $e = $_; $x = [xml]$e.ToXml(); "
      "($x.Event.EventData.Data | Where-Object { $_.Name -eq '%s' }) | "
      "ForEach-Object { $_.'#text' } | Where-Object { $_ -and $_ -ne '-' } | "
      "ForEach-Object { [string]$e.RecordId + $T + "
      "[string]$e.TimeCreated.ToUniversalTime().Ticks + $T + $_ } })\n"
      "$out = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes((@($r) -join "
      "[char]10)))",
      seconds, src.channel, src.id, src.field);
}

std::string successScript(int64_t minutes) {
  return strf(
      "$cut = (Get-Date).AddMinutes(-%d)\n"
      "$ev = Get-WinEvent -FilterHashtable @{LogName='Security';Id=4624} -MaxEvents 1000 "
      "-ErrorAction SilentlyContinue | Where-Object { $_.TimeCreated -ge $cut }\n"
      "$r = @($ev | ForEach-Object { $x = $null; try { $x = [xml]$_.ToXml() } catch {}; "
      "if ($x) { $d = @{}; foreach ($n in $x.Event.EventData.Data) { $d[$n.Name] = $n.'#text' }; "
      "if ($d['LogonType'] -eq '10' -and $d['IpAddress'] -and $d['IpAddress'] -ne '-') "
      "{ $d['IpAddress'] } } } | Sort-Object -Unique)\n"
      "$out = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes((@($r) -join "
      "[char]10)))",
      minutes);
}

std::vector<FailureEvent> parseFailureEventLines(std::string_view text) {
  std::vector<FailureEvent> events;
  for (const auto& raw : splitAll(text, '\n')) {
    auto fields = splitAll(trimSpace(raw), '\t');
    if (fields.size() < 3) continue;
    std::string ip = unmappedIPv4(trimSpace(fields[2]));
    if (ip.empty() || ip == "-") continue;
    int64_t ticks = positiveNumber(fields[1]);
    events.push_back(FailureEvent{std::move(ip), positiveNumber(fields[0]),
                                  ticks > kDotNetTicksAt1970 ? ticks - kDotNetTicksAt1970 : 0});
  }
  return events;
}

std::set<std::string> parseSuccessLines(std::string_view text) {
  std::set<std::string> ips;
  for (const auto& raw : splitAll(text, '\n')) {
    std::string_view ip = trimSpace(raw);
    if (!ip.empty()) ips.insert(unmappedIPv4(ip));
  }
  return ips;
}

std::vector<FailureEvent> failureEventsFromRecords(const std::vector<EventRecord>& records,
                                                   const std::string& name) {
  std::vector<FailureEvent> events;
  for (const auto& rec : records) {
    std::string_view ip = field(rec, name);
    if (ip.empty() || ip == "-") continue;
    events.push_back(FailureEvent{unmappedIPv4(ip), positiveNumber(field(rec, "_record")),
                                  positiveNumber(field(rec, "_ticks"))});
  }
  return events;
}

std::set<std::string> successRecordIPs(const std::vector<EventRecord>& records) {
  std::set<std::string> ips;
  for (const auto& rec : records) {
    std::string_view ip = trimSpace(field(rec, "IpAddress"));
    if (field(rec, "LogonType") == "10" && !ip.empty() && ip != "-") ips.insert(unmappedIPv4(ip));
  }
  return ips;
}

LogFailures failuresInEvents(const std::vector<std::string>& events) {
  static constexpr std::string_view kNames[] = {"_id", "_record", "_ticks", "IpAddress",
                                                "IPString"};
  std::array<std::vector<EventRecord>, 2> byLog;
  for (const auto& xml : events) {
    for (auto& rec : parseEventsXml(xml, kNames)) {
      const int64_t id = positiveNumber(field(rec, "_id"));
      for (FailureLog log : kFailureLogs)
        if (id == sourceOf(log).id) byLog[static_cast<size_t>(log)].push_back(rec);
    }
  }
  LogFailures failures;
  for (FailureLog log : kFailureLogs) {
    const size_t i = static_cast<size_t>(log);
    failures[i] = failureEventsFromRecords(byLog[i], std::string(sourceOf(log).field));
  }
  return failures;
}

std::vector<FailureEvent> failureEventsSince(FailureLog log, int64_t seconds) {
  if (seconds < 1) return {};
  auto events = parseFailureEventLines(runScan(failureEventsScript(log, seconds)));
  if (!events.empty()) return events;
  const LogSource& src = sourceOf(log);
  const std::string_view names[] = {src.field, "_record", "_ticks"};
  return failureEventsFromRecords(
      wevtChannelEvents(src.channel, src.id, saturatingMul(seconds, 1000), 5000, names),
      std::string(src.field));
}

LogFailures readFailureLogs(int64_t seconds) {
  return {failureEventsSince(FailureLog::Logons, seconds),
          failureEventsSince(FailureLog::Refusals, seconds)};
}

std::unordered_map<std::string, LogFailures> failuresBySource(const LogFailures& both) {
  std::unordered_map<std::string, LogFailures> out;
  for (FailureLog log : kFailureLogs)
    for (const auto& e : both[static_cast<size_t>(log)])
      out[e.ip][static_cast<size_t>(log)].push_back(e);
  return out;
}

FailureCounts countBySource(const std::vector<FailureEvent>& events) {
  FailureCounts counts;
  for (const auto& e : events) ++counts[e.ip];
  return counts;
}

void mergeGreater(FailureCounts& into, const FailureCounts& from) {
  for (const auto& [ip, n] : from) {
    int64_t& count = into[ip];
    count = std::max(count, n);
  }
}

FailureCounts scan4625Since(int64_t seconds) {
  return countBySource(failureEventsSince(FailureLog::Logons, seconds));
}

FailureCounts scanRdpFailuresSince(int64_t seconds) {
  return countBySource(failureEventsSince(FailureLog::Refusals, seconds));
}

std::set<std::string> successIPsInWindow(int64_t minutes) {
  if (minutes < 1) return {};
  auto ips = parseSuccessLines(runScan(successScript(minutes)));
  if (!ips.empty()) return ips;
  static constexpr std::string_view kNames[] = {"IpAddress", "LogonType"};
  return successRecordIPs(wevtEvents(4624, saturatingMul(minutes, 60000), 1000, kNames));
}

std::vector<EventRecord> wevtEvents(int64_t id, int64_t windowMs, int64_t max,
                                    std::span<const std::string_view> names) {
  return wevtChannelEvents("Security", id, windowMs, max, names);
}

std::vector<EventRecord> wevtChannelEvents(std::string_view channel, int64_t id, int64_t windowMs,
                                           int64_t max, std::span<const std::string_view> names) {
  std::string query =
      strf("*[System[(EventID=%d) and TimeCreated[timediff(@SystemTime) <= %d]]]", id, windowMs);
  std::string out = runNative("wevtutil", {"qe", std::string(channel), "/q:" + query,
                                           "/c:" + std::to_string(max), "/rd:true", "/f:xml"});
  return parseEventsXml(out, names);
}

}  // namespace qvx
