#include "platform/netif.h"

#include <net/if.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace qvx::platform {

namespace {
std::string readLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}
uint64_t readCounter(const std::filesystem::path& p) {
  try {
    return std::stoull(readLine(p));
  } catch (...) {
    return 0;
  }
}
}  // namespace

Result<std::vector<IfRow>> readIfaces() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it("/sys/class/net", ec);
  if (ec) return Error{"/sys/class/net: " + ec.message()};
  std::vector<std::pair<unsigned, IfRow>> rows;
  for (const auto& entry : it) {
    IfRow row;
    row.name = entry.path().filename().string();
    fs::path dir = entry.path();
    unsigned long flags = 0;
    try {
      flags = std::stoul(readLine(dir / "flags"), nullptr, 16);
    } catch (...) {
    }
    std::string oper = readLine(dir / "operstate");
    // Interfaces without carrier detection (tunnels, veth before "up") report "unknown"
    // while they pass traffic; the administrative up flag with a running link decides.
    row.up = oper == "up" || (oper == "unknown" && (flags & IFF_UP) && (flags & IFF_RUNNING));
    row.loopback = (flags & IFF_LOOPBACK) != 0;
    row.inOctets = readCounter(dir / "statistics/rx_bytes");
    row.outOctets = readCounter(dir / "statistics/tx_bytes");
    unsigned index = static_cast<unsigned>(readCounter(dir / "ifindex"));
    rows.emplace_back(index, std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<IfRow> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

}  // namespace qvx::platform
