#include "control/request.h"

#include "platform/crypto.h"
#include "util/hex.h"
#include "util/text.h"

namespace qvx {

const std::string_view kReplyNoOutput = R"j({"ok":false,"error":"agent 无输出(内部异常)"})j";
const std::string_view kReplyCaughtFault = R"j({"ok":false,"error":"agent 内部错误(已捕获)"})j";
const std::string_view kReplyEncodeFailure = R"j({"ok":false,"error":"序列化失败"})j";

namespace {

// raw is a member of an accepted object: a string literal, or another kind of value.
bool takeString(std::string_view raw, std::string& out) {
  if (raw == "null") return true;
  if (raw.empty() || raw.front() != '"') return false;
  out = decodeStringLiteral(raw);
  return true;
}

bool takeInt64(std::string_view raw, int64_t& out) {
  if (raw == "null") return true;
  // Only an integer literal fits: no fraction, no exponent.
  if (raw.find_first_of(".eE") != std::string_view::npos) return false;
  long long n;
  if (!parseInt64(raw, n)) return false;
  out = n;
  return true;
}

}  // namespace

std::optional<ReqMsg> parseReqMsg(std::string_view line) {
  auto members = rawObjectMembers(line);
  if (!members) return std::nullopt;
  ReqMsg m;
  for (const auto& [key, raw] : *members) {
    std::string k = toLowerAscii(key);
    bool ok = true;
    if (k == "cmd")
      ok = takeString(raw, m.cmd);
    else if (k == "ts")
      ok = takeInt64(raw, m.ts);
    else if (k == "nonce")
      ok = takeString(raw, m.nonce);
    else if (k == "args")
      m.args = std::string(raw);
    else if (k == "hmac")
      ok = takeString(raw, m.hmac);
    if (!ok) return std::nullopt;
  }
  return m;
}

std::string argsText(std::string_view rawArgs) {
  if (rawArgs.empty()) return "{}";
  return compactJson(rawArgs).value_or("{}");
}

std::string hmacInput(int64_t ts, std::string_view nonce, std::string_view cmd,
                      std::string_view rawArgs) {
  std::string s = std::to_string(ts);
  s += '\n';
  s += nonce;
  s += '\n';
  s += cmd;
  s += '\n';
  s += argsText(rawArgs);
  return s;
}

std::string signRequest(std::string_view token, int64_t ts, std::string_view nonce,
                        std::string_view cmd, std::string_view rawArgs) {
  return toHex(platform::hmacSha256(token, hmacInput(ts, nonce, cmd, rawArgs)));
}

bool hmacEqual(std::string_view token, std::string_view cmd, int64_t ts, std::string_view nonce,
               std::string_view rawArgs, std::string_view hmac) {
  std::string want = signRequest(token, ts, nonce, cmd, rawArgs);
  std::string got = toLowerAscii(hmac);
  if (want.size() != got.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  return diff == 0;
}

std::string encodeRequestLine(std::string_view token, std::string_view cmd, int64_t ts,
                              std::string_view nonce, std::string_view rawArgs) {
  std::string args = argsText(rawArgs);
  std::string line = "{\"cmd\":" + dumpCompact(Json(std::string(cmd))) +
                     ",\"ts\":" + std::to_string(ts) +
                     ",\"nonce\":" + dumpCompact(Json(std::string(nonce))) + ",\"args\":" + args +
                     ",\"hmac\":\"" + signRequest(token, ts, nonce, cmd, args) + "\"}\n";
  return line;
}

std::string okReply(const Json& data) {
  return "{\"ok\":true,\"data\":" + dumpCompact(data) + "}";
}

std::string errorReply(std::string_view message) {
  if (message.empty()) return "{\"ok\":false}";
  return "{\"ok\":false,\"error\":" + dumpCompact(Json(std::string(message))) + "}";
}

}  // namespace qvx
