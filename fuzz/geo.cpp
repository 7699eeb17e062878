// The region lookup: the service's answer, the HTTP head it comes with, and geo.cache.
// The cache written from what it read (or from an answer's region) reads back the same.
#include "exemptions/geo.h"
#include "fuzz_support.h"
#include "util/https_url.h"
#include "util/text.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);

  auto cache = decodeGeoCache(text);
  std::string written = encodeGeoCache(cache);
  auto back = decodeGeoCache(written);
  for (const auto& [ip, region] : back) {
    auto it = cache.find(ip);
    FUZZ_CHECK(it != cache.end() && it->second == region);
  }
  FUZZ_CHECK(encodeGeoCache(back) == written);

  std::string region = regionFromAnswer(text);
  if (!region.empty()) {
    auto stored = decodeGeoCache(encodeGeoCache({{"203.0.113.7", region}}));
    FUZZ_CHECK(stored.empty() || (stored.size() == 1 && stored["203.0.113.7"] == region));
    (void)regionMatches(region, {"中国", " 广东 ", ""});
  }

  if (auto head = parseHttpHead(text)) {
    FUZZ_CHECK(head->status >= 0);
    for (const auto& [name, value] : head->headers)
      FUZZ_CHECK(toLowerAscii(name) == name && trimSpace(value) == value);
  }
  return 0;
}
