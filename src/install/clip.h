#pragma once
#include <string>

namespace qvx {

// Puts text on the Windows clipboard through the system's clip tool; true when it ran
// and exited with status 0.
bool copyClip(const std::string& text);

}  // namespace qvx
