#pragma once
// The agent's settings, read from config.json on every use and written back whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace qvx {

struct Config {
  int64_t port = 12345;
  std::string token;
  // nullopt is an unset list (written as null), distinct from an empty one.
  std::optional<std::vector<std::string>> allowedIPs;
  std::optional<std::vector<std::string>> banWhitelist;
  std::optional<std::vector<std::string>> banGeoWhitelist;
  std::optional<bool> banByFwLog;  // absent counts as true
  std::optional<bool> cumBanEnabled;
  int64_t cumThreshold = 20;
  int64_t cumWindowHours = 24;
  bool allowLegacyBW = false;
  int64_t selfUpdateHours = 0;
  bool autoBanEnabled = false;
  int64_t threshold = 5;
  int64_t windowMin = 10;
  int64_t banMinutes = 60;
  // Repeat offenders: the n-th ban of a source lasts banMinutes × banFactor^(n-1), at most
  // banMaxMinutes (never less than banMinutes); 1 keeps every ban as long as the first.
  int64_t banFactor = 1;
  int64_t banMaxMinutes = 10080;
  // A source banned before is banned again at this many failures in the short window; 0
  // keeps the threshold for everyone.
  int64_t offenderThreshold = 0;
  // IPv6 networks of this prefix length (32 to 127; 0 is off) are banned as one rule once
  // banV6Spread of their addresses are banned within the short window.
  int64_t banV6Prefix = 0;
  int64_t banV6Spread = 3;
};

// The data directory: $ProgramData/Quorvex (or "Quorvex" when ProgramData is unset),
// created with missing parents on every call and restricted to private access when
// this process first sees it. Creation failures are ignored.
std::filesystem::path dataDir();
// Where the data directory is, without making it.
std::filesystem::path dataDirPath();
std::filesystem::path confPath();
std::filesystem::path tokenFile();

// Decodes a config.json text over the defaults and repairs the result. A text that is
// not valid JSON gives the defaults; a field of the wrong type keeps its default.
Config decodeConfig(const std::optional<std::string>& text);

// Reads config.json afresh; never fails.
Config loadConfig();

// The record as config.json holds it: two-space indent, every key in field order.
std::string encodeConfig(const Config& config);

// Replaces config.json atomically with private access. Fails with "保存失败: " and the
// system's reason; the old file stays.
Status saveConfig(const Config& config);

// Writes the token and CR LF to token.txt with private access; failures are ignored.
void writeTokenFile(const std::string& token);

// n random bytes as 2n lower-case hexadecimal characters.
std::string randHex(size_t n);

}  // namespace qvx
