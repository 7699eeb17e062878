/*
 * Runs the agent's long-lived loops on threads of their own and ends them together through their
 * stop tokens.
 */
#include "app/background.h"

#include "autoban/loop.h"
#include "exec/powershell.h"
#include "firewall/listing.h"
#include "platform/process.h"
#include "update/self_update.h"

namespace qvx {

BackgroundTasks::~BackgroundTasks() {
  stopAll();
}

void BackgroundTasks::start(Task task) {
  // The task's child processes end with its stop, so stopAll never waits for a hung tool.
  threads_.emplace_back([task = std::move(task)](std::stop_token stop) {
    platform::ChildStopScope children(stop);
    task(stop);
  });
}

void BackgroundTasks::stopAll() {
  // Every stop is requested before the first join, so the tasks wind down side by side and the
  // wait is for the slowest, not for the sum.
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void warmUp(std::stop_token stop) {
  // The stop is checked again after each step, so one that arrives during a step keeps the next
  // from starting.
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
