/*
 * Sends one signed command over a single TCP exchange and returns the raw reply, and builds the
 * complete reply texts that a test compares with it.
 */
#include "e2e/signed_call.h"

#include <gtest/gtest.h>

#include "control/request.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"

namespace qvx::test {

std::string signedCall(int port, const std::string& token, const std::string& cmd,
                       const std::string& args, std::chrono::milliseconds deadline) {
  std::string line = encodeRequestLine(token, cmd, systemClock().unixSeconds(), randHex(16), args);
  auto r = tcpExchange(strf("127.0.0.1:%d", port), line, std::chrono::seconds(5), deadline);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : "";
}

std::string okReply(const std::string& dataJson) {
  return R"({"ok":true,"data":)" + dataJson + "}";
}

std::string errorReplyText(const std::string& message) {
  // Going through Json escapes quotes and backslashes in the message, whereas okReply inserts its
  // argument as it stands and needs finished JSON.
  return R"({"ok":false,"error":)" + dumpCompact(Json(message)) + "}";
}

}  // namespace qvx::test
