#include "platform/listen.h"

#include <winsock2.h>

namespace qvx::platform {

void prepareListenSocket(std::uintptr_t nativeSocket) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace qvx::platform
