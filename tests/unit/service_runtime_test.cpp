/*
 * Runs the agent's service body with a queue of control requests and a callback that records
 * reported states, then checks both the sequence of states and the effect on a real local port.
 * One test keeps the service on its own thread and talks to it over TCP before queueing requests;
 * another queues the ending beforehand and calls Execute directly. The last test covers the
 * background tasks: they start in order, and stopping waits for them to end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/service_runtime.h"
#include "platform/tcp_exchange.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "util/format.h"

namespace qvx {
namespace {

using namespace platform;

TEST(AgentServiceRuntime, ReportsTheLifecycleAndAnswersInterrogate) {
  test::DataDirScope scope;
  int port = test::freePort();
  scope.writeConfig(strf(R"({"port":%d,"token":"t"})", port));

  AgentService service;
  ChangeRequests requests;
  std::vector<ServiceStatus> reports;
  // The callback runs on the service's thread, so the list is locked there; the test reads it
  // without the lock only after join.
  std::mutex mu;
  auto report = [&](const ServiceStatus& s) {
    std::lock_guard lock(mu);
    reports.push_back(s);
  };
  // Starts with values the service should not return, so an Execute that left them untouched would
  // fail the comparison.
  std::pair<bool, uint32_t> result{true, 99};
  std::thread runner([&] { result = service.Execute({"Quorvex"}, requests, report); });

  // Running once the server answers.
  std::string pong;
  // The listener needs time to come up, so failed or empty exchanges are retried up to 200 times
  // with 20 ms between them.
  for (int i = 0; i < 200 && pong.empty(); ++i) {
    auto r = tcpExchange(strf("127.0.0.1:%d", port), "{\"cmd\":\"ping\"}\n",
                         std::chrono::seconds(1), std::chrono::seconds(5));
    if (r.ok()) pong = r.value();
    if (pong.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pong, R"({"ok":true,"data":{"app":"quorvex","os":"windows","version":"131"}})");

  ServiceStatus current{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0};
  requests.push(ChangeRequest{kControlInterrogate, current});
  requests.push(ChangeRequest{200, current});  // ignored
  requests.push(ChangeRequest{kControlStop, current});
  runner.join();

  EXPECT_EQ(result, std::make_pair(false, uint32_t(0)));
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].state, kServiceStartPending);
  EXPECT_EQ(reports[0].accepts, 0u);
  EXPECT_EQ(reports[1].state, kServiceRunning);
  // 5 is the stop bit (1) combined with the shutdown bit (4).
  EXPECT_EQ(reports[1].accepts, 5u);
  EXPECT_EQ(reports[2].state, kServiceRunning) << "interrogate reports the current status";
  EXPECT_EQ(reports[3].state, kServiceStopPending);
  EXPECT_EQ(reports[3].accepts, 0u);
  // The listener is closed: nothing answers any more.
  auto after = tcpExchange(strf("127.0.0.1:%d", port), "{\"cmd\":\"ping\"}\n",
                           std::chrono::seconds(1), std::chrono::seconds(2));
  EXPECT_TRUE(!after.ok() || after.value().empty());
}

TEST(AgentServiceRuntime, ShutdownStopsLikeStopAndAnEndedStreamReturns) {
  test::DataDirScope scope;
  scope.writeConfig(strf(R"({"port":%d})", test::freePort()));
  for (bool shutdown : {true, false}) {
    AgentService service;
    ChangeRequests requests;
    std::vector<uint32_t> states;
    // The request is queued, or the stream closed, before Execute starts, so no second thread is
    // needed. The numbers are the Windows states: 2 start pending, 4 running, 3 stop pending. A
    // closed stream ends the service without reporting 3.
    if (shutdown)
      requests.push(ChangeRequest{kControlShutdown, {}});
    else
      requests.close();
    auto result =
        service.Execute({}, requests, [&](const ServiceStatus& s) { states.push_back(s.state); });
    EXPECT_EQ(result, std::make_pair(false, uint32_t(0)));
    if (shutdown)
      EXPECT_EQ(states, (std::vector<uint32_t>{2, 4, 3}));
    else
      EXPECT_EQ(states, (std::vector<uint32_t>{2, 4}));
  }
}

TEST(BackgroundTasksTest, StartInOrderAndEndOnStop) {
  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> stopped{0};
  {
    BackgroundTasks tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.start([&, i](std::stop_token st) {
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++stopped;
      });
      // Waits until task i has logged itself before starting the next; otherwise the threads could
      // write their numbers in any order.
      while (true) {
        std::lock_guard lock(mu);
        if (order.size() == static_cast<size_t>(i + 1)) break;
      }
    }
    tasks.stopAll();
    // Tasks count themselves after leaving their loop, so 3 here means stopAll waited for them.
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_EQ(tasks.size(), 0u);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace qvx
