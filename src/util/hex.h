#pragma once
#include <string>
#include <string_view>

namespace qvx {

// Lower-case hexadecimal form of bytes.
std::string toHex(std::string_view bytes);

}  // namespace qvx
