#pragma once
// The command-line client: signs one request, sends it, prints the reply.
#include <string>
#include <vector>

namespace qvx {

// --ctl <host:port> <token> <cmd> [argsJson]; args is the whole command line.
void runCtl(const std::vector<std::string>& args);

// One request to the local agent with the local configuration.
void localCtl(const std::string& command, const std::string& argumentsText);

void ctlReq(const std::string& address, const std::string& token, const std::string& command,
            const std::string& argumentsText);

// The text printed for a received reply.
std::string describeReply(const std::string& received);

// --bw: the bandwidth document the local agent answers to silence.
void bwProbe();

}  // namespace qvx
