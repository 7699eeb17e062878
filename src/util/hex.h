#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// Lower-case hexadecimal form of bytes.
std::string toHex(std::string_view bytes);

// The bytes of hexadecimal text in either case; nullopt for an odd length or another
// character.
std::optional<std::string> fromHex(std::string_view text);

}  // namespace qvx
