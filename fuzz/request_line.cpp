// A control request line: its decoding and the server's checks (address list, failure
// count, time window, nonce, signature) without the network. A line that passes must
// carry the right signature; a decoded request signed again with the token must pass.
#include <variant>

#include "control/request.h"
#include "control/server.h"
#include "fuzz_support.h"
#include "settings/config.h"
#include "util/json.h"
#include "util/text.h"

using namespace qvx;

namespace {
constexpr int64_t kNow = 1'700'000'000;
constexpr std::string_view kToken = "fuzz-token";

// A reply the checks give: an object whose "ok" is a boolean.
void checkReply(const std::string& reply) {
  auto doc = parseJson(reply);
  FUZZ_CHECK(doc && doc->is_object() && doc->contains("ok") && (*doc)["ok"].is_boolean());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::programData();
  Config config = decodeConfig(std::string(R"({"token":"fuzz-token"})"));
  FUZZ_CHECK(saveConfig(config).ok());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = fuzz::text(data, size);
  const Config config = loadConfig();
  FUZZ_CHECK(config.token == kToken);

  ManualClock clock(kNow * 1000);
  Server server(0, clock);
  auto checked = server.checkControl("203.0.113.7", line, config);
  auto request = parseReqMsg(line);
  if (auto* reply = std::get_if<std::string>(&checked)) {
    checkReply(*reply);
  } else {
    // Passed: only a line signed with the token can.
    const ReqMsg& m = std::get<ReqMsg>(checked);
    FUZZ_CHECK(request && request->cmd == m.cmd);
    FUZZ_CHECK(signRequest(kToken, m.ts, m.nonce, m.cmd, m.args) == toLowerAscii(m.hmac));
  }
  if (!request) return 0;

  // The decoded request, signed and encoded again, decodes to the same request and passes
  // the checks at its own time (unless it is a ping, answered by the checks, or has no
  // nonce, which is refused).
  std::string again =
      encodeRequestLine(kToken, request->cmd, request->ts, request->nonce, request->args);
  FUZZ_CHECK(!again.empty() && again.back() == '\n');
  again.pop_back();
  auto second = parseReqMsg(again);
  FUZZ_CHECK(second && second->cmd == request->cmd && second->ts == request->ts &&
             second->nonce == request->nonce);
  FUZZ_CHECK(argsText(second->args) == argsText(request->args));
  FUZZ_CHECK(hmacEqual(kToken, second->cmd, second->ts, second->nonce, second->args, second->hmac));

  constexpr int64_t kClockRange = 1'000'000'000'000;  // the clock counts milliseconds
  if (request->ts < -kClockRange || request->ts > kClockRange) return 0;
  ManualClock atTs(request->ts * 1000);
  Server fresh(0, atTs);
  auto recheck = fresh.checkControl("203.0.113.7", again, config);
  bool passes = std::holds_alternative<ReqMsg>(recheck);
  FUZZ_CHECK(passes == (request->cmd != "ping" && !request->nonce.empty()));
  return 0;
}
