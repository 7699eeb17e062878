#pragma once
// The wire envelope of the control protocol: the signed request and the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qvx {

struct ReqMsg {
  std::string cmd;
  int64_t ts = 0;
  std::string nonce;
  std::string args;  // raw JSON text as sent; empty when absent
  std::string hmac;
};

// Decodes one request line. Keys match without regard to ASCII letter case and unknown
// keys are ignored; a value of the wrong JSON type, or a line that is not a JSON object,
// gives nullopt. A null value leaves the field empty.
std::optional<ReqMsg> parseReqMsg(std::string_view line);

// The arguments text that is signed and sent: "{}" for absent or empty arguments,
// otherwise the compacted raw text ("{}" when it does not compact).
std::string argsText(std::string_view rawArgs);

// The signature input: ts, nonce, cmd and the arguments text joined by line feeds.
std::string hmacInput(int64_t ts, std::string_view nonce, std::string_view cmd,
                      std::string_view rawArgs);

// The request signature: HMAC-SHA256 of the signature input, lower-case hex.
std::string signRequest(std::string_view token, int64_t ts, std::string_view nonce,
                        std::string_view cmd, std::string_view rawArgs);

// Recomputes the signature and compares it with the received one in constant time,
// ignoring letter case.
bool hmacEqual(std::string_view token, std::string_view cmd, int64_t ts, std::string_view nonce,
               std::string_view rawArgs, std::string_view hmac);

// One compact request line with its trailing line feed, keys cmd, ts, nonce, args, hmac.
std::string encodeRequestLine(std::string_view token, std::string_view cmd, int64_t ts,
                              std::string_view nonce, std::string_view rawArgs);

// Replies, compact, keys ok, data, error in that order.
std::string okReply(const Json& data);
std::string errorReply(std::string_view message);

// The fixed replies written without the encoder.
extern const std::string_view kReplyNoOutput;       // "agent 无输出(内部异常)"
extern const std::string_view kReplyCaughtFault;    // "agent 内部错误(已捕获)"
extern const std::string_view kReplyEncodeFailure;  // "序列化失败"

}  // namespace qvx
