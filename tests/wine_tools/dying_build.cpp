// A new build that starts as a service and then dies, for the hold of self-update: it
// replaces the installed build like any other (the agent's own --self-replace, and
// --version with the version it was made with), and as a service it reaches the
// dispatcher, serves like the agent, reports running and ends two seconds later without
// a stop. Anything else exits at once with status 3.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/service_runtime.h"
#include "platform/env.h"
#include "platform/service.h"
#include "settings/self_path.h"
#include "settings/service_names.h"
#include "settings/version.h"
#include "update/self_replace.h"
#include "util/print.h"

namespace {

using namespace qvx;

// The agent's service, ended from the inside two seconds after it reported running.
class DyingService : public platform::ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    platform::ChangeRequests& requests,
                                    const platform::StatusReporter& report) override {
    return agent_.Execute(args, requests, [&](const platform::ServiceStatus& s) {
      report(s);
      if (s.state == platform::kServiceRunning && !dying_) {
        dying_ = true;
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          std::_Exit(3);
        }).detach();
      }
    });
  }

 private:
  AgentService agent_;
  bool dying_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  platform::prepareConsole();
  auto args = platform::commandLineArgs(argc, argv);
  if (args.size() == 2 && args[1] == "--version") {
    println(agentVersion);
    return 0;
  }
  if (args.size() == 3 && args[1] == "--self-replace") {
    rememberStartedAs(args[0]);
    runSelfReplace(args[2]);
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--service") {
    static DyingService* service = new DyingService;  // never destroyed, as the agent's
    (void)platform::runServiceDispatcher(kServiceName, *service);
    return 0;
  }
  return 3;
}
