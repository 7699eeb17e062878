#include "platform/process.h"

namespace qvx::platform {

namespace {
thread_local std::stop_token current;
}

ChildStopScope::ChildStopScope(std::stop_token stop) : previous_(std::move(current)) {
  current = std::move(stop);
}

ChildStopScope::~ChildStopScope() {
  current = std::move(previous_);
}

std::stop_token childStopToken() {
  return current;
}

}  // namespace qvx::platform
