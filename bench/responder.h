#pragma once
// The baseline server: accepts, reads one line, writes a fixed reply and closes. One
// thread and the same asynchronous I/O library as the agent, and nothing else, so the
// difference to the agent is the agent's own work per request.
#include <string_view>

namespace bench {

// The reply the baseline writes; about the size of the agent's "info" reply.
extern const std::string_view kResponderReply;

// Listens on 127.0.0.1:port (0 picks one), prints "port N" on standard output and serves
// until standard input reaches its end. Returns the process exit code.
int runResponder(int port);

}  // namespace bench
