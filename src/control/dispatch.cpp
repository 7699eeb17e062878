// The command table of the control protocol.
#include <functional>
#include <unordered_map>

#include "control/server.h"
#include "core/config.h"
#include "core/version.h"

namespace qvx {

namespace {

struct CommandContext {
  const std::string& host;
  const ReqMsg& request;
};

struct CommandReply {
  bool ok = false;
  Json data;
  std::string error;
};

CommandReply success(Json data) {
  return CommandReply{true, std::move(data), {}};
}
CommandReply failure(std::string message) {
  return CommandReply{false, nullptr, std::move(message)};
}

CommandReply cmdInfo(const CommandContext&) {
  Config cfg = loadConfig();
  return success(Json{{"app", "quorvex"},
                      {"autoBan", cfg.autoBanEnabled},
                      {"canUpdate", legacyBuild != "1"},
                      {"os", "windows"},
                      {"port", cfg.port},
                      {"version", std::string(agentVersion)}});
}

CommandReply cmdMyIp(const CommandContext& ctx) {
  return success(Json{{"ip", ctx.host}});
}

using Handler = std::function<CommandReply(const CommandContext&)>;

// Commands of the table whose operations this build does not carry yet.
Handler notAvailable(const std::string& cmd) {
  return [cmd](const CommandContext&) { return failure("此功能尚未提供: " + cmd); };
}

const std::unordered_map<std::string, Handler>& commandTable() {
  static const auto table = [] {
    std::unordered_map<std::string, Handler> t{
        {"info", cmdInfo},
        {"myip", cmdMyIp},
    };
    for (const char* cmd :
         {"fw.list",       "ban.list",        "fw.profiles",  "fw.ban",         "fw.unban",
          "fw.allow",      "fw.remove",       "fw.setrule",   "fw.setprofiles", "fw.ping.get",
          "fw.ping.set",   "log.rdp",         "log.hist",     "fwlog.get",      "fwlog.raw",
          "fwlog.enable",  "fwlog.clear",     "rdp.port.get", "rdp.port.set",   "rdp.limit.get",
          "rdp.limit.set", "rdp.limit.clear", "agent.update", "autoban.get",    "autoban.set",
          "autoban.scan"})
      t.emplace(cmd, notAvailable(cmd));
    return t;
  }();
  return table;
}

}  // namespace

std::string Server::dispatch(const std::string& host, const ReqMsg& request) {
  const auto& table = commandTable();
  auto it = table.find(request.cmd);
  if (it == table.end()) return errorReply("未知命令: " + request.cmd);
  CommandReply reply = it->second(CommandContext{host, request});
  return reply.ok ? okReply(reply.data) : errorReply(reply.error);
}

}  // namespace qvx
