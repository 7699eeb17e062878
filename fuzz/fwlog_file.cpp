// The firewall-log readers over a real file: the per-source report, the newest records,
// the drop counter and the last record's time. The report and the record list count the
// same matching records.
#include <cstdio>

#include "fuzz_support.h"
#include "reports/drop_counter.h"
#include "reports/fwlog_reports.h"

using namespace qvx;

namespace {

void writeLog(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (fuzz::programData() / "pfirewall.log").string();
  writeLog(path, fuzz::text(data, size));

  for (int64_t port : {0, 3389}) {
    for (bool dropOnly : {false, true}) {
      OrderedJson report = fwLogGetAt(path, port, 2000, dropOnly);
      OrderedJson raw = fwLogRawAt(path, port, dropOnly, 5000);
      FUZZ_CHECK(report["exists"] == true && raw["exists"] == true);
      FUZZ_CHECK(report["lines"] == raw["lines"]);
      FUZZ_CHECK(raw["items"].is_null() == (raw["lines"] == 0));
      (void)dumpCompact(report);
      (void)dumpCompact(raw);
    }
  }

  ManualClock clock(1'700'000'000'000);
  DropCounter counter;
  for (const auto& [ip, n] : counter.count(path, 3389, 60, false, clock))
    FUZZ_CHECK(!ip.empty() && n > 0);
  (void)fwLogLastTimeAt(path);
  return 0;
}
