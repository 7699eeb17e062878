#pragma once
// The control port's listening socket and the plain calls made on the connections it
// accepts. Accepting blocks on a thread of its own: a connection whose request arrived
// with it is answered there with a receive, a send and a close, and never costs the event
// loop a registration.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qvx::platform {

// Why accept() returned no connection.
enum class AcceptFailure {
  peerGone,        // that connection ended before it was taken: take the next one
  outOfResources,  // descriptors or buffers ran out (or an error that may pass): wait a little
  shut,            // shutdown() was called
};

struct AcceptedSocket {
  std::uintptr_t handle = 0;  // non-blocking, not inherited by child processes
  std::string peer;           // the peer's IPv4 address
};

class Listener {
 public:
  // Listens on 0.0.0.0:port (0: any free port). On failure ec says why (the system's own
  // error) and the listener is closed. Address reuse: quick restarts on Linux
  // (SO_REUSEADDR); on Windows exclusive use (SO_EXCLUSIVEADDRUSE), so no other program
  // can bind the same port and take over the agent's connections.
  Listener(std::uint16_t port, std::error_code& ec);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually bound.
  std::uint16_t port() const;
  // Waits for the next connection; after shutdown() every call fails at once.
  std::optional<AcceptedSocket> accept(AcceptFailure& why);
  // Waits up to `limit` for something to read on an accepted connection (its request, its
  // end or an error): false when the limit passed, or sooner when another connection is
  // waiting to be accepted, so that a silent peer never holds up the next one.
  bool waitForData(std::uintptr_t connection, std::chrono::milliseconds limit) const;
  // Refuses further connections and ends a wait in accept(), from any thread.
  void shutdown();

 private:
  std::atomic<std::uintptr_t> socket_;
  std::atomic<bool> shut_{false};
};

// What has arrived on the socket, up to size bytes, without waiting: 0 when nothing has,
// the peer closed or the connection failed (a read in the event loop tells them apart).
std::size_t receiveNow(std::uintptr_t socket, char* buffer, std::size_t size);
// Writes what the socket's send buffer takes at once: the bytes written, 0 when the
// buffer is full, nullopt when the connection failed.
std::optional<std::size_t> sendNow(std::uintptr_t socket, std::string_view bytes);
void closeSocket(std::uintptr_t socket);

}  // namespace qvx::platform
