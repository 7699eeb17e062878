// The process runner, with this test binary as the child.

// First: it brings <windows.h>, which the other system headers build on.
#include "win_test_util.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/text.h"

namespace qvx {
namespace {

using platform::ProcessOutcome;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

platform::ProcessSpec selfSpec(std::vector<std::string> args) {
  platform::ProcessSpec launch;
  launch.program = platform::pathToUtf8(wintest::selfPath());
  launch.args = std::move(args);
  launch.timeout = std::chrono::seconds(30);
  return launch;
}

// The process ids printed as "<word> <pid>" lines.
std::vector<DWORD> printedPids(const std::string& out, const std::string& word) {
  std::vector<DWORD> pids;
  for (const auto& line : splitAll(out, '\n')) {
    auto fields = splitFields(line);
    if (fields.size() == 2 && fields[0] == word)
      pids.push_back(DWORD(std::stoul(std::string(fields[1]))));
  }
  return pids;
}

// Whether the process is gone within the given time.
bool ended(DWORD pid, DWORD withinMs) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool done = WaitForSingleObject(h, withinMs) == WAIT_OBJECT_0;
  CloseHandle(h);
  return done;
}

class ExitCode : public testing::TestWithParam<int> {};

TEST_P(ExitCode, IsPassedBack) {
  auto r = platform::runProcess(selfSpec({wintest::kExit, std::to_string(GetParam())}));
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, GetParam());
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Process, ExitCode, testing::Values(0, 1, 42, 255, 256, 70000, -2));

TEST(Process, MergedStreamsKeepTheirOrder) {
  auto r = platform::runProcess(selfSpec({wintest::kStreams}));
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out1err1out2");
  EXPECT_EQ(r.err, "");
}

TEST(Process, SeparateStreamsAreCapturedApart) {
  auto launch = selfSpec({wintest::kStreams});
  launch.mergeStderr = false;
  auto r = platform::runProcess(launch);
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "out1out2");
  EXPECT_EQ(r.err, "err1");
}

TEST(Process, StandardInputIsTheNullDeviceByDefault) {
  auto r = platform::runProcess(selfSpec({wintest::kEcho}));
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Process, LargeInputIsEchoedWithoutDeadlock) {
  // Far more than the pipe buffers hold: writing all input before reading any output
  // would block both sides.
  std::string input;
  uint32_t x = 12345;
  for (int i = 0; i < (3 << 20); ++i) {
    x = x * 1103515245 + 12345;
    input += static_cast<char>(x >> 24);
  }
  auto launch = selfSpec({wintest::kEcho});
  launch.input = input;
  auto r = platform::runProcess(launch);
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Process, EmptyInputGivesEndOfFile) {
  auto launch = selfSpec({wintest::kEcho});
  launch.input = "";
  auto r = platform::runProcess(launch);
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.out, "");
}

TEST(Process, TimeOutEndsTheWholeTreeAndKeepsOutput) {
  // The child starts a grandchild that shares its output pipe; both would sleep a minute.
  const auto limit = milliseconds(4000);
  auto launch = selfSpec({wintest::kTree, "60000"});
  launch.timeout = limit;
  auto start = SteadyClock::now();
  auto r = platform::runProcess(launch);
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(r.outcome, ProcessOutcome::TimedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + milliseconds(2000));
  auto parents = printedPids(r.out, "parent");
  auto sleepers = printedPids(r.out, "sleeper");
  ASSERT_EQ(parents.size(), 1u) << r.out;
  ASSERT_EQ(sleepers.size(), 1u) << r.out;
  EXPECT_TRUE(ended(parents[0], 3000));
  EXPECT_TRUE(ended(sleepers[0], 3000));
}

TEST(Process, StopOfTheCallingTaskEndsTheTree) {
  platform::ProcessResult r;
  std::jthread task([&r](std::stop_token stop) {
    platform::ChildStopScope children(stop);
    auto launch = selfSpec({wintest::kTree, "60000"});
    launch.timeout = std::chrono::seconds(120);
    r = platform::runProcess(launch);
  });
  std::this_thread::sleep_for(milliseconds(1500));
  auto start = SteadyClock::now();
  task.request_stop();
  task.join();
  EXPECT_LT(SteadyClock::now() - start, milliseconds(4000));
  EXPECT_EQ(r.outcome, ProcessOutcome::Stopped);
  EXPECT_NE(r.error.find("stopping"), std::string::npos) << r.error;
  for (const char* word : {"parent", "sleeper"})
    for (DWORD pid : printedPids(r.out, word)) EXPECT_TRUE(ended(pid, 3000)) << word;

  std::stop_source stopped;
  stopped.request_stop();
  platform::ChildStopScope scope(stopped.get_token());
  auto notRun = platform::runProcess(selfSpec({wintest::kEcho}));
  EXPECT_EQ(notRun.outcome, ProcessOutcome::Stopped);
}

TEST(Process, ProcessesLeftRunningEndWithTheCall) {
  // The child exits at once and leaves a grandchild that does not hold its output.
  auto r = platform::runProcess(selfSpec({wintest::kOrphan, "60000"}));
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  auto orphans = printedPids(r.out, "orphan");
  ASSERT_EQ(orphans.size(), 1u) << r.out;
  ASSERT_NE(orphans[0], 0u) << r.out;
  EXPECT_TRUE(ended(orphans[0], 3000));
}

TEST(Process, WaitsForOutputHeldByAGrandchild) {
  // The child waits for a grandchild that writes to the same pipe; the output of both
  // is complete when the call returns.
  auto r = platform::runProcess(selfSpec({wintest::kTree, "1000"}));
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(printedPids(r.out, "parent").size(), 1u) << r.out;
  EXPECT_EQ(printedPids(r.out, "sleeper").size(), 1u) << r.out;
}

TEST(Process, SystemToolComesFromTheSystemDirectory) {
  // A cmd.exe in the current directory would win a plain search.
  wintest::TempDir dir;
  std::filesystem::copy_file(wintest::selfPath(), dir / L"cmd.exe");
  wintest::CurrentDirectory cwd(dir.path());
  platform::ProcessSpec launch;
  launch.program = "cmd";
  launch.args = {"/c", "echo", "qvx-from-cmd"};
  launch.timeout = std::chrono::seconds(30);
  auto r = platform::runProcess(launch);
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("qvx-from-cmd"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("impostor"), std::string::npos) << r.out;
}

TEST(Process, OtherBareNamesAreSearchedOnPathOnly) {
  wintest::TempDir onPath, current;
  std::filesystem::copy_file(wintest::selfPath(), onPath / L"qvxprobe.exe");
  std::filesystem::copy_file(wintest::selfPath(), current / L"qvxcwdonly.exe");
  auto oldPath = platform::getEnv("PATH");
  platform::setEnv("PATH", platform::pathToUtf8(onPath.path()) + ";" + oldPath.value_or(""));
  wintest::CurrentDirectory cwd(current.path());

  platform::ProcessSpec launch;
  launch.program = "qvxprobe";
  launch.timeout = std::chrono::seconds(30);
  auto found = platform::runProcess(launch);
  launch.program = "qvxcwdonly";
  auto missing = platform::runProcess(launch);
  platform::setEnv("PATH", oldPath.value_or(""));

  ASSERT_EQ(found.outcome, ProcessOutcome::Exited) << found.error;
  EXPECT_EQ(found.exitCode, wintest::kImpostorExit);
  EXPECT_EQ(found.out, "impostor qvxprobe.exe\n");
  EXPECT_EQ(missing.outcome, ProcessOutcome::FailedToStart) << missing.out;
  EXPECT_NE(missing.error.find("qvxcwdonly"), std::string::npos) << missing.error;
}

TEST(Process, MissingProgramFailsToStart) {
  wintest::TempDir dir;
  platform::ProcessSpec launch;
  launch.program = platform::pathToUtf8(dir / L"absent.exe");
  auto r = platform::runProcess(launch);
  EXPECT_EQ(r.outcome, ProcessOutcome::FailedToStart);
  EXPECT_NE(r.error.find("absent.exe"), std::string::npos) << r.error;
  EXPECT_GT(r.error.size(), launch.program.size() + 2) << r.error;
}

TEST(Process, ConcurrentRunsDoNotInheritEachOthersPipes) {
  // Were a quick child's pipe inherited by a slow child started at the same time, the
  // quick run would last until the slow child ends. Every quick run must end before the
  // first slow one, however long starting a process takes on a loaded machine.
  constexpr int kRuns = 8;
  std::vector<std::thread> threads;
  std::vector<SteadyClock::time_point> ends(kRuns);
  std::atomic<int> failures{0};
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] {
      bool slow = i % 2 == 0;
      auto launch = slow ? selfSpec({wintest::kSleep, "8000"}) : selfSpec({wintest::kExit, "5"});
      auto r = platform::runProcess(launch);
      if (r.outcome != ProcessOutcome::Exited) ++failures;
      ends[size_t(i)] = SteadyClock::now();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto firstSlowEnd = SteadyClock::time_point::max(), lastQuickEnd = SteadyClock::time_point::min();
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0)
      firstSlowEnd = std::min(firstSlowEnd, ends[size_t(i)]);
    else
      lastQuickEnd = std::max(lastQuickEnd, ends[size_t(i)]);
  }
  EXPECT_LT(lastQuickEnd, firstSlowEnd);
}

}  // namespace
}  // namespace qvx
