#pragma once
#include <cstddef>
#include <cstdint>

namespace qvx::platform {

// Address-reuse policy of a listening socket before bind: quick restarts on Linux
// (SO_REUSEADDR), and on Windows exclusive use (SO_EXCLUSIVEADDRUSE), so no other
// program can bind the same port and take over the agent's connections.
void prepareListenSocket(std::uintptr_t nativeSocket);

// Plain socket calls for a connection the event loop has not taken over yet: most
// requests arrive whole with the connection and are answered with these alone, without
// registering the socket, arming a deadline or waiting for readiness.
enum class AcceptStatus {
  Accepted,
  None,       // no connection is waiting
  Skipped,    // one was waiting but went away before it was taken: try again
  Exhausted,  // out of descriptors or memory: try again later
  Failed,     // the listener is closed or broken
};
// Takes a waiting connection from a non-blocking listener. The new socket is non-blocking
// and not inherited by child processes; addr/addrLen receive the peer's address.
AcceptStatus acceptWaiting(std::uintptr_t listener, void* addr, std::size_t& addrLen,
                           std::uintptr_t& accepted);
// Receives what has arrived without waiting: the byte count, 0 at the end of the stream,
// -1 when nothing has arrived yet or on an error.
long receiveArrived(std::uintptr_t socket, char* buffer, std::size_t size);
// Sends what fits without waiting: the byte count (0 when the send buffer is full), -1 on
// an error.
long sendWithoutWaiting(std::uintptr_t socket, const char* data, std::size_t size);
void closeSocket(std::uintptr_t socket);

}  // namespace qvx::platform
