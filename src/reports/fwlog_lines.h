#pragma once
// How lines of the firewall log (pfirewall.log) are read: the column map of the
// "#Fields:" header, records split into fields, which records count as inbound, and which
// source addresses are of no interest.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/text.h"

namespace qvx {

struct Config;
namespace platform {
class SharedReadFile;
}

// Positions of the named columns among the fields of a record. Date, time and action are
// always fields 0, 1 and 2. Without a direction column the last field of a line serves.
struct FwLogColumns {
  int protocol = 3;
  int src = 4;
  int dst = 5;
  int dport = 7;
  int direction = -1;
  bool operator==(const FwLogColumns&) const = default;
  // The largest position a record must reach (direction aside, which falls back).
  int widest() const;
};

// The map of the first "#Fields:" line within the text (the file's first bytes); the
// default map without one, or when source and destination would share a position.
FwLogColumns fwLogColumns(std::string_view head);
// fwLogColumns of the first 4096 bytes of the file, whatever has been read from it.
FwLogColumns fwLogHeader(const platform::SharedReadFile& file);

// The fields of one log line: the line split at runs of white space, kept as the edges of
// its fields within the line (no copies). One object serves line after line.
class LogFields {
 public:
  LogFields();
  // False for a line that is blank or a "#" header line.
  bool split(std::string_view line);
  size_t size() const { return edgeCount_ / 2; }
  std::string_view operator[](size_t i) const {
    return line_.substr(edges_[2 * i], edges_[2 * i + 1] - edges_[2 * i]);
  }
  std::string_view back() const { return (*this)[size() - 1]; }

 private:
  std::string_view line_;
  std::vector<uint32_t> edges_;  // start and end of each field; only the first edgeCount_ hold
  size_t edgeCount_ = 0;
};

// The fields of one record, read through a column map.
struct FwLogRecord {
  const LogFields& fields;
  const FwLogColumns& cols;

  // Long enough for every column the readers use.
  bool complete() const { return int(fields.size()) > cols.widest(); }
  // Sets out to fields 0 and 1 joined by one blank (reusing its storage).
  void copyDateTime(std::string& out) const;
  std::string_view action() const { return fields[2]; }
  std::string_view protocol() const { return fields[size_t(cols.protocol)]; }
  std::string_view src() const { return fields[size_t(cols.src)]; }
  std::string_view dst() const { return fields[size_t(cols.dst)]; }
  std::string_view dport() const { return fields[size_t(cols.dport)]; }
  // The direction column when there is one and the line reaches it, else the last field.
  std::string_view direction() const;
  // Complete, TCP or UDP, and received.
  bool inbound() const;
  // The port filter (port below 1: every port) and the drop-only filter.
  bool passes(std::string_view portText, bool dropOnly) const;
};

// Sources of no interest: empty or 0.0.0.0, every IPv6 address, loopback, link-local,
// the private ranges, the multicast prefixes 224. and 239., and 255.
bool noiseIP(std::string_view ip);

// The server's own addresses: destinations seen in inbound records.
using OwnAddresses = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Which sources are left out of every report: the server's own addresses, noise addresses,
// and those the settings whitelist (read once, when the object is made).
class SourceExclusion {
 public:
  explicit SourceExclusion(const OwnAddresses& own);
  ~SourceExclusion();
  bool excluded(const std::string& ip) const;

 private:
  const OwnAddresses& own_;
  std::unique_ptr<const Config> settings_;
};

// The port filter's text: the port in decimal, or "" for every port.
std::string portFilterText(int64_t port);

}  // namespace qvx
