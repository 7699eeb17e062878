// qvx_fwlog_bench: the firewall-log reports on an 8 MiB log (target: at least 500 MB of log
// per second, so under 16 ms for fwLogGet natively) and one incremental call of the drop
// counter after 1 MiB of growth (target: under 3 ms).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "reports/drop_counter.h"
#include "reports/fwlog_reports.h"
#include "util/clock.h"
#include "util/timefmt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall and CPU time of one call: on a shared machine the CPU time says more about the
// code, the wall time about what a caller waits.
struct Timing {
  double wallMs, cpuMs;
};

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

template <typename Fn>
Timing timed(Fn&& fn) {
  double c0 = cpuMs();
  auto t0 = Clock::now();
  fn();
  return {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), cpuMs() - c0};
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "?" : one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "median W ms (CPU C ms)".
std::string figures(const std::vector<Timing>& runs) {
  std::vector<double> wall, cpu;
  for (const auto& t : runs) {
    wall.push_back(t.wallMs);
    cpu.push_back(t.cpuMs);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "median %.2f ms, min %.2f ms (CPU: median %.2f ms)", median(wall),
                *std::min_element(wall.begin(), wall.end()), median(cpu));
  return buf;
}

const char* kHeader =
    "#Version: 1.5\r\n#Software: Microsoft Windows Firewall\r\n#Time Format: Local\r\n"
    "#Fields: date time action protocol src-ip dst-ip src-port dst-port size tcpflags tcpsyn "
    "tcpack tcpwin icmptype icmpcode info path\r\n\r\n";

// Records as a busy server logs them: mostly dropped TCP knocks on the Remote Desktop
// port and a few other ports from `sources` outside addresses, some allowed, some UDP and
// some outbound, spread over the last minutes (a second per 4000 bytes, ending now).
std::string records(size_t bytes, int sources, std::mt19937& rng, int64_t now) {
  static const int ports[] = {3389, 3389, 3389, 3389, 445, 22, 1433, 80};
  std::string out;
  out.reserve(bytes + 200);
  size_t i = 0;
  std::string when;
  while (out.size() < bytes) {
    if (i % 40 == 0) when = qvx::formatLocalDateTime(now - int64_t((bytes - out.size()) / 4000));
    int src = int(rng() % unsigned(sources));
    char ip[32];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", 11 + src % 200, (src / 200) % 250, src % 97,
                  1 + src % 250);
    unsigned kind = rng() % 100;
    const char* action = kind < 85 ? "DROP" : "ALLOW";
    const char* proto = kind % 10 == 9 ? "UDP" : "TCP";
    bool outbound = kind >= 95;
    char line[200];
    std::snprintf(line, sizeof line, "%s %s %s %s %s %u %d %s %s\r\n", when.c_str(), action, proto,
                  outbound ? "10.0.0.4" : ip, outbound ? ip : "10.0.0.4",
                  49152 + unsigned(rng() % 16000), ports[rng() % 8],
                  std::string(proto) == "TCP" ? "52 S 1859716224 0 64240 - - -" : "0 - - - - - - -",
                  outbound ? "SEND" : "RECEIVE");
    out += line;
    ++i;
  }
  return out;
}

void write(const fs::path& p, const std::string& text, bool append) {
  std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << text;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("qvx-fwlog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Quorvex");
  // The reports read the whitelist of the settings for every source they report.
  qvx::platform::setEnv("ProgramData", dir.string());
  write(dir / "Quorvex" / "config.json",
        R"({"banWhitelist":["198.51.100.","203.0.113.0/24"],"allowedIPs":["192.0.2.10"]})", false);
  std::mt19937 rng(42);
  const int64_t now = qvx::systemClock().unixSeconds();

  // 1. The reports on an 8 MiB log.
  fs::path big = dir / "pfirewall.log";
  std::string text = kHeader + records(8 * 1024 * 1024 - 300, 2000, rng, now);
  write(big, text, false);
  const double mib = double(fs::file_size(big)) / (1024 * 1024);
  std::vector<Timing> get, raw;
  size_t rows = 0, lines = 0;
  for (int i = 0; i < 15; ++i) {
    get.push_back(timed([&] {
      auto r = qvx::fwLogGetAt(big.string(), 0, 500, true);
      rows = r["items"].size();
      lines = r["lines"].get<size_t>();
    }));
    raw.push_back(timed([&] { (void)qvx::fwLogRawAt(big.string(), 3389, false, 2000); }));
  }
  std::vector<double> wall;
  for (const auto& t : get) wall.push_back(t.wallMs);
  std::printf(
      "fwLogGet, %.2f MiB log (%zu lines counted, %zu rows of 2000 sources): %s = %.0f MB/s  "
      "(target >= 500 MB/s, < 16 ms)\n",
      mib, lines, rows, figures(get).c_str(),
      double(fs::file_size(big)) / 1e6 / (median(wall) / 1000));
  std::printf("fwLogRaw, same log, port 3389: %s\n", figures(raw).c_str());

  // 2. One incremental counter call after 1 MiB of growth, the counter having read the
  // log's first 1 MiB before.
  std::vector<Timing> grow;
  size_t counted = 0;
  for (int i = 0; i < 15; ++i) {
    fs::path log = dir / ("grow-" + std::to_string(i) + ".log");
    write(log, kHeader + records(1024 * 1024, 500, rng, now), false);
    qvx::DropCounter counter;
    (void)counter.count(log, 3389, 10, false, qvx::systemClock());
    write(log, records(1024 * 1024, 500, rng, now), true);
    grow.push_back(
        timed([&] { counted = counter.count(log, 3389, 10, false, qvx::systemClock()).size(); }));
  }
  std::printf("fwLogRateEx after 1 MiB of growth (%zu sources counted): %s  (target < 3 ms)\n",
              counted, figures(grow).c_str());
  std::printf("(load average at the end: %s on %u cores)\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
