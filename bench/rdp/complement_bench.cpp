// qvx_rdp_bench: complementRanges over 100,000 mixed IPv4 and IPv6 entries (target: under
// 50 ms natively), and the same list's validation through parseIPList.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "address/intervals.h"
#include "address/ip_list.h"

namespace {

using Clock = std::chrono::steady_clock;

// Addresses and networks, about two thirds IPv4, in the text forms operators write: dotted
// singles and prefixes, compressed and full IPv6, IPv4-mapped addresses.
std::vector<std::string> entries(size_t n) {
  std::mt19937 rng(20261215);
  auto byte = [&] { return std::to_string(rng() % 256); };
  auto hex = [&] {
    char b[8];
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(rng() % 65536));
    return std::string(b);
  };
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string v4 = byte() + "." + byte() + "." + byte() + "." + byte();
    switch (rng() % 6) {
      case 0:
      case 1:
        out.push_back(v4);
        break;
      case 2:
        out.push_back(v4 + "/" + std::to_string(16 + rng() % 17));
        break;
      case 3:
        out.push_back("2001:db8:" + hex() + "::" + hex() + ":" + hex());
        break;
      case 4:
        out.push_back("2001:0DB8:" + hex() + ":" + hex() + ":0:0:0:0/" +
                      std::to_string(48 + rng() % 81));
        break;
      default:
        out.push_back("::ffff:" + v4);
        break;
    }
  }
  return out;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds per call, measured before the call's result is freed.
template <typename F>
std::vector<double> timed(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto result = f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

}  // namespace

int main() {
  const std::vector<std::string> list = entries(100000);
  size_t ranges = 0;
  auto complement = timed(15, [&] {
    auto r = qvx::complementRanges(list);
    ranges = r.size();
    return r;
  });
  std::printf(
      "complementRanges, 100,000 mixed entries: median %.2f ms, min %.2f ms  (%zu ranges; "
      "target < 50 ms: %s)\n",
      medianMs(complement), *std::min_element(complement.begin(), complement.end()), ranges,
      medianMs(complement) < 50 ? "met" : "MISSED");

  std::string text;
  for (const auto& e : list) text += e + ", ";
  size_t parsed = 0;
  auto parse = timed(15, [&] {
    auto r = qvx::parseIPList(text);
    parsed = r.value().size();
    return r;
  });
  std::printf("parseIPList of the same list as one text (%zu KiB): median %.2f ms  (%zu entries)\n",
              text.size() / 1024, medianMs(parse), parsed);
  return 0;
}
