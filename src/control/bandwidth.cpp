#include "control/bandwidth.h"

#include <cmath>

#include "util/format.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace qvx {

double roundRate(double mbps) {
  return std::trunc(mbps * 100 + 0.5) / 100;
}

std::vector<BwItem> sampleRates(std::map<std::string, PrevSample>& prev,
                                const std::vector<platform::IfRow>& rows, int64_t nowMillis) {
  std::vector<BwItem> items;
  for (const auto& row : rows) {
    if (!row.up || row.loopback) continue;
    double in = 0, out = 0;
    auto it = prev.find(row.name);
    if (it != prev.end()) {
      double elapsed = static_cast<double>(nowMillis - it->second.t) / 1000;
      if (elapsed > 0) {
        if (row.inOctets >= it->second.rx)
          in = static_cast<double>(row.inOctets - it->second.rx) * 8 / elapsed / 1e6;
        if (row.outOctets >= it->second.tx)
          out = static_cast<double>(row.outOctets - it->second.tx) * 8 / elapsed / 1e6;
      }
    }
    prev[row.name] = PrevSample{nowMillis, row.inOctets, row.outOctets};
    items.push_back(BwItem{row.name, roundRate(in), roundRate(out)});
  }
  return items;
}

std::string renderBandwidth(const std::vector<BwItem>& items, const std::string& time) {
  std::string s = "{\"interfaces\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += "{\"iface\":" + dumpCompact(Json(items[i].iface)) +
         ",\"inMbps\":" + formatNumber(items[i].inMbps) +
         ",\"outMbps\":" + formatNumber(items[i].outMbps) + "}";
  }
  return s + "],\"time\":" + dumpCompact(Json(time)) + "}";
}

std::string Server::bandwidthJSON() {
  auto rows = platform::readIfaces();
  std::vector<BwItem> items;
  if (rows.ok()) {
    int64_t now = clock_.unixMillis();
    std::lock_guard lock(mu_);
    items = sampleRates(prev_, rows.value(), now);
  }
  return renderBandwidth(items, formatLocalTime(clock_.unixSeconds()));
}

}  // namespace qvx
