// The operator's address lists and what the firewall prints back: fields, validation,
// the parsed list, the read-back filter, the comparison and the complement. A parsed list
// joined again parses the same; every entry stands for itself; the complement shares no
// address with the entries; every address text prints and reads back as itself.
#include <algorithm>
#include <set>

#include "address/intervals.h"
#include "address/ip_list.h"
#include "address/ip_text.h"
#include "fuzz_support.h"
#include "util/text.h"

using namespace qvx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text(data, size);
  for (const auto& f : splitIPFields(text))
    FUZZ_CHECK(!f.empty() && trimSpace(f) == f &&
               f.find_first_of("\t\n\r ,;") == std::string::npos);

  for (const auto& field : splitIPFields(text)) {
    if (auto a = parseAddress(field)) {
      auto again = parseAddress(addrText(a->value));
      FUZZ_CHECK(again && again->value == a->value);
      char buf[kMaxAddrText];
      FUZZ_CHECK(std::string(buf, writeAddrText(buf, a->value)) == addrText(a->value));
    }
    if (validIPOrCIDR(field)) FUZZ_CHECK(ipInterval(field).has_value());
    if (auto iv = ipInterval(field)) {
      FUZZ_CHECK(iv->lo.size == iv->hi.size && iv->lo <= iv->hi);
      auto back = readBackInterval(ivalString(iv->lo, iv->hi));
      FUZZ_CHECK(back && sameAddresses(*back, *iv));
    }
  }

  auto list = parseIPList(text);
  if (list) {
    const auto& entries = list.value();
    std::set<std::string> unique(entries.begin(), entries.end());
    FUZZ_CHECK(unique.size() == entries.size());
    for (const auto& e : entries) FUZZ_CHECK(validIPOrCIDR(e));
    auto again = parseIPList(joinAll(entries, ","));
    FUZZ_CHECK(again && again.value() == entries);
    FUZZ_CHECK(missingFrom(entries, entries).empty());

    std::vector<Ival> taken;
    for (const auto& e : entries) taken.push_back(*ipInterval(e));
    for (const auto& range : complementRanges(entries)) {
      auto gap = readBackInterval(range);
      FUZZ_CHECK(gap.has_value());
      for (const auto& iv : taken) FUZZ_CHECK(gap->lo.size != iv.lo.size || !overlaps(*gap, iv));
    }
  }

  auto printed = filterIPList(text);
  for (const auto& element : printed)
    FUZZ_CHECK(readBackInterval(element).has_value() || ipInterval(element).has_value());
  auto missing = missingFrom(printed, printed);
  FUZZ_CHECK(missing.empty());
  return 0;
}
