#pragma once
// The stand-ins for the Windows console programs. Each takes the words after the program
// name, fills an Io, and returns the exit code the real program would.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

namespace winsim {

using Args = std::vector<std::string>;
using Tool = int (*)(const Args& args, Io& io);

int netshTool(const Args& args, Io& io);
int regTool(const Args& args, Io& io);
int scTool(const Args& args, Io& io);
int netTool(const Args& args, Io& io);
int cmdTool(const Args& args, Io& io);
int auditpolTool(const Args& args, Io& io);
int powershellTool(const Args& args, Io& io);
int wevtutilTool(const Args& args, Io& io);

// Runs a script made only of the statements the stand-in knows (quoted strings, output
// encoding, Restart-Service, try/catch) and returns its exit code; nullopt, with nothing
// done or printed, for any other script.
std::optional<int> runPowerShellStatements(const std::string& script, Io& io);

// The program name without directory and ".exe", lower case: "C:\x\NETSH.EXE" -> "netsh".
std::string toolName(std::string_view program);
// The stand-in of that name, or null.
Tool findTool(std::string_view name);
// Runs a stand-in after applying its pending misbehaviour (hang, then failure).
int runTool(const std::string& name, const Args& args, Io& io);

// What netsh prints when the firewall service cannot be reached.
std::string netshServiceError();

// "add rule" arguments of netsh, with "group=" accepted as well: winsim's own way to set
// up grouped rules, which netsh itself cannot create.
int addRuleWithGroup(const Args& args, Io& io);

}  // namespace winsim
