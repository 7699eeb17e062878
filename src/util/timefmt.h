#pragma once
// Local time as the operator reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// "YYYY-MM-DD hh:mm:ss", local time.
std::string formatLocalDateTime(int64_t unixSeconds);

// "YYYY-MM-DD hh:mm:ss" read as local time, in Unix seconds; nullopt for any other form
// or a field out of range.
std::optional<int64_t> parseLocalDateTime(std::string_view text);

// "hh:mm:ss", local time.
std::string formatLocalTime(int64_t unixSeconds);

}  // namespace qvx
