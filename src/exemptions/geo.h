#pragma once
// The region of a source address, from a region-lookup service over HTTPS, cached in
// memory and in geo.cache of the data directory; and the region whitelist built on it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace qvx {

// The Chinese name of a two-letter country code (any case), or "".
std::string countryCN(std::string_view code);

// The longest region text kept; a longer one is no region anyone names.
inline constexpr size_t kMaxRegionBytes = 256;
// The most regions kept in memory and in geo.cache; the oldest go first.
inline constexpr size_t kMaxGeoEntries = 20000;

// The region text of a service answer ("中国 广东 深圳", "美国 Los Angeles"), or "" when
// the answer does not parse, its code is not 200 or the text is longer than
// kMaxRegionBytes.
std::string regionFromAnswer(std::string_view body);

// One lookup of the address at the service's origin (5 s at most); "" on any failure.
std::string geoFetchFrom(const std::string& origin, const std::string& ip);
// geoFetchFrom with the origin this build was made for.
std::string geoFetch(const std::string& ip);

std::filesystem::path geoCachePath();

// geo.cache: one "address<TAB>region" line per known region. Lines without a tab before
// the region and regions longer than kMaxRegionBytes are skipped, a later line for an
// address wins, and of more than kMaxGeoEntries addresses the last ones written stay.
std::map<std::string, std::string> decodeGeoCache(std::string_view text);
// The known regions as that text; failures ("") and "内网" are left out, and so is an
// entry that would not read back as itself.
std::string encodeGeoCache(const std::map<std::string, std::string>& regions);

// Regions known so far: answers are kept (the newest kMaxGeoEntries) for the life of the
// process and in the cache file, failures are asked again no sooner than 10 minutes later.
// Thread-safe; the network is never asked while the lock is held.
class GeoCache {
 public:
  using Fetcher = std::function<std::string(const std::string& ip)>;
  explicit GeoCache(const Clock& clock = systemClock(), Fetcher fetch = geoFetch);
  std::string regionOf(const std::string& ip);
  // Looks up, kParallelLookups at a time, the addresses whose region regionOf would ask
  // for; no lookup starts after the budget or once stop is requested. The addresses left
  // unasked come back.
  static constexpr size_t kParallelLookups = 8;
  std::set<std::string> lookUpAll(const std::vector<std::string>& ips, std::stop_token stop,
                                  std::chrono::milliseconds budget);
  // Writes geo.cache when a region was added since it was last written.
  void saveIfChanged();

 private:
  void loadOnce();  // the cache file, at the first lookup
  // The known region, "" for a failure not to be asked again yet, nullopt when the
  // network is to be asked. Under the lock.
  std::optional<std::string> knownLocked(const std::string& ip);
  void rememberLocked(const std::string& ip, const std::string& region);

  const Clock& clock_;
  Fetcher fetch_;
  std::mutex mu_;
  std::map<std::string, std::string> regions_;  // known regions
  std::deque<std::string> order_;               // their addresses, oldest first
  std::map<std::string, int64_t> retryAt_;      // failures: Unix milliseconds
  bool loaded_ = false;
  bool changed_ = false;
};

// The process's cache.
GeoCache& geoCache();
std::string geoRegionOf(const std::string& ip);

// Whether banGeoWhitelist holds a word of the address's region (through that cache).
// Private addresses and an empty list never cause a lookup.
bool geoWhitelisted(std::string_view ip, GeoCache& cache = geoCache());

// Whether one of the words, trimmed, occurs in the region; never for "" or "内网".
bool regionMatches(std::string_view region, const std::vector<std::string>& words);

}  // namespace qvx
