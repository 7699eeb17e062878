#include "core/background.h"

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

void warmUp(std::stop_token) {
  // The firewall module is not part of this build yet: nothing to warm up.
}

void startAgentTasks(BackgroundTasks& tasks) {
  tasks.start(warmUp);
}

}  // namespace qvx
