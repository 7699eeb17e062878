/*
 * Parses IPv4 and IPv6 text into address bytes and writes them back in one canonical form.
 * parseAddress tries the dotted form first and records which form matched, and parseNetwork uses
 * that to limit the prefix length. IPv6 text is cut at "::" into two sides, which parseGroups
 * turns into bytes that are then placed at the two ends of the address. The mapping functions
 * convert between 4-byte addresses and their ::ffff: form, which the writer prints with a dotted
 * tail.
 */
#include "address/ip_text.h"

#include <algorithm>

namespace qvx {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of one to three digits without a leading zero, at most max.
std::optional<int> smallDecimal(std::string_view s, int max) {
  // The length limit comes before the arithmetic, so v stays at 999 or below and cannot overflow.
  // It also means a dotted mask is never taken for a prefix length.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Up to 16 bytes of address, filled from the front.
struct Bytes {
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  bool push(uint8_t v) {
    if (n == b.size()) return false;
    b[n++] = v;
    return true;
  }
};

// The groups of one side of "::": each one to four hex digits, the last one possibly a
// dotted IPv4 part (allowed only where the address ends). Appends bytes.
bool parseGroups(std::string_view side, bool endsAddress, Bytes& out) {
  // An empty side is valid because "::" may open or close the address; "::" alone has two empty
  // sides and gives all zeros.
  if (side.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t colon = side.find(':', start);
    std::string_view group = side.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    bool last = colon == std::string_view::npos;
    if (last && endsAddress && group.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(group);
      if (!v4) return false;
      for (size_t i = 0; i < 4; ++i)
        if (!out.push(v4->bytes[i])) return false;
      return true;
    }
    // A stray single colon, as in "1:2:" or ":1::2", shows up here as an empty group.
    if (group.empty() || group.size() > 4) return false;
    int v = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    if (!out.push(static_cast<uint8_t>(v >> 8)) || !out.push(static_cast<uint8_t>(v & 0xFF)))
      return false;
    if (last) return true;
    start = colon + 1;
  }
}

}  // namespace

std::optional<AddrValue> parseIPv4(std::string_view text) {
  AddrValue v;
  v.size = 4;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth field runs to the end of the text, so anything left over makes it fail:
    // "1.2.3.4.5" ends in the field "4.5", which is not a number.
    size_t dot = i < 3 ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto field = smallDecimal(text.substr(start, dot - start), 255);
    if (!field) return std::nullopt;
    v.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(*field);
    start = dot + 1;
  }
  return v;
}

std::optional<AddrValue> parseIPv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  size_t gap = text.find("::");
  Bytes front, back;
  if (gap == std::string_view::npos) {
    if (!parseGroups(text, true, front) || front.n != 16) return std::nullopt;
  } else {
    std::string_view head = text.substr(0, gap), tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    if (!parseGroups(head, false, front) || !parseGroups(tail, true, back)) return std::nullopt;
    if (front.n + back.n > 14) return std::nullopt;  // "::" is at least one group
  }
  AddrValue v;
  v.size = 16;
  std::copy_n(front.b.begin(), front.n, v.bytes.begin());
  // The back bytes are aligned to the end and the bytes between stay as the gap: "1::2" fills
  // bytes 0 to 1 and 14 to 15.
  std::copy_n(back.b.begin(), back.n, v.bytes.end() - static_cast<long>(back.n));
  return v;
}

std::optional<ParsedAddr> parseAddress(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return ParsedAddr{*v4, true};
  if (auto v6 = parseIPv6(text)) return ParsedAddr{*v6, false};
  return std::nullopt;
}

std::optional<ParsedNetwork> parseNetwork(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto length = smallDecimal(text.substr(slash + 1), address->dotted ? 32 : 128);
  if (!length) return std::nullopt;
  return ParsedNetwork{*address, *length};
}

bool isIPv4Mapped(const AddrValue& v) {
  if (v.size != 16) return false;
  for (size_t i = 0; i < 10; ++i)
    if (v.bytes[i] != 0) return false;
  return v.bytes[10] == 0xFF && v.bytes[11] == 0xFF;
}

std::string unmappedIPv4(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::string(text);
  auto v = parseIPv6(text);
  if (!v || !isIPv4Mapped(*v)) return std::string(text);
  return addrText(mappedToV4(*v));
}

AddrValue mappedToV4(const AddrValue& v) {
  if (!isIPv4Mapped(v)) return v;
  AddrValue v4;
  v4.size = 4;
  std::copy(v.bytes.begin() + 12, v.bytes.end(), v4.bytes.begin());
  return v4;
}

AddrValue mappedToV6(const AddrValue& v) {
  if (v.size != 4) return v;
  AddrValue m;
  m.size = 16;
  m.bytes[10] = m.bytes[11] = 0xFF;
  std::copy(v.bytes.begin(), v.bytes.begin() + 4, m.bytes.begin() + 12);
  return m;
}

namespace {

// Writes the text at p and returns the end; p has room for kMaxAddrText characters.
char* writeDotted(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    // The test is on the whole value, not on the digit, so the middle zero of 205 is written.
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return p;
}

}  // namespace

// Writes no terminating zero; callers build their string from the returned end.
char* writeAddrText(char* p, const AddrValue& v) {
  if (v.size == 4) return writeDotted(p, v.bytes.data());
  if (isIPv4Mapped(v)) {
    for (char c : std::string_view("::ffff:")) *p++ = c;
    return writeDotted(p, v.bytes.data() + 12);
  }
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(v.bytes[2 * i] << 8 | v.bytes[2 * i + 1]);
  // The first longest run of at least two zero groups.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Starting from length 1 leaves a lone zero group written as 0, and the strict comparison
    // keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      *p++ = ':';
      *p++ = ':';
      // Moves to the last group of the run, and the loop's own step then passes it.
      i += bestLen - 1;
      continue;
    }
    // The group right after the run needs no colon, since "::" already ends in one. Without a run
    // the sum is -1 + 1 = 0, which i > 0 has already excluded.
    if (i > 0 && i != bestAt + bestLen) *p++ = ':';
    uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g >> shift) & 0xF;
      // Leading zeros are skipped and later ones kept, so 0x0db8 gives "db8" and 0x1001 gives
      // "1001". The last digit is always written, so a zero group gives "0".
      if (d || started || shift == 0) {
        *p++ = kHex[d];
        started = true;
      }
    }
  }
  return p;
}

std::string addrText(const AddrValue& v) {
  char buf[kMaxAddrText];
  return std::string(buf, writeAddrText(buf, v));
}

}  // namespace qvx
