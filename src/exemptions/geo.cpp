#include "exemptions/geo.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "exemptions/exemptions.h"
#include "platform/files.h"
#include "platform/https.h"
#include "settings/config.h"
#include "settings/version.h"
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
  if (!cc->empty() && *cc != "CN" && !countryCN(*cc).empty()) country = countryCN(*cc);
  std::vector<std::string> parts;
  if (!country.empty()) parts.push_back(country);
  bool chinese = equalFoldAscii(*cc, "CN") || received->find("中国") != std::string::npos;
  if (chinese) {
    if (!province->empty() && *province != country) parts.push_back(*province);
    if (!city->empty() && *city != *province && *city != country) parts.push_back(*city);
  } else if (!city->empty() && *city != *province) {
    parts.push_back(*city);
  } else if (!province->empty() && *province != country) {
    parts.push_back(*province);
  }
  std::string region;
  for (size_t i = 0; i < parts.size(); ++i) region += (i ? " " : "") + parts[i];
  return region.size() <= kMaxRegionBytes ? region : "";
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

namespace {

// The entries of geo.cache in the order written, each address once with its last region,
// the last kMaxGeoEntries addresses at most.
std::vector<std::pair<std::string, std::string>> geoCacheEntries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto& line : splitAll(text, '\n')) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0 || line.size() - tab - 1 > kMaxRegionBytes) continue;
    lines.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < kMaxGeoEntries; ++it)
    if (seen.insert(it->first).second) entries.push_back(std::move(*it));
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace

std::map<std::string, std::string> decodeGeoCache(std::string_view text) {
  std::map<std::string, std::string> regions;
  for (auto& [ip, region] : geoCacheEntries(text)) regions[ip] = std::move(region);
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

void GeoCache::loadOnce() {
  if (loaded_) return;
  loaded_ = true;
  auto text = platform::readFile(geoCachePath());
  if (!text) return;
  for (auto& [ip, region] : geoCacheEntries(*text)) {
    order_.push_back(ip);
    regions_[ip] = std::move(region);
  }
}

void GeoCache::saveIfChanged() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!changed_) return;
    changed_ = false;
    text = encodeGeoCache(regions_);
  }
  // A failed write is tried again after the next new region.
  if (!platform::writeFileAtomic(geoCachePath(), text, false)) {
    std::lock_guard lock(mu_);
    changed_ = true;
  }
}

std::optional<std::string> GeoCache::knownLocked(const std::string& ip) {
  loadOnce();
  if (auto it = regions_.find(ip); it != regions_.end()) return it->second;
  if (auto retry = retryAt_.find(ip);
      retry != retryAt_.end() && retry->second > clock_.unixMillis())
    return "";
  return std::nullopt;
}

void GeoCache::rememberLocked(const std::string& ip, const std::string& region) {
  if (region.empty()) {
    // Failures are few unless an attack spreads over many sources: the ones due again go
    // first, and all of them if that is not enough.
    if (retryAt_.size() >= kMaxGeoEntries) {
      const int64_t now = clock_.unixMillis();
      std::erase_if(retryAt_, [now](const auto& entry) { return entry.second <= now; });
      if (retryAt_.size() >= kMaxGeoEntries) retryAt_.clear();
    }
    retryAt_[ip] = clock_.unixMillis() + kRetryMillis;
    return;
  }
  retryAt_.erase(ip);
  if (regions_.emplace(ip, region).second) {
    order_.push_back(ip);
    while (order_.size() > kMaxGeoEntries) {
      regions_.erase(order_.front());
      order_.pop_front();
    }
  } else {
    regions_[ip] = region;
  }
  changed_ = true;
}

std::string GeoCache::regionOf(const std::string& ip) {
  {
    std::lock_guard lock(mu_);
    if (auto known = knownLocked(ip)) return *known;
  }
  std::string region = fetch_(ip);
  std::lock_guard lock(mu_);
  rememberLocked(ip, region);
  return region;
}

std::set<std::string> GeoCache::lookUpAll(const std::vector<std::string>& ips, std::stop_token stop,
                                          std::chrono::milliseconds budget) {
  std::vector<std::string> asked;
  {
    std::set<std::string_view> seen;
    std::lock_guard lock(mu_);
    for (const auto& ip : ips)
      if (!knownLocked(ip) && seen.insert(ip).second) asked.push_back(ip);
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::atomic<size_t> next{0};
  std::vector<char> done(asked.size(), 0);
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < std::min(asked.size(), kParallelLookups); ++w)
      workers.emplace_back([&] {
        for (;;) {
          if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return;
          size_t i = next++;
          if (i >= asked.size()) return;
          regionOf(asked[i]);
          done[i] = 1;
        }
      });
  }
  std::set<std::string> unasked;
  for (size_t i = 0; i < asked.size(); ++i)
    if (!done[i]) unasked.insert(asked[i]);
  return unasked;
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
