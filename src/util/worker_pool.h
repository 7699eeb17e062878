#pragma once
// Threads for work that may block (commands wait on child processes for up to 70 s).
// The pool grows while every thread is busy, up to a cap, and idle threads beyond the
// first few leave after a while, so one slow command never delays the next request.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qvx {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 256, size_t keepThreads = 2,
                      std::chrono::seconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();  // runs the queued tasks, then waits for every thread to leave
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  const size_t maxThreads_, keepThreads_;
  const std::chrono::seconds idleExit_;
  std::mutex mu_;
  std::condition_variable wake_, gone_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0, idle_ = 0;
  bool closing_ = false;
};

}  // namespace qvx
