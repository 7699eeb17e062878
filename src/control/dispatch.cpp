// The command table of the control protocol.
#include <functional>
#include <unordered_map>

#include "autoban/ban_log.h"
#include "autoban/ban_store.h"
#include "autoban/offenders.h"
#include "control/args.h"
#include "control/autoban_commands.h"
#include "control/command_args.h"
#include "control/profiles_switch.h"
#include "control/server.h"
#include "firewall/change_scripts.h"
#include "firewall/changes.h"
#include "firewall/listing.h"
#include "firewall/state.h"
#include "firewall/way_in.h"
#include "rdp/limit.h"
#include "rdp/port.h"
#include "reports/fwlog_reports.h"
#include "reports/logon_history.h"
#include "settings/config.h"
#include "settings/version.h"
#include "update/self_update.h"
#include "util/clock.h"

namespace qvx {

namespace {

struct CommandContext {
  const std::string& host;
  const ReqMsg& request;
  const Config& config;  // the settings the request was checked against
  int listeningPort;     // the port this server took, which a changed setting may not be
};

// What a change asked for by this request must leave open: the agent's ports for the
// manager that asked.
WayIn wayInOf(const CommandContext& ctx) {
  return WayIn{{ctx.config.port, ctx.listeningPort}, ctx.host, agentProgramName()};
}

// data holds the compact JSON text of the result.
struct CommandReply {
  bool ok = false;
  std::string data;
  std::string error;
};

CommandReply success(const Json& data) {
  return CommandReply{true, dumpCompact(data), {}};
}
// Records keep their field order.
CommandReply success(const OrderedJson& data) {
  return CommandReply{true, dumpCompact(data), {}};
}
CommandReply failure(std::string message) {
  return CommandReply{false, {}, std::move(message)};
}
CommandReply fromReport(const Report& r, Json data) {
  if (!r.status) return failure(r.status.error());
  data["report"] = r.text;
  return success(data);
}

CommandReply cmdInfo(const CommandContext& ctx) {
  // The manager asks on every check of a server, and the document changes only with these
  // two settings: it is kept, per thread, until one of them does.
  struct Made {
    bool autoBan = false;
    int64_t port = -1;
    std::string data;
  };
  thread_local Made made;
  const Config& cfg = ctx.config;
  if (made.data.empty() || made.autoBan != cfg.autoBanEnabled || made.port != cfg.port) {
    made = Made{cfg.autoBanEnabled, cfg.port,
                dumpCompact(Json{{"app", "quorvex"},
                                 {"autoBan", cfg.autoBanEnabled},
                                 // A build without the update key refuses every update.
                                 {"canUpdate", legacyBuild != "1" && !updatePublicKey.empty()},
                                 {"os", "windows"},
                                 {"port", cfg.port},
                                 {"version", std::string(agentVersion)}})};
  }
  return CommandReply{true, made.data, {}};
}

CommandReply cmdMyIp(const CommandContext& ctx) {
  return success(Json{{"ip", ctx.host}});
}

CommandReply cmdFwList(const CommandContext&) {
  auto rules = fwList();
  if (!rules) return failure(rules.error());
  return success(fwRulesJson(rules.value()));
}

CommandReply cmdBanList(const CommandContext&) {
  auto rows = fwBanList();
  if (!rows) return failure(rows.error());
  return success(rows.value());
}

CommandReply cmdFwProfiles(const CommandContext&) {
  return success(profilesJson(fwProfiles()));
}

CommandReply cmdFwBan(const CommandContext& ctx) {
  TextArgs args(ctx.request.args);
  std::string ip = args.get("ip");
  int64_t port = banPortArg(args.get("port"));
  if (Status s = fwBan(ip, port); !s) return failure(s.error());
  // A ban by hand has no end: an automatic ban of the address before it no longer lifts
  // the rule when its own end comes.
  removeBan(ip);
  logBanAction({BanAction::ManualBan, ip, banRuleName(ip), 0, "by " + ctx.host},
               systemClock().unixSeconds());
  return success(Json(banReplyText(ip, port)));
}

CommandReply cmdFwUnban(const CommandContext& ctx) {
  std::string ip = TextArgs(ctx.request.args).get("ip");
  if (Status s = fwUnban(ip); !s) return failure(s.error());
  removeBan(ip);
  // The operator's way out: the source starts again as a first offender.
  offenderHistory().forget(ip);
  offenderHistory().saveIfChanged(systemClock().unixSeconds());
  logBanAction({BanAction::ManualUnban, ip, banRuleName(ip), 0, "by " + ctx.host},
               systemClock().unixSeconds());
  return success(Json("已解封 " + ip));
}

CommandReply cmdFwAllow(const CommandContext& ctx) {
  TextArgs args(ctx.request.args);
  std::string port = args.get("port");
  if (!allowPortTextValid(port)) return failure("端口不合法");
  if (Status s = fwAllow(port, args.get("proto")); !s) return failure(s.error());
  return success(Json("已放行 " + port));
}

CommandReply cmdFwRemove(const CommandContext& ctx) {
  if (Status s = fwRemove(TextArgs(ctx.request.args).get("name"), wayInOf(ctx)); !s)
    return failure(s.error());
  return success(Json("已删除"));
}

CommandReply cmdFwSetRule(const CommandContext& ctx) {
  ValueArgs args(ctx.request.args);
  std::string name = args.text("name", "");
  bool enabled = args.boolean("enabled", false);
  return fromReport(fwSetRule(name, enabled, wayInOf(ctx)),
                    Json{{"enabled", enabled}, {"name", name}});
}

CommandReply cmdFwSetProfiles(const CommandContext& ctx) {
  bool enabled = ValueArgs(ctx.request.args).boolean("enabled", false);
  return fromReport(fwSetProfiles(enabled, wayInOf(ctx)), Json{{"enabled", enabled}});
}

CommandReply cmdPingGet(const CommandContext&) {
  std::string state = pingState();
  return success(Json{{"blocked", state == "block"}, {"state", state}});
}

CommandReply cmdPingSet(const CommandContext& ctx) {
  return fromReport(pingSet(ValueArgs(ctx.request.args).boolean("block", true)), Json::object());
}

CommandReply cmdAutobanGet(const CommandContext&) {
  return success(autobanSettingsJson(loadConfig()));
}

CommandReply cmdAutobanSet(const CommandContext& ctx) {
  auto saved = autobanSet(ctx.request.args);
  return saved ? success(saved.value()) : failure(saved.error());
}

CommandReply cmdAutobanScan(const CommandContext&) {
  return success(autobanScan());
}

CommandReply cmdRdpPortGet(const CommandContext&) {
  return success(Json{{"port", rdpPortGet()}});
}

CommandReply cmdLogRdp(const CommandContext& ctx) {
  return success(rdpLog(ValueArgs(ctx.request.args).number("hours", 24)));
}

CommandReply cmdLogHist(const CommandContext& ctx) {
  ValueArgs args(ctx.request.args);
  return success(logHist(args.number("hours", 24), args.text("ip", "")));
}

CommandReply cmdFwLogGet(const CommandContext& ctx) {
  ValueArgs args(ctx.request.args);
  return success(fwLogGet(args.number("port", 0), 500, args.boolean("drop", true)));
}

CommandReply cmdFwLogRaw(const CommandContext& ctx) {
  ValueArgs args(ctx.request.args);
  return success(
      fwLogRaw(args.number("port", 0), args.boolean("drop", true), args.number("max", 2000)));
}

CommandReply cmdFwLogEnable(const CommandContext&) {
  return success(Json{{"report", fwLogEnable()}});
}

CommandReply cmdFwLogClear(const CommandContext&) {
  auto cleared = fwLogClear();
  if (!cleared) return failure(cleared.error());
  return success(Json{{"report", cleared.value()}});
}

CommandReply cmdRdpPortSet(const CommandContext& ctx) {
  return fromReport(rdpPortSet(ValueArgs(ctx.request.args).number("port", 0), wayInOf(ctx)),
                    Json::object());
}

CommandReply cmdRdpLimitGet(const CommandContext&) {
  auto limit = rdpLimitGet();
  if (!limit) return failure(limit.error());
  return success(limit.value());
}

CommandReply cmdRdpLimitSet(const CommandContext& ctx) {
  return fromReport(rdpLimitSet(rdpLimitListText(ValueArgs(ctx.request.args)), wayInOf(ctx)),
                    Json::object());
}

CommandReply cmdRdpLimitClear(const CommandContext& ctx) {
  return fromReport(rdpLimitClear(wayInOf(ctx)), Json::object());
}

CommandReply cmdAgentUpdate(const CommandContext& ctx) {
  TextArgs args(ctx.request.args);
  auto started = doSelfUpdate(thisBuild(), args.get("url"), args.get("version"), kByCommand);
  if (!started) return failure(started.error());
  return success(started.value());
}

using Handler = std::function<CommandReply(const CommandContext&)>;

struct Command {
  Handler run;
  bool atOnce = false;  // answered from memory and the settings alone
};

const std::unordered_map<std::string, Command>& commandTable() {
  static const auto table = [] {
    std::unordered_map<std::string, Command> t{
        {"info", {cmdInfo, true}},
        {"myip", {cmdMyIp, true}},
        {"fw.list", {cmdFwList}},
        {"ban.list", {cmdBanList}},
        {"fw.profiles", {cmdFwProfiles}},
        {"fw.ban", {cmdFwBan}},
        {"fw.unban", {cmdFwUnban}},
        {"fw.allow", {cmdFwAllow}},
        {"fw.remove", {cmdFwRemove}},
        {"fw.setrule", {cmdFwSetRule}},
        {"fw.setprofiles", {cmdFwSetProfiles}},
        {"fw.ping.get", {cmdPingGet}},
        {"fw.ping.set", {cmdPingSet}},
        {"rdp.port.get", {cmdRdpPortGet}},
        {"autoban.get", {cmdAutobanGet, true}},
        {"autoban.set", {cmdAutobanSet}},
        {"autoban.scan", {cmdAutobanScan}},
        {"log.rdp", {cmdLogRdp}},
        {"log.hist", {cmdLogHist}},
        {"fwlog.get", {cmdFwLogGet}},
        {"fwlog.raw", {cmdFwLogRaw}},
        {"fwlog.enable", {cmdFwLogEnable}},
        {"fwlog.clear", {cmdFwLogClear}},
        {"rdp.port.set", {cmdRdpPortSet}},
        {"rdp.limit.get", {cmdRdpLimitGet}},
        {"rdp.limit.set", {cmdRdpLimitSet}},
        {"rdp.limit.clear", {cmdRdpLimitClear}},
        {"agent.update", {cmdAgentUpdate}},
    };
    return t;
  }();
  return table;
}

}  // namespace

bool Server::answersAtOnce(const std::string& cmd) {
  const auto& table = commandTable();
  auto it = table.find(cmd);
  return it == table.end() || it->second.atOnce;
}

std::string Server::dispatch(const std::string& host, const ReqMsg& request, const Config& config) {
  const auto& table = commandTable();
  auto it = table.find(request.cmd);
  if (it == table.end()) return errorReply("未知命令: " + request.cmd);
  CommandReply reply = it->second.run(CommandContext{host, request, config, boundPort()});
  return reply.ok ? "{\"ok\":true,\"data\":" + reply.data + "}" : errorReply(reply.error);
}

}  // namespace qvx
