#include "app/service_runtime.h"
#include "settings/service_names.h"

#include "platform/env.h"
#include "settings/config.h"

namespace qvx {

using namespace platform;

std::pair<bool, uint32_t> AgentService::Execute(const std::vector<std::string>&,
                                                ChangeRequests& requests,
                                                const StatusReporter& report) {
  report(ServiceStatus{kServiceStartPending, 0, 0, 0});
  Config cfg = loadConfig();
  raiseOpenFileLimit();
  server_ = std::make_unique<Server>(cfg.port);
  server_->Start();  // a failure to listen does not stop the service
  startAgentTasks(tasks_);
  report(ServiceStatus{kServiceRunning, kAcceptStop | kAcceptShutdown, 0, 0});
  while (auto r = requests.next()) {
    if (r->control == kControlInterrogate) {
      report(r->current);
    } else if (r->control == kControlStop || r->control == kControlShutdown) {
      report(ServiceStatus{kServiceStopPending, 0, 0, 0});
      server_->Stop();
      tasks_.stopAll();
      server_.reset();
      return {false, 0};
    }
  }
  return {false, 0};
}

void runService() {
  // The handler is never destroyed: the dispatcher may still report through it while the
  // process ends.
  static AgentService* service = new AgentService;
  (void)runServiceDispatcher(kServiceName, *service);
}

}  // namespace qvx
