#include "rdp/port.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "exec/native.h"
#include "util/format.h"

namespace qvx {

namespace {

// The length of the run of ASCII white space at the start.
size_t blanks(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && std::string_view(" \t\n\v\f\r").find(s[n]) != std::string_view::npos) ++n;
  return n;
}

// The hexadecimal digits of the first "PortNumber<white space>REG_DWORD<white space>0x<digits>".
// Scanned by hand: a backtracking regular expression recursed once per character and ran
// out of stack on a long run of blanks or digits.
std::optional<std::string_view> portValueDigits(std::string_view s) {
  static constexpr std::string_view kName = "PortNumber", kType = "REG_DWORD";
  for (size_t at = s.find(kName); at != std::string_view::npos; at = s.find(kName, at + 1)) {
    std::string_view rest = s.substr(at + kName.size());
    size_t n = blanks(rest);
    if (n == 0 || !rest.substr(n).starts_with(kType)) continue;
    rest.remove_prefix(n + kType.size());
    n = blanks(rest);
    if (n == 0 || !rest.substr(n).starts_with("0x")) continue;
    rest.remove_prefix(n + 2);
    size_t digits = 0;
    while (digits < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[digits])))
      ++digits;
    if (digits > 0) return rest.substr(0, digits);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> readRdpPort(std::string_view regOutput) {
  auto found = portValueDigits(regOutput);
  if (!found) return std::nullopt;
  std::string_view digits = *found;
  size_t start = digits.find_first_not_of('0');
  if (start == std::string_view::npos) return 0;
  if (digits.size() - start > 8) return std::nullopt;
  uint64_t v = std::stoull(std::string(digits.substr(start)), nullptr, 16);
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

int parseRdpPort(std::string_view regOutput) {
  return readRdpPort(regOutput).value_or(kDefaultRdpPort);
}

int rdpPortGet() {
  return parseRdpPort(runNative("reg", {"query", std::string(kRdpTcpKey), "/v", "PortNumber"}));
}

Result<int> rdpPortRead() {
  std::string out = runNative("reg", {"query", std::string(kRdpTcpKey), "/v", "PortNumber"});
  auto port = readRdpPort(out);
  if (port && *port >= 1 && *port <= 65535) return *port;
  return Error{strf("读不到远程桌面端口(注册表 PortNumber): %.160s", out.empty() ? "无输出" : out)};
}

}  // namespace qvx
