// qvx_many_bans_bench: the agent holding thousands of bans. Waves of attackers (100, 900,
// then 1,000 each; five failures each, interleaved, added at once) are banned by the
// running agent until 10,000 bans are active. At 100 and at 10,000 bans the requests that
// read every ban (ban.list, fw.list, autoban.scan), an unban and an idle cycle are timed,
// with the agent's resident memory; at 10,000 again once the attack's failures have left
// the window.
// The firewall tool's own CPU time (winsim playing netsh) is reported apart from the
// agent's, and of the agent's, the request's own: the threads the idle cycles ran on are
// left out (the loop runs every second here, not every 30 s).
//
//   qvx_many_bans_bench --winsim-bin DIR --winsim EXE --agent PATH [--waves N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../child.h"
#include "autoban/ban_store.h"
#include "control/request.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp_exchange.h"
#include "settings/config.h"
#include "util/clock.h"
#include "util/format.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string winsimBin, winsim, agent;
  int waves = 11;  // 100, 900, then 1,000 each
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// CPU seconds of the process itself and of its children it has waited for.
struct CpuTimes {
  double self = 0, children = 0;
};
// With a thread id, that thread's own time.
CpuTimes cpuTimes(int pid, int tid = 0) {
  std::ifstream in("/proc/" + std::to_string(pid) +
                   (tid ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // After the name: state is field 3; utime 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return {};
  const double tick = double(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick,
          (std::stod(f[13]) + std::stod(f[14])) / tick};
}

// CPU seconds of each thread of the process, by thread id.
std::map<int, double> threadCpu(int pid) {
  std::map<int, double> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    int tid = std::atoi(task.path().filename().c_str());
    out[tid] = cpuTimes(pid, tid).self;
  }
  return out;
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o) {
    root_ = fs::temp_directory_path() / ("qvx-many-bans-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "Quorvex");
    qvx::platform::setEnv("WINSIM_STATE", (root_ / "state").string());
    qvx::platform::setEnv("ProgramData", root_.string());
    qvx::platform::setEnv("WINSIM_LANG", "en");
    winsim({"reset"});
    port_ = bench::freePort();
    std::ofstream(root_ / "Quorvex" / "config.json")
        << qvx::strf(R"({"port":%d,"token":"bench","autoBanEnabled":true,"cumBanEnabled":false,)"
                     R"("banMinutes":10000})",
                     port_);
    std::vector<std::string> env = {
        "PATH=" + o.winsimBin + ":" + qvx::platform::getEnv("PATH").value_or(""),
        "WINSIM_STATE=" + (root_ / "state").string(), "ProgramData=" + root_.string(),
        "QVX_AUTOBAN_PERIOD_MS=1000"};
    agent_ = std::make_unique<bench::Child>(std::vector<std::string>{o.agent},
                                            (root_ / "agent.log").string(), env);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~Bench() {
    agent_->stop("exit\n");
    fs::remove_all(root_);
  }

  std::string winsim(const std::vector<std::string>& args, const std::string& input = "") {
    qvx::platform::ProcessSpec launch{o_.winsim, args};
    if (!input.empty()) launch.input = input;
    launch.timeout = std::chrono::seconds(300);
    return qvx::platform::runProcess(launch).out;
  }

  // Failed logons from `count` new addresses, interleaved (one failure of each in turn),
  // with the first address numbered `first`.
  void attack(int first, int count) {
    std::string lines;
    for (int round = 0; round < 5; ++round)
      for (int i = first; i < first + count; ++i) lines += qvx::strf("4625 %s 1\n", address(i));
    winsim({"add-events"}, lines);
  }
  static std::string address(int i) {
    // Half IPv4, half IPv6: both kinds of rule in the listings.
    if (i % 2) return qvx::strf("198.18.%d.%d", (i / 2) / 250, (i / 2) % 250 + 1);
    return qvx::strf("2001:db8:%x::%x", i / 60000 + 1, i % 60000 + 1);
  }

  size_t stored() { return qvx::loadBans().size(); }

  // One signed request; the wall time, and the agent's and the tool's CPU seconds in it.
  struct Timed {
    double wallMs = 0, agentCpuMs = 0, toolCpuMs = 0;
    double requestCpuMs = 0;  // the agent's, less the threads the idle cycles ran on
    size_t replyBytes = 0;
    bool ok = false;
  };
  Timed call(const std::string& cmd, const std::string& args = "{}",
             const std::set<int>& cycleThreads = {}) {
    std::string line = qvx::encodeRequestLine("bench", cmd, qvx::systemClock().unixSeconds(),
                                              qvx::randHex(16), args);
    CpuTimes before = cpuTimes(agent_->pid());
    auto threadsBefore = threadCpu(agent_->pid());
    auto t0 = Clock::now();
    auto reply = qvx::tcpExchange(qvx::strf("127.0.0.1:%d", port_), line, std::chrono::seconds(5),
                                  std::chrono::seconds(120));
    Timed t;
    t.wallMs = ms(Clock::now() - t0);
    CpuTimes after = cpuTimes(agent_->pid());
    t.agentCpuMs = (after.self - before.self) * 1000;
    t.toolCpuMs = (after.children - before.children) * 1000;
    for (const auto& [tid, seconds] : threadCpu(agent_->pid()))
      if (!cycleThreads.count(tid)) t.requestCpuMs += (seconds - threadsBefore[tid]) * 1000;
    t.ok = reply.ok() && reply.value().rfind("{\"ok\":true", 0) == 0;
    t.replyBytes = reply.ok() ? reply.value().size() : 0;
    return t;
  }
  int pid() const { return agent_->pid(); }
  // The failures of the attack leave the window: winsim's Security log is emptied.
  void clearSecurityLog() { std::ofstream(root_ / "state" / "security.evt", std::ios::trunc); }
  CpuTimes cpu() const { return cpuTimes(agent_->pid()); }

 private:
  const Options& o_;
  fs::path root_;
  int port_ = 0;
  std::unique_ptr<bench::Child> agent_;
};

void printCall(const char* what, const Bench::Timed& t) {
  std::printf(
      "   %-14s %8.1f ms wall %7.1f ms agent CPU (%5.1f ms request) %7.1f ms tool CPU "
      "%8zu bytes%s\n",
      what, t.wallMs, t.agentCpuMs, t.requestCpuMs, t.toolCpuMs, t.replyBytes,
      t.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--winsim-bin") o.winsimBin = v;
    if (k == "--winsim") o.winsim = v;
    if (k == "--agent") o.agent = v;
    if (k == "--waves") o.waves = std::stoi(v);
  }
  if (o.winsimBin.empty() || o.winsim.empty() || o.agent.empty()) {
    std::fprintf(stderr, "usage: qvx_many_bans_bench --winsim-bin DIR --winsim EXE --agent PATH\n");
    return 2;
  }
  std::printf("qvx_many_bans_bench: %s\n", bench::machineLine().c_str());
  Bench b(o);
  std::printf("   agent VmRSS idle: %.2f MiB\n", bench::procFigures(b.pid()).rssMiB);
  // A first wave of 100 gives the figures to compare with; then waves of 1,000.
  std::vector<int> waves = {100, 900};
  for (int i = 2; i < o.waves; ++i) waves.push_back(1000);
  int first = 0;
  auto measure = [&](const char* when) {
    std::printf("  with %zu active bans%s:\n", b.stored(), when);
    // Idle cycles first: the loop runs every second here; its cost shows as the agent's CPU
    // over a few idle seconds, and the threads it ran on are left out of each request's own
    // CPU time below (the whole agent's is shown as well).
    // Resident memory is sampled over those seconds: its lowest is what the agent holds
    // between cycles, its highest what a cycle adds while it runs.
    CpuTimes idle0 = b.cpu();
    auto threads0 = threadCpu(b.pid());
    bench::ProcFigures low = bench::procFigures(b.pid()), high = low;
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto f = bench::procFigures(b.pid());
      if (f.rssMiB < low.rssMiB) low = f;
      if (f.rssMiB > high.rssMiB) high = f;
    }
    CpuTimes idle1 = b.cpu();
    std::set<int> cycleThreads;
    for (const auto& [tid, seconds] : threadCpu(b.pid()))
      if (seconds > threads0[tid]) cycleThreads.insert(tid);
    printCall("ban.list", b.call("ban.list", "{}", cycleThreads));
    printCall("fw.list", b.call("fw.list", "{}", cycleThreads));
    printCall("autoban.scan", b.call("autoban.scan", "{}", cycleThreads));
    printCall("fw.unban",
              b.call("fw.unban", qvx::strf(R"({"ip":"%s"})", Bench::address(1)), cycleThreads));
    std::printf("   idle cycle     %8.1f ms agent CPU %7.1f ms tool CPU (mean of 5)\n",
                (idle1.self - idle0.self) * 1000 / 5, (idle1.children - idle0.children) * 1000 / 5);
    auto after = bench::procFigures(b.pid());
    std::printf(
        "   agent VmRSS between cycles %.2f MiB (anon %.2f, file %.2f), threads %d; "
        "at most %.2f MiB while idle; %.2f MiB right after the requests\n",
        low.rssMiB, low.rssAnonMiB, low.rssFileMiB, low.threads, high.rssMiB, after.rssMiB);
  };
  for (size_t wave = 0; wave < waves.size(); ++wave) {
    const int size = waves[wave];
    const size_t before = b.stored();
    CpuTimes cpu0 = b.cpu();
    b.attack(first, size);
    first += size;
    const auto attacked = Clock::now();
    while (b.stored() < before + size_t(size) &&
           Clock::now() - attacked < std::chrono::seconds(600))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double took = ms(Clock::now() - attacked) / 1000;
    CpuTimes cpu1 = b.cpu();
    std::printf(
        "wave %2zu: %zu of %d attackers banned and recorded %.1f s after their failures "
        "were logged; agent CPU %.2f s, tool CPU %.2f s\n",
        wave + 1, b.stored() - before, size, took, cpu1.self - cpu0.self,
        cpu1.children - cpu0.children);
    if (wave == 0 || wave + 1 == waves.size()) measure(" (the attack's failures in the window)");
  }
  // The attack has left the window: what the agent holds for the bans alone.
  b.clearSecurityLog();
  measure(", the attack's failures out of the window");
  return 0;
}
