#include "platform/listen.h"

#include <sys/socket.h>

namespace qvx::platform {

void prepareListenSocket(std::uintptr_t nativeSocket) {
  int one = 1;
  ::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace qvx::platform
