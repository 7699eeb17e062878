#include "address/non_public.h"

#include <cstdint>
#include <initializer_list>

namespace qvx {

namespace {

struct Prefix {
  std::initializer_list<uint8_t> bytes;  // the network's leading bytes
  int length;                            // in bits
};

bool inPrefix(const AddrValue& a, const Prefix& p) {
  int bit = 0;
  for (uint8_t want : p.bytes) {
    int bits = p.length - bit < 8 ? p.length - bit : 8;
    if (bits <= 0) break;
    // The low byte of 0xFF00 >> bits has its top bits set. For 172.16/12 the second byte has bits
    // = 4, so the mask is 0xF0 and 172.16 to 172.31 match.
    uint8_t mask = static_cast<uint8_t>(0xFF00 >> bits);
    if ((a.bytes[bit / 8] & mask) != (want & mask)) return false;
    bit += 8;
  }
  return true;
}

bool inAny(const AddrValue& a, std::initializer_list<Prefix> prefixes) {
  for (const auto& p : prefixes)
    if (inPrefix(a, p)) return true;
  return false;
}

}  // namespace

bool isNonPublic(const AddrValue& address) {
  AddrValue a = mappedToV4(address);
  if (a.size == 4)
    return inAny(a, {{{0}, 8},
                     {{10}, 8},
                     {{100, 64}, 10},
                     {{127}, 8},
                     {{169, 254}, 16},
                     {{172, 16}, 12},
                     {{192, 168}, 16},
                     {{224}, 4},
                     {{240}, 4}});
  bool unspecifiedOrLoopback = true;
  for (size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) unspecifiedOrLoopback = false;
  // With the first 15 bytes zero, a last byte of 0 is :: and 1 is ::1.
  if (unspecifiedOrLoopback && a.bytes[15] <= 1) return true;
  return inAny(a, {{{0xfe, 0x80}, 10}, {{0xfc}, 7}, {{0xff}, 8}});
}

}  // namespace qvx
