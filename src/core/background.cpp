#include "core/background.h"

#include "autoban/loop.h"
#include "exec/powershell.h"
#include "firewall/listing.h"
#include "update/self_update.h"

namespace qvx {

BackgroundTasks::~BackgroundTasks() {
  stopAll();
}

void BackgroundTasks::start(Task task) {
  threads_.emplace_back(std::move(task));
}

void BackgroundTasks::stopAll() {
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void warmUp(std::stop_token stop) {
  if (stop.stop_requested() || !hasNetSecurity() || stop.stop_requested()) return;
  (void)fwProfiles();
  if (stop.stop_requested()) return;
  (void)fwList();
}

void startAgentTasks(BackgroundTasks& tasks) {
  tasks.start(autoBanLoop);
  tasks.start(selfUpdateLoop);
  tasks.start(warmUp);
}

}  // namespace qvx
