// What the PowerShell listing scripts print (JSON, possibly base64-wrapped, with a
// byte-order mark): the decoding to a JSON array and the typed rows read from it. Rows
// that read, written back as JSON, read as the same rows.
#include "exec/powershell.h"
#include "firewall/rules.h"
#include "fuzz_support.h"
#include "util/base64.h"
#include "util/text.h"

using namespace qvx;

namespace {

OrderedJson portRulesJson(const std::vector<PortRule>& rules) {
  auto out = OrderedJson::array();
  for (const auto& r : rules)
    out.push_back(OrderedJson{{"name", r.name}, {"action", r.action}, {"enabled", r.enabled}});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view printed = fuzz::text(data, size);
  if (!printed.empty()) FUZZ_CHECK(unb64(base64Encode(printed)) == printed);

  std::string json = asArray(asJSON(printed));
  FUZZ_CHECK(trimSpace(json) == json);
  if (asJSON(printed).empty()) FUZZ_CHECK(json == "[]");

  if (auto rules = parseFwRules(json)) {
    std::string again = dumpCompact(fwRulesJson(*rules));
    auto back = parseFwRules(again);
    FUZZ_CHECK(back && dumpCompact(fwRulesJson(*back)) == again);
  }
  if (auto profiles = parseProfiles(json)) {
    std::string again = dumpCompact(profilesJson(*profiles));
    auto back = parseProfiles(again);
    FUZZ_CHECK(back && dumpCompact(profilesJson(*back)) == again);
  }
  if (auto rules = parsePortRules(json)) {
    std::string again = dumpCompact(portRulesJson(*rules));
    auto back = parsePortRules(again);
    FUZZ_CHECK(back && dumpCompact(portRulesJson(*back)) == again);
  }
  auto objects = parseRowObjects(json);
  if (auto rows = parseTextRows(json)) {
    FUZZ_CHECK(objects && rows->size() == objects->size());
    for (const auto& row : *rows)
      for (const auto& value : row) FUZZ_CHECK(value.is_string());
  }
  return 0;
}
