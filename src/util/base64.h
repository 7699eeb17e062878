#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

std::string base64Encode(std::string_view bytes);

// Standard alphabet with the closing "=" required; nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace qvx
