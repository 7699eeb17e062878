// Lines of the firewall log (pfirewall.log): the column map of the "#Fields:" header and
// the fields of each record. The fast split of plain records gives the same fields as the
// general split at white space.
#include "reports/fwlog_lines.h"
#include "fuzz_support.h"
#include "util/text.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view log = fuzz::text(data, size);
  const FwLogColumns cols = fwLogColumns(log);
  FUZZ_CHECK(cols.src != cols.dst && cols.protocol >= 0 && cols.src >= 0 && cols.dst >= 0 &&
             cols.dport >= 0 && cols.direction >= -1 && cols.widest() >= 2);

  LogFields fields;
  std::string dateTime;
  while (!log.empty()) {
    size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);

    std::string_view trimmed = trimSpace(line);
    bool record = fields.split(line);
    FUZZ_CHECK(record == (!trimmed.empty() && trimmed.front() != '#'));
    if (!record) continue;
    auto expected = splitFields(trimmed);
    FUZZ_CHECK(fields.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(fields[i] == expected[i]);

    FwLogRecord r{fields, cols};
    if (fields.size() >= 2) {
      r.copyDateTime(dateTime);
      FUZZ_CHECK(dateTime == std::string(fields[0]) + " " + std::string(fields[1]));
    }
    if (r.inbound()) {
      FUZZ_CHECK(r.protocol() == "TCP" || r.protocol() == "UDP");
      FUZZ_CHECK(r.passes("", false) && r.passes(r.dport(), false));
      (void)noiseIP(r.src());
    }
  }
  return 0;
}
