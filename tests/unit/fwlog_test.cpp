// The firewall log's readers: where netsh says the log is, the column map, which records
// count as inbound and which sources are left out, and the two reports over real
// pfirewall.log samples and the edge cases of large logs, limits and filters.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/shared_file.h"
#include "reports/fwlog_lines.h"
#include "reports/fwlog_path.h"
#include "reports/fwlog_reports.h"
#include "support/fixtures.h"
#include "support/fw_log.h"
#include "support/temp_dir.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

// An empty value means that the text is expected to yield no file name.
struct PathCase {
  const char* netsh;
  const char* value;
};

TEST(FwLogPath, FileNameLineForms) {
  const PathCase cases[] = {
      // The usual form: label and path separated by blanks only.
      {"FileName                              %systemroot%\\system32\\LogFiles\\Firewall\\"
       "pfirewall.log\r\n",
       "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log"},
      {"FileName                              C:\\logs\\fw.log\r\n", "C:\\logs\\fw.log"},
      // With a colon the drive letter stays.
      {"FileName: D:\\logs\\fw.log", "D:\\logs\\fw.log"},
      {"FileName : D:\\logs\\fw.log", "D:\\logs\\fw.log"},
      {"  filename\tE:\\fw.log  ", "E:\\fw.log"},
      {"文件名                                D:\\日志\\fw.log", "D:\\日志\\fw.log"},
      {"文件名：D:\\fw.log", "D:\\fw.log"},
      // The first line with a value wins.
      {"FileName\r\nFileName:\r\nFileName    D:\\a.log\r\nFileName    D:\\b.log\r\n", "D:\\a.log"},
      // Other labels that merely begin alike are no file-name lines.
      {"FileNames    D:\\x.log\r\nLogFileName  D:\\y.log\r\n", ""},
      {"", ""},
      {"An error occurred while attempting to contact the Windows Firewall service.", ""},
  };
  // The netsh text is printed on a mismatch because the rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(logFileNameValue(c.netsh), c.value) << c.netsh;
}

TEST(FwLogPath, RealNetshOutputsNameTheDefaultLog) {
  // Chinese Windows keeps the English label.
  for (const char* file : {"netsh_show_allprofiles_en_htb-academy-notes_state-off.txt",
                           "netsh_show_allprofiles_zh-CN_win7_vulnstack_via-webshell.txt"})
    EXPECT_EQ(logFileNameValue(test::fixture(file)),
              "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log")
        << file;
}

// Sets an environment variable for the life of the object.
class EnvScope {
 public:
  // The body reads name_, since name has already been moved from by then. The old value has to be
  // fetched before setEnv overwrites it.
  EnvScope(std::string name, const std::string& value) : name_(std::move(name)) {
    old_ = platform::getEnv(name_);
    platform::setEnv(name_, value);
  }
  // A variable that did not exist before is put back as an empty string, since old_ then holds
  // nothing.
  ~EnvScope() { platform::setEnv(name_, old_.value_or("")); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(FwLogPath, VariablesExpandAndTheDefaultFollowsSystemRoot) {
  EnvScope root("QVX_TEST_LOGROOT", "D:\\Win");
  EXPECT_EQ(platform::expandEnvironment("%QVX_TEST_LOGROOT%\\system32\\pfirewall.log"),
            "D:\\Win\\system32\\pfirewall.log");
  EXPECT_EQ(platform::expandEnvironment("%qvx_test_logroot%\\a"), "D:\\Win\\a")
      << "names match whatever their case";
  // A name that is not set stays in the text with its percent signs, rather than vanishing and
  // leaving "\a".
  EXPECT_EQ(platform::expandEnvironment("%QVX_NO_SUCH_VAR%\\a"), "%QVX_NO_SUCH_VAR%\\a");
  EXPECT_EQ(platform::expandEnvironment("E:\\plain\\fw.log"), "E:\\plain\\fw.log");
  {
    // The inner block ends this scope before the next one begins, so the one below saves the
    // machine's real SystemRoot and not "D:\Windows".
    EnvScope sys("SystemRoot", "D:\\Windows");
    EXPECT_EQ(defaultFwLogPath(), "D:\\Windows\\system32\\LogFiles\\Firewall\\pfirewall.log");
  }
  // An empty SystemRoot must lead to the C:\Windows fallback, not to a path that starts at
  // "\system32".
  EnvScope none("SystemRoot", "");
  EXPECT_EQ(defaultFwLogPath(), "C:\\Windows\\system32\\LogFiles\\Firewall\\pfirewall.log");
}

// Positions count from 0 after the "#Fields:" marker: protocol is 3, src-ip 4, dst-ip 5, dst-port
// 7 and path 16. That gives the map {3, 4, 5, 7, 16} expected throughout these tests.
const char* const kStandardFields =
    "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn "
    "tcpack tcpwin icmptype icmpcode info path";

// The head is a std::string, not a literal, because some rows join pieces and one takes a whole
// fixture.
struct HeaderCase {
  std::string head;
  FwLogColumns cols;
};

TEST(FwLogColumns, HeaderMaps) {
  // In order: protocol, source, destination, destination port, direction. The -1 says that no
  // direction column is known, and records then use their last field for it.
  const FwLogColumns defaults{3, 4, 5, 7, -1};
  const HeaderCase cases[] = {
      {std::string("#Version: 1.5\r\n") + kStandardFields + "\r\n", {3, 4, 5, 7, 16}},
      {test::fixture("pfirewall_with-pid-column_win11_2023_drop-tcp-send.log"), {3, 4, 5, 7, 16}},
      {"#Version: 1.5\r\n#Software: Microsoft Windows Firewall\r\n", defaults},
      {"", defaults},
      {"#Fields: date time action src-ip dst-ip protocol dst-port direction path", {5, 3, 4, 6, 7}},
      {"  #Fields:   DATE TIME ACTION PROTOCOL SRC-IP DST-IP SRC-PORT DST-PORT PATH  ",
       {3, 4, 5, 7, 8}},
      // A name given twice takes its last position; missing names keep their defaults.
      {"#Fields: date time action protocol src-ip src-ip dst-ip", {3, 5, 6, 7, -1}},
      // Source and destination on one position: the default map.
      {"#Fields: date time action protocol dst-ip", defaults},
      // Only the first "#Fields:" line counts, and only that exact marker.
      {"#fields: date time action protocol dst-ip src-ip\r\n" + std::string(kStandardFields) +
           "\r\n#Fields: a b c d e f g h i j k l m n o p q r s direction",
       {3, 4, 5, 7, 16}},
  };
  // Two rows worked through: with src-ip at 4 and again at 5, the source becomes 5, dst-ip 6, and
  // the port keeps its default 7. With only "protocol dst-ip", the destination moves to 4, where
  // the default source already sits, so the whole map falls back. Where both "direction" and
  // "path" are named, at 7 and 8, the direction column is 7.
  for (const auto& c : cases) EXPECT_EQ(fwLogColumns(c.head), c.cols) << c.head;
}

TEST(FwLogColumns, OnlyTheFirst4096BytesOfTheFileAreSearched) {
  test::TempDir dir;
  auto path = dir / "pfirewall.log";
  // The 4096 filler bytes and the newline put the "#Fields:" line at offset 4097, just outside the
  // searched part, so the defaults are expected.
  test::writeText(path, std::string(4096, '#') + "\n" + kStandardFields + "\n");
  auto file = platform::SharedReadFile::open(path);
  ASSERT_TRUE(file);
  // The parentheses keep the preprocessor from taking the commas inside the braces as separators
  // of macro arguments.
  EXPECT_EQ(fwLogHeader(*file), (FwLogColumns{3, 4, 5, 7, -1}));
  test::writeText(path, std::string("#Version: 1.5\n") + kStandardFields + "\n");
  // The new handle is opened before the assignment releases the earlier one, so the file is
  // rewritten and reopened while a reader still holds it.
  file = platform::SharedReadFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(fwLogHeader(*file), (FwLogColumns{3, 4, 5, 7, 16}));
}

TEST(FwLogRecords, InboundTest) {
  // The two maps differ in the direction alone: a fixed position 16, or the last field of the
  // line.
  const FwLogColumns standard{3, 4, 5, 7, 16}, noHeader{3, 4, 5, 7, -1};
  struct Case {
    const char* line;
    // A reference to one of the two maps above, which therefore have to be declared before the
    // table and outlive it.
    const FwLogColumns& cols;
    bool inbound;
  } cases[] = {
      {"2024-03-19 11:24:51 ALLOW TCP 203.0.113.7 10.0.0.4 58427 3389 0 - 0 0 0 - - - RECEIVE",
       standard, true},
      {"2024-03-19 11:24:53 ALLOW UDP 203.0.113.7 10.0.0.4 63842 3389 0 - - - - - - - RECEIVE \r",
       standard, true},
      {"2024-03-19 11:24:50 ALLOW TCP 10.0.0.4 203.0.113.7 49736 80 0 - 0 0 0 - - - SEND", standard,
       false},
      {"2005-04-11 08:08:58 DROP ICMP 123.45.78.90 123.156.78.90 7 7 78 - - - - 8 0 - RECEIVE",
       standard, false},
      {"2024-03-19 11:24:47 ALLOW 2 192.168.1.1 224.0.0.1 - - 0 - - - - - - - RECEIVE", standard,
       false},
      {"2024-03-19 11:24:51 ALLOW tcp 203.0.113.7 10.0.0.4 58427 3389 0 - 0 0 0 - - - RECEIVE",
       standard, false},
      // The pid column follows the direction.
      {"2023-11-26 22:27:57 DROP TCP 203.0.113.7 10.0.0.4 65457 80 0 - 0 0 0 - - - RECEIVE 1360",
       standard, true},
      // Cut before the direction: the last field stands in, and "-" is no direction.
      {"2019-11-06 12:35:19 DROP UDP fe80::3680:dff:fe01:9e88 ff02::fb 5353 5353 89 - - - - - - ",
       standard, false},
      {"2024-03-19 11:24:51 DROP TCP 203.0.113.7 10.0.0.4 58427 3389", standard, false},
      {"2024-03-19 11:24:51 DROP TCP 203.0.113.7 10.0.0.4 58427", standard, false},
      // Without a header the last field is the direction.
      {"2024-03-19 11:24:51 DROP TCP 203.0.113.7 10.0.0.4 58427 3389 RECEIVE", noHeader, true},
      {"2024-03-19 11:24:51 DROP TCP 203.0.113.7 10.0.0.4 58427 3389 0 - 0 0 0 - - - RECEIVE 1360",
       noHeader, false},
      {"2024-03-19\t11:24:51\u3000DROP  TCP 203.0.113.7 10.0.0.4 1 3389 RECEIVE", noHeader, true},
  };
  // One object serves all lines, so each split has to replace what the line before left behind,
  // even when the new line has fewer fields.
  LogFields fields;
  for (const auto& c : cases) {
    ASSERT_TRUE(fields.split(c.line)) << c.line;
    // A record is inbound when its protocol is exactly "TCP" or "UDP" and its direction is
    // RECEIVE; "tcp", ICMP and the number 2 fail despite RECEIVE. A trailing pid shows why the map
    // matters: with position 16 the direction is still found, but without a header the last field
    // is "1360" and the record does not count.
    EXPECT_EQ(FwLogRecord(fields, c.cols).inbound(), c.inbound) << c.line;
  }
  // A line of blanks and a carriage return has no fields, and split reports that by returning
  // false. A comment line is refused as well, even with a blank before the "#".
  EXPECT_FALSE(fields.split("  \r"));
  EXPECT_FALSE(fields.split(" #Fields: date time"));
}

TEST(FwLogRecords, FieldsSplitAsWhiteSpaceDoes) {
  // Records take a fast way; every line must split exactly as the general rule splits it.
  std::vector<std::string> lines = {
      "2024-03-19 11:24:51 DROP TCP 203.0.113.7 10.0.0.4 58427 3389 0 - 0 0 0 - - - RECEIVE",
      "  a  b   c \r",
      "a\tb\vc\fd",
      "x",
      "a b",
      std::string("a\0b c", 5),
      "a\x01b c\x1f",
      "2024-03-19\u3000DROP\u00a0TCP x",
      "ünï cödé",
      std::string(255, 'a') + " b",
      std::string(256, 'a'),
      std::string(300, 'a') + " " + std::string(10, 'b'),
  };
  // Lengths just below, at and just above powers of two, where a splitter that works in blocks or
  // with fixed-size storage is most likely to go wrong at an edge.
  for (size_t len : {7, 8, 9, 63, 64, 65, 127, 128, 129, 255, 256, 257}) {
    std::string l;
    // Two letters and then a blank, so fields cross every such edge: length 7 gives "ab de g", and
    // length 9 gives "ab de gh " with a blank at the end.
    for (size_t i = 0; l.size() < len; ++i) l += i % 3 == 2 ? ' ' : char('a' + i % 26);
    lines.push_back(l);
    // The same length without any blank, so that the whole line is a single field.
    lines.push_back(std::string(len, 'z'));
  }
  std::string oneByteFields;
  // With the closing "y" this makes 129 fields in 257 bytes, the densest case: every second byte
  // ends a field.
  for (int i = 0; i < 128; ++i) oneByteFields += "x ";
  lines.push_back(oneByteFields + "y");
  LogFields fields;
  for (const auto& line : lines) {
    // No line in the list is blank or starts with "#", so a false result here is a failure.
    ASSERT_TRUE(fields.split(line)) << line;
    std::vector<std::string_view> got;
    for (size_t i = 0; i < fields.size(); ++i) got.push_back(fields[i]);
    // The expected fields come from splitFields and not from a written list, which holds the two
    // ways of splitting to the same answer for any line added above.
    EXPECT_EQ(got, splitFields(line)) << line.size() << ": " << line;
    // back() is checked on its own because the direction is taken from it when no column gives
    // one.
    EXPECT_EQ(fields.back(), got.back());
  }
}

TEST(FwLogRecords, PortAndDropFilters) {
  const FwLogColumns cols{3, 4, 5, 7, 16};
  LogFields fields;
  ASSERT_TRUE(fields.split(
      "2024-03-19 11:24:51 ALLOW TCP 203.0.113.7 10.0.0.4 58427 3389 0 - 0 0 0 - - - RECEIVE"));
  FwLogRecord allowed(fields, cols);
  // Zero and negative ports both mean that no port is asked for.
  EXPECT_TRUE(allowed.passes(portFilterText(0), false));
  EXPECT_TRUE(allowed.passes(portFilterText(-1), false));
  EXPECT_TRUE(allowed.passes(portFilterText(3389), false));
  // 338 is the beginning of 3389, so this fails if the filter compares only a prefix.
  EXPECT_FALSE(allowed.passes(portFilterText(338), false));
  // The port matches, but the record is an ALLOW and only drops are wanted; both filters have to
  // pass.
  EXPECT_FALSE(allowed.passes(portFilterText(3389), true));
}

TEST(FwLogSources, NoiseAddresses) {
  // An empty source counts as noise too, as do the IPv6 samples, even the documentation address
  // 2001:db8::1. The private 172 block is tested at both ends, 16 and 31, and in between.
  for (const char* ip : {"", "0.0.0.0", "::1", "2001:db8::1", "fe80::1", "127.0.0.1", "169.254.1.2",
                         "10.1.2.3", "192.168.1.5", "224.0.0.1", "239.255.255.250",
                         "255.255.255.255", "ff02::fb", "172.16.0.1", "172.20.1.1", "172.31.9.9"})
    EXPECT_TRUE(noiseIP(ip)) << ip;
  for (const char* ip : {"225.1.1.1", "238.0.0.1", "8.8.8.8", "172.32.0.1", "172.15.0.1",
                         "172.20.1", "172.x.1.1", "100.64.0.1", "203.0.113.7", "1.10.0.1"})
    EXPECT_FALSE(noiseIP(ip)) << ip;
}

TEST(FwLogSources, ExclusionOfOwnNoiseAndWhitelisted) {
  test::DataDirScope data;
  data.writeConfig(R"({"banWhitelist":["198.51.100."],"allowedIPs":["192.0.2.9"]})");
  OwnAddresses own{"203.0.113.7"};
  // The exclusion refers to the set and keeps no copy of it, so the set has to outlive it. The
  // insert further down relies on this.
  const SourceExclusion exclusion(own);
  EXPECT_TRUE(exclusion.excluded("203.0.113.7"));
  EXPECT_TRUE(exclusion.excluded("10.0.0.4"));
  EXPECT_TRUE(exclusion.excluded("198.51.100.20"));
  EXPECT_TRUE(exclusion.excluded("192.0.2.9"));
  EXPECT_FALSE(exclusion.excluded("203.0.113.8"));
  own.insert("203.0.113.8");
  EXPECT_TRUE(exclusion.excluded("203.0.113.8")) << "addresses learnt later count too";
}

// A report's rows, kept beyond the report itself.
OrderedJson rows(const OrderedJson& report) {
  // Returning by value makes a copy that a range-for keeps alive. Looping directly over the
  // "items" of a temporary report would, before C++23, refer into an object already destroyed.
  return report["items"];
}

// The reports over logs written to a temporary directory.
class FwLogReports : public ::testing::Test {
 protected:
  // A second call with the same name overwrites the first log, so a test that needs two logs side
  // by side has to pass another name. The path comes back as UTF-8 because the reports take it as
  // a string.
  std::string log(const std::string& text, const std::string& name = "pfirewall.log") {
    auto path = dir_ / name;
    test::writeText(path, text);
    return platform::pathToUtf8(path);
  }
  std::string fixtureLog(const std::string& name) { return log(test::fixture(name), name); }

  // Without a time given, all records carry the same second, so a test about row order has to pass
  // its own. The default destination is a private address, which as a source would be noise
  // anyway, so learning it as the server's own changes no result.
  static std::string drop(const std::string& src, int port, const std::string& dst = "10.0.0.4",
                          const std::string& when = "2024-05-06 07:08:09") {
    return test::fwLogLine(when, "DROP", "TCP", src, dst, port);
  }
  static std::string allow(const std::string& src, int port,
                           const std::string& when = "2024-05-06 07:08:09") {
    return test::fwLogLine(when, "ALLOW", "TCP", src, "10.0.0.4", port);
  }

  // Googletest builds a new fixture object for each test, so each one starts with its own data
  // scope and log directory.
  test::DataDirScope data_;
  test::TempDir dir_;
};

struct FixtureCase {
  const char* file;
  int64_t port;
  bool dropOnly;
  // Counts the records that pass the filters before any source is left out, so it can exceed the
  // sum of the rows. In the first case it is 8 while the only row has 7, the eighth being from
  // 0.0.0.0.
  int64_t lines;
  const char* items;  // the rows as compact JSON
};

TEST_F(FwLogReports, AggregatesOfTheRealSamples) {
  const FixtureCase cases[] = {
      // OPEN, CLOSE, ICMP and INFO-EVENTS-LOST lines are no inbound records; 0.0.0.0 is
      // noise; the destinations are the server's own.
      {"pfirewall_xp-sp2_plaso-testdata_anonymized.log", 0, true, 8,
       R"([{"ip":"123.45.78.90","n":7,"drop":7,"last":"2005-04-11 08:48:46",)"
       R"("ports":"1774,1693,137,2234"}])"},
      {"pfirewall_xp-sp2_plaso-testdata_anonymized.log", 1774, true, 2,
       R"([{"ip":"123.45.78.90","n":2,"drop":2,"last":"2005-04-11 08:06:27","ports":"1774"}])"},
      // IPv6 and link-local sources are noise; the cut line is no record.
      {"pfirewall_azure-stack-edge_msdocs_2019_ipv6-mdns_drop-receive_one-truncated-line.log", 0,
       true, 13,
       R"([{"ip":"5.5.3.193","n":1,"drop":1,"last":"2019-11-06 12:35:19","ports":"5353"},)"
       R"({"ip":"5.5.3.197","n":1,"drop":1,"last":"2019-11-06 12:35:19","ports":"5353"},)"
       R"({"ip":"5.5.3.33","n":1,"drop":1,"last":"2019-11-06 12:35:19","ports":"5353"}])"},
      // Protocol 2 (IGMP) is skipped, the private RDP client is counted but not reported.
      {"pfirewall_thm_2024_allow_tcp-udp-igmp-as-number-2_rdp-3389_send-receive.log", 0, false, 4,
       "[]"},
      {"pfirewall_thm_2024_allow_tcp-udp-igmp-as-number-2_rdp-3389_send-receive.log", 3389, false,
       3, "[]"},
      {"pfirewall_thm_2024_allow_tcp-udp-igmp-as-number-2_rdp-3389_send-receive.log", 3389, true, 0,
       "[]"},
      {"pfirewall_with-pid-column_win11_2023_drop-tcp-send.log", 0, false, 0, "[]"},
      {"pfirewall_book-excerpt-zh-translation_2017_trailing-space-every-line.log", 0, false, 1,
       "[]"},
  };
  for (const auto& c : cases) {
    OrderedJson r = fwLogGetAt(fixtureLog(c.file), c.port, 500, c.dropOnly);
    EXPECT_EQ(r["exists"], true) << c.file;
    EXPECT_EQ(r["lines"], c.lines) << c.file << " port " << c.port;
    EXPECT_EQ(dumpCompact(r["items"]), c.items) << c.file << " port " << c.port;
    // The count of addresses follows the rows returned, not the matching records.
    EXPECT_EQ(r["ips"], r["items"].size());
  }
}

TEST_F(FwLogReports, RawLinesOfARealSampleNewestFirst) {
  std::string path = fixtureLog("pfirewall_xp-sp2_plaso-testdata_anonymized.log");
  OrderedJson r = fwLogRawAt(path, 0, true, 2000);
  EXPECT_EQ(r["lines"], 8);
  EXPECT_EQ(r["truncated"], false);
  // An assertion that stops the test, since the checks below index rows 0 and 6.
  ASSERT_EQ(r["items"].size(), 7u) << "0.0.0.0 left out";
  EXPECT_EQ(dumpCompact(r["items"][0]),
            R"({"time":"2005-04-11 08:48:46","action":"DROP","src":"123.45.78.90",)"
            R"("proto":"TCP","dport":"1693"})");
  EXPECT_EQ(dumpCompact(r["items"][6]),
            R"({"time":"2005-04-11 08:05:57","action":"DROP","src":"123.45.78.90",)"
            R"("proto":"UDP","dport":"137"})");
  // Port 1774 has two records in this sample, as the aggregate above shows, so a single row proves
  // that the maximum is applied.
  EXPECT_EQ(fwLogRawAt(path, 1774, true, 1)["items"].size(), 1u);
}

TEST_F(FwLogReports, WholeReportsAsTheManagerReadsThem) {
  // One dropped and one allowed record, a second apart, become one row with n 2 and drop 1, whose
  // last time is that of the later record.
  std::string path = log(test::fwLogHeader() + drop("203.0.113.7", 3389) +
                         allow("203.0.113.7", 3389, "2024-05-06 07:08:10"));
  // The whole text is compared, which fixes the order of the keys as well as the values. The path
  // goes through the JSON writer because the backslashes of a Windows path must appear escaped.
  EXPECT_EQ(dumpCompact(fwLogGetAt(path, 3389, 500, false)),
            strf(R"({"exists":true,"ips":1,"items":[{"ip":"203.0.113.7","n":2,"drop":1,)"
                 R"("last":"2024-05-06 07:08:10","ports":"3389"}],"lines":2,"path":%s,)"
                 R"("port":3389})",
                 dumpCompact(Json(path))));
  EXPECT_EQ(dumpCompact(fwLogRawAt(path, 0, false, 2000)),
            strf(R"({"exists":true,"items":[{"time":"2024-05-06 07:08:10","action":"ALLOW",)"
                 R"("src":"203.0.113.7","proto":"TCP","dport":"3389"},{"time":)"
                 R"("2024-05-06 07:08:09","action":"DROP","src":"203.0.113.7","proto":"TCP",)"
                 R"("dport":"3389"}],"lines":2,"path":%s,"port":0,"truncated":false})",
                 dumpCompact(Json(path))));
  // A missing log is no error.
  std::string missing = platform::pathToUtf8(dir_ / "none" / "pfirewall.log");
  // Without a log the aggregate has no "ips" key, and the port comes back as it was asked for,
  // even when negative.
  EXPECT_EQ(dumpCompact(fwLogGetAt(missing, -3, 500, true)),
            strf(R"({"exists":false,"items":[],"lines":0,"path":%s,"port":-3})",
                 dumpCompact(Json(missing))));
  EXPECT_EQ(dumpCompact(fwLogRawAt(missing, 0, true, 0)),
            strf(R"({"exists":false,"items":[],"lines":0,"path":%s,"port":0,"truncated":false})",
                 dumpCompact(Json(missing))));
  // An existing log without a matching record: null items.
  EXPECT_EQ(dumpCompact(fwLogRawAt(path, 22, false, 2000)),
            strf(R"({"exists":true,"items":null,"lines":0,"path":%s,"port":22,)"
                 R"("truncated":false})",
                 dumpCompact(Json(path))));
  // Matching records whose sources are all left out: an empty array.
  std::string privateOnly = log(test::fwLogHeader() + drop("192.168.1.5", 3389), "private.log");
  OrderedJson r = fwLogRawAt(privateOnly, 0, true, 2000);
  // The record is counted although its private source keeps it out of the rows.
  EXPECT_EQ(r["lines"], 1);
  EXPECT_EQ(dumpCompact(r["items"]), "[]");
}

TEST_F(FwLogReports, DropAndPortFilters) {
  std::string text = test::fwLogHeader();
  for (int i = 0; i < 3; ++i) text += drop("203.0.113.7", 3389);
  for (int i = 0; i < 2; ++i) text += allow("203.0.113.7", 3389);
  text += drop("203.0.113.7", 445);
  std::string path = log(text);
  struct Case {
    int64_t port;
    bool dropOnly;
    // Both numbers cover only what passes the filters. With no port and all actions, n is 3 + 2 +
    // 1 = 6 and drops is 3 + 1 = 4; with drops only, both are 4.
    int64_t n, drops;
    const char* ports;
  } cases[] = {{3389, true, 3, 3, "3389"},
               {3389, false, 5, 3, "3389"},
               {0, true, 4, 4, "3389,445"},
               {0, false, 6, 4, "3389,445"},
               {445, false, 1, 1, "445"}};
  for (const auto& c : cases) {
    OrderedJson items = fwLogGetAt(path, c.port, 500, c.dropOnly)["items"];
    ASSERT_EQ(items.size(), 1u) << c.port << " " << c.dropOnly;
    EXPECT_EQ(items[0]["n"], c.n) << c.port << " " << c.dropOnly;
    EXPECT_EQ(items[0]["drop"], c.drops) << c.port << " " << c.dropOnly;
    EXPECT_EQ(items[0]["ports"], c.ports) << c.port << " " << c.dropOnly;
  }
  // empty() holds for a null as well as for an empty array, so this does not settle which of the
  // two is returned.
  EXPECT_TRUE(fwLogGetAt(path, 80, 500, false)["items"].empty());
}

TEST_F(FwLogReports, PortsMostFrequentFirstAtMostFour) {
  std::string text = test::fwLogHeader();
  // 445 and 22 tie at two records each, and 445, which is logged first, is expected first although
  // 22 is the smaller number. 8080 is the fifth port and falls away.
  for (auto [port, n] : {std::pair{3389, 5}, {445, 2}, {22, 2}, {80, 1}, {8080, 1}})
    for (int i = 0; i < n; ++i) text += drop("203.0.113.7", port);
  EXPECT_EQ(fwLogGetAt(log(text), 0, 500, true)["items"][0]["ports"], "3389,445,22,80");
}

TEST_F(FwLogReports, RowsNewestFirstThenByCount) {
  // The oldest record is written first and has to end up last. Sources 2 and 3 share the newest
  // time, so their counts, 3 against 1, decide between them.
  std::string text =
      test::fwLogHeader() + drop("203.0.113.1", 22, "10.0.0.4", "2024-05-06 07:08:09");
  for (int i = 0; i < 3; ++i) text += drop("203.0.113.2", 22, "10.0.0.4", "2024-05-06 09:00:00");
  text += drop("203.0.113.3", 22, "10.0.0.4", "2024-05-06 09:00:00");
  text += drop("203.0.113.4", 22, "10.0.0.4", "2024-05-06 08:00:00");
  std::vector<std::string> order;
  for (const auto& row : rows(fwLogGetAt(log(text), 0, 500, true))) order.push_back(row["ip"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{"203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.1"}));
}

TEST_F(FwLogReports, OwnAddressesAndWhitelistAreLeftOut) {
  data_.writeConfig(R"({"banWhitelist":["198.51.100.0/24"]})");
  // 203.0.113.7 is seen as a destination: one of this server's addresses. The aggregate
  // learns it from every inbound record, the raw report only from the records it keeps.
  std::string path =
      log(test::fwLogHeader() + drop("203.0.113.7", 3389) + drop("198.51.100.9", 3389) +
          drop("203.0.113.9", 445, "203.0.113.7") + drop("192.0.2.1", 3389));
  std::vector<std::string> got;
  for (const auto& row : rows(fwLogGetAt(path, 3389, 500, true))) got.push_back(row["ip"]);
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1"}));
  got.clear();
  for (const auto& row : rows(fwLogRawAt(path, 3389, true, 2000))) got.push_back(row["src"]);
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "203.0.113.7"}));
  got.clear();
  for (const auto& row : rows(fwLogRawAt(path, 0, true, 2000))) got.push_back(row["src"]);
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "203.0.113.9"}));
}

TEST_F(FwLogReports, RowLimitsAndMaxCorrections) {
  std::string text = test::fwLogHeader();
  // Each record has a source of its own, so the aggregate has as many candidate rows as records.
  // 5001 is one more than the largest maximum accepted below; the last source, for i = 5000, is
  // 11.20.0.1.
  for (int i = 0; i < 5001; ++i) text += drop(strf("11.%d.%d.1", i / 250, i % 250), 3389);
  std::string path = log(text);
  struct Case {
    int64_t asked;
    size_t rows;
  };
  // A limit out of range is replaced by the default of 500, not cut down to the nearest allowed
  // value: 5000 gives 500 rows while 2000 is granted in full.
  for (auto c : {Case{0, 500}, Case{5000, 500}, Case{2000, 2000}}) {
    OrderedJson r = fwLogGetAt(path, 0, c.asked, true);
    EXPECT_EQ(r["items"].size(), c.rows) << "limit " << c.asked;
    EXPECT_EQ(r["ips"], c.rows) << "limit " << c.asked;
    // The limit cuts the rows only; all records are still counted.
    EXPECT_EQ(r["lines"], 5001);
  }
  // The raw report has its own default of 2000 and accepts up to 5000.
  for (auto c : {Case{0, 2000}, Case{6000, 2000}, Case{5000, 5000}}) {
    OrderedJson r = fwLogRawAt(path, 0, true, c.asked);
    EXPECT_EQ(r["items"].size(), c.rows) << "max " << c.asked;
    EXPECT_EQ(r["lines"], 5001);
    EXPECT_EQ(r["items"][0]["src"], "11.20.0.1") << "newest first";
  }
}

TEST_F(FwLogReports, LargeLogsAreReadFromTheirLast8MiB) {
  // Filler records, then a record from a marked source that straddles the 8 MiB mark,
  // then the newest records. The filler is shorter than the cut record, so that the mark
  // can fall within the latter.
  const std::string filler = drop("1.1.1.1", 80);
  std::string text = test::fwLogHeader();
  while (text.size() < 9 * 1024 * 1024) text += filler;
  const std::string cut = drop("203.0.113.50", 3389), first = drop("203.0.113.51", 3389),
                    tail = drop("203.0.113.52", 3389);
  // Rounding down, with one byte held back, leaves the end part below 8 MiB by at least one byte
  // and at most the length of one filler record. The cut record is longer than that, so adding it
  // passes the mark and the mark falls inside it.
  size_t fillerAfter = (8 * 1024 * 1024 - first.size() - tail.size() - 1) / filler.size();
  std::string end = first;
  for (size_t i = 0; i < fillerAfter; ++i) end += filler;
  end += tail;
  // Both bounds are asserted because a change to the line format could move the mark out of the
  // cut record, and the test would then no longer check a partial line.
  ASSERT_LT(end.size(), 8u * 1024 * 1024);
  ASSERT_GT(end.size() + cut.size(), 8u * 1024 * 1024);
  std::string path = log(text + cut + end);

  // Port 3389 keeps the filler on port 80 out, leaving just the marked sources to compare.
  OrderedJson raw = fwLogRawAt(path, 3389, true, 5000);
  EXPECT_EQ(raw["truncated"], true);
  std::vector<std::string> got;
  for (const auto& row : raw["items"]) got.push_back(row["src"]);
  EXPECT_EQ(got, (std::vector<std::string>{"203.0.113.52", "203.0.113.51"}));
  OrderedJson agg = fwLogGetAt(path, 0, 500, true);
  // The filler records after the mark plus the first and the tail record; the cut one is not
  // counted.
  EXPECT_EQ(agg["lines"], int64_t(fillerAfter) + 2);
  // The maximum of 1 leaves nearly all records out and the flag is still false: it tells that the
  // file was not read whole, not that rows were limited.
  EXPECT_EQ(fwLogRawAt(log(text.substr(0, 8 * 1024 * 1024)), 0, true, 1)["truncated"], false)
      << "exactly 8 MiB is read whole";
}

// A line longer than 1 MiB (a run of NUL bytes that an unclean shutdown leaves) is passed
// over as the drop counter passes it; the reports stopped there and lost what followed.
TEST_F(FwLogReports, ALineOver1MiBIsSkipped) {
  for (char fill : {'x', '\0'}) {
    std::string path =
        log(test::fwLogHeader() + drop("203.0.113.1", 3389) + std::string(1024 * 1024 + 10, fill) +
            "\r\n" + drop("203.0.113.2", 3389) + std::string(3 * 1024 * 1024, fill) + "\r\n" +
            drop("203.0.113.3", 3389));
    OrderedJson r = fwLogGetAt(path, 0, 500, true);
    // The long lines themselves add nothing to the count.
    EXPECT_EQ(r["lines"], 3);
    std::vector<std::string> ips;
    for (const auto& row : r["items"]) ips.push_back(row["ip"]);
    // All three sources have the same time and count, so their order is not what this test is
    // about; sorting takes it out of the comparison.
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3"}));
    OrderedJson raw = fwLogRawAt(path, 0, true, 10);
    EXPECT_EQ(raw["lines"], 3);
    ASSERT_EQ(raw["items"].size(), 3u);
    EXPECT_EQ(raw["items"][0]["src"], "203.0.113.3");
    // A long line that the firewall has not finished ends the reading.
    std::string open =
        log(test::fwLogHeader() + drop("203.0.113.1", 3389) + std::string(1024 * 1024 + 10, fill));
    // Only the record before the long line counts. With no line end after the filler, there is no
    // next line to go on with.
    EXPECT_EQ(fwLogGetAt(open, 0, 500, true)["lines"], 1);
  }
}

TEST_F(FwLogReports, ClearEmptiesOrCreatesTheLog) {
  std::string path = log(test::fwLogHeader() + drop("203.0.113.1", 3389));
  auto cleared = fwLogClearAt(path);
  // The message is evaluated only when the assertion fails, so error() is not called on a success.
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared.value(), "已清空 " + path);
  EXPECT_EQ(platform::readFile(platform::pathFromUtf8(path)), "");
  std::string fresh = platform::pathToUtf8(dir_ / "fresh.log");
  // The file does not exist yet, and clearing it creates it instead of failing.
  ASSERT_TRUE(fwLogClearAt(fresh));
  EXPECT_EQ(platform::readFile(platform::pathFromUtf8(fresh)), "");
  // The folder is missing too, and clearing does not create folders, so this is the failing case.
  auto failed = fwLogClearAt(platform::pathToUtf8(dir_ / "no-dir" / "pfirewall.log"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("清空失败: ")) << failed.error();
  // The text must go on after the prefix, so that the user is told a reason; its wording is left
  // open because it depends on the system.
  EXPECT_GT(failed.error().size(), std::string("清空失败: ").size());
}

}  // namespace
}  // namespace qvx
