#pragma once
// One client exchange over TCP: connect, write, read until the peer closes.
#include <chrono>
#include <string>

#include "util/result.h"

namespace qvx {

// Connects to "host:port" within connectTimeout, writes payload, then reads until the
// peer closes or the deadline (counted from the connection) passes. A read error ends
// the reading and what arrived is returned; only a failed connection is an error.
Result<std::string> tcpExchange(const std::string& address, const std::string& payload,
                                std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds deadline);

}  // namespace qvx
