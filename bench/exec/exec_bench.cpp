// qvx_exec_bench: the cost of parsing a netsh listing of 5,000 rules (target: under
// 20 ms natively) and of starting one short child process through the runner.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "exec/native.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// A verbose inbound listing as English netsh prints it, n rules.
std::string listing(int n) {
  std::string out;
  auto line = [&](const char* label, const std::string& value) {
    std::string l = std::string(label) + ":";
    l.resize(38, ' ');
    out += l + value + "\r\n";
  };
  for (int i = 0; i < n; ++i) {
    line("Rule Name", "Tavimor-Port-" + std::to_string(1000 + i) + "-TCP");
    out += std::string(70, '-') + "\r\n";
    line("Enabled", i % 3 ? "Yes" : "No");
    line("Direction", "In");
    line("Profiles", "Domain,Private,Public");
    line("Grouping", "Tavimor");
    line("LocalIP", "Any");
    line("RemoteIP", "Any");
    line("Protocol", "TCP");
    line("LocalPort", std::to_string(1000 + i));
    line("RemotePort", "Any");
    line("Edge traversal", "No");
    line("Action", "Allow");
    out += "\r\n";
  }
  return out + "Ok.\r\n";
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string text = listing(5000);
  std::vector<double> parse;
  size_t rules = 0;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    rules = qvx::netshParseRules(text).size();
    parse.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf(
      "netshParseRules, 5,000 rules (%zu KiB): median %.2f ms, min %.2f ms  "
      "(%zu records; target < 20 ms)\n",
      text.size() / 1024, medianMs(parse), *std::min_element(parse.begin(), parse.end()), rules);

  std::vector<double> spawn;
  for (int i = 0; i < 30; ++i) {
    auto t0 = Clock::now();
    auto r = qvx::platform::runProcess({"true", {}, {}, std::chrono::seconds(5)});
    spawn.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.exitCode != 0) std::printf("child failed\n");
  }
  std::printf("runProcess of a short child (\"true\"): median %.2f ms, min %.2f ms\n",
              medianMs(spawn), *std::min_element(spawn.begin(), spawn.end()));
  return 0;
}
