#include "settings/config.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/files.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf.h"

namespace qvx {

namespace fs = std::filesystem;

namespace {
// Where the data directory is, without making it.
fs::path dataDirUnder(const std::string& programData) {
  return programData.empty() ? fs::path("Quorvex")
                             : platform::pathFromUtf8(programData) / "Quorvex";
}
}  // namespace

fs::path dataDirPath() {
  return dataDirUnder(platform::getEnv("ProgramData").value_or(""));
}

fs::path dataDir() {
  static std::atomic<bool> restricted{false};
  fs::path dir = dataDirPath();
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if ((created || !restricted.exchange(true)) && fs::is_directory(dir, ec))
    platform::makeDirectoryPrivate(dir);
  return dir;
}

fs::path confPath() {
  return dataDir() / "config.json";
}
fs::path tokenFile() {
  return dataDir() / "token.txt";
}

std::string randHex(size_t n) {
  return toHex(platform::randomBytes(n));
}

namespace {

// Each decoder leaves the field alone when the value has another JSON type.
void decodeInt(const Json& v, int64_t& field) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return;
    field = v.get<int64_t>();
  }
}

void decodeBool(const Json& v, bool& field) {
  if (v.is_boolean()) field = v.get<bool>();
}

void decodeOptBool(const Json& v, std::optional<bool>& field) {
  if (v.is_boolean()) field = v.get<bool>();
  if (v.is_null()) field.reset();
}

bool decodeString(const Json& v, std::string& field) {
  if (!v.is_string()) return false;
  field = v.get<std::string>();
  return true;
}

void decodeList(const Json& v, std::optional<std::vector<std::string>>& field) {
  if (v.is_null()) {
    field.reset();
    return;
  }
  if (!v.is_array()) return;
  std::vector<std::string> list;
  for (const auto& item : v) {
    if (!item.is_string()) return;
    list.push_back(item.get<std::string>());
  }
  field = std::move(list);
}

void repair(Config& c) {
  if (c.port == 0) c.port = 12345;
  if (c.threshold < 1) c.threshold = 5;
  if (c.windowMin < 1) c.windowMin = 10;
  if (c.banMinutes < 1) c.banMinutes = 60;
  if (!c.banByFwLog) c.banByFwLog = true;
  if (!c.cumBanEnabled) c.cumBanEnabled = true;
  if (c.cumThreshold < 1) c.cumThreshold = 20;
  if (c.cumWindowHours < 1) c.cumWindowHours = 24;
  if (c.banFactor < 1) c.banFactor = 1;
  if (c.banMaxMinutes < 1) c.banMaxMinutes = 10080;
  if (c.offenderThreshold < 0) c.offenderThreshold = 0;
  if (c.banV6Prefix != 0 && (c.banV6Prefix < 32 || c.banV6Prefix > 127)) c.banV6Prefix = 0;
  if (c.banV6Spread < 2) c.banV6Spread = 3;
}

// The fields a config.json text sets over the defaults, before any repair.
struct Decoded {
  Config config;
  bool hasToken = false;  // the text held a string token
};

Decoded decodeFields(const std::optional<std::string>& text) {
  Decoded d;
  Config& c = d.config;
  std::optional<Json> doc;
  // A legacy editor may have saved one value in the system code page: that value reads
  // with replacement characters and the others are kept.
  if (text) doc = parseJson(validUtf8(*text) ? *text : repairUtf8(*text));
  if (doc && doc->is_object()) {
    // Keys match without regard to ASCII letter case; a later duplicate wins.
    for (const auto& [key, v] : doc->items()) {
      std::string k = toLowerAscii(key);
      if (k == "port")
        decodeInt(v, c.port);
      else if (k == "token")
        d.hasToken = decodeString(v, c.token) || d.hasToken;
      else if (k == "allowedips")
        decodeList(v, c.allowedIPs);
      else if (k == "banwhitelist")
        decodeList(v, c.banWhitelist);
      else if (k == "bangeowhitelist")
        decodeList(v, c.banGeoWhitelist);
      else if (k == "banbyfwlog")
        decodeOptBool(v, c.banByFwLog);
      else if (k == "cumbanenabled")
        decodeOptBool(v, c.cumBanEnabled);
      else if (k == "cumthreshold")
        decodeInt(v, c.cumThreshold);
      else if (k == "cumwindowhours")
        decodeInt(v, c.cumWindowHours);
      else if (k == "allowlegacybw")
        decodeBool(v, c.allowLegacyBW);
      else if (k == "selfupdatehours")
        decodeInt(v, c.selfUpdateHours);
      else if (k == "autobanenabled")
        decodeBool(v, c.autoBanEnabled);
      else if (k == "threshold")
        decodeInt(v, c.threshold);
      else if (k == "windowmin")
        decodeInt(v, c.windowMin);
      else if (k == "banminutes")
        decodeInt(v, c.banMinutes);
      else if (k == "banfactor")
        decodeInt(v, c.banFactor);
      else if (k == "banmaxminutes")
        decodeInt(v, c.banMaxMinutes);
      else if (k == "offenderthreshold")
        decodeInt(v, c.offenderThreshold);
      else if (k == "banv6prefix")
        decodeInt(v, c.banV6Prefix);
      else if (k == "banv6spread")
        decodeInt(v, c.banV6Spread);
    }
  }
  return d;
}

// A missing token is drawn anew on every load until one is saved.
Config finish(Decoded d) {
  if (!d.hasToken) d.config.token = randHex(16);
  repair(d.config);
  return std::move(d.config);
}

// Every request reads the settings, and decoding the file costs more than answering most
// requests: the decoded fields are kept while the file's stamp stays the same. A file
// written in the last two seconds is read again every time, since a second write within
// one tick of the file times could leave the stamp as it was.
constexpr int64_t kSettledMillis = 2000;
struct DecodedCache {
  std::mutex mu;
  // The data directory can move with ProgramData; the path is built again only then.
  std::optional<std::string> programData;
  fs::path path;
  std::optional<platform::FileStamp> stamp;
  Decoded fields;
  bool read = false;  // `fields` came from the file
};
DecodedCache& decodedCache() {
  static DecodedCache cache;
  return cache;
}

}  // namespace

Config decodeConfig(const std::optional<std::string>& text) {
  return finish(decodeFields(text));
}

Config loadConfig() {
  // The settings file exists when its stamp is cached, and so does its directory: the
  // check that makes the directory is left to a load that reads the file.
  auto programData = platform::getEnv("ProgramData");
  auto& cache = decodedCache();
  std::unique_lock lock(cache.mu);
  if (programData != cache.programData || cache.path.empty()) {
    cache.programData = std::move(programData);
    cache.path = dataDirUnder(cache.programData.value_or("")) / "config.json";
    cache.stamp.reset();
    cache.read = false;
  }
  auto stamp = platform::fileStamp(cache.path);
  if (stamp && stamp == cache.stamp) {
    Decoded fields = cache.fields;
    lock.unlock();
    return finish(std::move(fields));
  }
  (void)dataDir();
  // Stamped before reading: a change during the read shows as a new stamp next time.
  auto text = platform::readFile(cache.path);
  if (!text && stamp && cache.read) {
    // The file is there but could not be read (no descriptor left, a writer holding it):
    // the last reading stands rather than the defaults and a new token.
    Decoded fields = cache.fields;
    lock.unlock();
    return finish(std::move(fields));
  }
  Decoded fields = decodeFields(text);
  bool settled = stamp && systemClock().unixMillis() - stamp->modified >= kSettledMillis;
  cache.stamp = text && settled ? stamp : std::nullopt;
  cache.fields = fields;
  cache.read = text.has_value();
  lock.unlock();
  return finish(std::move(fields));
}

std::string encodeConfig(const Config& c) {
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? OrderedJson(*l) : OrderedJson(nullptr);
  };
  auto optBool = [](const std::optional<bool>& b) {
    return b ? OrderedJson(*b) : OrderedJson(nullptr);
  };
  OrderedJson j;
  j["port"] = c.port;
  j["token"] = c.token;
  j["allowedIPs"] = list(c.allowedIPs);
  j["banWhitelist"] = list(c.banWhitelist);
  j["banGeoWhitelist"] = list(c.banGeoWhitelist);
  j["banByFwLog"] = optBool(c.banByFwLog);
  j["cumBanEnabled"] = optBool(c.cumBanEnabled);
  j["cumThreshold"] = c.cumThreshold;
  j["cumWindowHours"] = c.cumWindowHours;
  j["allowLegacyBW"] = c.allowLegacyBW;
  j["selfUpdateHours"] = c.selfUpdateHours;
  j["autoBanEnabled"] = c.autoBanEnabled;
  j["threshold"] = c.threshold;
  j["windowMin"] = c.windowMin;
  j["banMinutes"] = c.banMinutes;
  j["banFactor"] = c.banFactor;
  j["banMaxMinutes"] = c.banMaxMinutes;
  j["offenderThreshold"] = c.offenderThreshold;
  j["banV6Prefix"] = c.banV6Prefix;
  j["banV6Spread"] = c.banV6Spread;
  return dumpIndented(j);
}

Status saveConfig(const Config& config) {
  auto& cache = decodedCache();
  std::lock_guard lock(cache.mu);
  // Two saves of the same size can fall within one tick of the file times.
  cache.stamp.reset();
  // A file that could not be read at all held the operator's settings in some form: it
  // is kept beside the new one rather than lost.
  fs::path path = confPath();
  if (auto old = platform::readFile(path); old && !trimSpace(*old).empty()) {
    auto doc = parseJson(repairUtf8(*old));
    if (!doc || !doc->is_object())
      (void)platform::writeFileAtomic(path.parent_path() / "config.json.bad", *old, true);
  }
  if (Status written = platform::writeFileAtomic(path, encodeConfig(config), true); !written)
    return Error{"保存失败: " + written.error()};
  return {};
}

void writeTokenFile(const std::string& token) {
  (void)platform::writeFileAtomic(tokenFile(), token + "\r\n", true);
}

}  // namespace qvx
