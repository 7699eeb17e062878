#pragma once
// Text helpers over UTF-8 strings.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// True for the code points that count as white space: ASCII blank, tab, CR, LF, VT, FF,
// U+0085, U+00A0 and the Unicode space separators (U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// Removes leading and trailing white space (Unicode, as above).
std::string_view trimSpace(std::string_view s);

// Lower-cases ASCII letters only; other bytes are kept.
std::string toLowerAscii(std::string_view s);

// Compares ignoring ASCII letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Splits at runs of white space, dropping empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// Splits at every separator; empty pieces are kept.
std::vector<std::string> splitAll(std::string_view s, char sep);

// Hashes text for unordered containers keyed by std::string, so that they also find a
// std::string_view without making a string of it (with std::equal_to<> as the key equality).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The items with the separator between them.
std::string joinAll(const std::vector<std::string>& items, std::string_view sep);

// Whether the text holds a control character U+0000..U+001F.
bool hasControlChar(std::string_view s);

// Whether part occurs in s.
bool containsText(std::string_view s, std::string_view part);

// The last line of a program's output, trimmed (the marker a script prints at its end).
std::string_view lastLine(std::string_view out);
// Whether that last line is exactly the marker: a marker inside an error text does not count.
bool lastLineIs(std::string_view out, std::string_view marker);

// Parses a whole decimal integer (optional sign, digits only, no blanks).
bool parseInt64(std::string_view s, long long& out);

}  // namespace qvx
