#pragma once
// The bans the agent imposed on its own, each with the moment it ends, in bans.json of
// the data directory.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace qvx {

struct BanEntry {
  std::string ip;     // as handed to fwBan, not normalised
  int64_t until = 0;  // Unix seconds
  bool operator==(const BanEntry&) const = default;
};

// Guards every read-modify-write of the store; loadBans and saveBans do not take it. Not
// re-entrant.
std::mutex& banStoreMutex();

// The entries in the order they were added; empty when the file is missing or unreadable,
// is not JSON or is null. An entry whose "ip" is not text is skipped; a missing "ip"
// reads as "" and a missing or non-numeric "until" as 0.
std::vector<BanEntry> loadBans();
// The store as read, or nullopt when the file is missing or unreadable; a file that holds
// no array of bans is an empty store.
std::optional<std::vector<BanEntry>> readBanStore();
// The store for a change (under the lock, followed by saveBans). A file that does not parse
// (cut short by an unclean shutdown, say) is kept as bans.json.bad, and the bans the firewall
// still holds, its rules "RdpBlock-" + an address, take its place, each ending banMinutes
// after now, so that none of them is left to last for ever. nullopt when the damaged file
// cannot be kept or the rules cannot be listed: the caller then leaves the store as it is.
// rebuilt, when given, tells whether the store came from the rules.
std::optional<std::vector<BanEntry>> loadBansToChange(int64_t now, bool* rebuilt = nullptr);
// Replaces the file atomically with the compact array.
Status saveBans(const std::vector<BanEntry>& bans);

// Whether an entry is for exactly that address.
bool storeHolds(const std::vector<BanEntry>& bans, std::string_view ip);

// The store's text: a compact array of {"ip", "until"} in that member order. Decoding gives
// nullopt for a text that is neither such an array nor null (an empty store).
std::string encodeBans(const std::vector<BanEntry>& bans);
std::optional<std::vector<BanEntry>> decodeBans(std::string_view text);

// The bans of the rules "RdpBlock-" + address of a ban-rule listing (rows with "name"),
// each once, in listing order, ending at until.
std::vector<BanEntry> bansFromRules(const Json& rows, int64_t until);

// Drops every entry of exactly that address, under the lock; the file is rewritten even
// when nothing was dropped.
void removeBan(const std::string& ip);

}  // namespace qvx
