#include "install/install_text.h"

#include "util/format.h"
#include "util/text.h"

namespace qvx {

std::string serviceDescription(int64_t port) {
  return strf("Velmora 带宽+安全 Agent —— 监听 %d, 返回带宽/防火墙/封禁控制(HMAC 鉴权)", port);
}

bool auditpolReportsSuccess(std::string_view output) {
  std::string lower = toLowerAscii(output);
  return !output.empty() && lower.find("错误") == std::string::npos &&
         lower.find("error") == std::string::npos;
}

std::string banRowsText(const Json& rows) {
  std::string out = "[";
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (out.size() > 1) out += " ";
      out += "map[";
      bool first = true;
      // Json objects keep their keys sorted.
      for (const auto& [key, value] : row.items()) {
        out += (first ? "" : " ") + key + ":" +
               (value.is_string() ? value.get<std::string>() : dumpCompact(value));
        first = false;
      }
      out += "]";
    }
  }
  return out + "]";
}

}  // namespace qvx
