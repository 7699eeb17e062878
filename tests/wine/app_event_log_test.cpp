// The Application log under Wine: events reported by the agent's own writers, the message
// table Quorvex.exe carries for the viewer, and the source's registration read back
// through the registry API.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>

#include "autoban/ban_log.h"
#include "event_source_key.h"
#include "platform/app_event_log.h"
#include "platform/files.h"
#include "platform/win32/win.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"

namespace qvx {
namespace {

using platform::AppEventKind;

TEST(AppEventLog, EventsOfEveryKindAreWritten) {
  // Wine's event log takes every event, from a registered source or not, and reports it
  // written.
  for (AppEventKind kind : {AppEventKind::Information, AppEventKind::Warning, AppEventKind::Error})
    EXPECT_TRUE(platform::reportAppEvent(
        1001, kind, "ban  203.0.113.66  RdpBlock-203.0.113.66  -  4625 ×7 in 10 min, 管理员"));
  EXPECT_TRUE(platform::reportAppEvent(1000, AppEventKind::Information, ""));
}

TEST(AppEventLog, BanWriterWritesTheTrailBesideTheEvent) {
  test::TimeZoneScope china("CST-8");
  test::DataDirScope data;
  std::filesystem::create_directories(data.dataDir());
  const BanLogEntry lifted{BanAction::LiftFailed, "2001:db8::/64", "RdpBlock-2001:db8::/64", 0,
                           "netsh 失败"};
  logBanAction(lifted, 1700020800);
  logBanAction({BanAction::Ban, "203.0.113.66", "RdpBlock-203.0.113.66", 1700024400, "4625 ×7"},
               1700020801);
  EXPECT_EQ(lastBanLogLines(20),
            (std::vector<std::string>{
                "2023-11-15 12:00:00  lift-failed  2001:db8::/64  RdpBlock-2001:db8::/64  -  "
                "netsh 失败",
                "2023-11-15 12:00:01  ban  203.0.113.66  RdpBlock-203.0.113.66  until "
                "2023-11-15 13:00:00  4625 ×7"}));
}

// What the viewer shows for an event of Quorvex.exe: its message of that identifier, with
// the event's text in place of %1 and the message's line end (as CR LF).
TEST(AppEventLog, QuorvexExeGivesEveryEventItsText) {
  HMODULE module = LoadLibraryExW(platform::pathFromUtf8(QVX_AGENT_EXE).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << GetLastError();
  const std::wstring text = platform::win::widen("ban  203.0.113.66  -  4625 ×7, 管理员");
  for (DWORD id = 1000; id <= 1009; ++id) {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             module, id, 0, reinterpret_cast<wchar_t*>(&message), 0,
                             reinterpret_cast<va_list*>(args));
    std::wstring got(message ? message : L"", n);
    if (message) LocalFree(message);
    if (id == 1009) {
      EXPECT_EQ(n, 0u) << "no message beyond the ban actions";
      EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
    } else {
      EXPECT_EQ(platform::win::narrow(got), platform::win::narrow(text + L"\r\n")) << id;
    }
  }
  FreeLibrary(module);
}

// The source's key: one per Wine prefix, which the installed agent's tests register too
// (ctest runs these in turn with them).
class EventSourceKey : public ::testing::Test {
 protected:
  void TearDown() override { (void)platform::removeAppEventSource(); }
};

TEST_F(EventSourceKey, RegistrationWritesTheValuesAndRemovalDeletesTheKey) {
  ASSERT_TRUE(platform::removeAppEventSource());
  ASSERT_FALSE(wintest::readEventSourceKey()) << "no key to begin with";
  const std::wstring exe = L"C:\\Program Files\\Quorvex\\Quorvex.exe";
  Status s = platform::registerAppEventSource(exe);
  ASSERT_TRUE(s) << s.error();
  auto values = wintest::readEventSourceKey();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  const auto& file = values->at(L"EventMessageFile");
  EXPECT_EQ(file.type, DWORD(REG_EXPAND_SZ));
  EXPECT_EQ(file.text, exe);
  const auto& types = values->at(L"TypesSupported");
  EXPECT_EQ(types.type, DWORD(REG_DWORD));
  EXPECT_EQ(types.number, 7u);
  EXPECT_TRUE(platform::reportAppEvent(1004, AppEventKind::Information, "lift  a  b  -"))
      << "a registered source writes as well";

  // Registered again from another place: the values are replaced.
  const std::wstring other = L"D:\\Tools\\Quorvex 2\\Quorvex.exe";
  ASSERT_TRUE(platform::registerAppEventSource(other));
  EXPECT_EQ(wintest::readEventSourceKey()->at(L"EventMessageFile").text, other);

  s = platform::removeAppEventSource();
  EXPECT_TRUE(s) << s.error();
  EXPECT_FALSE(wintest::readEventSourceKey());
  s = platform::removeAppEventSource();
  EXPECT_TRUE(s) << "a missing key is no failure: " << s.error();
}

TEST_F(EventSourceKey, KeyWithMoreUnderItIsRemovedWhole) {
  ASSERT_TRUE(platform::registerAppEventSource(L"C:\\Program Files\\Quorvex\\Quorvex.exe"));
  HKEY sub = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                      L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvex\\Extra",
                      0, nullptr, 0, KEY_SET_VALUE, nullptr, &sub, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(sub);
  Status s = platform::removeAppEventSource();
  EXPECT_TRUE(s) << s.error();
  EXPECT_FALSE(wintest::readEventSourceKey());
}

}  // namespace
}  // namespace qvx
