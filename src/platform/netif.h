#pragma once
// The network interfaces and their cumulative byte counters.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace qvx::platform {

struct IfRow {
  std::string name;
  bool up = false;
  bool loopback = false;
  uint64_t inOctets = 0;
  uint64_t outOctets = 0;
};

// Every interface in the system's order.
Result<std::vector<IfRow>> readIfaces();

}  // namespace qvx::platform
