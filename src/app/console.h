#pragma once

namespace qvx {

// The interactive console: a whole agent in the foreground that prints bandwidth and
// firewall lists on request until "exit", "quit" or the end of input.
void runConsole();

}  // namespace qvx
