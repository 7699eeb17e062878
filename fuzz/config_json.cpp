// config.json: any text decodes to settings that the repairs keep in range, and the
// settings written back decode to the same settings.
#include "fuzz_support.h"
#include "settings/config.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config c = decodeConfig(std::string(fuzz::text(data, size)));
  FUZZ_CHECK(c.port != 0 && c.threshold >= 1 && c.windowMin >= 1 && c.banMinutes >= 1);
  FUZZ_CHECK(c.cumThreshold >= 1 && c.cumWindowHours >= 1);
  FUZZ_CHECK(c.banByFwLog && c.cumBanEnabled);

  std::string written = encodeConfig(c);
  Config back = decodeConfig(written);
  FUZZ_CHECK(encodeConfig(back) == written);
  FUZZ_CHECK(back.token == c.token && back.allowedIPs == c.allowedIPs &&
             back.banWhitelist == c.banWhitelist && back.banGeoWhitelist == c.banGeoWhitelist);
  return 0;
}
