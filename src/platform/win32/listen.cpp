#include "platform/listen.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

namespace qvx::platform {

namespace {
constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(INVALID_SOCKET);

SOCKET socketOf(std::uintptr_t s) {
  return static_cast<SOCKET>(s);
}

std::error_code lastSocketError() {
  return std::error_code(WSAGetLastError(), std::system_category());
}
}  // namespace

Listener::Listener(std::uint16_t port, std::error_code& ec) : socket_(kNoSocket) {
  ec.clear();
  // Winsock stays started for the rest of the process (the event loop uses it too).
  WSADATA wsa;
  if (int err = WSAStartup(MAKEWORD(2, 2), &wsa); err != 0) {
    ec.assign(err, std::system_category());
    return;
  }
  // Overlapped, so that the connections it accepts can be served by the event loop too.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = lastSocketError();
    return;
  }
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    ec = lastSocketError();
    ::closesocket(s);
    return;
  }
  socket_ = static_cast<std::uintptr_t>(s);
}

Listener::~Listener() {
  std::uintptr_t s = socket_.exchange(kNoSocket);
  if (s != kNoSocket) ::closesocket(socketOf(s));
}

std::uint16_t Listener::port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(socketOf(socket_.load()), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

std::optional<AcceptedSocket> Listener::accept(AcceptFailure& why) {
  sockaddr_in peer{};
  int len = sizeof peer;
  std::uintptr_t listening = socket_.load();
  SOCKET s = shut_.load() || listening == kNoSocket
                 ? INVALID_SOCKET
                 : ::accept(socketOf(listening), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    if (shut_.load())
      why = AcceptFailure::shut;
    else if (err == WSAECONNRESET || err == WSAEINTR || err == WSAENETDOWN)
      why = AcceptFailure::peerGone;
    else
      why = AcceptFailure::outOfResources;
    return std::nullopt;
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return AcceptedSocket{static_cast<std::uintptr_t>(s), text};
}

bool Listener::waitForData(std::uintptr_t connection, std::chrono::milliseconds limit) const {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socketOf(connection), &readable);
  std::uintptr_t listening = socket_.load();
  if (!shut_.load() && listening != kNoSocket) FD_SET(socketOf(listening), &readable);
  long us = static_cast<long>(std::chrono::microseconds(limit).count());
  timeval wait{us / 1000000, us % 1000000};
  return ::select(0, &readable, nullptr, nullptr, &wait) > 0 &&
         FD_ISSET(socketOf(connection), &readable);
}

void Listener::shutdown() {
  if (shut_.exchange(true)) return;
  // A blocked accept ends only when its socket is closed.
  std::uintptr_t s = socket_.exchange(kNoSocket);
  if (s != kNoSocket) ::closesocket(socketOf(s));
}

std::size_t receiveNow(std::uintptr_t socket, char* buffer, std::size_t size) {
  int n = ::recv(socketOf(socket), buffer, static_cast<int>(size), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::size_t> sendNow(std::uintptr_t socket, std::string_view bytes) {
  int n = ::send(socketOf(socket), bytes.data(),
                 static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
  if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
  if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return std::nullopt;
}

void closeSocket(std::uintptr_t socket) {
  ::closesocket(socketOf(socket));
}

}  // namespace qvx::platform
