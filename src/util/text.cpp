#include "util/text.h"

#include <charconv>

namespace qvx {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes the code point that starts at s[i]; returns its byte length (1 for bad bytes).
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// Length of the white-space code point that ends at s[end-1], or 0.
size_t spaceEndingAt(std::string_view s, size_t end) {
  size_t start = end;
  for (size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  char32_t cp;
  size_t len = decodeAt(s, start, cp);
  return start + len == end && isUnicodeSpace(cp) ? len : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // An ASCII byte decides at once; only multi-byte characters are decoded.
  auto asciiSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0;
  while (b < s.size()) {
    auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      ++b;
      continue;
    }
    char32_t cp;
    size_t len = decodeAt(s, b, cp);
    if (!isUnicodeSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      --e;
      continue;
    }
    size_t len = spaceEndingAt(s, e);
    if (len == 0) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decodeAt(s, i, cp);
    if (isUnicodeSpace(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

bool containsText(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool hasControlChar(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

std::string_view lastLine(std::string_view out) {
  out = trimSpace(out);
  size_t nl = out.rfind('\n');
  return trimSpace(nl == std::string_view::npos ? out : out.substr(nl + 1));
}

bool lastLineIs(std::string_view out, std::string_view marker) {
  return lastLine(out) == marker;
}

bool parseInt64(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t skip = s[0] == '+' ? 1 : 0;
  auto [p, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && (skip == 0 || s.size() > 1) &&
         !(skip == 1 && s[1] == '-');
}

std::string joinAll(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace qvx
