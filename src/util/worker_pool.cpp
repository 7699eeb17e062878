#include "util/worker_pool.h"

#include <thread>

namespace qvx {

WorkerPool::WorkerPool(size_t maxThreads, size_t keepThreads, std::chrono::seconds idleExit)
    : maxThreads_(maxThreads), keepThreads_(keepThreads), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ > tasks_.size() - 1) {
    wake_.notify_one();
    return;
  }
  if (threads_ < maxThreads_) {
    ++threads_;
    std::thread([this] { run(); }).detach();
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty() && !closing_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, idleExit_, [&] { return !tasks_.empty() || closing_; });
      --idle_;
      if (!woke && threads_ > keepThreads_) {
        if (--threads_ == 0) gone_.notify_all();
        return;
      }
    }
    if (tasks_.empty()) break;  // closing and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch their own failures; nothing may end a worker thread.
    }
    task = nullptr;
    lock.lock();
  }
  if (--threads_ == 0) gone_.notify_all();
}

}  // namespace qvx
