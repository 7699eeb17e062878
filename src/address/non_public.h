#pragma once
// Addresses that are never a remote attacker on the internet: the host itself, private
// and special-purpose networks, multicast and broadcast.
#include "address/ip_text.h"

namespace qvx {

// Unspecified (0.0.0.0/8, ::), loopback (127/8, ::1), private (10/8, 172.16/12,
// 192.168/16), shared (100.64/10), link-local (169.254/16, fe80::/10), unique-local
// (fc00::/7), multicast (224/4, ff00::/8) and reserved and broadcast (240/4). An
// IPv4-mapped address is judged by its IPv4 address.
bool isNonPublic(const AddrValue& address);

}  // namespace qvx
