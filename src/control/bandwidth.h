#pragma once
// Per-interface rates from cumulative byte counters: the growth since the previous
// reading divided by the time elapsed.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control/server.h"
#include "platform/netif.h"

namespace qvx {

struct BwItem {
  std::string iface;
  double inMbps = 0, outMbps = 0;
};

// Rates of the rows that are up and not loopback, updating prev with this reading taken
// at nowMillis. The first reading of an interface reports 0.
std::vector<BwItem> sampleRates(std::map<std::string, PrevSample>& prev,
                                const std::vector<platform::IfRow>& rows, int64_t nowMillis);

// Half up to two decimals.
double roundRate(double mbps);

// {"interfaces":[{"iface":..,"inMbps":..,"outMbps":..}],"time":"hh:mm:ss"}, compact.
std::string renderBandwidth(const std::vector<BwItem>& items, const std::string& time);

}  // namespace qvx
