#include "platform/service.h"

namespace qvx::platform {

void ChangeRequests::push(const ChangeRequest& r) {
  std::lock_guard lock(mu_);
  queue_.push_back(r);
  cv_.notify_all();
}

void ChangeRequests::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<ChangeRequest> ChangeRequests::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace qvx::platform
