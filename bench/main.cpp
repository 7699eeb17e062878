// qvx_bench: throughput, latency, memory and flood figures of the agent, side by side with
// two minimal responders. Everything runs over 127.0.0.1 and ends by itself.
//
//   qvx_bench [--agent PATH] [--duration SECONDS] [--rounds N] [--flood N] [--pings N]
//             [--settle SECONDS] [--windows-exe PATH | --windows-note TEXT]
//   qvx_bench --responder PORT       (the asio baseline; the bench starts it itself)
//   qvx_bench --bare-responder PORT  (the blocking baseline; likewise)
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_responder.h"
#include "child.h"
#include "control/request.h"
#include "control/server.h"
#include "load.h"
#include "responder.h"
#include "settings/config.h"
#include "util/clock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace bench {
namespace {

constexpr const char* kToken = "benchtoken";

// Targets.
// Agent req/s over the bare responder's, at least, with 1 and with 32 clients.
constexpr double kRatioTarget1 = 0.9;
constexpr double kRatioTarget32 = 0.8;
constexpr double kIdleRssTargetMiB = 6;        // idle agent, at most
constexpr double kExeTargetMiB = 4;            // Quorvex.exe, at most
constexpr double kFloodPingP99TargetMs = 100;  // at most
constexpr double kFloodRssTargetMiB = 64;      // below

struct Options {
  std::string agent;
  double durationS = 3;
  int flood = 5000;
  int pings = 200;
  std::string windowsExe, windowsNote;
  double settleS = 35;
  int rounds = 3;
};

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string mark(bool met) {
  return met ? "met" : "MISSED";
}

double numberArg(const char* text, double lo, double hi, double fallback) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (!end || *end || v != v) return fallback;
  return std::clamp(v, lo, hi);
}

const char* const kUsage =
    "usage: qvx_bench [--agent PATH] [--duration SECONDS] [--rounds N] [--flood N] [--pings N]\n"
    "                 [--settle SECONDS] [--windows-exe PATH | --windows-note TEXT]\n";

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  fs::path self = fs::read_symlink("/proc/self/exe");
  o.agent = (self.parent_path().parent_path() / "Quorvex").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::fprintf(stderr, "missing value after %s\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
    ++i;
    if (a == "--agent")
      o.agent = v;
    else if (a == "--duration")
      o.durationS = numberArg(v, 0.5, 10, 3);
    else if (a == "--flood")
      o.flood = static_cast<int>(numberArg(v, 1, 20000, 5000));
    else if (a == "--pings")
      o.pings = static_cast<int>(numberArg(v, 1, 2000, 200));
    else if (a == "--rounds")
      o.rounds = static_cast<int>(numberArg(v, 1, 9, 3));
    else if (a == "--settle")
      o.settleS = numberArg(v, 0, 60, 35);
    else if (a == "--windows-exe")
      o.windowsExe = v;
    else if (a == "--windows-note")
      o.windowsNote = v;
    else {
      std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return o;
}

// A fresh ProgramData for the agent, removed at the end.
class TempProgramData {
 public:
  TempProgramData() {
    std::string pattern = (fs::temp_directory_path() / "qvx-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempProgramData() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string signedInfo() {
  return qvx::encodeRequestLine(kToken, "info", qvx::systemClock().unixSeconds(), qvx::randHex(16),
                                "");
}

const std::string kPing = "{\"cmd\":\"ping\"}\n";
const std::string kOkPrefix = "{\"ok\":true";

struct LoadRow {
  std::string server;
  int clients = 0;
  LoadResult load;
  Percentiles lat;
  double serverCpuS = 0, clientCpuS = 0, otherCpuS = 0;
  uint64_t serverSwitches = 0;
  int round = 0;
};

LoadRow measureLoad(const std::string& name, int pid, const tcp::endpoint& ep, int clients,
                    std::chrono::milliseconds window) {
  const std::function<std::string()> fresh = signedInfo;
  LoadResult warm = runLoad(ep, clients, 500ms, fresh, kOkPrefix);  // warm-up, not counted
  // The signed lines are made before the window, so signing is no part of the client's
  // cycle; should they run out, further lines are signed on the spot.
  double expected = warm.requestsPerSecond() * std::chrono::duration<double>(window).count();
  std::vector<std::string> lines(static_cast<size_t>(std::clamp(expected * 1.5 + 1000, 1e3, 3e5)));
  for (auto& line : lines) line = signedInfo();
  size_t used = 0;
  const std::function<std::string()> next = [&] {
    return used < lines.size() ? std::move(lines[used++]) : signedInfo();
  };
  LoadRow row;
  row.server = name;
  row.clients = clients;
  uint64_t switches0 = procContextSwitches(pid);
  double srv0 = procCpuSeconds(pid), cli0 = threadCpuSeconds();
  double self0 = procCpuSeconds(::getpid()), machine0 = machineBusySeconds();
  row.load = runLoad(ep, clients, window, next, kOkPrefix);
  row.serverCpuS = procCpuSeconds(pid) - srv0;
  row.clientCpuS = threadCpuSeconds() - cli0;
  double self = procCpuSeconds(::getpid()) - self0, machine = machineBusySeconds() - machine0;
  row.otherCpuS = std::max(0.0, machine - row.serverCpuS - self);
  row.serverSwitches = procContextSwitches(pid) - switches0;
  row.lat = percentiles(row.load.latencyUs);
  return row;
}

struct FloodFigures {
  Flood::Result flood;
  Percentiles pingOpen, pingClosing;
  int pingOpenFailed = 0, pingClosingFailed = 0;
  std::string pingError;
  double pingOpenFromMs = 0, pingOpenToMs = 0;
  int openDuringPings = 0;  // flood connections still open when the pings ended
  ProcFigures rssAllOpen, rssPeak;
};

FloodFigures runFloodPhase(int agentPid, const tcp::endpoint& ep, int count, int pings) {
  FloodFigures f;
  Flood flood(ep, count, 512, 3000ms);
  Exchanger pinger;
  auto sample = [&] {
    ProcFigures now = procFigures(agentPid);
    if (now.rssMiB > f.rssPeak.rssMiB) f.rssPeak.rssMiB = now.rssMiB;
    if (now.threads > f.rssPeak.threads) f.rssPeak.threads = now.threads;
    return now;
  };
  flood.start();
  auto bound = Clock::now() + 12s;
  while (!flood.allAttempted() && !flood.finished() && Clock::now() < bound) {
    sample();
    std::this_thread::sleep_for(10ms);
  }
  // Pings while every flood connection is open.
  std::vector<double> open, closing;
  f.pingOpenFromMs = msSince(flood.startedAt());
  auto pingBound = Clock::now() + 10s;
  for (int i = 0; i < pings && Clock::now() < pingBound; ++i) {
    auto r = pinger.exchange(ep, kPing, 5s);
    if (r.ok && r.reply.compare(0, kOkPrefix.size(), kOkPrefix) == 0) {
      open.push_back(r.us / 1000);
    } else {
      ++f.pingOpenFailed;
      if (f.pingError.empty()) f.pingError = r.ok ? "reply: " + r.reply.substr(0, 80) : r.error;
    }
    if (i % 10 == 0) sample();
    std::this_thread::sleep_for(1ms);
  }
  f.pingOpenToMs = msSince(flood.startedAt());
  f.openDuringPings = flood.connectedNow() - flood.endedNow();
  f.rssAllOpen = sample();
  // Pings while the silent connections reach their deadline and are closed.
  for (int i = 0; i < 3 * pings && !flood.finished(); ++i) {
    auto r = pinger.exchange(ep, kPing, 5s);
    if (r.ok && r.reply.compare(0, kOkPrefix.size(), kOkPrefix) == 0) {
      closing.push_back(r.us / 1000);
    } else {
      ++f.pingClosingFailed;
      if (f.pingError.empty()) f.pingError = r.ok ? "reply: " + r.reply.substr(0, 80) : r.error;
    }
    sample();
    std::this_thread::sleep_for(5ms);
  }
  f.flood = flood.join();
  f.pingOpen = percentiles(std::move(open));
  f.pingClosing = percentiles(std::move(closing));
  return f;
}

struct BwFigures {
  double usPerCall = 0;
  int calls = 0;
  size_t docBytes = 0;
  std::string sample;
};

BwFigures measureBandwidthDoc() {
  BwFigures b;
  qvx::Server server(0);
  for (int i = 0; i < 20; ++i) b.sample = server.bandwidthJSON();
  auto t0 = Clock::now();
  auto bound = t0 + 2s;
  while (b.calls < 20000 && Clock::now() < bound) {
    b.docBytes += server.bandwidthJSON().size();
    ++b.calls;
  }
  b.usPerCall = msSince(t0) * 1000 / b.calls;
  b.docBytes /= static_cast<size_t>(b.calls);
  return b;
}

// The agent's own work per request without network or threads: Server::answerLine on this
// thread, and the configuration read it does (twice for "info").
struct InProcessFigures {
  double infoUs = 0, pingUs = 0, loadConfigUs = 0;
  double retainedBytesPerInfo = 0;  // heap still in use after the calls, per accepted request
  int calls = 0;
  bool ok = true;
};

InProcessFigures measureInProcess(const fs::path& programData) {
  InProcessFigures f;
  ::setenv("ProgramData", programData.c_str(), 1);
  qvx::Server server(0);
  constexpr int kCalls = 3000;
  std::vector<std::string> lines;
  lines.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) lines.push_back(signedInfo());
  const std::string host = "127.0.0.1";
  server.answerLine(host, "{\"cmd\":\"ping\"}");  // first-use allocations, not counted
  size_t heapBefore = ::mallinfo2().uordblks;
  auto t0 = Clock::now();
  for (const auto& line : lines) {
    auto a = server.answerLine(host, std::string_view(line).substr(0, line.size() - 1));
    f.ok = f.ok && a && a->bytes.compare(0, kOkPrefix.size(), kOkPrefix) == 0;
  }
  f.infoUs = msSince(t0) * 1000 / kCalls;
  f.retainedBytesPerInfo =
      (static_cast<double>(::mallinfo2().uordblks) - static_cast<double>(heapBefore)) / kCalls;
  t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto a = server.answerLine(host, "{\"cmd\":\"ping\"}");
    f.ok = f.ok && a && a->bytes.compare(0, kOkPrefix.size(), kOkPrefix) == 0;
  }
  f.pingUs = msSince(t0) * 1000 / kCalls;
  t0 = Clock::now();
  int64_t ports = 0;
  for (int i = 0; i < kCalls; ++i) ports += qvx::loadConfig().port;
  f.loadConfigUs = msSince(t0) * 1000 / kCalls;
  f.ok = f.ok && ports > 0;
  f.calls = kCalls;
  return f;
}

bool waitForText(const fs::path& file, const std::string& text, Child& child,
                 std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (readFile(file).find(text) != std::string::npos) return true;
    if (!child.running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string rssText(const ProcFigures& f) {
  if (!f.ok) return "n/a";
  return fmt("%.2f MiB", f.rssMiB) + fmt(" (anon %.2f", f.rssAnonMiB) +
         fmt(", file %.2f", f.rssFileMiB) + ", threads " + std::to_string(f.threads) + ")";
}

int runBench(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  auto window = std::chrono::milliseconds(static_cast<int64_t>(o.durationS * 1000));
  uint64_t limit = raiseFileLimit(static_cast<uint64_t>(o.flood) + 1024);
  int floodCount = o.flood;
  if (limit < static_cast<uint64_t>(floodCount) + 256)
    floodCount = static_cast<int>(limit > 512 ? limit - 256 : 256);

  std::printf("qvx_bench: %s\n", machineLine().c_str());
  std::printf("agent: %s\n\n", o.agent.c_str());
  std::fflush(stdout);

  TempProgramData data;
  int port = freePort();
  if (data.path().empty() || port == 0) {
    std::fprintf(stderr, "no temporary directory or free port\n");
    return 1;
  }
  fs::create_directories(data.path() / "Quorvex");
  writeFile(data.path() / "Quorvex" / "config.json",
            "{\"port\":" + std::to_string(port) + ",\"token\":\"" + kToken + "\"}");

  // The baselines, separate processes like the agent.
  auto startBaseline = [](const char* mode, tcp::endpoint& ep) {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), mode, "0"}, "");
    auto portLine = child->readLine(5s);
    if (!portLine || portLine->rfind("port ", 0) != 0) {
      std::fprintf(stderr, "%s did not start: %s\n", mode, portLine.value_or("-").c_str());
      return std::unique_ptr<Child>();
    }
    ep = tcp::endpoint(asio::ip::address_v4::loopback(),
                       static_cast<unsigned short>(std::stoi(portLine->substr(5))));
    return child;
  };
  tcp::endpoint bareEp, responderEp;
  auto bare = startBaseline("--bare-responder", bareEp);
  auto responder = startBaseline("--responder", responderEp);
  if (!bare || !responder) return 1;

  fs::path agentLog = data.path() / "agent.log";
  auto startAgent = [&]() -> std::unique_ptr<Child> {
    std::error_code ec;
    fs::remove(agentLog, ec);
    auto child =
        std::make_unique<Child>(std::vector<std::string>{o.agent}, agentLog.string(),
                                std::vector<std::string>{"ProgramData=" + data.path().string()});
    if (!child->started() || !waitForText(agentLog, "监听端口", *child, 10s)) {
      std::fprintf(stderr, "the agent did not start listening; its output:\n%s\n",
                   readFile(agentLog).c_str());
      return nullptr;
    }
    return child;
  };
  auto agentProcess = startAgent();
  if (!agentProcess) return 1;
  tcp::endpoint agentEp(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  std::this_thread::sleep_for(500ms);
  ProcFigures rssStart = procFigures(agentProcess->pid());
  auto startMappings = residentByMapping(agentProcess->pid(), 6);

  Exchanger check;
  auto ping = check.exchange(agentEp, kPing, 5s);
  auto info = check.exchange(agentEp, signedInfo(), 5s);
  if (!ping.ok || !info.ok || info.reply.compare(0, kOkPrefix.size(), kOkPrefix) != 0) {
    std::fprintf(stderr, "the agent does not answer: ping %s / info %s\n",
                 ping.ok ? ping.reply.c_str() : ping.error.c_str(),
                 info.ok ? info.reply.c_str() : info.error.c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  ProcFigures rssAfterFirst = procFigures(agentProcess->pid());

  std::printf("measuring: signed info, %d round(s) of %.1f s per run after 0.5 s warm-up ...\n",
              o.rounds, o.durationS);
  std::fflush(stdout);
  // Rows in threes, the two baselines then the agent, so each three share the machine's
  // state.
  std::vector<LoadRow> rows;
  for (int round = 1; round <= o.rounds; ++round) {
    // Each round against a fresh agent: a round's signed requests fill a good part of the
    // nonce table, which remembers them for 300 s and is bounded.
    if (round > 1) {
      agentProcess->stop("exit\n");
      agentProcess = startAgent();
      if (!agentProcess) return 1;
    }
    for (int clients : {1, 32}) {
      rows.push_back(measureLoad("bare", bare->pid(), bareEp, clients, window));
      rows.push_back(measureLoad("responder", responder->pid(), responderEp, clients, window));
      rows.push_back(measureLoad("agent", agentProcess->pid(), agentEp, clients, window));
      for (size_t i = rows.size() - 3; i < rows.size(); ++i) rows[i].round = round;
    }
  }
  ProcFigures rssRightAfterLoad = procFigures(agentProcess->pid());
  std::this_thread::sleep_for(1s);
  ProcFigures rssAfterLoad = procFigures(agentProcess->pid());

  std::printf("measuring: flood of %d silent connections ...\n", floodCount);
  std::fflush(stdout);
  FloodFigures fl = runFloodPhase(agentProcess->pid(), agentEp, floodCount, o.pings);
  std::this_thread::sleep_for(1s);
  ProcFigures rssAfterFlood = procFigures(agentProcess->pid());

  std::printf("measuring: bandwidth document ...\n\n");
  std::fflush(stdout);
  BwFigures bw = measureBandwidthDoc();
  InProcessFigures inProcess = measureInProcess(data.path());

  // Idle worker threads leave after a while; wait (bounded) for the pool to shrink back.
  auto settleFrom = Clock::now();
  auto settleBound = settleFrom + std::chrono::milliseconds(static_cast<int64_t>(o.settleS * 1000));
  ProcFigures rssSettled = procFigures(agentProcess->pid());
  if (o.settleS > 0) {
    std::printf("measuring: waiting up to %.0f s for idle worker threads to leave ...\n\n",
                o.settleS);
    std::fflush(stdout);
  }
  while (Clock::now() < settleBound && rssSettled.threads > rssAfterFirst.threads) {
    std::this_thread::sleep_for(250ms);
    rssSettled = procFigures(agentProcess->pid());
  }
  double settledAfterS = msSince(settleFrom) / 1000;
  auto settledMappings = residentByMapping(agentProcess->pid(), 6);

  std::string agentEnd = agentProcess->stop("exit\n");
  std::string responderEnd = responder->stop();
  std::string bareEnd = bare->stop();

  // ---- report ----
  std::printf("1. Signed \"info\" over loopback (connect, send, read until close), %.1f s each\n",
              o.durationS);
  std::printf("   %-9s %7s %5s %8s %8s %8s %8s %6s %9s %6s %7s %7s %6s\n", "server", "clients",
              "round", "req/s", "p50 us", "p99 us", "max us", "errors", "CPU us/rq", "cs/rq",
              "srv CPU", "cli CPU", "other");
  for (int clients : {1, 32}) {
    for (const auto& r : rows) {
      if (r.clients != clients) continue;
      double n = static_cast<double>(std::max<uint64_t>(r.load.completed, 1));
      std::printf(
          "   %-9s %7d %5d %8.0f %8.0f %8.0f %8.0f %6llu %9.1f %6.1f %6.0f%% %6.0f%% %5.0f%%\n",
          r.server.c_str(), r.clients, r.round, r.load.requestsPerSecond(), r.lat.p50, r.lat.p99,
          r.lat.max, static_cast<unsigned long long>(r.load.failed), r.serverCpuS * 1e6 / n,
          static_cast<double>(r.serverSwitches) / n, r.serverCpuS / r.load.seconds * 100,
          r.clientCpuS / r.load.seconds * 100, r.otherCpuS / r.load.seconds * 100);
    }
  }
  std::printf(
      "   (CPU us/rq and cs/rq: the server's CPU time and context switches per request; CPU "
      "columns:\n    server, bench client thread and everything else on the machine, in %% of "
      "one core)\n");
  for (int clients : {1, 32}) {
    // Agent over the bare responder (the target), and over the asio one for scale.
    for (size_t base : {0, 1}) {
      std::vector<double> ratios;
      for (size_t i = 0; i + 2 < rows.size(); i += 3) {
        if (rows[i].clients != clients) continue;
        double baseRate = rows[i + base].load.requestsPerSecond();
        ratios.push_back(baseRate > 0 ? rows[i + 2].load.requestsPerSecond() / baseRate : 0);
      }
      std::string each;
      for (double r : ratios) each += fmt(" %.2f", r);
      double median = percentiles(ratios).p50;
      double target = clients == 1 ? kRatioTarget1 : kRatioTarget32;
      std::printf("   ratio agent/%-9s %2d client(s): %.2f (median of rounds:%s)%s\n",
                  base == 0 ? "bare," : "responder,", clients, median, each.c_str(),
                  base == 0
                      ? (fmt("   (target >= %.2f: ", target) + mark(median >= target) + ")").c_str()
                      : "");
    }
  }
  for (const auto& r : rows)
    if (!r.load.firstFailure.empty())
      std::printf("   first failure (%s, %d): %s\n", r.server.c_str(), r.clients,
                  r.load.firstFailure.c_str());
  std::printf("   info reply: %zu bytes; responder reply: %zu bytes\n\n", info.reply.size(),
              kResponderReply.size());

  std::printf("2. Agent resident memory (VmRSS)\n");
  std::printf("   idle after start-up        %s   (target <= %.0f MiB: %s)\n",
              rssText(rssStart).c_str(), kIdleRssTargetMiB,
              mark(rssStart.ok && rssStart.rssMiB <= kIdleRssTargetMiB).c_str());
  std::printf("   after first requests       %s\n", rssText(rssAfterFirst).c_str());
  std::printf("   right after the load       %s\n", rssText(rssRightAfterLoad).c_str());
  // After the load the agent still holds the nonces of the last 300 s (section 6 gives the
  // bytes per request), so the idle target is not applied here.
  std::printf("   idle 1 s after the load    %s   (holds the last round's nonces for 300 s)\n",
              rssText(rssAfterLoad).c_str());
  std::printf("   idle 1 s after the flood   %s\n", rssText(rssAfterFlood).c_str());
  if (o.settleS > 0)
    std::printf("   idle %4.1f s later          %s\n", settledAfterS, rssText(rssSettled).c_str());
  auto mappings = [](const char* when, const std::vector<std::pair<std::string, double>>& list) {
    std::printf("   resident %s:", when);
    for (const auto& [name, mib] : list) std::printf(" %s %.2f;", name.c_str(), mib);
    std::printf("\n");
  };
  mappings("at start-up", startMappings);
  mappings("at the end ", settledMappings);
  std::printf("\n");

  std::printf("3. Quorvex.exe size\n");
  std::error_code ec;
  if (!o.windowsExe.empty() && fs::is_regular_file(o.windowsExe, ec)) {
    double mib = static_cast<double>(fs::file_size(o.windowsExe, ec)) / (1024 * 1024);
    std::printf("   %s: %.2f MiB (%llu bytes)   (target <= %.0f MiB: %s)\n\n", o.windowsExe.c_str(),
                mib, static_cast<unsigned long long>(fs::file_size(o.windowsExe, ec)),
                kExeTargetMiB, mark(mib <= kExeTargetMiB).c_str());
  } else {
    std::printf("   not measured: %s\n\n",
                o.windowsNote.empty() ? "no Windows build given" : o.windowsNote.c_str());
  }

  const auto& r = fl.flood;
  std::printf("4. Flood: %d silent connections to the agent\n", r.requested);
  std::printf("   connected %d, failed %d (%s), all attempts done after %.0f ms\n", r.connected,
              r.connectFailed, r.firstError.empty() ? "no error" : r.firstError.c_str(), r.openMs);
  std::printf(
      "   ping with all open: n=%zu p50 %.2f ms, p99 %.2f ms, max %.2f ms, failed %d   "
      "(target p99 <= %.0f ms: %s)\n",
      fl.pingOpen.n, fl.pingOpen.p50, fl.pingOpen.p99, fl.pingOpen.max, fl.pingOpenFailed,
      kFloodPingP99TargetMs,
      mark(fl.pingOpen.n > 0 && fl.pingOpenFailed == 0 && fl.pingOpen.p99 <= kFloodPingP99TargetMs)
          .c_str());
  std::printf("     (pings from +%.0f to +%.0f ms; %d flood connections still open at the end)\n",
              fl.pingOpenFromMs, fl.pingOpenToMs, fl.openDuringPings);
  std::printf(
      "   ping while they are closed: n=%zu p50 %.2f ms, p99 %.2f ms, max %.2f ms, failed %d\n",
      fl.pingClosing.n, fl.pingClosing.p50, fl.pingClosing.p99, fl.pingClosing.max,
      fl.pingClosingFailed);
  if (!fl.pingError.empty()) std::printf("   first ping failure: %s\n", fl.pingError.c_str());
  std::printf("   agent VmRSS with all open  %s   (target < %.0f MiB: %s)\n",
              rssText(fl.rssAllOpen).c_str(), kFloodRssTargetMiB,
              mark(fl.rssAllOpen.ok && fl.rssAllOpen.rssMiB < kFloodRssTargetMiB).c_str());
  std::printf("   agent VmRSS peak           %.2f MiB, threads peak %d   (target < %.0f MiB: %s)\n",
              fl.rssPeak.rssMiB, fl.rssPeak.threads, kFloodRssTargetMiB,
              mark(fl.rssPeak.rssMiB < kFloodRssTargetMiB).c_str());
  std::printf(
      "   closed by the agent: EOF %d (within 3 s of connecting: %d of %d), reset %d, "
      "still open %d, with reply bytes %d\n",
      r.eof, r.eofWithinLimit, r.connected, r.reset, r.stillOpen, r.gotBytes);
  std::printf(
      "   connection attempt to EOF: p50 %.0f ms, p99 %.0f ms, max %.0f ms; "
      "EOFs from +%.0f to +%.0f ms  (%s)\n\n",
      r.closeAfterMs.p50, r.closeAfterMs.p99, r.closeAfterMs.max, r.firstEndMs, r.lastEndMs,
      mark(r.connected > 0 && r.eofWithinLimit == r.connected).c_str());

  std::printf("5. Bandwidth document (qvx::Server::bandwidthJSON, in process)\n");
  std::printf("   %.1f us per call (%d calls, %zu bytes each)\n", bw.usPerCall, bw.calls,
              bw.docBytes);
  std::printf("   sample: %s\n\n", bw.sample.substr(0, 200).c_str());

  std::printf("6. The agent's work per request in process (Server::answerLine, no network)\n");
  std::printf("   info %.1f us, ping %.1f us, one loadConfig() %.1f us (%d calls each)%s\n",
              inProcess.infoUs, inProcess.pingUs, inProcess.loadConfigUs, inProcess.calls,
              inProcess.ok ? "" : "  (SOME ANSWERS WERE NOT ok)");
  std::printf("   heap still in use after the info calls: %.0f bytes per accepted request\n\n",
              inProcess.retainedBytesPerInfo);

  std::printf("children: agent %s, responder %s, bare responder %s\n", agentEnd.c_str(),
              responderEnd.c_str(), bareEnd.c_str());
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--responder")
    return bench::runResponder(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--bare-responder")
    return bench::runBareResponder(std::atoi(argv[2]));
  auto options = bench::parseOptions(argc, argv);
  if (!options) return 2;
  return bench::runBench(*options);
}
