#pragma once
// The entry point's switch table.
#include <string>
#include <vector>

namespace qvx {

// Runs the operation the command line asks for (args: program name first) and returns
// the process exit status.
int runEntry(const std::vector<std::string>& args);

// The argument after the switch as a port from 1 to 65535, else the configured port.
long long argPort(const std::vector<std::string>& args);

// The argument at index, trimmed, when present and not blank; otherwise the fallback.
std::string argStr(const std::vector<std::string>& args, size_t index, const std::string& fallback);

}  // namespace qvx
