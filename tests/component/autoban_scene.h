#pragma once
// What the auto-ban tests share: winsim's tools on PATH with a fresh state, a temporary
// data directory, an injected clock, and the loop's counters, region cache (regions_ stands
// in for the region service) and spent evidence.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "autoban/ban_store.h"
#include "autoban/counters.h"
#include "autoban/spent_evidence.h"
#include "exemptions/geo.h"
#include "reports/drop_counter.h"
#include "support/temp_dir.h"
#include "support/winsim.h"
#include "util/clock.h"

namespace qvx::test {

class AutoBanScene : public ::testing::Test {
 protected:
  void SetUp() override { configure(R"("autoBanEnabled":true)"); }

  // config.json with the given members (threshold 5, window 10 min, 60 min bans and the
  // long window of 20 failures in 24 h unless given).
  void configure(const std::string& members) { data_.writeConfig("{" + members + "}"); }
  int64_t now() const { return clock_.unixSeconds(); }
  bool banned(const std::string& ip) { return storeHolds(loadBans(), ip); }
  void setRdpPort(int port) {
    win_.run({"reg", "add",
              "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
              "/v", "PortNumber", "/t", "REG_DWORD", "/d", std::to_string(port), "/f"});
  }
  // The firewall logs allowed and dropped connections to a file of this test, whose path
  // this returns.
  std::string logFirewall() {
    dropCounter().reset();
    for (const char* what : {"droppedconnections", "allowedconnections"})
      win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", what, "enable"});
    std::string path = (logs_.path() / "pfirewall.log").string();
    win_.run({"netsh", "advfirewall", "set", "allprofiles", "logging", "filename", path});
    return path;
  }

  DataDirScope data_;
  TempDir logs_;
  WinsimScope win_{QVX_WINSIM_BIN, QVX_WINSIM_EXE};
  ManualClock clock_{systemClock().unixMillis()};
  CumCounters counters_{clock_};
  std::map<std::string, std::string> regions_;
  // Runs before each region answer when set (lookups may run side by side: set it before).
  std::function<void()> beforeRegion_;
  GeoCache geo_{clock_, [this](const std::string& ip) {
                  if (beforeRegion_) beforeRegion_();
                  auto region = regions_.find(ip);
                  return region == regions_.end() ? std::string() : region->second;
                }};
  SpentEvidence spent_;
};

}  // namespace qvx::test
