#include "reports/fwlog_lines.h"

#include <algorithm>
#include <map>

#include "autoban/exemptions.h"
#include "core/config.h"
#include "platform/shared_file.h"
#include "util/text.h"

namespace qvx {

int FwLogColumns::widest() const {
  return std::max({2, protocol, src, dst, dport});
}

FwLogColumns fwLogColumns(std::string_view head) {
  const FwLogColumns defaults;
  std::string_view names;
  bool found = false;
  size_t at = 0;
  while (at <= head.size() && !found) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = trimSpace(head.substr(at, end - at));
    if (line.starts_with("#Fields:")) {
      names = trimSpace(line.substr(8));
      found = true;
    }
    at = end + 1;
  }
  if (!found) return defaults;
  // A name given twice takes its last position.
  std::map<std::string, int> position;
  int i = 0;
  for (std::string_view name : splitFields(names)) position[toLowerAscii(name)] = i++;
  auto pick = [&](const char* name, int fallback) {
    auto it = position.find(name);
    return it == position.end() ? fallback : it->second;
  };
  FwLogColumns cols;
  cols.protocol = pick("protocol", defaults.protocol);
  cols.src = pick("src-ip", defaults.src);
  cols.dst = pick("dst-ip", defaults.dst);
  cols.dport = pick("dst-port", defaults.dport);
  cols.direction = pick("direction", pick("path", -1));
  return cols.src == cols.dst ? defaults : cols;
}

FwLogColumns fwLogHeader(const platform::SharedReadFile& file) {
  char buf[4096];
  auto n = file.readAt(0, buf, sizeof buf);
  if (!n || *n == 0) return FwLogColumns{};
  return fwLogColumns(std::string_view(buf, *n));
}

bool splitRecord(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return false;
  // Records are ASCII; a line with other bytes is split by the general rule.
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) {
      fields = splitFields(line);
      return true;
    }
    bool blank = c == ' ' || (c >= '\t' && c <= '\r');
    if (blank && inField) {
      fields.push_back(line.substr(start, i - start));
      inField = false;
    } else if (!blank && !inField) {
      start = i;
      inField = true;
    }
  }
  if (inField) fields.push_back(line.substr(start));
  return true;
}

std::string_view FwLogRecord::direction() const {
  if (cols.direction >= 0 && size_t(cols.direction) < fields.size())
    return fields[size_t(cols.direction)];
  return fields.back();
}

bool FwLogRecord::inbound() const {
  if (!complete()) return false;
  std::string_view proto = protocol();
  return (proto == "TCP" || proto == "UDP") && direction() == "RECEIVE";
}

bool FwLogRecord::passes(std::string_view portText, bool dropOnly) const {
  if (!portText.empty() && dport() != portText) return false;
  return !dropOnly || action() == "DROP";
}

bool noiseIP(std::string_view ip) {
  if (ip.empty() || ip == "0.0.0.0" || ip.find(':') != std::string_view::npos) return true;
  for (std::string_view prefix :
       {"127.", "169.254.", "10.", "192.168.", "224.", "239.", "255.", "fe80:", "ff"})
    if (ip.starts_with(prefix)) return true;
  if (!ip.starts_with("172.")) return false;
  auto parts = splitAll(ip, '.');
  long long second = 0;
  return parts.size() == 4 && parseInt64(parts[1], second) && second >= 16 && second <= 31;
}

SourceExclusion::SourceExclusion(const OwnAddresses& own)
    : own_(own), settings_(std::make_unique<const Config>(loadConfig())) {}

SourceExclusion::~SourceExclusion() = default;

bool SourceExclusion::excluded(const std::string& ip) const {
  return own_.count(ip) || noiseIP(ip) || isWhitelisted(ip, *settings_);
}

std::string portFilterText(int64_t port) {
  return port > 0 ? std::to_string(port) : std::string();
}

}  // namespace qvx
