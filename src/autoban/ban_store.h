#pragma once
// The bans the agent imposed on its own, each with the moment it ends, in bans.json of
// the data directory.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The store as read, or nullopt when the file is missing or unreadable or holds no array.
std::optional<std::vector<BanEntry>> readBanStore();
// Replaces the file atomically with the compact array; failures are ignored.
void saveBans(const std::vector<BanEntry>& bans);

// The store's text: a compact array of {"ip", "until"} in that member order.
std::string encodeBans(const std::vector<BanEntry>& bans);
std::optional<std::vector<BanEntry>> decodeBans(std::string_view text);

// Drops every entry of exactly that address, under the lock; the file is rewritten even
// when nothing was dropped.
void removeBan(const std::string& ip);

}  // namespace qvx
