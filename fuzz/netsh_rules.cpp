// The netsh rule listing ("show rule ... verbose"): the records read from it and every
// view built on them. Records hold known keys with trimmed one-line values, and a
// listing printed back from them, in English or in Chinese, reads as the same records.
#include <set>

#include "exec/native.h"
#include "firewall/listing_netsh.h"
#include "firewall/names.h"
#include "firewall/rules.h"
#include "fuzz_support.h"
#include "util/text.h"

using namespace qvx;

namespace {

struct Label {
  const char* key;
  const char* english;
  const char* chinese;
};
// The name first: it starts a record.
constexpr Label kLabels[] = {
    {"name", "Rule Name", "规则名称"},      {"enabled", "Enabled", "已启用"},
    {"dir", "Direction", "方向"},           {"profile", "Profiles", "配置文件"},
    {"group", "Grouping", "分组"},          {"localip", "LocalIP", "本地 IP"},
    {"remoteip", "RemoteIP", "远程 IP"},    {"proto", "Protocol", "协议"},
    {"localport", "LocalPort", "本地端口"}, {"remoteport", "RemotePort", "远程端口"},
    {"action", "Action", "操作"},           {"program", "Program", "程序"},
    {"service", "Service", "服务"},
};

std::string printListing(const std::vector<RuleRecord>& records, bool chinese) {
  std::string out;
  for (const auto& r : records) {
    for (const auto& label : kLabels) {
      auto it = r.find(label.key);
      if (it == r.end()) continue;
      out += std::string(chinese ? label.chinese : label.english) + ":  " + it->second + "\n";
      if (std::string_view(label.key) == "name") out += std::string(70, '-') + "\n";
    }
    out += "\n";
  }
  out += chinese ? "确定。\n" : "Ok.\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = netshParseRules(fuzz::text(data, size));
  std::set<std::string> keys;
  for (const auto& label : kLabels) keys.insert(label.key);
  for (const auto& r : records) {
    FUZZ_CHECK(!r.empty());
    for (const auto& [key, value] : r) {
      FUZZ_CHECK(keys.count(key) == 1);
      FUZZ_CHECK(trimSpace(value) == value && value.find('\n') == std::string::npos);
    }
  }
  FUZZ_CHECK(netshParseRules(printListing(records, false)) == records);
  FUZZ_CHECK(netshParseRules(printListing(records, true)) == records);

  auto rules = fwRulesFromRecords(records);
  FUZZ_CHECK(rules.size() <= records.size());
  for (const auto& rule : rules) {
    FUZZ_CHECK(rule.proto == "TCP" || rule.proto == "UDP");
    FUZZ_CHECK(!rule.port.empty() &&
               rule.port.find_first_not_of("0123456789 \t,-") == std::string::npos);
    // A rule's port list holds its own first element when that is a plain port as netsh
    // writes one (no sign, no leading zero).
    long long first = 0;
    const std::string head(trimSpace(splitAll(rule.port, ',')[0]));
    if (parseInt64(head, first) && first >= 0 && first <= 65535 && std::to_string(first) == head)
      FUZZ_CHECK(portListHolds(rule.port, first));
  }
  // The rules as the PowerShell listing prints them read back the same.
  std::string json = dumpCompact(fwRulesJson(rules));
  auto parsed = parseFwRules(json);
  FUZZ_CHECK(parsed && dumpCompact(fwRulesJson(*parsed)) == json);

  RowList ban = banRulesFromRecords(records);
  RowList banList = banListFromRules(ban);
  FUZZ_CHECK(ban.is_null() == banList.is_null() && ban.size() == banList.size());
  for (size_t i = 0; i < banList.size(); ++i) {
    std::string name = ban[i]["name"].get<std::string>();
    FUZZ_CHECK(name.starts_with(kBanRulePrefix));
    FUZZ_CHECK(banList[i]["ip"].get<std::string>() == name.substr(kBanRulePrefix.size()));
  }

  for (int64_t port : {3389, 80, 0}) {
    auto allow = allowRulesForPort(records, port, kBanRulePrefix);
    auto named = portRulesFromRecords(records, port);
    FUZZ_CHECK(allow.size() <= records.size() && named.size() <= records.size());
    for (const auto& name : allow) FUZZ_CHECK(!name.empty() && !name.starts_with(kBanRulePrefix));
  }
  return 0;
}
