#pragma once
// Addresses as byte strings and their text forms: dotted decimal IPv4, the IPv6 forms of
// RFC 4291 on input and the canonical form of RFC 5952 on output.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6 (the bytes after size
// stay zero). Values of one size compare as unsigned numbers.
struct AddrValue {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;
  auto operator<=>(const AddrValue&) const = default;
};

// One address as written: its value, and whether it was dotted decimal (a 4-byte value)
// rather than IPv6 text.
struct ParsedAddr {
  AddrValue value;
  bool dotted = false;
};

// Four decimal fields 0 to 255 without leading zeros.
std::optional<AddrValue> parseIPv4(std::string_view text);
// Hexadecimal groups of one to four digits, at most one "::" standing for at least one
// zero group, and optionally a dotted IPv4 tail; no zone suffix.
std::optional<AddrValue> parseIPv6(std::string_view text);
// Either of the two.
std::optional<ParsedAddr> parseAddress(std::string_view text);

// A network "address/length": the length is 0 to 32 after a dotted address and 0 to 128
// after IPv6 text, in decimal without leading zeros.
struct ParsedNetwork {
  ParsedAddr address;
  int length = 0;
};
std::optional<ParsedNetwork> parseNetwork(std::string_view text);

// ::ffff:a.b.c.d.
bool isIPv4Mapped(const AddrValue& v);
// A source address as the agent counts, exempts and bans it: an IPv4-mapped address (the
// form Windows writes IPv4 sources of logon events in, "::ffff:a.b.c.d" in any letter case)
// as its dotted IPv4 text, so that it is the address a rule for IPv4 traffic names; any
// other text as it is.
std::string unmappedIPv4(std::string_view text);
// The 16-byte IPv4-mapped form of a 4-byte value; other values unchanged.
AddrValue mappedToV6(const AddrValue& v);
// The 4-byte value of an IPv4-mapped value; other values unchanged.
AddrValue mappedToV4(const AddrValue& v);

// Dotted decimal for 4 bytes; "::ffff:" and the dotted IPv4 part for an IPv4-mapped
// 16-byte value; RFC 5952 otherwise (lower case, no leading zeros, the first longest run
// of two or more zero groups as "::").
std::string addrText(const AddrValue& v);
// The longest addrText: eight groups of four digits and seven colons.
inline constexpr size_t kMaxAddrText = 39;
// Writes addrText at p (room for kMaxAddrText characters) and returns the end.
char* writeAddrText(char* p, const AddrValue& v);

}  // namespace qvx
