#pragma once
// IPv6 networks as the auto-ban side bans them: a rotating attacker's addresses share one.
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// The network of that prefix length holding the IPv6 address, in canonical text
// ("2001:db8:1:2::/64"); nullopt for IPv4 (an IPv4-mapped address included), text that is
// no address, or a length outside 1 to 127.
std::optional<std::string> v6NetworkOf(std::string_view address, int prefixLength);

// An IPv6 network in exactly the canonical text v6NetworkOf writes, of length 32 to 127:
// the only network text the agent bans with a rule of its own.
bool canonicalV6Network(std::string_view text);

// Whether the network text (any "address/length") holds the address.
bool networkHolds(std::string_view network, std::string_view address);

}  // namespace qvx
