#include "control/command_args.h"

#include "util/format.h"
#include "util/text.h"

namespace qvx {

int64_t banPortArg(std::string_view text) {
  long long port = 0;
  return parseInt64(text, port) ? port : 0;
}

std::string banReplyText(const std::string& ip, int64_t port) {
  if (port < 1) return "已封 " + ip;
  return strf("已封 %s (仅远程端口 %d)", ip, port);
}

bool allowPortTextValid(std::string_view text) {
  return !text.empty() && text.size() <= 40 &&
         text.find_first_not_of("0123456789-,") == std::string_view::npos;
}

std::string rdpLimitListText(const ValueArgs& args) {
  std::string ips = args.text("ips", "");
  if (!trimSpace(ips).empty()) return ips;
  std::string ip = args.text("ip", "");
  return trimSpace(ip).empty() ? ips : ip;
}

}  // namespace qvx
