#pragma once
// Signed requests to an agent on loopback, and the reply texts tests compare with.
#include <chrono>
#include <string>

namespace qvx::test {

// One signed request with a fresh nonce and the current time; the raw reply ("" when the
// exchange failed, which also fails the test).
std::string signedCall(int port, const std::string& token, const std::string& cmd,
                       const std::string& args = "{}",
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));

// {"ok":true,"data":<data>} and {"ok":false,"error":<message>}.
std::string okReply(const std::string& dataJson);
std::string errorReplyText(const std::string& message);

}  // namespace qvx::test
