#include "update/version_compare.h"

#include <algorithm>

#include "util/text.h"

namespace qvx {

std::vector<long long> verParts(std::string_view version) {
  std::vector<long long> parts;
  for (const auto& piece : splitAll(trimSpace(version), '.')) {
    if (piece.empty()) continue;
    std::string_view field = trimSpace(piece);
    while (!field.empty() && (field.front() == 'v' || field.front() == 'V')) field.remove_prefix(1);
    field = trimSpace(field);
    long long n = 0;
    if (!parseInt64(field, n)) n = 0;
    parts.push_back(n);
  }
  if (parts.empty()) parts.push_back(0);
  return parts;
}

int cmpVer(std::string_view a, std::string_view b) {
  auto pa = verParts(a), pb = verParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace qvx
