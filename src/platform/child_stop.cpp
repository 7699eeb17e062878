#include <utility>

#include "platform/process.h"

namespace qvx::platform {

namespace {
// Only trivially destructible thread-locals: with mingw-w64 the destruction of a
// thread_local std::stop_token at thread exit corrupted the heap (crashes at the end of
// Quorvex.exe under Wine). The innermost token lives on the heap while a scope is alive.
thread_local std::stop_token* current = nullptr;
thread_local int depth = 0;
}  // namespace

ChildStopScope::ChildStopScope(std::stop_token stop) {
  if (depth++ == 0) current = new std::stop_token();
  previous_ = std::exchange(*current, std::move(stop));
}

ChildStopScope::~ChildStopScope() {
  *current = std::move(previous_);
  if (--depth == 0) {
    delete current;
    current = nullptr;
  }
}

std::stop_token childStopToken() {
  return current ? *current : std::stop_token();
}

}  // namespace qvx::platform
