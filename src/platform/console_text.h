#pragma once
// Console programs print in the console's code page; the agent works in UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace qvx::platform {

// The bytes converted from the console (OEM) code page, or failing that from the system
// ANSI code page, to UTF-8 (Windows); the bytes unchanged (Linux, where tools print
// UTF-8). The bytes unchanged, too, when neither code page converts them.
std::string consoleBytesToUtf8(std::string bytes);

}  // namespace qvx::platform
