#include "rdp/intervals.h"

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

AddrValue singleValue(const ParsedAddr& a) {
  if (a.dotted || !isIPv4Mapped(a.value)) return a.value;
  AddrValue v;
  v.size = 4;
  std::copy(a.value.bytes.begin() + 12, a.value.bytes.end(), v.bytes.begin());
  return v;
}

// value + 1; false when it carries out of the first byte (value was all ones).
bool increment(AddrValue& v) {
  for (size_t i = v.size; i-- > 0;)
    if (++v.bytes[i] != 0) return true;
  return false;
}

// value - 1 of a value above zero.
AddrValue decrement(AddrValue v) {
  size_t i = v.size;
  while (i-- > 0 && v.bytes[i] == 0) v.bytes[i] = 0xFF;
  --v.bytes[i];
  return v;
}

AddrValue allOnes(uint8_t size) {
  AddrValue v;
  v.size = size;
  std::fill_n(v.bytes.begin(), size, 0xFF);
  return v;
}

void complementOf(std::vector<Ival>& bucket, uint8_t size, std::vector<std::string>& out) {
  std::sort(bucket.begin(), bucket.end(), [](const Ival& a, const Ival& b) { return a.lo < b.lo; });
  std::vector<Ival> merged;
  for (const Ival& iv : bucket) {
    if (!merged.empty()) {
      Ival& last = merged.back();
      AddrValue next = last.hi;
      if (!increment(next) || iv.lo <= next) {
        if (iv.hi > last.hi) last.hi = iv.hi;
        continue;
      }
    }
    merged.push_back(iv);
  }
  AddrValue cur;
  cur.size = size;
  for (const Ival& iv : merged) {
    if (iv.lo > cur) out.push_back(ivalString(cur, decrement(iv.lo)));
    cur = iv.hi;
    if (!increment(cur)) return;
  }
  out.push_back(ivalString(cur, allOnes(size)));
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
    AddrValue v = singleValue(*a);
    return Ival{v, v};
  }
  auto n = parseNetwork(entry);
  if (!n) return std::nullopt;
  return networkInterval(n->address.value, n->length);
}

std::string ivalString(const AddrValue& lo, const AddrValue& hi) {
  if (lo == hi) return addrText(lo);
  return addrText(lo) + "-" + addrText(hi);
}

std::vector<std::string> complementRanges(const std::vector<std::string>& entries) {
  std::vector<Ival> v4, v6;
  for (const auto& e : entries)
    if (auto iv = ipInterval(e)) (iv->lo.size == 4 ? v4 : v6).push_back(*iv);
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

}  // namespace qvx
