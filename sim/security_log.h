#pragma once
// The Security log and Remote Desktop's RdpCoreTS/Operational log: kept in
// <state>/security.evt and <state>/rdpcorets.evt, one event per line, read by
// "wevtutil qe <channel>" and filled by "winsim add-event", "add-events" and
// "add-rdp-attack".
#include <string>

#include "tools.h"

namespace winsim {

// winsim add-event <4624|4625> <ip> [count] [user] [logonType] [secondsAgo]
int addEvents(const Args& args, Io& io);
// winsim add-events: one add-event argument list per line of standard input, in one go.
int addEventLines(const Args& args, Io& io);
// winsim add-rdp-attack <ip> [count] [secondsAgo]: refused Remote Desktop logons as some
// attacks leave them, a 4625 without an address and an RdpCoreTS 140 with it each.
int addRdpAttack(const Args& args, Io& io);
// The log as JSON, for "winsim dump events"; the caller holds the store.
std::string dumpEvents(const Store& store);

}  // namespace winsim
