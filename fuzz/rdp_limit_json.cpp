// rdp-limit.json: whatever decodes, encoded again, decodes to the same record.
#include "fuzz_support.h"
#include "rdp/limit_record.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RdpLimitRec rec = decodeLimit(fuzz::text(data, size));
  std::string written = encodeLimit(rec);
  FUZZ_CHECK(decodeLimit(written) == rec);
  return 0;
}
