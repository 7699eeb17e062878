#pragma once
// Version texts as the download server and the builds write them: numbers separated by
// dots, an optional leading "v".
#include <string_view>
#include <vector>

namespace qvx {

// The numbers of a version text: fields between dots (empty ones dropped), each trimmed,
// stripped of leading "v"/"V" and read as a decimal number (0 when that fails); {0} for a
// text without fields.
std::vector<long long> verParts(std::string_view version);

// 1 when a is newer than b, -1 when older, 0 when equal; missing numbers count as 0.
int cmpVer(std::string_view a, std::string_view b);

}  // namespace qvx
