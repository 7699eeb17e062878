#pragma once
// How individual commands read and check their arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include "control/args.h"

namespace qvx {

// fw.ban's "port" text as a decimal integer; 0 when it is empty or not an integer.
int64_t banPortArg(std::string_view text);

// fw.ban's answer: "已封 <ip>" for all ports, "已封 <ip> (仅远程端口 <port>)" otherwise.
std::string banReplyText(const std::string& ip, int64_t port);

// fw.allow's port text: 1 to 40 bytes of digits, "-" and ",".
bool allowPortTextValid(std::string_view text);

// rdp.limit.set's list text: "ips", or "ip" when "ips" is blank and "ip" is not; untrimmed.
std::string rdpLimitListText(const ValueArgs& args);

}  // namespace qvx
