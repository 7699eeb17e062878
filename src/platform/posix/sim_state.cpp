#include "platform/posix/sim_state.h"

#include <cstdlib>

namespace qvx::platform {

std::filesystem::path simStateDir() {
  const char* v = std::getenv("WINSIM_STATE");
  if (v && *v) return v;
  return std::filesystem::temp_directory_path() / "winsim";
}

}  // namespace qvx::platform
