#include "platform/listen.h"

#include <winsock2.h>

#include <algorithm>
#include <climits>

namespace qvx::platform {

void prepareListenSocket(std::uintptr_t nativeSocket) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&one), sizeof one);
}

AcceptStatus acceptWaiting(std::uintptr_t listener, void* addr, std::size_t& addrLen,
                           std::uintptr_t& accepted) {
  int len = static_cast<int>(addrLen);
  SOCKET s = ::accept(static_cast<SOCKET>(listener), static_cast<sockaddr*>(addr), &len);
  if (s != INVALID_SOCKET) {
    // Sockets are created without inheritance here; the explicit mode keeps the reads and
    // writes below from ever waiting.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    addrLen = static_cast<std::size_t>(len);
    accepted = static_cast<std::uintptr_t>(s);
    return AcceptStatus::Accepted;
  }
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
      return AcceptStatus::None;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
      return AcceptStatus::Skipped;
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptStatus::Exhausted;
    default:
      return AcceptStatus::Failed;
  }
}

long receiveArrived(std::uintptr_t socket, char* buffer, std::size_t size) {
  int n = ::recv(static_cast<SOCKET>(socket), buffer,
                 static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendWithoutWaiting(std::uintptr_t socket, const char* data, std::size_t size) {
  int n = ::send(static_cast<SOCKET>(socket), data,
                 static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  return n;
}

void closeSocket(std::uintptr_t socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace qvx::platform
