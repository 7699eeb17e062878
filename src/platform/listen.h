#pragma once
#include <cstdint>

namespace qvx::platform {

// Address-reuse policy of a listening socket before bind: quick restarts on Linux
// (SO_REUSEADDR), and on Windows exclusive use (SO_EXCLUSIVEADDRUSE), so no other
// program can bind the same port and take over the agent's connections.
void prepareListenSocket(std::uintptr_t nativeSocket);

}  // namespace qvx::platform
