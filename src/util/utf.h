#pragma once
// UTF-8 <-> UTF-16 conversion; unpaired surrogates and ill-formed UTF-8 (bad bytes,
// overlong forms, encoded surrogates, values past U+10FFFF) become U+FFFD.
#include <string>
#include <string_view>

namespace qvx {

std::string utf16ToUtf8(std::u16string_view s);
std::u16string utf8ToUtf16(std::string_view s);

// Whether the text is well-formed UTF-8.
bool validUtf8(std::string_view s);
// The text with each ill-formed sequence replaced by U+FFFD, the rest kept byte for byte.
std::string repairUtf8(std::string_view s);

// The UTF-16 text of a fixed-size buffer up to its first zero unit (or the whole
// buffer when there is none), as UTF-8.
std::string utf16ToString(const char16_t* buffer, size_t units);

}  // namespace qvx
