#include "autoban/security_log.h"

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

}  // namespace

std::string countScript(std::string_view logName, int64_t id, std::string_view field,
                        int64_t seconds) {
  return strf(
      "$T = [char]9\n"
      "$i = %d\n"
      "$ev = Get-WinEvent -MaxEvents 5000 -FilterHashtable "
      "@{LogName='%s';Id=%d;StartTime=(Get-Date).AddSeconds(-$i)} "
      "-ErrorAction SilentlyContinue\n"
      "$r = @($ev | ForEach-Object { $x = [xml]$_.ToXml(); "
      "($x.Event.EventData.Data | Where-Object { $_.Name -eq '%s' }) | "
      "ForEach-Object { $_.'#text' } } | Where-Object { $_ -and $_ -ne '-' } | "
      "Group-Object | ForEach-Object { $_.Name + $T + $_.Count })\n"
      "$out = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes((@($r) -join "
      "[char]10)))",
      seconds, logName, id, field);
}

std::string scan4625Script(int64_t seconds) {
  return countScript("Security", 4625, "IpAddress", seconds);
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

FailureCounts parseFailureLines(std::string_view text) {
  FailureCounts counts;
  for (const auto& raw : splitAll(text, '\n')) {
    auto fields = splitAll(trimSpace(raw), '\t');
    if (fields.size() < 2) continue;
    std::string ip(trimSpace(fields[0]));
    long long n = 0;
    if (!parseInt64(trimSpace(fields[1]), n)) n = 0;
    if (!ip.empty() && n > 0) counts[ip] = n;
  }
  return counts;
}

std::set<std::string> parseSuccessLines(std::string_view text) {
  std::set<std::string> ips;
  for (const auto& raw : splitAll(text, '\n')) {
    std::string_view ip = trimSpace(raw);
    if (!ip.empty()) ips.emplace(ip);
  }
  return ips;
}

FailureCounts countFailureRecords(const std::vector<EventRecord>& records,
                                  const std::string& name) {
  FailureCounts counts;
  for (const auto& rec : records) {
    std::string_view ip = field(rec, name);
    if (!ip.empty() && ip != "-") ++counts[std::string(ip)];
  }
  return counts;
}

std::set<std::string> successRecordIPs(const std::vector<EventRecord>& records) {
  std::set<std::string> ips;
  for (const auto& rec : records) {
    std::string_view ip = trimSpace(field(rec, "IpAddress"));
    if (field(rec, "LogonType") == "10" && !ip.empty() && ip != "-") ips.emplace(ip);
  }
  return ips;
}

FailureCounts scan4625Since(int64_t seconds) {
  if (seconds < 1) return {};
  FailureCounts counts = parseFailureLines(runScan(scan4625Script(seconds)));
  if (!counts.empty()) return counts;
  static constexpr std::string_view kNames[] = {"IpAddress"};
  return countFailureRecords(wevtEvents(4625, saturatingMul(seconds, 1000), 5000, kNames));
}

FailureCounts scanRdpFailuresSince(int64_t seconds) {
  if (seconds < 1) return {};
  FailureCounts counts =
      parseFailureLines(runScan(countScript(kRdpCoreTsChannel, 140, "IPString", seconds)));
  if (!counts.empty()) return counts;
  static constexpr std::string_view kNames[] = {"IPString"};
  return countFailureRecords(
      wevtChannelEvents(kRdpCoreTsChannel, 140, saturatingMul(seconds, 1000), 5000, kNames),
      "IPString");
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
