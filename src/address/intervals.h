#pragma once
// Address entries as inclusive intervals, and the complement of an allowed set over the
// IPv4 and IPv6 spaces as the range texts a firewall rule takes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/ip_text.h"

namespace qvx {

// An inclusive interval; lo and hi have the same size and lo <= hi.
struct Ival {
  AddrValue lo, hi;
  bool operator==(const Ival&) const = default;
};

// The interval of an address entry, or nullopt when it is not one. A single address is
// IPv4 (4 bytes) when dotted or IPv4-mapped; a network is IPv4 only when its address is
// dotted. Host bits of a network are ignored.
std::optional<Ival> ipInterval(std::string_view entry);

// The address alone when lo equals hi, else "lo-hi" (see addrText).
std::string ivalString(const AddrValue& lo, const AddrValue& hi);

// Every address outside the valid entries, as range texts: the gaps between the merged
// intervals in ascending order, IPv4 before IPv6. Invalid entries are skipped.
std::vector<std::string> complementRanges(const std::vector<std::string>& entries);

// The interval of one remote-address element as the firewall prints it back: an address
// entry, an IPv4 network with a dotted mask ("10.0.0.0/255.0.0.0") or a range "lo-hi" of
// one family (a range of IPv4-mapped addresses counts as IPv4). nullopt for anything else
// (keywords, "Any").
std::optional<Ival> readBackInterval(std::string_view element);

// Whether two intervals denote the same addresses; an IPv4 interval equals the interval of
// its IPv4-mapped addresses.
bool sameAddresses(const Ival& a, const Ival& b);
// Whether two intervals of the same size share an address.
bool overlaps(const Ival& a, const Ival& b);
// Whether the interval holds the address; an IPv4 address lies in an interval of IPv4-mapped
// addresses that holds its mapped form.
bool covers(const Ival& range, const AddrValue& address);

}  // namespace qvx
