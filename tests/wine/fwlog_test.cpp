// The firewall log on Windows: read, counted and emptied while another process holds it
// open for writing, as the firewall service does.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/shared_file.h"
#include "reports/drop_counter.h"
#include "reports/fwlog_reports.h"
#include "support/fw_log.h"
#include "util/clock.h"
#include "util/timefmt.h"

namespace qvx {
namespace {

// This test binary as a log writer (kHoldLog) that appends what it is sent.
class LogWriter {
 public:
  LogWriter(const std::filesystem::path& path, const std::string& share) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &in_, &sa, 0) || !CreatePipe(&out_, &childOut, &sa, 0)) return;
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = L"\"" + wintest::selfPath().native() + L"\" " +
                       platform::pathFromUtf8(wintest::kHoldLog).native() + L" \"" + path.native() +
                       L"\" " + platform::pathFromUtf8(share).native();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = childIn;
    si.hStdOutput = si.hStdError = childOut;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (process_) first_ = readLine();
  }
  ~LogWriter() {
    if (in_) CloseHandle(in_);
    if (process_) {
      WaitForSingleObject(process_, 20000);
      CloseHandle(process_);
    }
    if (out_) CloseHandle(out_);
  }

  // "holding" once the file is open, else "error <code>".
  const std::string& state() const { return first_; }

  // Appends bytes through the writer's handle; true once written.
  bool append(const std::string& bytes) {
    std::string line = wintest::hex(bytes) + "\n";
    DWORD n = 0;
    return WriteFile(in_, line.data(), DWORD(line.size()), &n, nullptr) && readLine() == "written";
  }

 private:
  std::string readLine() {
    std::string line;
    char c;
    DWORD n = 0;
    while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
    return line;
  }

  HANDLE in_ = nullptr, out_ = nullptr, process_ = nullptr;
  std::string first_;
};

std::string record(const std::string& src, int64_t secondsAgo) {
  return test::fwLogLine(formatLocalDateTime(systemClock().unixSeconds() - secondsAgo), "DROP",
                         "TCP", src, "10.0.0.4", 3389);
}

TEST(FirewallLogFile, ReadAndCountedWhileTheFirewallWritesIt) {
  test::DataDirScope data;
  wintest::TempDir dir;
  auto path = dir / L"pfirewall.log";
  const std::string pathText = platform::pathToUtf8(path);
  // The writer shares reading only, the least a log writer can allow.
  LogWriter writer(path, "r");
  ASSERT_EQ(writer.state(), "holding");
  ASSERT_TRUE(
      writer.append(test::fwLogHeader() + record("203.0.113.7", 30) + record("203.0.113.7", 20)));

  // A reader that does not share write access is refused: the test means something.
  HANDLE plain = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(plain, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (plain != INVALID_HANDLE_VALUE) CloseHandle(plain);

  OrderedJson report = fwLogGetAt(pathText, 3389, 500, true);
  EXPECT_EQ(report["exists"], true);
  EXPECT_EQ(report["lines"], 2);
  EXPECT_EQ(report["items"][0]["ip"], "203.0.113.7");
  EXPECT_EQ(fwLogRawAt(pathText, 0, true, 2000)["items"].size(), 2u);
  EXPECT_EQ(fwLogLastTimeAt(path).size(), 19u);

  DropCounter counter;
  using Counts = std::map<std::string, int64_t>;
  EXPECT_EQ(counter.count(path, 3389, 10, false, systemClock()), (Counts{{"203.0.113.7", 2}}));
  ASSERT_TRUE(writer.append(record("203.0.113.7", 10) + record("198.51.100.1", 5)));
  EXPECT_EQ(counter.count(path, 3389, 10, true, systemClock()),
            (Counts{{"198.51.100.1", 1}, {"203.0.113.7", 3}}));

  // Emptying needs write access, which this writer does not share.
  auto refused = fwLogClearAt(pathText);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("清空失败: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("(code 32)")) << refused.error();
  EXPECT_EQ(fwLogGetAt(pathText, 0, 500, true)["lines"], 4);
}

TEST(FirewallLogFile, AReaderNeverBlocksTheWriter) {
  wintest::TempDir dir;
  auto path = dir / L"pfirewall.log";
  test::writeText(path, test::fwLogHeader());
  auto reader = platform::SharedReadFile::open(path);
  ASSERT_TRUE(reader);
  {
    LogWriter writer(path, "r");
    EXPECT_EQ(writer.state(), "holding") << "opened for writing while the agent reads";
    ASSERT_TRUE(writer.append(record("203.0.113.7", 5)));
  }
  // The firewall rotates its log by renaming it, also while the agent reads it.
  EXPECT_TRUE(MoveFileExW(path.c_str(), (dir / L"pfirewall.log.old").c_str(), 0)) << GetLastError();
  char buf[4096];
  auto n = reader->readAt(0, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), test::fwLogHeader() + record("203.0.113.7", 5));
  EXPECT_EQ(reader->size(), int64_t(*n));
}

TEST(FirewallLogFile, EmptiedWhileAWriterSharesWriteAccess) {
  test::DataDirScope data;
  wintest::TempDir dir;
  auto path = dir / L"pfirewall.log";
  LogWriter writer(path, "rw");
  ASSERT_EQ(writer.state(), "holding");
  ASSERT_TRUE(writer.append(test::fwLogHeader() + record("203.0.113.7", 5)));
  auto cleared = fwLogClearAt(platform::pathToUtf8(path));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(platform::readFile(path), "");
  // The writer appends at the new end.
  const std::string next = record("203.0.113.8", 1);
  ASSERT_TRUE(writer.append(next));
  EXPECT_EQ(platform::readFile(path), next);
}

}  // namespace
}  // namespace qvx
