#pragma once
// The agent as a Windows service: start pending, running (stop and shutdown accepted),
// stop pending, stopped.
#include <memory>

#include "app/background.h"
#include "control/server.h"
#include "platform/service.h"

namespace qvx {

class AgentService : public platform::ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    platform::ChangeRequests& requests,
                                    const platform::StatusReporter& report) override;

  Server* server() { return server_.get(); }

 private:
  std::unique_ptr<Server> server_;
  BackgroundTasks tasks_;
};

// --service: hands the process to the dispatcher; returns when the service has stopped
// or at once when the dispatcher cannot be reached. Nothing is printed.
void runService();

}  // namespace qvx
