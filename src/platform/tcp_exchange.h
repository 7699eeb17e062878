#pragma once
// One client exchange over TCP: connect, write, read until the peer closes.
#include <chrono>
#include <string>

#include "util/result.h"

namespace qvx {

// Resolves and connects to "host:port" within connectTimeout, writes payload, then reads
// until the peer closes, maxReply bytes have arrived or the deadline (counted from the
// connection) passes. A read error ends the reading and what arrived is returned; only a
// failed connection is an error.
Result<std::string> tcpExchange(const std::string& address, const std::string& payload,
                                std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds deadline,
                                size_t maxReply = std::string().max_size());

}  // namespace qvx
