// qvx_autoban_bench: what one auto-ban cycle costs with winsim playing Windows (the
// Security log through wevtutil, reg, netsh), how much each ban adds to it, and how long
// the running agent takes from an attacker's fifth failed logon to its block rule.
//
//   qvx_autoban_bench --winsim-bin DIR --winsim EXE [--agent PATH] [--delays N]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../child.h"
#include "autoban/ban_store.h"
#include "autoban/event_xml.h"
#include "autoban/loop.h"
#include "autoban/security_log.h"
#include "exec/native.h"
#include "exec/powershell.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rdp/port.h"
#include "util/format.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string winsimBin, winsim, agent;
  int delays = 50;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh machine and data directory for the process and its children.
class Scene {
 public:
  explicit Scene(const Options& o) : winsim_(o.winsim) {
    root_ = fs::temp_directory_path() / ("qvx-autoban-bench-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "state");
    qvx::platform::setEnv("WINSIM_STATE", (root_ / "state").string());
    qvx::platform::setEnv("ProgramData", root_.string());
    qvx::platform::setEnv("WINSIM_LANG", "en");
    run({"reset"});
  }
  ~Scene() { fs::remove_all(root_); }

  std::string run(const std::vector<std::string>& args, const std::string& input = "") {
    qvx::platform::ProcessSpec launch{winsim_, args};
    if (!input.empty()) launch.input = input;
    launch.timeout = std::chrono::seconds(120);
    auto r = qvx::platform::runProcess(launch);
    if (r.exitCode != 0)
      std::fprintf(stderr, "winsim %s failed: %s\n", args[0].c_str(), r.out.c_str());
    return r.out;
  }
  // count failed logons from each of n addresses of 198.18.x.y (none private).
  void attack(int addresses, int count, int firstAddress = 0) {
    std::string lines;
    for (int i = firstAddress; i < firstAddress + addresses; ++i)
      lines += qvx::strf("4625 198.18.%d.%d %d\n", i / 250, i % 250 + 1, count);
    run({"add-events"}, lines);
  }
  void config(const std::string& json) {
    fs::create_directories(root_ / "Quorvex");
    std::ofstream(root_ / "Quorvex" / "config.json") << json;
  }
  const fs::path& root() const { return root_; }

 private:
  std::string winsim_;
  fs::path root_;
};

// One cycle with fresh counters (the first cycle after a start reads the whole long window).
double timedCycle() {
  qvx::CumCounters counters;
  qvx::GeoCache geo(qvx::systemClock(), [](const std::string&) { return std::string(); });
  qvx::SpentEvidence spent;
  auto t0 = Clock::now();
  qvx::runAutoBanCycle({qvx::systemClock(), counters, geo, spent});
  return ms(Clock::now() - t0);
}

void cycleCost(const Options& o) {
  std::printf("1. One cycle, no source at the threshold (threshold 10, 5 failures each)\n");
  std::printf("   %8s %10s %12s %12s %10s\n", "events", "addresses", "median ms", "min ms",
              "us/event");
  for (int addresses : {200, 500, 1000}) {
    Scene scene(o);
    scene.config(R"({"autoBanEnabled":true,"threshold":10})");
    scene.attack(addresses, 5);
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) runs.push_back(timedCycle());
    double m = median(runs);
    std::printf("   %8d %10d %12.1f %12.1f %10.1f%s\n", addresses * 5, addresses, m,
                *std::min_element(runs.begin(), runs.end()), m * 1000 / (addresses * 5),
                addresses == 1000
                    ? qvx::strf("   (target < 300 ms: %s)", m < 300 ? "met" : "MISSED").c_str()
                    : "");
  }
}

// Where a cycle's time goes, for the largest log: each operation alone.
void breakdown(const Options& o) {
  Scene scene(o);
  scene.config(R"({"autoBanEnabled":true,"threshold":10})");
  scene.attack(1000, 5);
  auto time = [](const char* what, const std::function<void()>& f) {
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
      auto t0 = Clock::now();
      f();
      runs.push_back(ms(Clock::now() - t0));
    }
    std::printf("   %-44s median %7.1f ms\n", what, median(runs));
  };
  std::printf("   where the time goes (5,000 events):\n");
  time("scan4625Since(600): PowerShell, then wevtutil", [] { qvx::scan4625Since(600); });
  time("wevtEvents(4625, 600 s, 5000): wevtutil alone",
       [] { qvx::wevtEvents(4625, 600000, 5000); });
  std::string xml =
      qvx::runNative("wevtutil", {"qe", "Security", "/q:*", "/c:5000", "/rd:true", "/f:xml"});
  time("parseEventsXml of that output (in process)", [&] { qvx::parseEventsXml(xml); });
  time("psOutFile of a script PowerShell refuses",
       [] { qvx::psOutFile("x", std::chrono::seconds(30)); });
  time("rdpPortGet (reg)", [] { qvx::rdpPortGet(); });
}

void banCost(const Options& o) {
  std::printf("2. The cost of each ban within a cycle (5,000 events in all)\n");
  double base = 0;
  for (int bans : {0, 10, 50}) {
    Scene scene(o);
    scene.config(R"({"autoBanEnabled":true,"threshold":5})");
    scene.attack(1000 - bans, 4, bans);  // below the threshold
    scene.attack(bans, 5);               // at the threshold
    double t = timedCycle();
    int banned = static_cast<int>(qvx::loadBans().size());
    if (bans == 0) base = t;
    std::printf("   %3d bans: cycle %8.1f ms, recorded %3d%s\n", bans, t, banned,
                bans ? qvx::strf(", %.1f ms per ban", (t - base) / bans).c_str() : "");
  }
}

// From an attacker's fifth failure to its ban, the agent running: each attacker fails four
// times, then, 2.5 s later, a fifth time. One early cycle may start every 2 s, so the next
// attacker starts 2.5 s after the ban: its first failures would otherwise fall inside the
// gap after the ban's cycle, push their cycle to its end and leave the fifth failure
// waiting in the gap after that one.
void banDelay(const Options& o) {
  if (o.agent.empty() || o.delays < 1) return;
  std::printf("3. From the fifth failed logon to the ban, the agent running (%d attacks)\n",
              o.delays);
  Scene scene(o);
  int port = bench::freePort();
  scene.config(qvx::strf(R"({"port":%d,"token":"bench","autoBanEnabled":true})", port));
  std::string log = (scene.root() / "agent.log").string();
  std::vector<std::string> env = {
      "PATH=" + o.winsimBin + ":" + qvx::platform::getEnv("PATH").value_or(""),
      "WINSIM_STATE=" + (scene.root() / "state").string(), "ProgramData=" + scene.root().string()};
  bench::Child agent({o.agent}, log, env);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> delays;
  int missed = 0;
  for (int i = 0; i < o.delays; ++i) {
    std::string ip = qvx::strf("203.0.%d.%d", 113 + i / 250, i % 250 + 1);
    scene.run({"add-event", "4625", ip, "4"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto t0 = Clock::now();
    scene.run({"add-event", "4625", ip, "1"});
    bool seen = false;
    while (!seen && Clock::now() - t0 < std::chrono::seconds(60)) {
      for (const auto& b : qvx::loadBans()) seen = seen || b.ip == ip;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!seen) ++missed;
    delays.push_back(ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  std::sort(delays.begin(), delays.end());
  double med = median(delays), worst = delays.back();
  std::printf(
      "   median %.0f ms, best %.0f ms, worst %.0f ms, not banned %d  "
      "(targets: median < 300 ms %s, worst < 1 s %s)\n",
      med, delays.front(), worst, missed, med < 300 ? "met" : "MISSED",
      worst < 1000 ? "met" : "MISSED");
  std::string slowest;
  for (size_t i = delays.size(); i-- > 0 && delays.size() - i <= 5;)
    slowest += qvx::strf(" %.0f", delays[i]);
  std::printf("   slowest five (ms):%s; over 1 s: %ld\n", slowest.c_str(),
              static_cast<long>(
                  std::count_if(delays.begin(), delays.end(), [](double d) { return d >= 1000; })));
  std::printf("   agent: %s\n", agent.stop("exit\n").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--winsim-bin")
      o.winsimBin = argv[i + 1];
    else if (a == "--winsim")
      o.winsim = argv[i + 1];
    else if (a == "--agent")
      o.agent = argv[i + 1];
    else if (a == "--delays")
      o.delays = std::atoi(argv[i + 1]);
  }
  if (o.winsimBin.empty() || o.winsim.empty()) {
    std::fprintf(
        stderr,
        "usage: qvx_autoban_bench --winsim-bin DIR --winsim EXE [--agent PATH] [--delays N]\n");
    return 2;
  }
  qvx::platform::setEnv("PATH", o.winsimBin + ":" + qvx::platform::getEnv("PATH").value_or(""));
  std::printf("qvx_autoban_bench: %s\n", bench::machineLine().c_str());
  cycleCost(o);
  breakdown(o);
  banCost(o);
  banDelay(o);
  return 0;
}
