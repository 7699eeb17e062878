#pragma once
// The way in that no change of the agent may close: TCP to the agent's own port from the
// manager that asked for the change. Every change that can switch off, delete or block a
// rule asks these tests first, over one netsh listing of the inbound rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/native.h"
#include "util/result.h"

namespace qvx {

struct WayIn {
  // The agent's ports: the configured one and the one it listens on (they differ until a
  // changed setting is taken up by a restart). Zero and repeats are ignored.
  std::vector<int64_t> ports;
  // The address the request came from; empty when no manager asked (then only rules open
  // to every address count).
  std::string caller;
  // The agent's executable file name: a rule tied to a program reaches the agent only when
  // it names this file, and a rule tied to a service only when it names the Quorvex service.
  std::string program;
};

// The file name of the running executable, for WayIn::program.
std::string agentProgramName();
// The way in of the agent's configured port alone, for callers that have no request.
WayIn configuredWayIn();

// Whether an inbound rule lets TCP reach the port: protocol TCP or any, and local port any
// or a list element or range low-high holding it. Direction, action and state aside.
bool letsTcpReach(const RuleRecord& rule, int64_t port);

// Whether a rule lets traffic reach a program (its file name) running a service: rules
// tied to another program or service do not (compared ignoring case).
bool reachesService(const RuleRecord& rule, std::string_view programFile, std::string_view service);

// Whether a remote-address field holds the address for certain: any, or an address,
// network or range element that holds it (an IPv4 address and its IPv4-mapped form are
// one). Keywords such as LocalSubnet hold nothing for certain.
bool remoteHolds(std::string_view remote, std::string_view address);

// An opening of the way's port for its caller: an enabled inbound allow rule that lets TCP
// reach the agent on that port from the caller for certain (from any address when the
// caller is empty).
bool opensPortFor(const RuleRecord& rule, int64_t port, const WayIn& way);

// The rules a change must leave alone, in listing order: enabled inbound allow rules that
// let TCP reach one of the ports from any address or possibly from the caller (a keyword
// or an element that cannot be read counts as possibly holding it).
std::vector<std::string> wayInRules(const std::vector<RuleRecord>& records, const WayIn& way);

// Inbound block rules, enabled or not, that once on would keep the caller (or everyone)
// from one of the ports, in listing order.
std::vector<std::string> wayInBlockers(const std::vector<RuleRecord>& records, const WayIn& way);

// The names without those of the keep list (exact comparison), in order.
std::vector<std::string> withoutNames(const std::vector<std::string>& names,
                                      const std::vector<std::string>& keep);

// Refuses to switch off or delete the named rule when it is part of the way in, and to
// switch it on when it is a block rule in the way; also refuses when the rules cannot be
// listed, since then nothing is confirmed. `action` is "停用", "删除" or "启用".
Status guardRuleChange(const std::string& name, std::string_view action, const WayIn& way);

}  // namespace qvx
