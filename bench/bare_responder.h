#pragma once
// The floor: a blocking accept, read-one-line, write, close loop on one thread with plain
// socket calls and nothing else, so no server can answer a connection with less work.

namespace bench {

// Listens on 127.0.0.1:port (0 picks one), prints "port N" on standard output and serves
// until standard input reaches its end. Replies with the same bytes as runResponder.
// Returns the process exit code.
int runBareResponder(int port);

}  // namespace bench
