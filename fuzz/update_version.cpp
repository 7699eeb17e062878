// Self-update's version document and the comparison of version texts. A document that
// decodes, written back with its three fields (and with keys of other types beside them),
// decodes to the same fields. The comparison is an order: a text equals itself, swapping
// the sides swaps the sign, and it is transitive; it agrees with the numbers read from the
// texts, and those numbers printed back read as themselves.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/fetch.h"
#include "update/version_compare.h"
#include "util/json.h"
#include "util/text.h"

using namespace qvx;

namespace {

bool sameInfo(const VersionInfo& a, const VersionInfo& b) {
  return a.version == b.version && a.url == b.url && a.note == b.note;
}

// The version of the document, nullopt when it does not decode.
std::optional<std::string> checkDocument(std::string_view text, size_t size) {
  auto info = decodeVersionInfo(text);
  if (!info) {
    FUZZ_CHECK(info.error().rfind("版本信息格式不对: ", 0) == 0);
    return std::nullopt;
  }
  const VersionInfo& v = info.value();
  Json full = {{"version", v.version}, {"url", v.url}, {"note", v.note}};
  auto back = decodeVersionInfo(dumpCompact(full));
  FUZZ_CHECK(back.ok() && sameInfo(back.value(), v));

  // Empty fields left out or written as null; the other keys are not read.
  Json sparse = {{"size", size}, {"extra", Json::array({1, nullptr, "x"})}, {"notes", false}};
  bool asNull = size % 2 == 0;
  for (auto [key, field] :
       {std::pair{"version", &v.version}, std::pair{"url", &v.url}, std::pair{"note", &v.note}}) {
    if (!field->empty())
      sparse[key] = *field;
    else if (asNull)
      sparse[key] = nullptr;
  }
  back = decodeVersionInfo(dumpCompact(sparse));
  FUZZ_CHECK(back.ok() && sameInfo(back.value(), v));
  return v.version;
}

// The numbers of two versions padded with zeros to one length, compared as sequences.
int byNumbers(std::vector<long long> a, std::vector<long long> b) {
  size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Checks the numbers of a version against the texts they print as; returns them.
std::vector<long long> checkVersion(std::string_view version) {
  auto numbers = verParts(version);
  FUZZ_CHECK(!numbers.empty());
  FUZZ_CHECK(cmpVer(version, version) == 0);

  std::vector<std::string> printed;
  for (long long n : numbers) printed.push_back(std::to_string(n));
  std::string plain = joinAll(printed, ".");
  FUZZ_CHECK(verParts(plain) == numbers);
  FUZZ_CHECK(verParts(" v" + joinAll(printed, " . V") + "\t") == numbers);
  FUZZ_CHECK(cmpVer(version, plain) == 0 && cmpVer(version, plain + ".0.0") == 0);
  return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto documented = checkDocument(text, size);

  // The first three lines of the input (or the whole input, a single line) and the version
  // of the document it holds.
  std::vector<std::string> versions = splitAll(text, '\n');
  if (versions.size() > 3) versions.resize(3);
  if (documented) versions.push_back(*documented);

  std::vector<std::vector<long long>> numbers;
  for (const auto& v : versions) numbers.push_back(checkVersion(v));
  const size_t n = versions.size();
  std::vector<std::vector<int>> cmp(n, std::vector<int>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) cmp[i][j] = cmpVer(versions[i], versions[j]);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      FUZZ_CHECK(cmp[i][j] == -cmp[j][i]);
      FUZZ_CHECK(cmp[i][j] == byNumbers(numbers[i], numbers[j]));
      for (size_t k = 0; k < n; ++k)
        if (cmp[i][j] <= 0 && cmp[j][k] <= 0)
          FUZZ_CHECK(cmp[i][k] == std::min(cmp[i][j], cmp[j][k]));
    }
  }
  return 0;
}
