#include "reports/fwlog_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "exemptions/exemptions.h"
#include "platform/shared_file.h"
#include "settings/config.h"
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

namespace {

// Eight bytes at a time, as a 64-bit word with the first byte lowest.
static_assert(std::endian::native == std::endian::little);
constexpr uint64_t kEach = 0x0101010101010101ULL;  // times a byte value: that byte eight times
constexpr uint64_t kHigh = kEach * 0x80, kLow7 = kEach * 0x7F;

// The high bit of each byte that is zero (exact: nothing carries between the bytes).
uint64_t zeroBytes(uint64_t x) {
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}
// The high bit of each ASCII byte below 0x21 (blanks and control characters).
uint64_t belowBang(uint64_t x) {
  return ~(((x & kLow7) + kEach * 0x5F) | x) & kHigh;
}
// The high bits of the eight bytes as bits 0 to 7.
uint64_t packHighBits(uint64_t m) {
  return ((m >> 7) * 0x0102040810204080ULL) >> 56;
}

// The field edges of a line of up to 256 bytes whose only white space is the blank (0x20),
// from a bitmap of its blanks, into `out` (room for 258); their number, or 0 for any other
// line. The line starts and ends within a field, so the edges alternate start, end, ...,
// start, and the line's end closes the last field.
size_t blankEdges(std::string_view line, uint32_t* out) {
  const size_t len = line.size();
  if (len > 256) return 0;
  uint64_t blanks[4] = {}, other = 0;
  size_t i = 0;
  auto take = [&](uint64_t x) {
    uint64_t space = zeroBytes(x ^ (kEach * ' '));
    other |= (x & kHigh) | (belowBang(x) ^ space);  // a byte above 0x7F, a tab, a control
    blanks[i / 64] |= packHighBits(space) << (i % 64);
  };
  for (; i + 8 <= len; i += 8) {
    uint64_t x;
    std::memcpy(&x, line.data() + i, 8);
    take(x);
  }
  if (i < len) {
    uint64_t x = kEach * 'x';  // bytes past the end: not blank
    std::memcpy(&x, line.data() + i, len - i);
    take(x);
  }
  if (other) return 0;
  size_t n = 0;
  uint64_t before = 1;  // what precedes the line counts as blank
  for (size_t w = 0; w * 64 < len; ++w) {
    uint64_t changes = blanks[w] ^ ((blanks[w] << 1) | before);
    before = blanks[w] >> 63;
    for (; changes; changes &= changes - 1)
      out[n++] = uint32_t(w * 64 + size_t(std::countr_zero(changes)));
  }
  out[n++] = uint32_t(len);
  return n;
}

}  // namespace

LogFields::LogFields() : edges_(258) {}

bool LogFields::split(std::string_view line) {
  edgeCount_ = 0;
  line_ = trimSpace(line);
  if (line_.empty() || line_.front() == '#') return false;
  // A log of several MiB is split line by line: records, ASCII with single blanks between
  // their fields, go through a bitmap of their blanks, any other line the general rule.
  edgeCount_ = blankEdges(line_, edges_.data());
  if (edgeCount_ > 0) return true;
  auto fields = splitFields(line_);
  if (edges_.size() < 2 * fields.size()) edges_.resize(2 * fields.size());
  for (std::string_view f : fields) {
    edges_[edgeCount_++] = uint32_t(f.data() - line_.data());
    edges_[edgeCount_++] = uint32_t(f.data() + f.size() - line_.data());
  }
  return true;
}

void FwLogRecord::copyDateTime(std::string& out) const {
  std::string_view date = fields[0], time = fields[1];
  // Usually the two stand one blank apart in the line: one copy.
  if (time.data() == date.data() + date.size() + 1 && date.data()[date.size()] == ' ') {
    out.assign(date.data(), date.size() + 1 + time.size());
    return;
  }
  out.assign(date);
  out += ' ';
  out.append(time);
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
