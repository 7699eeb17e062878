#pragma once
#include <string_view>

namespace qvx {

// Writes one UTF-8 line to standard output and flushes it.
void println(std::string_view line);

}  // namespace qvx
