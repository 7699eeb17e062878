/*
 * Splits address lists into fields and decides which fields count as addresses. splitIPFields
 * feeds both parseIPList, which refuses the whole list at the first bad field, and filterIPList,
 * which drops bad fields and also accepts the forms the firewall prints. missingFrom then compares
 * two lists by text and by interval, so different spellings of the same addresses match.
 */
#include "address/ip_list.h"

#include <algorithm>
#include <unordered_set>

#include "address/intervals.h"
#include "util/format.h"
#include "util/text.h"

namespace qvx {

namespace {

// The byte length of the separator at s[i], or 0.
size_t separatorAt(std::string_view s, size_t i) {
  switch (s[i]) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case ',':
    case ';':
      return 1;
    default:
      break;
  }
  // U+FF0C "，" and U+FF1B "；": EF BC 8C and EF BC 9B.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF &&
      static_cast<unsigned char>(s[i + 1]) == 0xBC &&
      (static_cast<unsigned char>(s[i + 2]) == 0x8C ||
       static_cast<unsigned char>(s[i + 2]) == 0x9B))
    return 3;
  return 0;
}

std::vector<std::string> cutTrimmed(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (const auto& piece : splitAll(text, sep)) {
    std::string_view t = trimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

std::vector<std::string> splitIPFields(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  auto take = [&](size_t end) {
    std::string_view field = trimSpace(text.substr(start, end - start));
    if (!field.empty()) out.emplace_back(field);
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = separatorAt(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    take(i);
    i += len;
    start = i;
  }
  take(text.size());
  return out;
}

bool validIPOrCIDR(std::string_view text) {
  return ipInterval(text).has_value();
}

Result<std::vector<std::string>> parseIPList(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (auto& field : splitIPFields(text)) {
    if (!validIPOrCIDR(field))
      return Error{strf("%q 不是合法的 IP 或网段(可写 1.2.3.4 或 1.2.3.0/24)", field)};
    if (taken.insert(field).second) out.push_back(std::move(field));
  }
  return out;
}

std::vector<std::string> filterIPList(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (auto& field : splitIPFields(text))
    if (readBackInterval(field) && taken.insert(field).second) out.push_back(std::move(field));
  return out;
}

std::vector<std::string> missingFrom(const std::vector<std::string>& present,
                                     const std::vector<std::string>& wanted) {
  std::unordered_set<std::string> texts;
  std::vector<Ival> intervals;
  for (const auto& p : present) {
    texts.insert(toLowerAscii(p));
    if (auto iv = readBackInterval(p)) intervals.push_back(*iv);
  }
  std::vector<std::string> missing;
  for (const auto& w : wanted) {
    // The text match comes first and also settles elements that have no interval, such as
    // keywords.
    if (texts.count(toLowerAscii(w))) continue;
    auto iv = ipInterval(w);
    bool found = iv && std::any_of(intervals.begin(), intervals.end(),
                                   [&](const Ival& p) { return sameAddresses(p, *iv); });
    if (!found) missing.push_back(w);
  }
  return missing;
}

std::vector<std::string> splitAddrElems(std::string_view text) {
  return cutTrimmed(text, ',');
}

std::vector<std::string> splitLines(std::string_view text) {
  return cutTrimmed(text, '\n');
}

}  // namespace qvx
