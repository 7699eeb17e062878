#pragma once
// The agent's background tasks. Each takes a stop token: a clean stop (service stop,
// tests) asks them to end and waits for them; otherwise they run until the process ends.
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace qvx {

class BackgroundTasks {
 public:
  using Task = std::function<void(std::stop_token)>;
  ~BackgroundTasks();  // asks every task to stop and waits for it

  void start(Task task);  // tasks start in the order of the calls
  void stopAll();         // asks every task to stop and waits for it
  size_t size() const { return threads_.size(); }

 private:
  std::vector<std::jthread> threads_;
};

// Starts the agent's tasks in their order: the auto-ban loop, the self-update loop and
// the warm-up.
void startAgentTasks(BackgroundTasks& tasks);

// Loads the firewall module before the manager's first request.
void warmUp(std::stop_token stop);

}  // namespace qvx
