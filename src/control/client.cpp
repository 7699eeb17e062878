#include "control/client.h"

#include "control/request.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"
#include "util/print.h"

namespace qvx {

void runCtl(const std::vector<std::string>& args) {
  if (args.size() < 5) {
    println("用法: Quorvex.exe --ctl <host:port> <token> <cmd> [argsJson]");
    println(
        "命令: info / myip / fw.list / ban.list / fw.allow / fw.remove / fw.ban / fw.unban / "
        "fw.ping.get / fw.ping.set / autoban.get / autoban.set / autoban.scan");
    return;
  }
  ctlReq(args[2], args[3], args[4], args.size() > 5 ? args[5] : "{}");
}

void localCtl(const std::string& command, const std::string& argumentsText) {
  Config cfg = loadConfig();
  ctlReq(strf("127.0.0.1:%d", cfg.port), cfg.token, command, argumentsText);
}

namespace {
// A reply is one line of the agent's own JSON: far below these, however long a list.
constexpr size_t kMaxReply = 64 * 1024 * 1024;
constexpr size_t kMaxReplyDepth = 64;
}  // namespace

std::string describeReply(const std::string& received) {
  if (received.size() >= kMaxReply) return strf("❌ 响应超过 %d 字节, 已放弃", kMaxReply);
  if (jsonNestingDepth(received) > kMaxReplyDepth)
    return strf("❌ 响应嵌套超过 %d 层, 已放弃", kMaxReplyDepth);
  auto reply = parseJson(received);
  bool decodable = reply && reply->is_object();
  if (decodable) {
    for (const auto& [key, v] : reply->items()) {
      if ((key == "ok" && !v.is_boolean() && !v.is_null()) ||
          (key == "error" && !v.is_string() && !v.is_null()))
        decodable = false;
    }
  }
  if (!decodable) return "原始响应: " + received;
  bool ok = reply->value("ok", Json(false)).is_boolean() && reply->value("ok", false);
  if (ok) {
    auto it = reply->find("data");
    const Json& data = it == reply->end() ? Json(nullptr) : *it;
    // Indentation grows with depth: a reply built to blow up in print is shown compact.
    std::string shown = dumpIndented(data);
    return shown.size() <= 4 * received.size() + 4096 ? shown : dumpCompact(data);
  }
  auto err = reply->find("error");
  return "❌ " + (err != reply->end() && err->is_string() ? err->get<std::string>() : "");
}

void ctlReq(const std::string& address, const std::string& token, const std::string& command,
            const std::string& argumentsText) {
  int64_t ts = systemClock().unixSeconds();
  std::string nonce = randHex(16);
  if (!compactJson(argumentsText)) {
    println("❌ 参数不是合法 JSON: " + argumentsText);
    return;
  }
  std::string line = encodeRequestLine(token, command, ts, nonce, argumentsText);
  auto received =
      tcpExchange(address, line, std::chrono::seconds(5), std::chrono::seconds(30), kMaxReply);
  if (!received.ok()) {
    println("❌ 连接失败: " + received.error());
    return;
  }
  println(describeReply(received.value()));
}

void bwProbe() {
  Config cfg = loadConfig();
  auto received = tcpExchange(strf("127.0.0.1:%d", cfg.port), "", std::chrono::seconds(5),
                              std::chrono::seconds(12));
  if (!received.ok()) {
    println(strf("❌ 连接失败(端口 %d): %s", cfg.port, received.error()));
    return;
  }
  println(strf("端口 %d 返回(%d 字节):", cfg.port, received.value().size()));
  println(received.value());
}

}  // namespace qvx
