#pragma once
// The access limit's record rdp-limit.json, and the reports of setting and lifting the
// limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

struct RdpLimitRec {
  std::vector<std::string> IPs;  // the allowed list, for the record
  std::string IP;                // its rule text, for the record
  int64_t Port = 0;              // the port the limit was applied to
  // The other allow rules the limit switched off, to be switched on when it is lifted.
  std::vector<std::string> Disabled;
  bool operator==(const RdpLimitRec&) const = default;
};

// One compact object: "ips" and "ip" (left out when empty), "port", "disabled" (null
// when empty), in that order.
std::string encodeLimit(const RdpLimitRec& rec);
// The fields that decode; an empty record for text that is not a JSON object.
RdpLimitRec decodeLimit(std::string_view text);

// ProgramData (C:\ProgramData when that is empty), Quorvex, rdp-limit.json.
std::filesystem::path limitPath();
// The record, or an empty one when the file cannot be read.
RdpLimitRec loadLimit();
// Writes the record whole through a temporary file; failures are ignored.
void saveLimit(const RdpLimitRec& rec);

// "白名单已生效: ..." with the count switched off now, the remembered total, the block
// rule's sentence when it was created and a warning for rules still on.
std::string limitReport(const std::vector<std::string>& allowed, int64_t port,
                        size_t switchedOffNow, const std::vector<std::string>& disabled,
                        bool blockCreated, const std::vector<std::string>& notSwitchedOff);
// "已解除限制(...)" with the count restored and a warning for rules that stayed off.
std::string clearReport(const std::vector<std::string>& restored,
                        const std::vector<std::string>& notRestored);

// Names joined by ", ".
std::string joinNames(const std::vector<std::string>& names);

}  // namespace qvx
