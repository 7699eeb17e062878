#pragma once
// The Security log: kept in <state>/security.evt, one event per line, read by
// "wevtutil qe Security" and filled by "winsim add-event" and "winsim add-events".
#include <string>

#include "tools.h"

namespace winsim {

// winsim add-event <4624|4625> <ip> [count] [user] [logonType] [secondsAgo]
int addEvents(const Args& args, Io& io);
// winsim add-events: one add-event argument list per line of standard input, in one go.
int addEventLines(const Args& args, Io& io);
// The log as JSON, for "winsim dump events"; the caller holds the store.
std::string dumpEvents(const Store& store);

}  // namespace winsim
