// Reading the Security log: the event XML reader on real samples and edge cases, and the
// counting of what the PowerShell scripts and the wevtutil fallback give.
#include <gtest/gtest.h>

#include "events/event_xml.h"
#include "events/security_log.h"
#include "support/fixtures.h"
#include "support/time_zone.h"
#include "util/text.h"

namespace qvx {
namespace {

std::string value(const EventRecord& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? "<absent>" : it->second;
}

struct SampleCase {
  const char* file;
  size_t records;
  size_t index;  // the record checked below
  const char* ip;
  const char* logonType;
  const char* time;  // "_time" in UTC
};

TEST(EventXml, RealSamples) {
  test::TimeZoneScope utc("UTC0");
  const SampleCase cases[] = {
      // wevtutil's own rendering: one line per event, single quotes, nine digits.
      {"evt_security_4625-4672-4624-4634_evtrender-style_cribl-docs_ec2-internet-bruteforce.xml", 5,
       0, "64.203.230.138", "3", "2020-11-12 17:27:33"},
      {"evt_security_4625-4672-4624-4634_evtrender-style_cribl-docs_ec2-internet-bruteforce.xml", 5,
       2, "::1", "3", "2020-11-12 17:27:33"},
      // Event Viewer copies: double quotes, "- " markers, seven digits.
      {"evt_security_4625x6_network-bruteforce_event-viewer-xml-copied_one-line-per-event_"
       "crowdsec-hub.txt",
       6, 5, "192.168.9.212", "3", "2022-04-29 12:36:07"},
      {"evt_security_4625_logontype8_iis_event-viewer-xml-with-dash-markers_no-newline_"
       "crowdsec-hub.txt",
       1, 0, "192.168.9.212", "8", "2022-04-28 16:09:28"},
      {"evt_security_4625_msdocs_event-viewer-ie-xml-view_dash-prefixes_doubled-backslashes.xml", 1,
       0, "127.0.0.1", "2", "2015-09-08 22:54:54"},
      {"evt_security_4624_msdocs_event-viewer-ie-xml-view_logontype2.xml", 1, 0, "127.0.0.1", "2",
       "2015-11-12 00:24:35"},
      // EVTX renderings, indented, addresses "-", IPv6 and mixed event kinds.
      {"evtx-render_security_4625_rdp-logontype10_account-restriction_mdecrevoisier.libevtx.xml", 2,
       1, "10.23.23.9", "10", "2021-10-23 21:51:57"},
      {"evtx-render_security_4625x16_local-bruteforce_logontype2_ipaddress-dash_mdecrevoisier."
       "libevtx.xml",
       16, 15, "-", "2", "2023-09-25 20:39:50"},
      {"evtx-render_security_4624_logontype3_ipv4-ipv6-dash_mdecrevoisier.libevtx.xml", 17, 13,
       "fe80::1cae:5aa4:9d8d:106a", "3", "2020-07-09 20:58:11"},
      // A log-cleared event has no Data elements: kept with its time alone.
      {"evtx-render_security_4625_openssh-bruteforce_logontype8_ipaddress-dash_mixed-events_"
       "mdecrevoisier.libevtx.xml",
       20, 0, "<absent>", "<absent>", "2021-05-20 12:49:31"},
      // A time without "T" and zone is not RFC 3339: no "_time".
      {"evtx-render_security_4625_rdp-logontype10_same-as-libevtx-file_python-evtx-0.6.1.xml", 2, 0,
       "10.23.23.9", "10", "<absent>"},
  };
  for (const auto& c : cases) {
    auto records = parseEventsXml(test::fixture(c.file));
    ASSERT_EQ(records.size(), c.records) << c.file;
    const auto& r = records[c.index];
    EXPECT_EQ(value(r, "IpAddress"), c.ip) << c.file;
    EXPECT_EQ(value(r, "LogonType"), c.logonType) << c.file;
    EXPECT_EQ(value(r, "_time"), c.time) << c.file;
  }
}

// The record number and the exact creation time, which tell apart the events of one
// second.
TEST(EventXml, RecordNumbersAndTicksOfRealSamples) {
  struct Case {
    const char* file;
    size_t index;
    const char* record;
    const char* ticks;
  } cases[] = {
      {"evt_security_4625-4672-4624-4634_evtrender-style_cribl-docs_ec2-internet-bruteforce.xml", 0,
       "1598720", "16052020536085960"},
      {"evt_security_4625x6_network-bruteforce_event-viewer-xml-copied_one-line-per-event_"
       "crowdsec-hub.txt",
       5, "2563", "16512357672268806"},
      {"evtx-render_security_4624_logontype3_ipv4-ipv6-dash_mdecrevoisier.libevtx.xml", 13,
       "15777214", "15943282919810651"},
      // A time that is no RFC 3339 time gives no ticks; the number is there.
      {"evtx-render_security_4625_rdp-logontype10_same-as-libevtx-file_python-evtx-0.6.1.xml", 1,
       "90939", "<absent>"},
  };
  for (const auto& c : cases) {
    auto records = parseEventsXml(test::fixture(c.file));
    ASSERT_GT(records.size(), c.index) << c.file;
    EXPECT_EQ(value(records[c.index], "_record"), c.record) << c.file;
    EXPECT_EQ(value(records[c.index], "_ticks"), c.ticks) << c.file;
  }
  static constexpr std::string_view kNames[] = {"IpAddress", "_record", "_ticks"};
  auto events = failureEventsFromRecords(parseEventsXml(
      test::fixture(
          "evt_security_4625x6_network-bruteforce_event-viewer-xml-copied_one-line-per-event_"
          "crowdsec-hub.txt"),
      kNames));
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], (FailureEvent{"192.168.9.212", 2559, 16512357619027913}));
  EXPECT_EQ(parseEventsXml("<Event><EventRecordID>12x</EventRecordID><Data Name='a'>1</Data>"
                           "</Event>")[0],
            (EventRecord{{"a", "1"}}))
      << "a record number that is not a number is none";
}

TEST(EventXml, RawValuesAndEdgeCases) {
  test::TimeZoneScope utc("UTC0");
  auto records = parseEventsXml(
      "<Event><System/></Event>\r\n"
      "<Event><TimeCreated SystemTime='2024-01-02T03:04:05.1234567Z'/>"
      "<Data Name='TargetUserName'>a&amp;b </Data><Data Name='IpAddress'>1.2.3.4</Data>"
      "<Data Name='IpAddress'>5.6.7.8</Data><Data Name='Empty'/><Data Name='Split'>x\ny</Data>"
      "<Data Name=\"Mixed'>m</Data></Event>");
  ASSERT_EQ(records.size(), 1u) << "an event with neither data nor time is dropped";
  const auto& r = records[0];
  EXPECT_EQ(value(r, "TargetUserName"), "a&amp;b ") << "raw text, blanks kept";
  EXPECT_EQ(value(r, "IpAddress"), "5.6.7.8") << "the later element wins";
  EXPECT_EQ(value(r, "Empty"), "<absent>") << "self-closing";
  EXPECT_EQ(value(r, "Split"), "<absent>") << "a value does not cross a line break";
  EXPECT_EQ(value(r, "Mixed"), "m") << "either quote closes the name";
  EXPECT_EQ(value(r, "_time"), "2024-01-02 03:04:05");

  EXPECT_TRUE(parseEventsXml("<Event><Data Name='a'>1</Data>").empty()) << "no closing tag";
  EXPECT_TRUE(parseEventsXml("").empty());
}

// Thousands of elements that never close, before and after the ones that do: each is
// passed over with the marks already found (a fuzz input of such elements took time in
// proportion to the square of its length), and the result is that of the plain rule.
TEST(EventXml, ManyUnclosedElements) {
  std::string ev = "<Event>";
  for (int i = 0; i < 2000; ++i) ev += "<Data Name='x'>";
  ev += "\n<Data Name='a'>1</Data><Data Name='b'>2\n</Data><Data Name='c'>3</Data>";
  for (int i = 0; i < 2000; ++i) ev += "<Data Name='y'>";
  ev += "</Event>";
  auto records = parseEventsXml(ev);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (EventRecord{{"a", "1"}, {"c", "3"}}));
}

TEST(EventXml, TimeConvertedToLocalZone) {
  const std::string ev = "<Event><TimeCreated SystemTime='%s'/></Event>";
  struct Case {
    const char* tz;
    const char* systemTime;
    const char* local;
  } cases[] = {
      {"CST-8", "2024-01-02T03:04:05.1234567Z", "2024-01-02 11:04:05"},
      {"CST-8", "2023-12-31T20:00:00.000000000Z", "2024-01-01 04:00:00"},
      {"UTC0", "2024-03-01T01:00:00+02:00", "2024-02-29 23:00:00"},
      {"UTC0", "2024-01-02T03:04:05-00:30", "2024-01-02 03:34:05"},
      {"EST5", "2024-01-02T03:04:05Z", "2024-01-01 22:04:05"},
  };
  for (const auto& c : cases) {
    test::TimeZoneScope zone(c.tz);
    std::string text = "<Event><TimeCreated SystemTime='" + std::string(c.systemTime) +
                       "'/><Data Name='x'>1</Data></Event>";
    auto records = parseEventsXml(text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(value(records[0], "_time"), c.local) << c.tz << " " << c.systemTime;
  }
}

TEST(EventXml, Rfc3339Forms) {
  EXPECT_EQ(parseRfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parseRfc3339Ticks("2024-01-02T03:04:05.1234567Z"), 17041646451234567);
  EXPECT_EQ(parseRfc3339Ticks("2024-01-02T03:04:05.123456789Z"), 17041646451234567)
      << "digits beyond the seventh are dropped";
  EXPECT_EQ(parseRfc3339Ticks("2024-01-02T03:04:05.9+08:00"), 17041358459000000);
  EXPECT_EQ(parseRfc3339Ticks("1969-12-31T23:59:59.5Z"), -5000000);
  EXPECT_EQ(parseRfc3339("1969-12-31T23:59:59.5Z"), -1);
  EXPECT_EQ(parseRfc3339("2024-01-02T03:04:05.9Z"), 1704164645) << "the fraction is dropped";
  EXPECT_EQ(parseRfc3339("2024-02-29T00:00:00Z"), 1709164800);
  for (const char* bad : {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z",
                          "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-02T24:00:00Z",
                          "2024-01-02T03:04:05+0800", "2024-01-02T03:04:05Zjunk", ""})
    EXPECT_FALSE(parseRfc3339(bad).has_value()) << bad;
}

// Event 140 of Remote Desktop's RdpCoreTS/Operational channel as wevtutil prints it: the
// channel's own provider, level 3 (warning), task 4, opcode 14, and the client's address
// as the event's one Data element, IPString.
TEST(EventXml, RemoteDesktopRefusals) {
  const std::string sample =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS' "
      "Guid='{1139C61B-B549-4251-8ED3-27250A1EDEC8}'/><EventID>140</EventID><Version>0</Version>"
      "<Level>3</Level><Task>4</Task><Opcode>14</Opcode><Keywords>0x4000000000000000</Keywords>"
      "<TimeCreated "
      "SystemTime='2024-03-05T01:37:02.869748200Z'/><EventRecordID>4406</EventRecordID>"
      "<Correlation ActivityID='{F420C8AD-71D8-43BE-86ED-D02442380000}'/>"
      "<Execution ProcessID='3660' ThreadID='2437'/>"
      "<Channel>Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational</Channel>"
      "<Computer>srv01</Computer><Security UserID='S-1-5-20'/></System><EventData>"
      "<Data Name='IPString'>%s</Data></EventData></Event>\r\n";
  std::string log;
  for (const char* ip : {"203.0.113.9", "203.0.113.9", "2001:db8::5", "-"}) {
    std::string ev = sample;
    ev.replace(ev.find("%s"), 2, ip);
    log += ev;
  }
  static constexpr std::string_view kNames[] = {"IPString"};
  auto records = parseEventsXml(log, kNames);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (EventRecord{{"IPString", "203.0.113.9"}})) << "only the field asked for";
  EXPECT_EQ(countBySource(failureEventsFromRecords(records, "IPString")),
            (FailureCounts{{"2001:db8::5", 1}, {"203.0.113.9", 2}}));
  EXPECT_EQ(
      failureEventsScript(FailureLog::Refusals, 600),
      "$T = [char]9\n$i = 600\n$ev = Get-WinEvent -MaxEvents 5000 -FilterHashtable "
      "@{LogName='Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational';Id=140;"
      "StartTime=(Get-Date).AddSeconds(-$i)} -ErrorAction SilentlyContinue\n$r = @($ev | "
      "ForEach-Object { $e = $_; $x = [xml]$e.ToXml(); ($x.Event.EventData.Data | Where-Object { "
      "$_.Name -eq 'IPString' }) | ForEach-Object { $_.'#text' } | Where-Object { $_ -and "
      "$_ -ne '-' } | ForEach-Object { [string]$e.RecordId + $T + "
      "[string]$e.TimeCreated.ToUniversalTime().Ticks + $T + $_ } })\n$out = "
      "[Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes((@($r) -join "
      "[char]10)))");
  EXPECT_NE(failureEventsScript(FailureLog::Logons, 30)
                .find("@{LogName='Security';Id=4625;StartTime=(Get-Date).AddSeconds(-$i)}"),
            std::string::npos);
  EXPECT_NE(failureEventsScript(FailureLog::Logons, 30).find("$_.Name -eq 'IpAddress'"),
            std::string::npos);
}

TEST(SecurityLog, FailureEventLines) {
  // .NET ticks of 2024-01-02T03:04:05.1234567Z.
  const std::string ticks = "638397614451234567";
  EXPECT_EQ(parseFailureEventLines("17\t" + ticks +
                                   "\t1.1.1.1\n"
                                   " 18 \t " +
                                   ticks +
                                   " \t 1.1.1.1 \r\n"
                                   "x\ty\t2.2.2.2\n"
                                   "19\t" +
                                   ticks +
                                   "\t\n"
                                   "20\t" +
                                   ticks +
                                   "\t-\n"
                                   "21\t" +
                                   ticks +
                                   "\n"
                                   "22\t" +
                                   ticks + "\t::1\textra"),
            (std::vector<FailureEvent>{{"1.1.1.1", 17, 17041646451234567},
                                       {"1.1.1.1", 18, 17041646451234567},
                                       {"2.2.2.2", 0, 0},
                                       {"::1", 22, 17041646451234567}}))
      << "trimmed; an address-less line is skipped; a number that is none reads as unknown";
  // An error text that was not base64: no tabs, nothing read, so the fallback runs.
  EXPECT_TRUE(parseFailureEventLines("Get-WinEvent:Noeventswerefound").empty());
  EXPECT_EQ(countBySource(parseFailureEventLines("1\t0\ta\n2\t0\tb\n3\t0\ta")),
            (FailureCounts{{"a", 2}, {"b", 1}}));
  FailureCounts merged{{"a", 3}, {"b", 1}};
  mergeGreater(merged, {{"a", 2}, {"b", 4}, {"c", 1}});
  EXPECT_EQ(merged, (FailureCounts{{"a", 3}, {"b", 4}, {"c", 1}}));
}

// Windows writes IPv4 sources of 4624 and 4625 in the IPv4-mapped IPv6 form; they count as
// the IPv4 address, whatever the letter case, wherever an address is read.
TEST(SecurityLog, MappedAddressesAreTheirIPv4Text) {
  EXPECT_EQ(countBySource(parseFailureEventLines(
                "1\t0\t::ffff:203.0.113.5\n2\t0\t203.0.113.5\n3\t0\t::FFFF:203.0.113.5\n"
                "4\t0\t::ffff:192.168.1.9\n5\t0\t2001:db8::5\n6\t0\t::ffff:1.2.3")),
            (FailureCounts{
                {"203.0.113.5", 3}, {"192.168.1.9", 1}, {"2001:db8::5", 1}, {"::ffff:1.2.3", 1}}));
  std::vector<EventRecord> failures = {{{"IpAddress", "::ffff:203.0.113.5"}},
                                       {{"IpAddress", "::FFFF:203.0.113.5"}},
                                       {{"IpAddress", "203.0.113.5"}},
                                       {{"IPString", "::ffff:198.51.100.4"}}};
  EXPECT_EQ(countBySource(failureEventsFromRecords(failures)), (FailureCounts{{"203.0.113.5", 3}}));
  EXPECT_EQ(countBySource(failureEventsFromRecords(failures, "IPString")),
            (FailureCounts{{"198.51.100.4", 1}}));
  EXPECT_EQ(parseSuccessLines("::ffff:5.6.7.8\n::1\n"), (std::set<std::string>{"5.6.7.8", "::1"}));
  EXPECT_EQ(successRecordIPs({{{"LogonType", "10"}, {"IpAddress", " ::ffff:5.6.7.8 "}}}),
            (std::set<std::string>{"5.6.7.8"}));
}

TEST(SecurityLog, FallbackCounting) {
  std::vector<EventRecord> failures = {
      {{"IpAddress", "1.2.3.4"}, {"_record", "7"}, {"_ticks", "17041646451234567"}},
      {{"IpAddress", "1.2.3.4"}},
      {{"IpAddress", "-"}},
      {{"IpAddress", ""}},
      {{"LogonType", "3"}},
      {{"IpAddress", "::1"}}};
  EXPECT_EQ(failureEventsFromRecords(failures),
            (std::vector<FailureEvent>{
                {"1.2.3.4", 7, 17041646451234567}, {"1.2.3.4", 0, 0}, {"::1", 0, 0}}));

  std::vector<EventRecord> successes = {
      {{"LogonType", " 10"}, {"IpAddress", "1.1.1.1"}},
      {{"LogonType", "3"}, {"IpAddress", "2.2.2.2"}},
      {{"LogonType", "10"}, {"IpAddress", " 5.6.7.8 "}},
      {{"LogonType", "10"}, {"IpAddress", "-"}},
      {{"LogonType", "10"}, {"IpAddress", "  "}},
  };
  EXPECT_EQ(successRecordIPs(successes), (std::set<std::string>{"5.6.7.8"}));
  EXPECT_EQ(parseSuccessLines(" 5.6.7.8\r\n\n::1\n"), (std::set<std::string>{"5.6.7.8", "::1"}));
}

// Events as the event watch hands them over, one document each: the failures of each log
// by EventID, whatever else the documents hold.
TEST(FailuresInEvents, EachLogByItsEventId) {
  std::vector<std::string> events;
  for (const auto& line : splitAll(test::fixture("evt_security_4625-4672-4624-4634_evtrender-style_"
                                                 "cribl-docs_ec2-internet-bruteforce.xml"),
                                   '\n'))
    if (line.find("<Event ") != std::string::npos) events.push_back(line);
  ASSERT_EQ(events.size(), 5u);
  events.push_back(
      "<Event><System><EventID Qualifiers='0'>140</EventID><EventRecordID>7</EventRecordID>"
      "<TimeCreated SystemTime='2024-01-02T03:04:05.0000001Z'/></System><EventData>"
      "<Data Name='IPString'>::FFFF:198.51.100.4</Data></EventData></Event>");
  events.push_back(
      "<Event><System><EventID>14025</EventID></System><EventData>"
      "<Data Name='IpAddress'>203.0.113.1</Data></EventData></Event>");
  LogFailures failures = failuresInEvents(events);
  EXPECT_EQ(failures[0],
            (std::vector<FailureEvent>{{"64.203.230.138", 1598720, 16052020536085960},
                                       {"163.172.105.54", 1598724, 16052020561859556}}));
  EXPECT_EQ(failures[1], (std::vector<FailureEvent>{{"198.51.100.4", 7, 17041646450000001}}));
}

}  // namespace
}  // namespace qvx
