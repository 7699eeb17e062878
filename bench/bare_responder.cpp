#include "bare_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "responder.h"

namespace bench {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Reads until a line feed, the end of stream or the line limit.
void readLine(int fd) {
  static char buffer[kMaxLine];
  size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n <= 0) return;
    if (std::memchr(buffer + have, '\n', static_cast<size_t>(n))) return;
    have += static_cast<size_t>(n);
  }
}

}  // namespace

int runBareResponder(int port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::printf("error %s\n", std::strerror(errno));
    std::fflush(stdout);
    return 1;
  }
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // The end of standard input (the bench closed it, or ended) stops the server: shutting
  // the listener down wakes the blocked accept.
  std::thread([listener] {
    char sink[256];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    ::shutdown(listener, SHUT_RDWR);
  }).detach();

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return 0;
    }
    readLine(fd);
    ssize_t sent = ::write(fd, kResponderReply.data(), kResponderReply.size());
    (void)sent;
    ::close(fd);
  }
}

}  // namespace bench
