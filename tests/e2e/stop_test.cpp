// A stop while a background task waits for a hanging tool: the console's "exit" and a
// service stop end at once, and the tool's process ends with them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "e2e/agent.h"
#include "platform/env.h"
#include "platform/service.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/format.h"

namespace qvx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class StopWithAHungTool : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::freePort();
    scope_.writeConfig(strf(R"({"port":%d,"token":"stop-test"})", port_));
    // The warm-up's first PowerShell run never answers.
    win_.run({"misbehave", "hang", "powershell", "600", "all"});
    stateEntry_ = "WINSIM_STATE=" + platform::getEnv("WINSIM_STATE").value_or("");
  }

  // Waits until the hanging tool runs: only then does a stop have something to end.
  bool toolHangs() {
    for (int i = 0; i < 400; ++i) {
      // winsim's state directory names the tools of this test.
      for (int pid : test::processesWithEnv(stateEntry_))
        if (pid != ::getpid()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  bool toolGone() {
    for (int i = 0; i < 40; ++i) {
      auto pids = test::processesWithEnv(stateEntry_);
      std::erase(pids, ::getpid());
      if (pids.empty()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  test::DataDirScope scope_;
  test::WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE};
  std::string stateEntry_;
  int port_ = 0;
};

TEST_F(StopWithAHungTool, ConsoleExitEndsTheToolAndTheAgent) {
  test::AgentProcess agent;
  ASSERT_TRUE(agent.waitForOutput("命令: list=")) << agent.output();
  ASSERT_TRUE(toolHangs());
  agent.writeInput("exit\n");
  // The tool would hang for ten minutes; the agent ends well before its own 12 s limit.
  EXPECT_EQ(agent.waitExit(seconds(5)), 0) << agent.output();
  EXPECT_TRUE(toolGone());
}

TEST_F(StopWithAHungTool, ServiceStopIsReportedAtOnce) {
  auto scm = platform::ServiceManager::connect();
  ASSERT_TRUE(scm.ok()) << scm.error();
  platform::ServiceDefinition def{"QuorvexStopTest",
                                  "Quorvex Stop Test",
                                  "test service",
                                  test::agentCommand()[0],
                                  {"--service", std::to_string(port_)}};
  auto created = scm.value().create(def);
  ASSERT_TRUE(created.ok()) << created.error();
  platform::Service svc = std::move(created.value());
  ASSERT_TRUE(svc.start().ok());
  ASSERT_TRUE(toolHangs());
  ASSERT_TRUE(svc.stop().ok());
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; ++i) {
    auto st = svc.queryState();
    stopped = st.ok() && st.value() == platform::kServiceStopped;
    if (!stopped) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(stopped) << "stopped within 2 s";
  EXPECT_TRUE(toolGone());
  EXPECT_TRUE(svc.remove().ok());
}

}  // namespace
}  // namespace qvx
