// bans.json: the entries that decode, encoded again, decode to the same entries.
#include "autoban/ban_store.h"
#include "fuzz_support.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bans = decodeBans(fuzz::text(data, size));
  if (!bans) return 0;
  std::string written = encodeBans(*bans);
  auto back = decodeBans(written);
  FUZZ_CHECK(back && *back == *bans);
  FUZZ_CHECK(encodeBans(*back) == written);
  return 0;
}
