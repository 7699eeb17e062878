#include "platform/console_text.h"

namespace qvx::platform {

std::string consoleBytesToUtf8(std::string bytes) {
  return bytes;
}

}  // namespace qvx::platform
