#pragma once
#include <string>

namespace qvx {

// Puts text on the Windows clipboard through "cmd /c clip"; true when that command ran
// and exited with status 0.
bool copyClip(const std::string& text);

}  // namespace qvx
