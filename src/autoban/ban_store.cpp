#include "autoban/ban_store.h"

#include <cmath>

#include "core/config.h"
#include "platform/files.h"
#include "util/json.h"

namespace qvx {

namespace {
std::filesystem::path bansPath() {
  return dataDir() / "bans.json";
}

int64_t untilOf(const Json& v) {
  if (v.is_number_integer())
    return v.is_number_unsigned()
               ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
               : v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}
}  // namespace

std::mutex& banStoreMutex() {
  static std::mutex mu;
  return mu;
}

std::string encodeBans(const std::vector<BanEntry>& bans) {
  auto arr = OrderedJson::array();
  for (const auto& b : bans) {
    OrderedJson e;
    e["ip"] = b.ip;
    e["until"] = b.until;
    arr.push_back(std::move(e));
  }
  return dumpCompact(arr);
}

std::optional<std::vector<BanEntry>> decodeBans(std::string_view text) {
  std::vector<BanEntry> out;
  auto j = parseJson(text);
  if (!j || !j->is_array()) return std::nullopt;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    // One damaged entry is dropped alone, so the next save keeps the others tracked.
    auto ip = e.find("ip");
    if (ip != e.end() && !ip->is_string() && !ip->is_null()) continue;
    auto until = e.find("until");
    out.push_back(BanEntry{ip != e.end() && ip->is_string() ? ip->get<std::string>() : "",
                           until == e.end() ? 0 : untilOf(*until)});
  }
  return out;
}

std::optional<std::vector<BanEntry>> readBanStore() {
  auto text = platform::readFile(bansPath());
  return text ? decodeBans(*text) : std::nullopt;
}

std::vector<BanEntry> loadBans() {
  return readBanStore().value_or(std::vector<BanEntry>{});
}

void saveBans(const std::vector<BanEntry>& bans) {
  (void)platform::writeFileAtomic(bansPath(), encodeBans(bans), false);
}

void removeBan(const std::string& ip) {
  std::lock_guard lock(banStoreMutex());
  std::vector<BanEntry> kept;
  for (auto& b : loadBans())
    if (b.ip != ip) kept.push_back(std::move(b));
  saveBans(kept);
}

}  // namespace qvx
