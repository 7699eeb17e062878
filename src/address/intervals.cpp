/*
 * Turns address texts into inclusive intervals, and compares, prints and inverts them. Parsing
 * goes through parseAddress and parseNetwork, after which a network is widened to its first and
 * last address. The complement handles IPv4 and IPv6 separately, turning addresses into 128-bit
 * numbers to find the gaps and back into text to report them. Comparisons take the byte size into
 * account, because 4-byte and 16-byte values count as different families.
 */
#include "address/intervals.h"

#include <algorithm>

namespace qvx {

namespace {

// lo of a network: the address with its host bits cleared; hi: with them set.
Ival networkInterval(const AddrValue& address, int length) {
  Ival iv{address, address};
  for (size_t i = 0; i < address.size; ++i) {
    int bits = std::clamp(length - static_cast<int>(i) * 8, 0, 8);
    auto mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
    iv.lo.bytes[i] = static_cast<uint8_t>(address.bytes[i] & mask);
    iv.hi.bytes[i] = static_cast<uint8_t>(iv.lo.bytes[i] | static_cast<uint8_t>(~mask));
  }
  return iv;
}

// Addresses as numbers for sorting and stepping, and back.
using Number = unsigned __int128;

Number toNumber(const AddrValue& v) {
  Number n = 0;
  for (size_t i = 0; i < v.size; ++i) n = n << 8 | v.bytes[i];
  return n;
}

AddrValue fromNumber(Number n, uint8_t size) {
  AddrValue v;
  v.size = size;
  for (size_t i = size; i-- > 0; n >>= 8) v.bytes[i] = static_cast<uint8_t>(n & 0xFF);
  return v;
}

void appendRange(std::vector<std::string>& out, Number lo, Number hi, uint8_t size) {
  out.push_back(ivalString(fromNumber(lo, size), fromNumber(hi, size)));
}

// The gaps between the intervals of one family, from the all-zero to the all-ones address.
using Spans = std::vector<std::pair<Number, Number>>;

void complementOf(Spans& spans, uint8_t size, std::vector<std::string>& out) {
  const Number top = size == 4 ? Number(0xFFFFFFFFu) : ~Number(0);
  std::sort(spans.begin(), spans.end());
  // cur: the first address not yet covered or emitted; covered up to the top ends the walk.
  Number cur = 0;
  for (const auto& [lo, hi] : spans) {
    if (lo > cur) appendRange(out, cur, lo - 1, size);
    if (hi >= cur) {
      // Leaves before hi + 1 is computed, which for IPv6 would wrap to zero and report the whole
      // space as a gap.
      if (hi == top) return;
      cur = hi + 1;
    }
  }
  appendRange(out, cur, top, size);
}

// A contiguous dotted mask as a prefix length.
std::optional<int> maskLength(std::string_view mask) {
  auto m = parseIPv4(mask);
  if (!m) return std::nullopt;
  uint32_t bits =
      static_cast<uint32_t>(m->bytes[0]) << 24 | m->bytes[1] << 16 | m->bytes[2] << 8 | m->bytes[3];
  int length = 0;
  while (length < 32 && (bits & (0x80000000u >> length))) ++length;
  uint32_t expected = length == 0 ? 0 : 0xFFFFFFFFu << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

}  // namespace

std::optional<Ival> ipInterval(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    auto a = parseAddress(entry);
    if (!a) return std::nullopt;
    AddrValue v = mappedToV4(a->value);
    return Ival{v, v};
  }
  auto n = parseNetwork(entry);
  if (!n) return std::nullopt;
  return networkInterval(n->address.value, n->length);
}

std::string ivalString(const AddrValue& lo, const AddrValue& hi) {
  char buf[2 * kMaxAddrText + 1];
  char* end = writeAddrText(buf, lo);
  if (lo != hi) {
    *end++ = '-';
    end = writeAddrText(end, hi);
  }
  return std::string(buf, end);
}

// A family without a valid entry comes out as one range over its whole space, so an empty list
// yields two ranges.
std::vector<std::string> complementRanges(const std::vector<std::string>& entries) {
  Spans v4, v6;
  for (const auto& e : entries)
    if (auto iv = ipInterval(e))
      (iv->lo.size == 4 ? v4 : v6).emplace_back(toNumber(iv->lo), toNumber(iv->hi));
  std::vector<std::string> out;
  complementOf(v4, 4, out);
  complementOf(v6, 16, out);
  return out;
}

std::optional<Ival> readBackInterval(std::string_view element) {
  if (auto iv = ipInterval(element)) return iv;
  size_t slash = element.find('/');
  if (slash != std::string_view::npos) {
    auto address = parseIPv4(element.substr(0, slash));
    auto length = maskLength(element.substr(slash + 1));
    if (!address || !length) return std::nullopt;
    return networkInterval(*address, *length);
  }
  size_t dash = element.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto lo = ipInterval(element.substr(0, dash)), hi = ipInterval(element.substr(dash + 1));
  // Text with a slash has returned by now, so each side is a single address and its lo is the
  // address itself.
  if (!lo || !hi || lo->lo.size != hi->lo.size || hi->lo < lo->lo) return std::nullopt;
  return Ival{lo->lo, hi->lo};
}

bool sameAddresses(const Ival& a, const Ival& b) {
  if (a.lo.size == b.lo.size) return a == b;
  return mappedToV6(a.lo) == mappedToV6(b.lo) && mappedToV6(a.hi) == mappedToV6(b.hi);
}

bool overlaps(const Ival& a, const Ival& b) {
  return a.lo.size == b.lo.size && a.lo <= b.hi && b.lo <= a.hi;
}

bool covers(const Ival& range, const AddrValue& address) {
  AddrValue a = range.lo.size == 16 ? mappedToV6(address) : address;
  return a.size == range.lo.size && range.lo <= a && a <= range.hi;
}

}  // namespace qvx
