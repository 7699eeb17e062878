// Reading the Security log the PowerShell way (the scriptable double answers as
// powershell) and falling back to wevtutil (winsim's event log).
#include <gtest/gtest.h>

#include <ctime>

#include "component/ps_double.h"
#include "events/security_log.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/base64.h"

namespace qvx {
namespace {

class SecurityLogPs : public ::testing::Test {
 protected:
  // The next script run leaves $out as given (nullopt: the run fails and leaves nothing).
  void answer(const std::optional<std::string>& out) {
    ps_.answer({out ? Json{{"writeMarker", true}, {"writeOut", *out}}
                    : Json{{"stderr", "Get-WinEvent : Access is denied."}, {"exit", 1}}});
  }
  // The scripts run since the last answer(), without the epilogue that writes $out.
  std::vector<std::string> scripts() {
    std::vector<std::string> s;
    for (const auto& text : ps_.scripts())
      s.push_back(text.substr(0, text.find("\ntry { [System.IO.File]::WriteAllText(")));
    return s;
  }
  int pendingFailures(const std::string& tool) {
    auto m = parseJson(win_.run({"dump", "misbehave"})).value_or(Json::object());
    return m["fail"].contains(tool) ? m["fail"][tool].value("count", 0) : 0;
  }

  test::PsDouble ps_;
  test::DataDirScope data_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE, "en", QVX_PSDOUBLE_BIN};
};

TEST_F(SecurityLogPs, FailuresFromTheScript) {
  win_.run({"add-event", "4625", "198.51.100.1", "9"});
  win_.run({"misbehave", "fail", "wevtutil", "1"});
  // One line per event: record number, .NET ticks (UTC), address.
  answer(
      base64Encode("41\t638397614451234567\t203.0.113.5\n42\t638397614451234568\t203.0.113.5\n"
                   "43\t638397614451234569\t::1\n44\t638397614451234570\t\n"
                   "45\t638397614451234571\t::ffff:203.0.113.5"));
  EXPECT_EQ(scan4625Since(600), (FailureCounts{{"203.0.113.5", 3}, {"::1", 1}}));
  EXPECT_EQ(scripts(), std::vector<std::string>{failureEventsScript(FailureLog::Logons, 600)});
  EXPECT_EQ(pendingFailures("wevtutil"), 1) << "no fallback when the script found something";
  EXPECT_NE(failureEventsScript(FailureLog::Logons, 600)
                .find("Get-WinEvent -MaxEvents 5000 -FilterHashtable "
                      "@{LogName='Security';Id=4625;StartTime=(Get-Date).AddSeconds(-$i)}"),
            std::string::npos);
  answer(base64Encode("41\t638397614451234567\t203.0.113.5"));
  EXPECT_EQ(failureEventsSince(FailureLog::Logons, 60),
            (std::vector<FailureEvent>{{"203.0.113.5", 41, 17041646451234567}}));
}

TEST_F(SecurityLogPs, FailuresFallBackToWevtutil) {
  win_.run({"add-event", "4625", "198.51.100.1", "3"});
  win_.run({"add-event", "4625", "-", "2"});
  win_.run({"add-event", "4625", "198.51.100.2", "4", "admin", "3", "700"});  // too old
  for (const auto& printed : std::vector<std::optional<std::string>>{
           std::nullopt, "", "Get-WinEvent : No events were found"}) {
    answer(printed);
    EXPECT_EQ(scan4625Since(600), (FailureCounts{{"198.51.100.1", 3}}))
        << printed.value_or("<failed run>");
  }
  // Each event with its record number and time, newest first.
  answer(std::nullopt);
  auto events = failureEventsSince(FailureLog::Logons, 600);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_GT(events[0].record, events[1].record);
  EXPECT_GT(events[0].time, events[1].time);
  EXPECT_NEAR(double(events[0].time / kTicksPerSecond), double(std::time(nullptr)), 60);
}

TEST_F(SecurityLogPs, SuccessfulRemoteDesktopLogons) {
  answer(base64Encode("5.6.7.8\n2001:db8::1\n"));
  EXPECT_EQ(successIPsInWindow(10), (std::set<std::string>{"2001:db8::1", "5.6.7.8"}));
  EXPECT_EQ(scripts(), std::vector<std::string>{successScript(10)});
  // PowerShell 2.0 rejects a start time in the filter table: the window is a pipeline test.
  EXPECT_EQ(successScript(10).find("StartTime"), std::string::npos);

  win_.run({"add-event", "4624", "198.51.100.7", "1", "admin", "10"});
  win_.run({"add-event", "4624", "198.51.100.8", "1", "admin", "3"});
  answer(std::nullopt);
  EXPECT_EQ(successIPsInWindow(10), (std::set<std::string>{"198.51.100.7"}))
      << "the wevtutil fallback keeps logon type 10 only";
}

TEST_F(SecurityLogPs, AnEmptyWindowStartsNothing) {
  answer("");
  win_.run({"misbehave", "fail", "wevtutil", "1"});
  EXPECT_TRUE(scan4625Since(0).empty());
  EXPECT_TRUE(successIPsInWindow(0).empty());
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(pendingFailures("wevtutil"), 1);
}

}  // namespace
}  // namespace qvx
