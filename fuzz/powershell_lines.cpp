// The tab-separated lines that the PowerShell 2.0 scripts print, once base64 is decoded:
// failure counts, successful sources, logon records and hours, the block rule's
// elements. The input is read as the decoded text and, through unb64, as the script's
// output. Each reader keeps only well-formed entries, and counts printed back in the
// script's form read as the same counts.
#include <set>

#include "autoban/security_log.h"
#include "exec/powershell.h"
#include "fuzz_support.h"
#include "rdp/block_others.h"
#include "reports/logon_history.h"
#include "util/text.h"

using namespace qvx;

namespace {

void checkLines(const std::string& text) {
  FailureCounts counts = parseFailureLines(text);
  std::string printed;
  for (const auto& [ip, n] : counts) {
    FUZZ_CHECK(!ip.empty() && n > 0 && trimSpace(ip) == ip);
    FUZZ_CHECK(ip.find('\n') == std::string::npos && ip.find('\t') == std::string::npos);
    printed += ip + "\t" + std::to_string(n) + "\r\n";
  }
  FUZZ_CHECK(parseFailureLines(printed) == counts);

  for (const auto& ip : parseSuccessLines(text))
    FUZZ_CHECK(!ip.empty() && trimSpace(ip) == ip && ip.find('\n') == std::string::npos);

  OrderedJson logons = parseLogonLines(text);
  FUZZ_CHECK(logons.is_array());
  (void)dumpCompact(logons);
  // One bucket per hour, in the order the hours first appear.
  OrderedJson hours = parseHistLines(text);
  FUZZ_CHECK(hours.is_array());
  std::set<std::string> seen;
  for (const auto& bucket : hours) {
    std::string hour = bucket["hour"].get<std::string>();
    FUZZ_CHECK(!hour.empty() && seen.insert(hour).second);
    FUZZ_CHECK(bucket["fail"].is_number_integer() && bucket["ok"].is_number_integer());
  }

  BlockRuleInfo info = parseBlockInfo(text);
  if (!info.exists) FUZZ_CHECK(info.elements.empty());
  for (const auto& e : info.elements) FUZZ_CHECK(!e.empty() && trimSpace(e) == e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view printed = fuzz::text(data, size);
  checkLines(std::string(printed));
  checkLines(unb64(printed));
  return 0;
}
