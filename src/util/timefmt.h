#pragma once
// Local time as the operator reads it.
#include <cstdint>
#include <string>

namespace qvx {

// "YYYY-MM-DD hh:mm:ss", local time.
std::string formatLocalDateTime(int64_t unixSeconds);

// "hh:mm:ss", local time.
std::string formatLocalTime(int64_t unixSeconds);

}  // namespace qvx
