// Logon history: the corrected hours, the script texts, what their output lines mean, the
// wevtutil fallback's selection and the diagnostic answer.
#include <gtest/gtest.h>

#include "reports/logon_history.h"
#include "util/text.h"

namespace qvx {
namespace {

// Zero and negative hours mean the default of 24, not the minimum, and anything above 720 is cut
// to 720. The scripts below are built from hours within these bounds.
TEST(LogonHistory, HoursAreCorrected) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 24}, {-5, 24}, {1, 1}, {24, 24}, {720, 720}, {721, 720}, {1000, 720}, {INT64_MAX, 720}};
  for (auto [given, used] : cases) EXPECT_EQ(logHours(given), used) << given;
}

// A plain substring search, so the "$", "[" and "*" of the script parts need no escaping.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Checks the script as text, without running PowerShell. The hours enter through a placeholder,
// and none may be left over, as PowerShell would not know it.
TEST(LogonHistory, LogonScriptText) {
  std::string s = rdpLogScript(720);
  EXPECT_TRUE(s.starts_with("$start = (Get-Date).AddHours(-720)\n")) << s;
  EXPECT_FALSE(has(s, "__H__"));
  // Failed logons (4625) have three different queries here, and successes (4624) are narrowed to
  // logon type 10. The columns are joined by [char]9 and the rows by [char]10, which is what
  // parseLogonLines splits on, so a tab or line break left in a user name would shift columns or
  // forge a row. Base64 over UTF-8 carries names that the console's code page could not.
  for (const char* part :
       {"Get-WinEvent -FilterHashtable @{LogName='Security'; Id=4625} -ErrorAction "
        "SilentlyContinue | Where-Object { $_.TimeCreated -ge $start } | Select-Object -First 1000",
        "Get-WinEvent -LogName Security -MaxEvents 6000 -ErrorAction SilentlyContinue | "
        "Where-Object { $_.Id -eq 4625 } | Select-Object -First 1000",
        "wevtutil qe Security '/q:*[System[(EventID=4625)]]' '/c:1000' '/rd:true' '/f:xml'",
        "-split '</Event>'", "[xml]($piece + '</Event>')",
        "Get-WinEvent -FilterHashtable @{LogName='Security'; Id=4624} -MaxEvents 1200 "
        "-ErrorAction SilentlyContinue | Where-Object { $_.TimeCreated -ge $start }",
        "$d['LogonType'] -ne '10'", "ToString('yyyy-MM-dd HH:mm:ss')", "TimeCreated.SystemTime",
        "Select-Object -First 2000", "[char]9", "[char]10",
        // Fields the sender chooses lose their tabs and line breaks.
        "function Flat($s) { return (([string]$s) -replace '[\\t\\r\\n]', ' ') }",
        "$ip = Flat $d['IpAddress']", "$ws = Flat $d['WorkstationName']",
        "$ws + $T + (Flat $d['TargetUserName']) + $T + $flag",
        "$out = [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes("})
    EXPECT_TRUE(has(s, part)) << part;
  // PowerShell 2.0 knows neither of these, and escapes are not used for tab and line feed.
  for (const char* absent : {"ConvertTo-Json", "pscustomobject", "`t", "`n"})
    EXPECT_FALSE(has(s, absent)) << absent;
}

// The address lands in a single-quoted string at the top, and the queries refer to it as $ip; the
// XPath stands in double quotes so that PowerShell fills it in. The rows begin with F or S,
// followed by the hour and a count, the form parseHistLines reads.
TEST(LogonHistory, HistoryScriptText) {
  std::string s = logHistScript(24, "1.2.3.4");
  EXPECT_TRUE(s.starts_with("$ip = '1.2.3.4'\n")) << s;
  EXPECT_FALSE(has(s, "__H__") || has(s, "__IP__"));
  for (const char* part :
       {"Get-WinEvent -LogName Security -FilterXPath \"*[System[EventID=4625]] and "
        "*[EventData[Data[@Name='IpAddress']='$ip']]\" -MaxEvents 50000",
        "$start = (Get-Date).AddHours(-24)",
        "Get-WinEvent -FilterHashtable @{LogName='Security';Id=4625} -MaxEvents 50000",
        "Get-WinEvent -LogName Security -FilterXPath \"*[System[EventID=4624]] and "
        "*[EventData[Data[@Name='LogonType']='10']]\" -MaxEvents 2000",
        "ToString('yyyy-MM-dd HH:00')", "'F' + $T", "'S' + $T", "[char]9"})
    EXPECT_TRUE(has(s, part)) << part;
  // Without an address the variable is still set, to an empty string, so the script never uses an
  // undefined $ip.
  EXPECT_TRUE(logHistScript(1, "").starts_with("$ip = ''\n"));
  EXPECT_TRUE(has(logHistScript(720, ""), "AddHours(-720)"));
}

// A row needs five columns: time, address, workstation, user and flag. The row with four is
// dropped, a sixth column is ignored and blank lines are skipped, so four records remain. Each
// column is trimmed, and only the flag "1" means success: "yes" reads as a failure.
TEST(LogonHistory, LogonLines) {
  EXPECT_EQ(dumpCompact(parseLogonLines("2024-01-02 10:00:03\t203.0.113.7\tWIN-ABC\tadmin\t1\r\n"
                                        " 2024-01-02 10:00:02 \t \t WIN-ABC \t administrator \t0 \n"
                                        "2024-01-02 10:00:01\t203.0.113.8\t\tbob\tyes\n"
                                        "2024-01-02 10:00:00\t203.0.113.9\t\tbob\n"
                                        "\n   \n"
                                        "2024-01-02 09:59:59\t203.0.113.10\t\t\t1\textra\n")),
            R"([{"time":"2024-01-02 10:00:03","ip":"203.0.113.7","ws":"WIN-ABC","user":"admin",)"
            R"("ok":true},{"time":"2024-01-02 10:00:02","ip":"","ws":"WIN-ABC",)"
            R"("user":"administrator","ok":false},{"time":"2024-01-02 10:00:01",)"
            R"("ip":"203.0.113.8","ws":"","user":"bob","ok":false},{"time":)"
            R"("2024-01-02 09:59:59","ip":"203.0.113.10","ws":"","user":"","ok":true}])");
  EXPECT_EQ(dumpCompact(parseLogonLines("")), "[]");
}

// An IPv4 address in its IPv6-mapped form is reduced to plain IPv4, so that one source does not
// appear under two spellings.
TEST(LogonHistory, MappedAddressesInScriptLines) {
  EXPECT_EQ(dumpCompact(parseLogonLines("2024-01-02 10:00:03\t::ffff:203.0.113.7\tWS\tadmin\t0\n")),
            R"([{"time":"2024-01-02 10:00:03","ip":"203.0.113.7","ws":"WS","user":"admin",)"
            R"("ok":false}])");
}

// The F and S rows of one hour are merged into one entry, whichever comes first. A row with an
// unknown kind or an unreadable count still creates its hour, with zeros, as 08:00 and 07:00 show.
// A row with an empty hour or without a count column creates nothing.
TEST(LogonHistory, HistoryLines) {
  EXPECT_EQ(dumpCompact(parseHistLines("F\t2024-01-02 10:00\t3\r\n"
                                       "S\t2024-01-02 09:00\t1\n"
                                       "S\t2024-01-02 10:00\t2\n"
                                       " F \t 2024-01-02 09:00 \t 4 \n"
                                       "X\t2024-01-02 08:00\t9\n"
                                       "F\t2024-01-02 07:00\tmany\n"
                                       "F\t\t5\n"
                                       "F\t2024-01-02 06:00\n")),
            R"([{"hour":"2024-01-02 10:00","fail":3,"ok":2},)"
            R"({"hour":"2024-01-02 09:00","fail":4,"ok":1},)"
            R"({"hour":"2024-01-02 08:00","fail":0,"ok":0},)"
            R"({"hour":"2024-01-02 07:00","fail":0,"ok":0}])");
  EXPECT_EQ(dumpCompact(parseHistLines("")), "[]");
  // Sums beyond int64 (a fuzz input; the addition overflowed) stop at its ends.
  EXPECT_EQ(dumpCompact(parseHistLines("F\th\t9223372036854775807\nF\th\t1\n"
                                       "S\th\t-9223372036854775808\nS\th\t-1\n")),
            R"([{"hour":"h","fail":9223372036854775807,"ok":-9223372036854775808}])");
}

// Makes one event as the fallback receives it. An empty logon type or time leaves the key out
// altogether, which tests a missing field, whereas an empty address or workstation is stored as an
// empty value.
EventRecord ev(std::string ip, std::string ws, std::string logonType, std::string time,
               std::string user = "admin") {
  EventRecord r{{"IpAddress", std::move(ip)},
                {"WorkstationName", std::move(ws)},
                {"TargetUserName", std::move(user)}};
  if (!logonType.empty()) r["LogonType"] = std::move(logonType);
  if (!time.empty()) r["_time"] = std::move(time);
  return r;
}

// The fall-back lists the logons the script lists: failures whatever their logon type,
// successes of type 10 (Remote Desktop) only. It listed types 3 and 7 and an empty type as
// well, so a domain controller's network logons showed as Remote Desktop logons.
TEST(LogonHistory, FallbackSelection) {
  std::vector<EventRecord> failures{
      ev("-", "WIN-ABC", "3", "2024-01-02 10:00:05"),
      ev("127.0.0.1", "-", "2", "2024-01-02 10:00:04"),
      ev("203.0.113.7 ", "", "10", "2024-01-02 10:00:03", " admin "),
      ev("::1", "WIN-LOCAL", "2", ""),
      ev("", "", "3", "2024-01-02 10:00:09"),
      ev("::ffff:203.0.113.9", "", "3", "2024-01-02 10:00:10"),
      ev("::ffff:127.0.0.1", "WS", "3", "2024-01-02 10:00:11"),
  };
  std::vector<EventRecord> successes{
      ev("1.2.3.4", "", "3", "2024-01-02 10:00:02", "DC01$"),
      ev("1.2.3.5", "", "2", "2024-01-02 10:00:08"),
      ev("1.2.3.6", "WS", "10", "2024-01-02 10:00:07"),
      ev("1.2.3.7", "WS", "7", "2024-01-02 10:00:01"),
      ev("1.2.3.8", "WS", "", "2024-01-02 10:00:00"),
      ev("127.0.0.1", "WS", "10", "2024-01-02 10:00:06"),
      ev("-", "WS", "10", "2024-01-02 10:00:06"),
      ev("::FFFF:1.2.3.9", "WS", "10", "2024-01-02 10:00:12"),
      ev("1.2.3.10", "WS", " 10", "2024-01-02 10:00:13"),
  };
  std::vector<std::string> got;
  // Both lists are merged and sorted with the newest first, so successes and failures alternate by
  // time. The record without a time sorts last.
  for (const auto& r : logonRecordsFromEvents(failures, successes)) got.push_back(dumpCompact(r));
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"time":"2024-01-02 10:00:12","ip":"1.2.3.9","ws":"WS","user":"admin","ok":true})",
          R"({"time":"2024-01-02 10:00:11","ip":"","ws":"WS","user":"admin","ok":false})",
          R"({"time":"2024-01-02 10:00:10","ip":"203.0.113.9","ws":"","user":"admin","ok":false})",
          R"({"time":"2024-01-02 10:00:07","ip":"1.2.3.6","ws":"WS","user":"admin","ok":true})",
          R"({"time":"2024-01-02 10:00:05","ip":"","ws":"WIN-ABC","user":"admin","ok":false})",
          R"({"time":"2024-01-02 10:00:04","ip":"","ws":"","user":"admin","ok":false})",
          R"({"time":"2024-01-02 10:00:03","ip":"203.0.113.7","ws":"","user":" admin ","ok":false})",
          R"({"time":"","ip":"","ws":"WIN-LOCAL","user":"admin","ok":false})",
      }));
}

TEST(LogonHistory, FallbackKeepsTheNewest2000) {
  std::vector<EventRecord> failures;
  // The numbers run from 1000 to 3099, all four digits wide, so their order as text is their order
  // in time. They are added oldest first: cutting the list before sorting it would keep the wrong
  // end.
  for (int i = 0; i < 2100; ++i)
    failures.push_back(ev("203.0.113.7", "", "3", "2024-01-02 10:" + std::to_string(1000 + i)));
  OrderedJson records = logonRecordsFromEvents(failures, {});
  // Must hold before records[1999] is read. Of 2100 failures the oldest hundred go, leaving 3099
  // down to 1100.
  ASSERT_EQ(records.size(), 2000u);
  EXPECT_EQ(records[0]["time"], "2024-01-02 10:3099");
  EXPECT_EQ(records[1999]["time"], "2024-01-02 10:1100");
}

// The output is trimmed and the error text follows it behind " | ERR: ", unchanged even when it
// holds that separator itself. Only when both are empty does the fixed "no output" text appear.
TEST(LogonHistory, DiagnosticText) {
  EXPECT_EQ(logonDebugText("", "run-marker=缺失 | ERR: exit status 1"),
            " | ERR: run-marker=缺失 | ERR: exit status 1");
  EXPECT_EQ(logonDebugText(" \r\n", ""), "(PS 无任何输出)");
  EXPECT_EQ(logonDebugText("  not base64 \n", ""), "not base64");
  // The cut is at 500 bytes of output, and the marker and the error text come on top of that, so a
  // long output never hides the error.
  std::string long600(600, 'a');
  EXPECT_EQ(logonDebugText(long600, ""), std::string(500, 'a') + "...(截断)");
  EXPECT_EQ(logonDebugText(long600, "boom"), std::string(500, 'a') + "...(截断) | ERR: boom");
  // A cut never splits a character.
  std::string wide = std::string(499, 'a') + "错误" + std::string(100, 'b');
  // The first Chinese character takes bytes 500 to 502, so a cut at 500 would leave a third of it.
  // The text is shortened to the 499 bytes before it instead.
  EXPECT_EQ(logonDebugText(wide, ""), std::string(499, 'a') + "...(截断)");
}

}  // namespace
}  // namespace qvx
