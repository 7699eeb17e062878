#include "platform/console_text.h"

namespace qvx::platform {

std::optional<std::string> consoleBytesToUtf8(std::string_view bytes) {
  return std::string(bytes);
}

}  // namespace qvx::platform
