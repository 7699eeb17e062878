#include "platform/listen.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qvx::platform {

void prepareListenSocket(std::uintptr_t nativeSocket) {
  int one = 1;
  ::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

AcceptStatus acceptWaiting(std::uintptr_t listener, void* addr, std::size_t& addrLen,
                           std::uintptr_t& accepted) {
  socklen_t len = static_cast<socklen_t>(addrLen);
  int fd;
  do {
    fd = ::accept4(static_cast<int>(listener), static_cast<sockaddr*>(addr), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    addrLen = len;
    accepted = static_cast<std::uintptr_t>(fd);
    return AcceptStatus::Accepted;
  }
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptStatus::None;
    case ECONNABORTED:
    case EPROTO:
      return AcceptStatus::Skipped;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptStatus::Exhausted;
    default:
      return AcceptStatus::Failed;
  }
}

long receiveArrived(std::uintptr_t socket, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

long sendWithoutWaiting(std::uintptr_t socket, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(static_cast<int>(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return static_cast<long>(n);
}

void closeSocket(std::uintptr_t socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace qvx::platform
