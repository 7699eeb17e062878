#pragma once
// The region of a source address, from a region-lookup service over HTTPS, cached in
// memory and in geo.cache of the data directory; and the region whitelist built on it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace qvx {

// The Chinese name of a two-letter country code (any case), or "".
std::string countryCN(std::string_view code);

// The region text of a service answer ("中国 广东 深圳", "美国 Los Angeles"), or "" when
// the answer does not parse or its code is not 200.
std::string regionFromAnswer(std::string_view body);

// One lookup of the address at the service's origin (5 s at most); "" on any failure.
std::string geoFetchFrom(const std::string& origin, const std::string& ip);
// geoFetchFrom with the origin this build was made for.
std::string geoFetch(const std::string& ip);

std::filesystem::path geoCachePath();

// geo.cache: one "address<TAB>region" line per known region. Lines without a tab before
// the region are skipped and a later line for an address wins.
std::map<std::string, std::string> decodeGeoCache(std::string_view text);
// The known regions as that text; failures ("") and "内网" are left out, and so is an
// entry that would not read back as itself.
std::string encodeGeoCache(const std::map<std::string, std::string>& regions);

// Regions known so far: answers are kept for the life of the process (and in the cache
// file), failures are asked again no sooner than 10 minutes later. Thread-safe; the
// network is never asked while the lock is held.
class GeoCache {
 public:
  using Fetcher = std::function<std::string(const std::string& ip)>;
  explicit GeoCache(const Clock& clock = systemClock(), Fetcher fetch = geoFetch);
  std::string regionOf(const std::string& ip);

 private:
  void loadOnce();  // the cache file, at the first lookup
  void save();

  const Clock& clock_;
  Fetcher fetch_;
  std::mutex mu_;
  std::map<std::string, std::string> regions_;  // "" for a failed lookup
  std::map<std::string, int64_t> retryAt_;      // Unix milliseconds
  bool loaded_ = false;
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
