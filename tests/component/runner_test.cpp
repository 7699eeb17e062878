// The process runner with real child processes: this test binary started again.
#include <gtest/gtest.h>

#include <thread>

#include "component/child_modes.h"
#include "exec/native.h"
#include "platform/process.h"

namespace qvx {
namespace {

using namespace platform;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Starts this same binary in a child mode and waits for the result. The limit is only a ceiling: a
// child that ends sooner returns sooner. No input is set here.
ProcessResult runChild(std::vector<std::string> mode, bool merge = true,
                       milliseconds limit = seconds(20)) {
  ProcessSpec launch{test::selfPath(), test::childArgs(std::move(mode))};
  launch.mergeStderr = merge;
  launch.timeout = limit;
  return runProcess(launch);
}

TEST(Runner, ExitCodes) {
  for (int code : {0, 1, 3, 255}) {
    auto r = runChild({"exit", std::to_string(code)});
    EXPECT_EQ(r.outcome, ProcessOutcome::Exited);
    EXPECT_EQ(r.exitCode, code);
  }
}

TEST(Runner, MergedAndSeparateStreams) {
  // The expected text has a fixed order, so both streams must land in one buffer in the order the
  // child wrote them.
  auto merged = runChild({"print", "out-text\n", "err-text\n"}, true);
  EXPECT_EQ(merged.out, "out-text\nerr-text\n");
  EXPECT_EQ(merged.err, "");
  auto separate = runChild({"print", "out-text\n", "err-text\n"}, false);
  EXPECT_EQ(separate.out, "out-text\n");
  EXPECT_EQ(separate.err, "err-text\n");
}

TEST(Runner, InputIsWrittenAndOtherwiseNull) {
  ProcessSpec launch{test::selfPath(), test::childArgs({"echo-stdin"})};
  // 200000 + 3 bytes is more than a Linux pipe holds by default (64 KiB), so the input cannot be
  // handed over in one go before the child reads.
  launch.input = std::string(200000, 'x') + "end";
  launch.timeout = seconds(20);
  auto r = runProcess(launch);
  EXPECT_EQ(r.out.size(), 200003u);
  launch.input.reset();
  EXPECT_EQ(runProcess(launch).out, "") << "standard input is the null device";
}

TEST(Runner, TimeOutEndsChildAndGrandchildKeepingOutput) {
  auto start = std::chrono::steady_clock::now();
  // The limit leaves a loaded machine time to start the sanitized child; the grandchild
  // sleeps far longer than the bound below.
  auto r = runChild({"sleep-with-grandchild", "30"}, true, seconds(3));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, ProcessOutcome::TimedOut);
  EXPECT_EQ(r.out, "started\n");
  // The bound lies between the 3 s limit and the 30 s sleep, so a call that waited for the
  // grandchild would fail here.
  EXPECT_LT(took, seconds(10)) << "the grandchild holding the pipe must not keep the call waiting";
}

TEST(Runner, StopOfTheCallingTaskEndsTheTree) {
  ProcessResult r;
  std::jthread task([&r](std::stop_token stop) {
    // runChild takes no token; this scope, opened on the task's own thread, is what ties the run
    // to the stop request.
    ChildStopScope children(stop);
    r = runChild({"sleep-with-grandchild", "60"}, true, seconds(120));
  });
  // Lets the child start first; an earlier stop could meet the "not started" case tested below.
  std::this_thread::sleep_for(milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  task.request_stop();
  // The task writes r, so it may be read only after the join.
  task.join();
  EXPECT_EQ(r.outcome, ProcessOutcome::Stopped);
  EXPECT_NE(r.error.find("stopping"), std::string::npos) << r.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10))
      << "the grandchild holding the pipe must not keep the stop waiting";

  std::stop_source stopped;
  stopped.request_stop();
  // The token is already stopped, so a child that did run would give Exited instead.
  ChildStopScope scope(stopped.get_token());
  auto notRun = runChild({"exit", "0"});
  EXPECT_EQ(notRun.outcome, ProcessOutcome::Stopped) << "nothing starts once stop is asked";
  EXPECT_NE(notRun.error.find("not started"), std::string::npos) << notRun.error;
}

TEST(Runner, MissingProgram) {
  auto r = runProcess({"no-such-program-qvx", {"a"}});
  EXPECT_EQ(r.outcome, ProcessOutcome::FailedToStart);
  EXPECT_NE(r.error.find("no-such-program-qvx"), std::string::npos);
  EXPECT_EQ(runNative("no-such-program-qvx", {}), "") << "runNative reports nothing";
}

TEST(Runner, RunNativeMergesAndTrims) {
  // The merged text is "  out\r\nerr \n": blanks and line ends go at both ends, while the inner
  // \r\n stays.
  EXPECT_EQ(runNative(test::selfPath(), test::childArgs({"print", "  out\r\n", "err \n"})),
            "out\r\nerr");
}

}  // namespace
}  // namespace qvx
