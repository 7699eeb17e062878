// qvx_autoban_bench: what one auto-ban cycle costs with winsim playing Windows (the
// Security log through wevtutil, reg, netsh), how much each ban adds to it, and how long
// the running agent takes from an attacker's fifth failed logon to its block rule.
//
//   qvx_autoban_bench --winsim-bin DIR --winsim EXE [--agent PATH] [--delays N]
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../child.h"
#include "autoban/ban_store.h"
#include "autoban/loop.h"
#include "events/event_xml.h"
#include "events/security_log.h"
#include "exec/native.h"
#include "exec/powershell.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "rdp/port.h"
#include "util/format.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string winsimBin, winsim, agent;
  int delays = 1;           // 0: no attack shapes
  int sustainSeconds = 60;  // 0: no sustained attack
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
  // winsim's record of tool runs, "<tool> <args>" per line.
  std::string calls() const {
    return qvx::platform::readFile(root_ / "state" / "calls.log").value_or("");
  }
  std::vector<std::string> callLines() const { return qvx::splitAll(calls(), '\n'); }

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

// The agent (release build) running in a scene of its own, and the moment each address
// first appears in bans.json, polled every 2 ms on a thread of the bench.
class RunningAgent {
 public:
  RunningAgent(const Options& o, Scene& scene, const std::string& configMembers) : scene_(scene) {
    int port = bench::freePort();
    scene.config(
        qvx::strf(R"({"port":%d,"token":"bench","autoBanEnabled":true%s})", port, configMembers));
    std::vector<std::string> env = {
        "PATH=" + o.winsimBin + ":" + qvx::platform::getEnv("PATH").value_or(""),
        "WINSIM_STATE=" + (scene.root() / "state").string(),
        "ProgramData=" + scene.root().string()};
    agent_ = std::make_unique<bench::Child>(std::vector<std::string>{o.agent},
                                            (scene.root() / "agent.log").string(), env);
    // Until the loop watches the logs: it asks where the firewall log is right after.
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until &&
           scene.calls().find("netsh advfirewall show allprofiles logging") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    poller_ = std::thread([this] { poll(); });
  }
  ~RunningAgent() {
    stop_ = true;
    poller_.join();
  }
  int pid() const { return agent_->pid(); }
  // When the address was first seen banned, or nullopt within the timeout.
  std::optional<Clock::time_point> bannedAt(const std::string& ip,
                                            std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (auto it = seen_.find(ip); it != seen_.end()) return it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  size_t bansSeen() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::string stop() { return agent_->stop("exit\n"); }

 private:
  void poll() {
    const auto file = scene_.root() / "Quorvex" / "bans.json";
    while (!stop_) {
      auto text = qvx::platform::readFile(file);
      auto now = Clock::now();
      if (auto bans = text ? qvx::decodeBans(*text) : std::nullopt) {
        std::lock_guard lock(mu_);
        for (const auto& b : *bans) seen_.emplace(b.ip, now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  Scene& scene_;
  std::unique_ptr<bench::Child> agent_;
  std::thread poller_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
};

// One attack shape: `attackers` sources, each failing five times; the failures go out one
// append each (or all five of a source at once), `gapMs` apart, the sources interleaved or
// one after another.
struct AttackShape {
  const char* name;
  int attackers;
  bool interleaved;
  bool fiveAtOnce;
  int gapMs;
};

void attackShape(const Options& o, const AttackShape& shape, int offset) {
  Scene scene(o);
  RunningAgent agent(o, scene, "");
  std::vector<std::pair<std::string, int>> order;  // address, how many failures
  auto ip = [&](int i) {
    return qvx::strf("203.0.%d.%d", 113 + (offset + i) / 250, (offset + i) % 250 + 1);
  };
  if (shape.fiveAtOnce) {
    for (int i = 0; i < shape.attackers; ++i) order.push_back({ip(i), 5});
  } else if (shape.interleaved) {
    for (int n = 0; n < 5; ++n)
      for (int i = 0; i < shape.attackers; ++i) order.push_back({ip(i), 1});
  } else {
    for (int i = 0; i < shape.attackers; ++i)
      for (int n = 0; n < 5; ++n) order.push_back({ip(i), 1});
  }
  std::map<std::string, int> failures;
  std::map<std::string, Clock::time_point> fifth;
  for (const auto& [addr, count] : order) {
    scene.run({"add-event", "4625", addr, std::to_string(count)});
    if ((failures[addr] += count) == 5) fifth[addr] = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(shape.gapMs));
  }
  std::vector<double> delays;
  int missed = 0;
  for (const auto& [addr, t0] : fifth) {
    auto at = agent.bannedAt(addr, std::chrono::seconds(40));
    if (!at) {
      ++missed;
      continue;
    }
    delays.push_back(ms(*at - t0));
  }
  std::sort(delays.begin(), delays.end());
  if (delays.empty()) delays.push_back(0);
  std::printf("   %-64s %5.0f / %5.0f / %5.0f ms%s\n", shape.name, delays.front(), median(delays),
              delays.back(), missed ? qvx::strf("  not banned %d", missed).c_str() : "");
  agent.stop();
}

// The four shapes of a real attack and a larger interleaved one, from the fifth failure's
// append to the address in bans.json. Targets: median under 150 ms and worst under 500 ms
// in every shape.
void banDelay(const Options& o) {
  if (o.agent.empty() || o.delays < 1) return;
  std::printf(
      "3. From the fifth failed logon to the ban, the agent running (min / median / max)\n");
  const AttackShape shapes[] = {
      {"5 failures in one append, 10 attackers 3 s apart", 10, false, true, 3000},
      {"10 attackers interleaved, one failure per append, 0.1 s apart", 10, true, false, 100},
      {"10 attackers one after another, one failure every 0.5 s", 10, false, false, 500},
      {"10 attackers one after another, one failure every 1 s", 10, false, false, 1000},
      {"50 attackers interleaved, one failure per append, 0.1 s apart", 50, true, false, 100},
  };
  int offset = 0;
  for (const auto& shape : shapes) {
    attackShape(o, shape, offset);
    offset += shape.attackers;
  }
}

// A sustained attack: 200 failures a second from 2,000 sources (20 failures every 0.1 s,
// the sources in turn, so each fails once every 10 s): in one append each tenth of a
// second, or one failure per append 2 ms apart. The agent's child processes counted from
// winsim's record of tool runs, its CPU time and resident memory.
void sustainedAttack(const Options& o, bool onePerAppend) {
  if (o.agent.empty() || o.sustainSeconds < 1) return;
  std::printf("%s. Sustained attack: 200 failures/s from 2,000 sources for %d s, %s\n",
              onePerAppend ? "5" : "4", o.sustainSeconds,
              onePerAppend ? "one failure per append" : "20 failures per append");
  Scene scene(o);
  RunningAgent agent(o, scene, "");
  const size_t callsBefore = scene.callLines().size();
  const double cpu0 = bench::procCpuSeconds(agent.pid());
  auto t0 = Clock::now();
  int next = 0;
  std::vector<double> rss;
  for (int tick = 0; tick < o.sustainSeconds * 10; ++tick) {
    std::string lines;
    for (int k = 0; k < 20; ++k, ++next)
      lines += qvx::strf("4625 198.18.%d.%d 1\n", next % 2000 / 250, next % 2000 % 250 + 1);
    if (onePerAppend)
      scene.run({"add-events", "--apart", "2"}, lines);
    else
      scene.run({"add-events"}, lines);
    if (tick % 100 == 99) rss.push_back(bench::procFigures(agent.pid()).rssMiB);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * (tick + 1)));
  }
  const double wall = ms(Clock::now() - t0) / 1000;
  const double cpu = bench::procCpuSeconds(agent.pid()) - cpu0;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::map<std::string, int> byTool;
  int banRules = 0;
  auto calls = scene.callLines();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.rfind("netsh advfirewall firewall add rule name=RdpBlock-", 0) == 0) ++banRules;
    auto space = c.find(' ');
    ++byTool[c.substr(0, space)];
  }
  std::string tools;
  for (const auto& [tool, n] : byTool)
    if (tool == "netsh" || tool == "powershell" || tool == "wevtutil" || tool == "reg")
      tools += qvx::strf(" %s %d", tool.c_str(), n);
  std::printf("   failures sent %d in %.1f s; bans %zu (ban rules added %d)\n", next, wall,
              agent.bansSeen(), banRules);
  std::printf("   child runs:%s\n", tools.c_str());
  std::printf("   agent CPU %.1f %% of one core (target < 10 %%)\n", 100 * cpu / wall);
  std::string mem;
  for (double r : rss) mem += qvx::strf(" %.1f", r);
  std::printf("   resident MiB every 10 s:%s; 5 s after: %.1f\n", mem.c_str(),
              bench::procFigures(agent.pid()).rssMiB);
  std::printf("   agent: %s\n", agent.stop().c_str());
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
    else if (a == "--sustain")
      o.sustainSeconds = std::atoi(argv[i + 1]);
  }
  if (o.winsimBin.empty() || o.winsim.empty()) {
    std::fprintf(
        stderr,
        "usage: qvx_autoban_bench --winsim-bin DIR --winsim EXE [--agent PATH] [--delays 0|1]\n"
        "                         [--sustain SECONDS]\n");
    return 2;
  }
  qvx::platform::setEnv("PATH", o.winsimBin + ":" + qvx::platform::getEnv("PATH").value_or(""));
  std::printf("qvx_autoban_bench: %s\n", bench::machineLine().c_str());
  cycleCost(o);
  breakdown(o);
  banCost(o);
  banDelay(o);
  sustainedAttack(o, false);
  sustainedAttack(o, true);
  return 0;
}
