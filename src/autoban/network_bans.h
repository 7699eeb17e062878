#pragma once
// Rotating IPv6 attackers: when enough addresses of one network have been banned within the
// short window, the network is banned as one rule and the single bans it covers are lifted.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "autoban/ban_store.h"
#include "autoban/offenders.h"
#include "settings/config.h"

namespace qvx {

// The networks of banV6Prefix whose stored single-address bans, made within the short
// window (by the offender history), number banV6Spread or more: each with those addresses.
// None while banV6Prefix is 0.
std::map<std::string, std::vector<std::string>> networksReached(const std::vector<BanEntry>& store,
                                                                const Config& cfg, int64_t now,
                                                                OffenderHistory& history);

// Bans each network reached that is neither banned nor exempt as a whole, on the port of
// the single bans, then lifts the single bans it covers once its rule is confirmed. The
// networks banned now come back.
std::vector<std::string> banNetworks(const Config& cfg, int64_t port, int64_t now);

}  // namespace qvx
