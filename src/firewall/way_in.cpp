#include "firewall/way_in.h"

#include <algorithm>

#include "address/intervals.h"
#include "firewall/listing_netsh.h"
#include "platform/files.h"
#include "settings/config.h"
#include "settings/self_path.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

enum class Holds { no, maybe, yes };

bool inbound(const RuleRecord& r) {
  return netIsIn(recordField(r, "dir"));
}
bool allows(const RuleRecord& r) {
  return netIsAllow(recordField(r, "action"));
}
bool blocks(const RuleRecord& r) {
  std::string action = toLowerAscii(trimSpace(recordField(r, "action")));
  return action == "block" || action == "阻止";
}

Holds remoteHolding(std::string_view remote, std::string_view address) {
  if (netIsAny(trimSpace(remote))) return Holds::yes;
  if (address.empty()) return Holds::no;
  auto caller = ipInterval(trimSpace(address));
  if (!caller) return Holds::maybe;
  AddrValue at = mappedToV6(caller->lo);
  Holds found = Holds::no;
  for (const auto& raw : splitAll(remote, ',')) {
    std::string_view element = trimSpace(raw);
    if (element.empty()) continue;
    if (netIsAny(element)) return Holds::yes;
    auto iv = readBackInterval(element);
    if (!iv) {
      found = Holds::maybe;
      continue;
    }
    if (mappedToV6(iv->lo) <= at && at <= mappedToV6(iv->hi)) return Holds::yes;
  }
  return found;
}

std::vector<int64_t> portsOf(const WayIn& way) {
  std::vector<int64_t> out;
  for (int64_t p : way.ports)
    if (p > 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

// A rule tied to another program or service never lets traffic reach the agent.
bool reachesAgent(const RuleRecord& r, const WayIn& way) {
  return reachesService(r, way.program, "quorvex");
}

// The first of the way's ports that the rule lets TCP reach the agent on from the caller
// at least possibly (from any address when there is no caller); 0 for none.
int64_t portReached(const RuleRecord& r, const WayIn& way) {
  if (!reachesAgent(r, way)) return 0;
  std::string remote = recordField(r, "remoteip");
  Holds h = way.caller.empty() ? (netIsAny(trimSpace(remote)) ? Holds::yes : Holds::no)
                               : remoteHolding(remote, way.caller);
  if (h == Holds::no) return 0;
  for (int64_t port : portsOf(way))
    if (letsTcpReach(r, port)) return port;
  return 0;
}

bool enabledAllow(const RuleRecord& r) {
  return inbound(r) && allows(r) && yesNo(recordField(r, "enabled"));
}

}  // namespace

std::string agentProgramName() {
  return platform::pathToUtf8(ownExecutablePath().filename());
}

WayIn configuredWayIn() {
  return WayIn{{loadConfig().port}, "", agentProgramName()};
}

bool letsTcpReach(const RuleRecord& r, int64_t port) {
  std::string proto = recordField(r, "proto");
  if (!netIsAny(proto) && toLowerAscii(trimSpace(proto)) != "tcp") return false;
  std::string localPort = recordField(r, "localport");
  return netIsAny(trimSpace(localPort)) || portListHolds(localPort, port);
}

bool reachesService(const RuleRecord& r, std::string_view programFile, std::string_view service) {
  std::string program(trimSpace(recordField(r, "program")));
  if (!netIsAny(program)) {
    size_t slash = program.find_last_of("\\/");
    std::string file = slash == std::string::npos ? program : program.substr(slash + 1);
    if (programFile.empty() || toLowerAscii(file) != toLowerAscii(programFile)) return false;
  }
  std::string tied(trimSpace(recordField(r, "service")));
  return netIsAny(tied) || toLowerAscii(tied) == toLowerAscii(service);
}

bool remoteHolds(std::string_view remote, std::string_view address) {
  return remoteHolding(remote, address) == Holds::yes;
}

bool opensPortFor(const RuleRecord& r, int64_t port, const WayIn& way) {
  if (!enabledAllow(r) || !letsTcpReach(r, port) || !reachesAgent(r, way)) return false;
  std::string remote = recordField(r, "remoteip");
  return way.caller.empty() ? netIsAny(trimSpace(remote)) : remoteHolds(remote, way.caller);
}

std::vector<std::string> wayInRules(const std::vector<RuleRecord>& records, const WayIn& way) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (enabledAllow(r) && portReached(r, way)) out.push_back(recordField(r, "name"));
  return out;
}

std::vector<std::string> wayInBlockers(const std::vector<RuleRecord>& records, const WayIn& way) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (inbound(r) && blocks(r) && portReached(r, way)) out.push_back(recordField(r, "name"));
  return out;
}

std::vector<std::string> withoutNames(const std::vector<std::string>& names,
                                      const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  return out;
}

Status guardRuleChange(const std::string& name, std::string_view action, const WayIn& way) {
  if (portsOf(way).empty()) return {};
  auto listed = netshShowRules();
  if (!listed || listed.value().empty())
    return Error{"读不到防火墙规则, 无法确认管理端的通路, 未做改动"};
  bool switchingOn = action == "启用";
  for (const auto& r : listed.value()) {
    if (recordField(r, "name") != name || !inbound(r)) continue;
    bool inTheWay = switchingOn ? blocks(r) : enabledAllow(r);
    int64_t port = inTheWay ? portReached(r, way) : 0;
    if (port == 0) continue;
    if (switchingOn)
      return Error{strf("拒绝: %s 会拦住管理端连 Agent 端口 %d, 不允许启用", name, port)};
    return Error{strf("拒绝: %s 是管理端连 Agent 端口 %d 的放行规则, %s会断开管理端", name, port,
                      std::string(action))};
  }
  return {};
}

}  // namespace qvx
