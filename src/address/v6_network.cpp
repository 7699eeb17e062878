/*
 * Derives the IPv6 network around an address by clearing the bits after the prefix, and checks
 * network text by deriving it again. Membership is decided on numeric intervals instead.
 */
#include "address/v6_network.h"

#include "address/intervals.h"
#include "address/ip_text.h"

namespace qvx {

namespace {
AddrValue masked(AddrValue v, int length) {
  for (int bit = length; bit < 128; ++bit) v.bytes[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  return v;
}
}  // namespace

std::optional<std::string> v6NetworkOf(std::string_view address, int prefixLength) {
  if (prefixLength < 1 || prefixLength > 127) return std::nullopt;
  auto parsed = parseAddress(address);
  if (!parsed || parsed->dotted || isIPv4Mapped(parsed->value)) return std::nullopt;
  return addrText(masked(parsed->value, prefixLength)) + "/" + std::to_string(prefixLength);
}

bool canonicalV6Network(std::string_view text) {
  auto network = parseNetwork(text);
  if (!network || network->address.dotted || network->length < 32 || network->length > 127)
    return false;
  // Rebuilding the text and comparing refuses every other spelling: "2001:DB8::/32" comes back in
  // lower case, and "2001:db8::1/64" comes back without its host bits.
  auto canonical = v6NetworkOf(text.substr(0, text.find('/')), network->length);
  return canonical && *canonical == text;
}

bool networkHolds(std::string_view network, std::string_view address) {
  if (network.find('/') == std::string_view::npos) return false;
  auto range = ipInterval(network);
  auto one = ipInterval(address);
  // lo == hi demands a single address, so a wider range passed as the address is refused even when
  // the network covers it.
  return range && one && one->lo == one->hi && covers(*range, one->lo);
}

}  // namespace qvx
