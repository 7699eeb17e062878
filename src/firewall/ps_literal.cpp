/*
 * Quotes text for use inside PowerShell source. psNamePattern escapes the wildcards first and then
 * hands the result to psLiteral, so the quoting encloses the finished pattern.
 */
#include "firewall/ps_literal.h"

namespace qvx {

namespace {
// U+2018, U+2019, U+201A and U+201B in UTF-8: E2 80 98..9B.
bool typographicQuoteAt(std::string_view s, size_t i) {
  // The casts matter where char is signed. A sequence cut off at the end of the text is copied
  // unchanged.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}
}  // namespace

std::string psLiteral(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (typographicQuoteAt(text, i)) {
      std::string_view q = text.substr(i, 3);
      out.append(q).append(q);
      // With the loop's own step this passes all three bytes of the quote.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

std::string psNamePattern(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    // For example, a*b gains a backtick before the star; single quotes keep that backtick literal
    // until the name is matched.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') escaped += '`';
    escaped += c;
  }
  return psLiteral(escaped);
}

}  // namespace qvx
