#include "rdp/port.h"

#include <cstdint>
#include <regex>
#include <string>

#include "exec/native.h"

namespace qvx {

namespace {
const std::regex& portValuePattern() {
  static const std::regex re(R"(PortNumber\s+REG_DWORD\s+0x([0-9a-fA-F]+))");
  return re;
}
}  // namespace

int parseRdpPort(std::string_view regOutput) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(regOutput.begin(), regOutput.end(), m, portValuePattern()))
    return kDefaultRdpPort;
  std::string digits = m[1].str();
  size_t start = digits.find_first_not_of('0');
  if (start == std::string::npos) return 0;
  if (digits.size() - start > 8) return kDefaultRdpPort;
  uint64_t v = std::stoull(digits.substr(start), nullptr, 16);
  return v > INT32_MAX ? kDefaultRdpPort : static_cast<int>(v);
}

int rdpPortGet() {
  return parseRdpPort(runNative("reg", {"query", std::string(kRdpTcpKey), "/v", "PortNumber"}));
}

}  // namespace qvx
