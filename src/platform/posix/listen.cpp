#include "platform/listen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvx::platform {

namespace {
constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(-1);

int fdOf(std::uintptr_t socket) {
  return static_cast<int>(socket);
}
}  // namespace

Listener::Listener(std::uint16_t port, std::error_code& ec) : socket_(kNoSocket) {
  ec.clear();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ec.assign(errno, std::system_category());
    ::close(fd);
    return;
  }
  socket_ = static_cast<std::uintptr_t>(fd);
}

Listener::~Listener() {
  std::uintptr_t s = socket_.exchange(kNoSocket);
  if (s != kNoSocket) ::close(fdOf(s));
}

std::uint16_t Listener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fdOf(socket_.load()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::optional<AcceptedSocket> Listener::accept(AcceptFailure& why) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = shut_.load() ? -1
                        : ::accept4(fdOf(socket_.load()), reinterpret_cast<sockaddr*>(&peer), &len,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (shut_.load())
      why = AcceptFailure::shut;
    else if (err == ECONNABORTED || err == EINTR || err == EPROTO || err == EPERM ||
             err == ENETDOWN || err == ENETUNREACH || err == EHOSTDOWN || err == EHOSTUNREACH ||
             err == ENONET || err == ENOPROTOOPT || err == EOPNOTSUPP)
      why = AcceptFailure::peerGone;  // the errors accept(2) passes on from the connection
    else
      why = AcceptFailure::outOfResources;
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return AcceptedSocket{static_cast<std::uintptr_t>(fd), text};
}

bool Listener::waitForData(std::uintptr_t connection, std::chrono::milliseconds limit) const {
  pollfd watched[2] = {{fdOf(connection), POLLIN, 0}, {fdOf(socket_.load()), POLLIN, 0}};
  int ready = ::poll(watched, shut_.load() ? 1 : 2, static_cast<int>(limit.count()));
  return ready > 0 && watched[0].revents != 0;
}

void Listener::shutdown() {
  if (shut_.exchange(true)) return;
  // Shutting a listening socket down refuses new connections and wakes a blocked accept;
  // the descriptor itself is closed by the destructor, after the accepting thread left.
  ::shutdown(fdOf(socket_.load()), SHUT_RDWR);
}

std::size_t receiveNow(std::uintptr_t socket, char* buffer, std::size_t size) {
  ssize_t n = ::recv(fdOf(socket), buffer, size, MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::optional<std::size_t> sendNow(std::uintptr_t socket, std::string_view bytes) {
  ssize_t n = ::send(fdOf(socket), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::nullopt;
}

void closeSocket(std::uintptr_t socket) {
  ::close(fdOf(socket));
}

}  // namespace qvx::platform
