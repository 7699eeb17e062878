// The agent under the Linux stand-in of the service manager, and --service on its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "e2e/agent.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/service.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "support/temp_dir.h"
#include "util/format.h"

namespace qvx {
namespace {

using namespace platform;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A query that fails counts as "not yet" and the polling goes on, so false means the state was not
// seen within the timeout, whether the service was slow or unreadable.
bool waitForState(Service& svc, uint32_t want, milliseconds timeout = seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto st = svc.queryState();
    if (st.ok() && st.value() == want) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

class ServiceStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable goes into the test's own environment, so it has to be set before a test
    // connects to the service manager.
    setEnv("WINSIM_STATE", platform::pathToUtf8(state_.path()));
    port_ = test::freePort();
    scope_.writeConfig(strf(R"({"port":%d,"token":"svc","allowLegacyBW":true})", port_));
    // The registered path holds a blank, as "C:\Program Files\..." does.
    auto dir = scope_.programData() / "with blank";
    std::filesystem::create_directories(dir);
    exe_ = dir / "Quorvex";
    std::filesystem::copy_file(test::agentCommand()[0], exe_);
  }

  // A failed exchange comes back as text instead of failing the test, because one caller expects
  // the refusal and another retries until the agent listens.
  std::string exchange(const std::string& line) {
    auto r = tcpExchange(strf("127.0.0.1:%d", port_), line, seconds(5), seconds(10));
    return r.ok() ? r.value() : "(connection failed: " + r.error() + ")";
  }

  test::DataDirScope scope_;
  test::TempDir state_;
  std::filesystem::path exe_;
  int port_ = 0;
};

TEST_F(ServiceStandIn, InstallStartServeStopDelete) {
  auto scm = ServiceManager::connect();
  ASSERT_TRUE(scm.ok()) << scm.error();
  ServiceDefinition def{"QuorvexTest",
                        "Quorvex Test",
                        "test service",
                        exe_.string(),
                        {"--service", std::to_string(port_)}};
  auto created = scm.value().create(def);
  ASSERT_TRUE(created.ok()) << created.error();
  Service svc = std::move(created.value());
  // The path has a blank and is registered in quotes; the switch and the port after it stay bare.
  EXPECT_EQ(svc.queryCommandLine().value(),
            "\"" + exe_.string() + "\" --service " + std::to_string(port_));
  EXPECT_EQ(scm.value().create(def).error(), "The specified service already exists.");
  ASSERT_TRUE(svc.setRecovery({{true, seconds(5)}, {true, seconds(10)}}, 86400).ok());
  auto recovery = svc.queryRecovery();
  ASSERT_TRUE(recovery.ok());
  EXPECT_EQ(recovery.value().first.size(), 2u);
  EXPECT_EQ(recovery.value().second, 86400u);

  EXPECT_EQ(svc.queryState().value(), uint32_t(kServiceStopped));
  Status started = svc.start();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(waitForState(svc, kServiceRunning));
  EXPECT_EQ(svc.start().error(), "An instance of the service is already running.");

  EXPECT_EQ(exchange("{\"cmd\":\"ping\"}\n"),
            R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})");
  // A bare newline carries no command and no token; SetUp's config turns allowLegacyBW on, and the
  // reply has no "ok" wrapper. Searching backwards from position 0 makes this a test of the
  // prefix.
  EXPECT_EQ(exchange("\n").rfind("{\"interfaces\":[", 0), 0u);

  ASSERT_TRUE(svc.stop().ok());
  EXPECT_TRUE(waitForState(svc, kServiceStopped));
  // Looking from position 0, rfind yields 0 or npos, so "not npos" means that the text starts with
  // the failure mark: the stopped service has let go of its port.
  EXPECT_NE(exchange("{\"cmd\":\"ping\"}\n").rfind("(connection failed", 0), std::string::npos);

  ASSERT_TRUE(svc.remove().ok());
  // Windows keeps a service marked for deletion until its last handle is closed, so the handle
  // goes before the lookup that expects no service.
  svc.close();
  EXPECT_EQ(scm.value().open("QuorvexTest").error(),
            "The specified service does not exist as an installed service.");
}

TEST_F(ServiceStandIn, ServiceSwitchEndsCleanlyOnSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    test::AgentProcess agent({"--service"});
    std::string pong;
    // The agent may not listen yet, so refused connections are retried: 500 rounds with 20 ms
    // pauses allow at least 10 s.
    for (int i = 0; i < 500 && pong.find("quorvex") == std::string::npos; ++i) {
      pong = exchange("{\"cmd\":\"ping\"}\n");
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(pong, R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})");
    ::kill(agent.pid(), sig);
    // Exit code 0 shows that the agent handled the signal and returned; a process killed by it
    // would have no normal exit code.
    EXPECT_EQ(agent.waitExit(seconds(10)), 0) << agent.output();
    EXPECT_EQ(agent.output(), "监听端口 " + std::to_string(port_) + " ...\n");
  }
}

}  // namespace
}  // namespace qvx
