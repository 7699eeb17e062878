/*
 * Turns a source address into a short region text and tests that text against the whitelist's
 * words. GeoCache::regionOf answers from memory, filled from the cache file at its first call, and
 * otherwise runs the fetcher, by default an HTTPS request whose JSON body regionFromAnswer reduces
 * to one line. An empty string stands for an unknown region at each step, so a failed lookup ends
 * as no match. The maps are shared between threads under the cache's mutex.
 */
#include "autoban/geo.h"

#include "autoban/exemptions.h"
#include "core/config.h"
#include "core/version.h"
#include "platform/files.h"
#include "platform/https.h"
#include "util/https_url.h"
#include "util/json.h"
#include "util/text.h"

namespace qvx {

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(5);
constexpr size_t kMaxAnswer = 65536;
constexpr int64_t kRetryMillis = 10 * 60 * 1000;
constexpr std::string_view kIntranet = "内网";

// A member of the answer's data; nullopt when it is there but not text.
std::optional<std::string> textMember(const Json& data, const char* name) {
  auto it = data.find(name);
  // An absent or null member counts as empty text, so an answer without a city still gives its
  // country; a number or an object here makes the whole answer unusable.
  if (it == data.end() || it->is_null()) return "";
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string countryCN(std::string_view code) {
  static const std::map<std::string, std::string> kNames = {
      {"CN", "中国"},       {"HK", "中国香港"}, {"TW", "中国台湾"}, {"MO", "中国澳门"},
      {"US", "美国"},       {"JP", "日本"},     {"KR", "韩国"},     {"SG", "新加坡"},
      {"MY", "马来西亚"},   {"VN", "越南"},     {"TH", "泰国"},     {"PH", "菲律宾"},
      {"ID", "印度尼西亚"}, {"IN", "印度"},     {"RU", "俄罗斯"},   {"DE", "德国"},
      {"FR", "法国"},       {"GB", "英国"},     {"NL", "荷兰"},     {"BR", "巴西"},
      {"CA", "加拿大"},     {"AU", "澳大利亚"}, {"TR", "土耳其"},   {"IR", "伊朗"}};
  std::string upper(code);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto it = kNames.find(upper);
  return it == kNames.end() ? "" : it->second;
}

std::string regionFromAnswer(std::string_view body) {
  auto answer = parseJson(body);
  if (!answer || !answer->is_object()) return "";
  auto code = answer->find("code");
  if (code == answer->end() || !code->is_number_integer() || code->get<int64_t>() != 200) return "";
  auto dataIt = answer->find("data");
  Json data = dataIt != answer->end() && dataIt->is_object() ? *dataIt : Json::object();
  if (dataIt != answer->end() && !dataIt->is_object() && !dataIt->is_null()) return "";
  auto cc = textMember(data, "country_code"), received = textMember(data, "country");
  auto province = textMember(data, "province"), city = textMember(data, "city");
  if (!cc || !received || !province || !city) return "";

  std::string country = *received;
  // A listed code other than "CN" replaces the country name received, so "US" gives "美国" whatever
  // language the answer used; an unlisted code keeps the name as it came.
  if (!cc->empty() && *cc != "CN" && !countryCN(*cc).empty()) country = countryCN(*cc);
  std::vector<std::string> parts;
  if (!country.empty()) parts.push_back(country);
  // Tested on the name as received, not on its replacement: code "HK" with the name "Hong Kong"
  // gets "中国香港" as its country but still takes the branch that adds one place.
  bool chinese = equalFoldAscii(*cc, "CN") || received->find("中国") != std::string::npos;
  if (chinese) {
    if (!province->empty() && *province != country) parts.push_back(*province);
    if (!city->empty() && *city != *province && *city != country) parts.push_back(*city);
  } else if (!city->empty() && *city != *province) {
    // One place is enough in this branch, the city first: "California" and "Los Angeles" give "美国
    // Los Angeles", and an empty city falls back to the province.
    parts.push_back(*city);
  } else if (!province->empty() && *province != country) {
    parts.push_back(*province);
  }
  std::string region;
  for (size_t i = 0; i < parts.size(); ++i) region += (i ? " " : "") + parts[i];
  return region;
}

std::string geoFetchFrom(const std::string& origin, const std::string& ip) {
  // The address is percent-encoded: text from an event log cannot change the request.
  auto r = platform::httpsGet(origin + "/ipdb?ip=" + percentEncode(ip), kLookupLimit, kMaxAnswer);
  if (!r || r.value().status != 200) return "";
  return regionFromAnswer(r.value().body);
}

std::string geoFetch(const std::string& ip) {
  return geoFetchFrom(std::string(geoOrigin), ip);
}

std::map<std::string, std::string> decodeGeoCache(std::string_view text) {
  std::map<std::string, std::string> regions;
  for (auto& line : splitAll(text, '\n')) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    // Split at the first tab, so a region may itself hold tabs; that is why encodeGeoCache refuses
    // a tab in the address alone.
    regions[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return regions;
}

std::string encodeGeoCache(const std::map<std::string, std::string>& regions) {
  std::string text;
  for (const auto& [ip, region] : regions) {
    // An entry that would not read back as itself (a line break or a trailing carriage
    // return in the text, a tab in the address) would split into other entries.
    bool oneLine = ip.find_first_of("\t\r\n") == std::string::npos &&
                   region.find_first_of("\r\n") == std::string::npos;
    if (!ip.empty() && oneLine && !region.empty() && region != kIntranet)
      text += ip + "\t" + region + "\n";
  }
  return text;
}

std::filesystem::path geoCachePath() {
  return dataDir() / "geo.cache";
}

GeoCache::GeoCache(const Clock& clock, Fetcher fetch) : clock_(clock), fetch_(std::move(fetch)) {}

// Needs mu_ held. It replaces regions_ whole, so regionOf calls it before storing anything there.
// The flag is set before the read: a file that cannot be read is tried once and the cache starts
// empty.
void GeoCache::loadOnce() {
  if (loaded_) return;
  loaded_ = true;
  auto text = platform::readFile(geoCachePath());
  if (text) regions_ = decodeGeoCache(*text);
}

// Needs mu_ held. A failed write is ignored: memory keeps the regions, and the next successful
// lookup writes the whole map again.
void GeoCache::save() {
  (void)platform::writeFileAtomic(geoCachePath(), encodeGeoCache(regions_), false);
}

std::string GeoCache::regionOf(const std::string& ip) {
  {
    std::lock_guard lock(mu_);
    loadOnce();
    auto it = regions_.find(ip);
    if (it != regions_.end() && !it->second.empty()) return it->second;
    auto retry = retryAt_.find(ip);
    // A failure recorded at t is answered with "" until t + 600,000 ms, when the address is
    // fetched again. An empty region read from the file has no retry time, so it is fetched at
    // once.
    if (it != regions_.end() && retry != retryAt_.end() && retry->second > clock_.unixMillis())
      return "";
  }
  std::string region = fetch_(ip);
  std::lock_guard lock(mu_);
  regions_[ip] = region;
  if (region.empty())
    retryAt_[ip] = clock_.unixMillis() + kRetryMillis;
  else
    save();
  return region;
}

GeoCache& geoCache() {
  static GeoCache cache;
  return cache;
}

std::string geoRegionOf(const std::string& ip) {
  return geoCache().regionOf(ip);
}

bool regionMatches(std::string_view region, const std::vector<std::string>& words) {
  if (region.empty() || region == kIntranet) return false;
  for (const auto& entry : words) {
    // A blank entry is skipped because an empty word would be found in every region. The match is
    // a plain substring, so "中国" also matches "中国香港".
    std::string_view word = trimSpace(entry);
    if (!word.empty() && region.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool geoWhitelisted(std::string_view ip, GeoCache& cache) {
  Config cfg = loadConfig();
  if (!cfg.banGeoWhitelist || cfg.banGeoWhitelist->empty() || ip.empty() || isPrivateIP(ip))
    return false;
  return regionMatches(cache.regionOf(std::string(ip)), *cfg.banGeoWhitelist);
}

}  // namespace qvx
