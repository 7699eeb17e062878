// The tab-separated lines that the PowerShell 2.0 scripts print, once base64 is decoded:
// failed attempts, successful sources, logon records and hours, the block rule's
// elements. The input is read as the decoded text and, through unb64, as the script's
// output. Each reader keeps only well-formed entries, and failed attempts printed back in
// the script's form read as the same attempts.
#include <set>

#include "events/security_log.h"
#include "exec/powershell.h"
#include "fuzz_support.h"
#include "rdp/block_others.h"
#include "reports/logon_history.h"
#include "util/text.h"

using namespace qvx;

namespace {

// .NET counts its ticks from 0001-01-01.
constexpr int64_t kDotNetTicksAt1970 = 621355968000000000;

void checkLines(const std::string& text) {
  std::vector<FailureEvent> events = parseFailureEventLines(text);
  std::string printed;
  for (const auto& e : events) {
    FUZZ_CHECK(!e.ip.empty() && e.ip != "-" && trimSpace(e.ip) == e.ip);
    FUZZ_CHECK(e.ip.find('\n') == std::string::npos && e.ip.find('\t') == std::string::npos);
    FUZZ_CHECK(e.record >= 0 && e.time >= 0);
    printed += std::to_string(e.record) + "\t" +
               std::to_string(e.time > 0 ? e.time + kDotNetTicksAt1970 : 0) + "\t" + e.ip + "\r\n";
  }
  FUZZ_CHECK(parseFailureEventLines(printed) == events);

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
