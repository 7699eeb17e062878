#pragma once
// Where the Linux stand-ins for Windows keep their shared state: the directory named by
// WINSIM_STATE, or "winsim" in the temporary directory.
#include <filesystem>

namespace qvx::platform {

std::filesystem::path simStateDir();

}  // namespace qvx::platform
