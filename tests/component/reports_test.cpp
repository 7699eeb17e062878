// Logon history and the firewall-log evidence through real child processes: the
// scriptable double answers as powershell, winsim plays wevtutil, netsh and reg.
#include <gtest/gtest.h>

#include <filesystem>

#include "component/ps_double.h"
#include "events/security_log.h"
#include "exec/powershell.h"
#include "platform/env.h"
#include "platform/files.h"
#include "rdp/port.h"
#include "reports/drop_counter.h"
#include "reports/fwlog.h"
#include "reports/logon_history.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

class LogonHistoryScripts : public ::testing::Test {
 protected:
  // The next script run answers so.
  void answer(const Json& response) { ps_.answer({response}); }
  // A script that leaves the base64 of the lines in $out.
  void answerLines(const std::string& lines) {
    answer(Json{{"writeMarker", true}, {"writeOut", base64Encode(lines)}});
  }
  std::vector<std::string> scripts() { return ps_.scripts(); }

  test::PsDouble ps_;
  test::DataDirScope data_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, "en", QVX_PSDOUBLE_BIN};
};

TEST_F(LogonHistoryScripts, RdpLogRunsTheScriptWithCorrectedHours) {
  answerLines(
      "2024-01-02 10:00:03\t203.0.113.7\tWIN-ABC\tadmin\t1\n"
      "2024-01-02 10:00:02\t\tWIN-ABC\tadministrator\t0");
  EXPECT_EQ(dumpCompact(rdpLog(1000)),
            R"([{"time":"2024-01-02 10:00:03","ip":"203.0.113.7","ws":"WIN-ABC","user":"admin",)"
            R"("ok":true},{"time":"2024-01-02 10:00:02","ip":"","ws":"WIN-ABC",)"
            R"("user":"administrator","ok":false}])");
  auto ran = scripts();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].substr(0, ran[0].find('\n')), "$start = (Get-Date).AddHours(-720)");
  EXPECT_EQ(ran[0].substr(0, rdpLogScript(720).size()), rdpLogScript(720));
  EXPECT_NE(ran[0].find("[System.IO.File]::WriteAllText("), std::string::npos)
      << "run through the result file";
}

TEST_F(LogonHistoryScripts, RdpLogFallsBackToWevtutilThenExplains) {
  // PowerShell fails: the events come from wevtutil.
  answer(Json{{"stderr", "blocked by policy"}, {"exit", 1}});
  win_.run({"add-event", "4625", "203.0.113.7", "2", "admin", "3", "120"});
  win_.run({"add-event", "4624", "198.51.100.20", "1", "bob", "10", "60"});
  win_.run({"add-event", "4624", "198.51.100.21", "1", "eve", "2", "30"});
  OrderedJson records = rdpLog(0);
  ASSERT_TRUE(records.is_array()) << records;
  ASSERT_EQ(records.size(), 3u) << records;
  EXPECT_EQ(records[0]["ip"], "198.51.100.20");
  EXPECT_EQ(records[0]["user"], "bob");
  EXPECT_EQ(records[0]["ok"], true);
  for (int i : {1, 2}) {
    EXPECT_EQ(records[i]["ip"], "203.0.113.7");
    EXPECT_EQ(records[i]["ok"], false);
  }
  EXPECT_GE(records[0]["time"].get<std::string>(), records[1]["time"].get<std::string>());
  EXPECT_TRUE(scripts()[0].starts_with("$start = (Get-Date).AddHours(-24)\n"))
      << "hours 0 read as 24";

  // Events older than the hours are not read, and nothing at all leaves the diagnosis.
  answer(Json{{"stderr", "blocked by policy"}, {"exit", 1}});
  win_.run({"reset"});
  win_.run({"add-event", "4625", "203.0.113.7", "1", "admin", "3", "7200"});
  EXPECT_EQ(dumpCompact(rdpLog(1)),
            R"({"_dbg":" | ERR: run-marker=缺失(脚本没跑到尾部) | stdout: blocked by policy | )"
            R"(ERR: exit status 1"})");

  // A script output that yields no record is shown cut.
  answer(Json{{"writeMarker", true}, {"writeOut", std::string(600, 'z')}});
  EXPECT_EQ(dumpCompact(rdpLog(1)), "{\"_dbg\":\"" + std::string(500, 'z') + "...(截断)\"}");
}

TEST_F(LogonHistoryScripts, LogHistBucketsAndTheAddressCheck) {
  answerLines("F\t2024-01-02 10:00\t3\nS\t2024-01-02 10:00\t2\nF\t2024-01-02 11:00\t1");
  EXPECT_EQ(dumpCompact(logHist(24, "")),
            R"({"buckets":[{"hour":"2024-01-02 10:00","fail":3,"ok":2},)"
            R"({"hour":"2024-01-02 11:00","fail":1,"ok":0}],"hours":24,"ip":""})");
  struct Case {
    int64_t hours;
    std::string ip, usedIp;
    int64_t usedHours;
  } cases[] = {{24, "1.2.3.4", "1.2.3.4", 24},
               {0, "2001:db8::1", "2001:db8::1", 24},
               {1000, "abc", "", 720},
               {5, "1.2.3.4'; Remove-Item C:\\x; '", "", 5}};
  for (const auto& c : cases) {
    answerLines("F\t2024-01-02 10:00\t3");
    OrderedJson r = logHist(c.hours, c.ip);
    EXPECT_EQ(r["ip"], c.usedIp) << c.ip;
    EXPECT_EQ(r["hours"], c.usedHours) << c.ip;
    auto ran = scripts();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].substr(0, ran[0].find('\n')), "$ip = '" + c.usedIp + "'") << c.ip;
    EXPECT_EQ(ran[0].find("Remove-Item"), std::string::npos);
  }
  answer(Json{{"exit", 1}});
  EXPECT_EQ(dumpCompact(logHist(24, "")), R"({"buckets":[],"hours":24,"ip":""})");
}

// What the auto-ban loop's firewall-log rule reads, from the machine winsim plays: an
// attack on the Remote Desktop port seen only in the firewall log (no failed logons), and
// a source that also logged on successfully.
TEST(FirewallLogEvidence, AnRdpAttackSeenOnlyInTheFirewallLog) {
  test::DataDirScope data;
  test::TempDir logs;
  test::WinsimScope win(QVX_WINSIM_BIN, QVX_WINSIM_EXE, "zh-CN");
  dropCounter().reset();
  std::string logPath = platform::pathToUtf8(logs / "pfirewall.log");
  for (const char* what : {"droppedconnections", "allowedconnections"})
    win.run({"netsh", "advfirewall", "set", "allprofiles", "logging", what, "enable"});
  win.run({"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", logPath});
  win.run({"reg", "add",
           "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp", "/v",
           "PortNumber", "/t", "REG_DWORD", "/d", "3390", "/f"});
  win.run({"add-fwlog", "203.0.113.7", "rdp", "6"});
  win.run({"add-fwlog", "198.51.100.20", "rdp", "4", "ALLOW"});
  win.run({"add-fwlog", "198.51.100.20", "rdp", "2"});
  win.run({"add-fwlog", "203.0.113.9", "3389", "9"});
  win.run({"add-fwlog", "192.168.1.5", "rdp", "9"});
  win.run({"add-event", "4624", "198.51.100.20", "1", "admin", "10", "30"});

  EXPECT_EQ(fwLogPath(), logPath);
  const int64_t port = rdpPortGet();
  ASSERT_EQ(port, 3390);
  EXPECT_TRUE(scan4625Since(600).empty()) << "no failed logon at all";
  // The diagnostics look first (drop-only); the loop still sees the allowed records.
  EXPECT_EQ(fwLogRateEx(port, 10, true),
            (std::map<std::string, int64_t>{{"198.51.100.20", 2}, {"203.0.113.7", 6}}));
  EXPECT_EQ(fwLogRateEx(port, 10, false),
            (std::map<std::string, int64_t>{{"198.51.100.20", 6}, {"203.0.113.7", 6}}));
  EXPECT_EQ(successIPsInWindow(10), (std::set<std::string>{"198.51.100.20"}))
      << "the source the loop spares";
  EXPECT_FALSE(fwLogLastTime().empty());
}

}  // namespace
}  // namespace qvx
